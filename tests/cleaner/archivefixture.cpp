/*
 * Builds a throwaway archive for cleaner tests: drive letters C and D are mapped to subdirectories
 * of a directory member so Windows-style paths resolve to local files. An SQLite database is then
 * created at the local form of databasePath with the VideoArchive, Cameras and VideoEvents tables.
 * Helpers insert folders, cameras and events through exec, write files of a given size and list
 * event IDs. Failures go into m_error, and the constructor stops at the first one. The destructor
 * closes the connections and clears the drive map.
 */
#include "archivefixture.h"

#include "archive_db/oledate.h"
#include "platform/drivemap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QtDebug>

namespace {

// Only the columns the insert helpers fill.
const char* const kSchema[] = {
    "CREATE TABLE VideoArchive (ID INTEGER PRIMARY KEY, Path TEXT, ObjType INTEGER, "
    "GIndex INTEGER, CreateTime REAL, Param INTEGER)",
    "CREATE TABLE Cameras (GIndex INTEGER, Name TEXT, Settings TEXT)",
    "CREATE TABLE VideoEvents (ID INTEGER, StartTime REAL, EndTime REAL, FileName TEXT, "
    "FileSize INTEGER, GIndex INTEGER, PathID INTEGER, ProtectedRec INTEGER)",
};

// Numbers each fixture's connection, since Qt keys connections by name and reusing a name would
// replace the existing one.
int g_fixtureCount = 0;

}  // namespace

ArchiveFixture::ArchiveFixture()
    : m_connection(QStringLiteral("archive-fixture-%1").arg(++g_fixtureCount))
{
    if (!m_dir.isValid()) {
        m_error = m_dir.errorString();
        return;
    }
    // Clears first so no mapping left by an earlier fixture survives.
    platform::setDriveMap({});
    mapDrive(QLatin1Char('C'));
    mapDrive(QLatin1Char('D'));
    const QString dbFile = local(databasePath());
    QDir().mkpath(QFileInfo(dbFile).path());

    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    m_db.setDatabaseName(dbFile);
    if (!m_db.open()) {
        m_error = m_db.lastError().text();
        return;
    }
    for (const char* statement : kSchema) {
        exec(QString::fromLatin1(statement));
    }
}

ArchiveFixture::~ArchiveFixture()
{
    // Closes the default connection, if one exists, without opening it.
    const QString defaultName = QLatin1String(QSqlDatabase::defaultConnection);
    if (QSqlDatabase::contains(defaultName)) {
        QSqlDatabase::database(defaultName, false).close();
    }
    m_db.close();
    // The handle is dropped before removeDatabase, which Qt expects to find no live copies of the
    // connection.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
    platform::setDriveMap({});
}

QString ArchiveFixture::at(const QString& relative) const
{
    return m_dir.path() + QLatin1Char('/') + relative;
}

QString ArchiveFixture::local(const QString& windowsPath)
{
    return platform::toLocalPath(windowsPath);
}

void ArchiveFixture::mapDrive(QChar letter)
{
    // Drive C maps to the subdirectory "c", D to "d".
    const QString dir = at(QString(letter.toLower()));
    QDir().mkpath(dir);
    platform::DriveMap map = platform::driveMap();
    map.insert(letter.toUpper(), dir);
    platform::setDriveMap(map);
}

int ArchiveFixture::addFolder(const QString& path)
{
    // Fixed values for ObjType, GIndex, CreateTime and Param; the new row's ID is then read back
    // as max(ID), with 0 when the insert or the read fails.
    if (!exec(QStringLiteral("INSERT INTO VideoArchive (Path, ObjType, GIndex, CreateTime, Param) "
                             "VALUES (?, 1, 0, 43000.5, 0)"),
              {path})) {
        return 0;
    }
    QSqlQuery query(m_db);
    query.exec(QStringLiteral("SELECT max(ID) FROM VideoArchive"));
    return query.next() ? query.value(0).toInt() : 0;
}

void ArchiveFixture::addCamera(int gIndex, const QString& name)
{
    exec(QStringLiteral("INSERT INTO Cameras (GIndex, Name, Settings) VALUES (?, ?, '')"),
         {gIndex, name});
}

qint64 ArchiveFixture::addEvent(qint64 id, int pathId, int gIndex, const QDateTime& start,
                                const QString& fileName, qint64 fileSize, bool protectedRec)
{
    // An invalid start stores NULL for both times; otherwise the event ends 300 seconds after it
    // starts.
    const QVariant startValue = start.isValid() ? QVariant(toOleDate(start)) : QVariant();
    const QVariant endValue =
        start.isValid() ? QVariant(toOleDate(start.addSecs(300))) : QVariant();
    // An unprotected event stores NULL, not 0.
    const QVariant protection = protectedRec ? QVariant(1) : QVariant();
    const bool ok =
        exec(QStringLiteral("INSERT INTO VideoEvents (ID, StartTime, EndTime, "
                            "FileName, FileSize, GIndex, PathID, ProtectedRec) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
             {id, startValue, endValue, fileName, fileSize, gIndex, pathId, protection});
    return ok ? id : 0;
}

bool ArchiveFixture::writeFile(const QString& windowsPath, qint64 bytes)
{
    const QString path = local(windowsPath);
    // Fails on an empty local path, which the drive map yields when it cannot map the path.
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).path())) {
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    // Writes in chunks of at most 1 MiB, so 2.5 MiB goes as 1, 1 and 0.5 MiB; zero bytes leaves an
    // empty file.
    const QByteArray chunk(qMin<qint64>(bytes, 1 << 20), 'v');
    for (qint64 left = bytes; left > 0; left -= chunk.size()) {
        if (file.write(chunk.constData(), qMin<qint64>(left, chunk.size())) < 0) {
            return false;
        }
    }
    return true;
}

QString ArchiveFixture::recordingPath(const QString& folder, const QDateTime& start,
                                      const QString& fileName)
{
    // The folder is joined directly, so it must end in a backslash: "D:\\Video\\" gives
    // "D:\\Video\\" followed by the yyyy_MM_dd date, a backslash and the file name.
    return folder + start.toString(QStringLiteral("yyyy_MM_dd")) + QLatin1Char('\\') + fileName;
}

bool ArchiveFixture::exec(const QString& statement, const QVariantList& values)
{
    QSqlQuery query(m_db);
    // If prepare fails the values are still bound, but ok stops exec from running.
    bool ok = query.prepare(statement);
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    ok = ok && query.exec();
    if (!ok) {
        // The statement is kept with the error so a failing insert can be told apart.
        m_error = query.lastError().text() + QStringLiteral(" in ") + statement;
        qWarning("ArchiveFixture: %s", qPrintable(m_error));
    }
    return ok;
}

QVector<qint64> ArchiveFixture::eventIds()
{
    QVector<qint64> ids;
    QSqlQuery query(m_db);
    query.exec(QStringLiteral("SELECT ID FROM VideoEvents ORDER BY ID"));
    while (query.next()) {
        ids.append(query.value(0).toLongLong());
    }
    return ids;
}

bool existsOnDisk(const QString& localPath)
{
    const QFileInfo info(localPath);
    // exists() follows links, so a dangling symlink reports false; isSymLink still counts it as
    // present.
    return info.exists() || info.isSymLink();
}
