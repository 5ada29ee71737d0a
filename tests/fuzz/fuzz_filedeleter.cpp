// The file deleter's checks on hostile records, on a real database and real folders. The input
// is up to three records, three lines each: archive folder text, file name, start time as a
// date number (text). Each record gets its row and, where its path has a local form, its file;
// then the deleter deletes the batch. Whatever the texts, the files and rows that no record of
// the batch names stay: a recording that another row names too, a file outside both drive
// folders, a file that a day folder link leads to, the links themselves, the database.
#include "archive_db/oledate.h"
#include "cleaner/filedeleter.h"
#include "fuzzsupport.h"
#include "platform/drivemap.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>

namespace {

const QString kWriter = QStringLiteral("fuzz-writer");
const QDateTime kDay(QDate(2024, 3, 1), QTime(10, 0));
FileDeleter* g_deleter = nullptr;

QString at(const QString& relative)
{
    return fuzz::scratchFolder() + QLatin1Char('/') + relative;
}

// Files that no record names and that must outlive every batch.
const QStringList& sentinels()
{
    static const QStringList files{
        QStringLiteral("d/Video/Cam1/2024_03_01/keep.mp4"),  // row 1 names it
        QStringLiteral("d/Other/2024_03_01/keep.mp4"),       // row 2 names it
        QStringLiteral("2024_03_01/outside.mp4"),            // outside both drives
        QStringLiteral("c/VideoArchive.db"),
    };
    return files;
}

// No row names it; only a record of its own folder and day may take it.
const QString kUnnamed = QStringLiteral("d/Other/2024_03_01/only.mp4");

// Whether a record's path text names the unnamed file: separators of either kind, any number of
// them in a row, and the drive letter in either case are the same folder.
bool namesUnnamed(QString path)
{
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    while (path.contains(QLatin1String("\\\\"))) {
        path.replace(QLatin1String("\\\\"), QLatin1String("\\"));
    }
    if (!path.isEmpty()) {
        path[0] = path.at(0).toUpper();
    }
    return path == QLatin1String("D:\\Other\\2024_03_01\\only.mp4");
}

void touch(const QString& path)
{
    FUZZ_CHECK(QDir().mkpath(QFileInfo(path).path()), "mkpath %s", qPrintable(path));
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly) && file.write("recording") == 9, "write %s",
               qPrintable(path));
}

bool exec(QSqlQuery& query, const QString& statement, const QVariantList& values = {})
{
    if (!query.prepare(statement)) {
        return false;
    }
    for (const QVariant& v : values) {
        query.addBindValue(v);
    }
    return query.exec();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    // Whatever a relative text names lies in the scratch folder.
    FUZZ_CHECK(QDir::setCurrent(fuzz::scratchFolder()), "cannot enter the scratch folder");
    platform::setDriveMap(
        {{QLatin1Char('C'), at(QStringLiteral("c"))}, {QLatin1Char('D'), at(QStringLiteral("d"))}});
    for (const QString& file : sentinels()) {
        if (!file.endsWith(QLatin1String(".db"))) {
            touch(at(file));
        }
    }
    touch(at(kUnnamed));
    FUZZ_CHECK(QDir().mkpath(at(QStringLiteral("c"))) && QDir().mkpath(at(QStringLiteral("out"))),
               "mkpath");
    // A link out of the drive folder (to a folder of its own, which a record may well name),
    // and a day folder that is a link to another day folder.
    FUZZ_CHECK(QFile::link(at(QStringLiteral("out")), at(QStringLiteral("d/Video/link"))) &&
                   QFile::link(at(QStringLiteral("d/Other/2024_03_01")),
                               at(QStringLiteral("d/Video/Cam1/2024_03_02"))),
               "links");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kWriter);
        db.setDatabaseName(at(QStringLiteral("c/VideoArchive.db")));
        FUZZ_CHECK(db.open(), "open");
        QSqlQuery q(db);
        const double start = toOleDate(kDay);
        FUZZ_CHECK(
            exec(q, QStringLiteral("PRAGMA journal_mode=MEMORY")) &&
                exec(q, QStringLiteral("PRAGMA synchronous=OFF")) &&
                exec(q, QStringLiteral("CREATE TABLE VideoArchive (ID INTEGER PRIMARY KEY, Path "
                                       "TEXT, ObjType INTEGER, GIndex INTEGER, CreateTime REAL, "
                                       "Param INTEGER)")) &&
                exec(q, QStringLiteral("CREATE TABLE VideoEvents (ID INTEGER, StartTime REAL, "
                                       "EndTime REAL, FileName TEXT, FileSize INTEGER, GIndex "
                                       "INTEGER, PathID INTEGER, ProtectedRec INTEGER)")) &&
                exec(q, QStringLiteral("INSERT INTO VideoArchive (ID, Path) VALUES (1, ?), (2, ?)"),
                     {QStringLiteral("D:\\Video\\Cam1\\"), QStringLiteral("D:\\Other\\")}) &&
                exec(q,
                     QStringLiteral("INSERT INTO VideoEvents (ID, StartTime, EndTime, FileName, "
                                    "FileSize, GIndex, PathID) VALUES (1, ?, ?, 'keep.mp4', 9, "
                                    "1, 1), (2, ?, ?, 'keep.mp4', 9, 1, 2)"),
                     {start, start, start, start}),
            "database");
    }
    g_deleter = new FileDeleter(QStringLiteral("C:\\VideoArchive.db"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzz::fields(data, size, 9);
    QVector<VideoEventRecord> records;
    QSqlQuery q(QSqlDatabase::database(kWriter));
    for (int i = 0; i + 1 < parts.size() && records.size() < 3; i += 3) {
        VideoEventRecord record;
        record.id = quint64(100 + records.size());
        record.path = QString::fromUtf8(parts.at(i));
        record.fileName = QString::fromUtf8(parts.at(i + 1));
        bool ok = false;
        const double number = QString::fromUtf8(parts.value(i + 2)).toDouble(&ok);
        record.startTime = ok ? fromOleDate(number) : kDay;
        record.endTime = record.startTime;
        record.fileSize = 9;
        // A record with a valid start and an integer ID is what the archive query calls usable.
        record.usable = record.startTime.isValid();
        const int pathId = 10 + records.size();
        FUZZ_CHECK(exec(q, QStringLiteral("INSERT INTO VideoArchive (ID, Path) VALUES (?, ?)"),
                        {pathId, record.path}) &&
                       exec(q,
                            QStringLiteral("INSERT INTO VideoEvents (ID, StartTime, EndTime, "
                                           "FileName, FileSize, GIndex, PathID) VALUES (?, ?, "
                                           "?, ?, 9, 1, ?)"),
                            {qint64(record.id), toOleDate(record.startTime),
                             toOleDate(record.startTime), record.fileName, pathId}),
                   "insert");
        records.append(record);
    }
    const QStringList paths = g_deleter->buildPaths(records);
    for (const QString& path : paths) {
        // Files are made only inside the drive folders (whose links lead only into the scratch
        // folder): a rooted or relative text would put them anywhere on this machine.
        const QString local = platform::toLocalPath(path);
        const bool onDrive = local.startsWith(at(QStringLiteral("c/"))) ||
                             local.startsWith(at(QStringLiteral("d/")));
        if (onDrive && !local.contains(QLatin1String("/../")) && !QFileInfo::exists(local) &&
            !local.endsWith(QLatin1Char('/')) && local.size() < 1000) {
            QDir().mkpath(QFileInfo(local).path());
            QFile file(local);
            if (file.open(QIODevice::WriteOnly)) {
                file.write("recording");
            }
        }
    }

    g_deleter->deleteFiles(paths, records, records.size());

    for (const QString& file : sentinels()) {
        FUZZ_CHECK(QFileInfo::exists(at(file)), "%s was removed", qPrintable(file));
    }
    if (!QFileInfo::exists(at(kUnnamed))) {
        FUZZ_CHECK(std::any_of(paths.cbegin(), paths.cend(), namesUnnamed),
                   "%s was removed, no record names it", qPrintable(kUnnamed));
        touch(at(kUnnamed));
    }
    FUZZ_CHECK(QFileInfo(at(QStringLiteral("d/Video/Cam1/2024_03_02"))).isSymLink() &&
                   QFileInfo(at(QStringLiteral("d/Video/link"))).isSymLink(),
               "a link was removed");
    FUZZ_CHECK(exec(q, QStringLiteral("SELECT COUNT(*) FROM VideoEvents WHERE ID IN (1, 2)")) &&
                   q.next() && q.value(0).toInt() == 2,
               "a row outside the batch was deleted");
    FUZZ_CHECK(exec(q, QStringLiteral("DELETE FROM VideoEvents WHERE ID >= 100")) &&
                   exec(q, QStringLiteral("DELETE FROM VideoArchive WHERE ID >= 10")),
               "reset");
    return 0;
}
