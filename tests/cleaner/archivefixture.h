// ArchiveFixture: a recorder installation in a temporary folder for the cleaner's tests. Drives
// C: and D: are mapped to folders inside it; C:\Recorder\VideoArchive.db is a real SQLite file
// with the recorder's tables (VideoArchive, VideoEvents, Cameras), filled through a connection
// of the fixture's own. Recording files are real files in real day folders.
// Destroying the fixture closes the shared default connection, so the next test's clients
// open their own database. Main thread only; one fixture at a time.
#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVector>

class ArchiveFixture
{
public:
    ArchiveFixture();
    ~ArchiveFixture();

    ArchiveFixture(const ArchiveFixture&) = delete;
    ArchiveFixture& operator=(const ArchiveFixture&) = delete;

    // False (with errorString) when the folder or the database could not be made.
    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    // The installation folder and the database, as Windows texts.
    static QString installFolder() { return QStringLiteral("C:\\Recorder\\"); }
    static QString databasePath() { return QStringLiteral("C:\\Recorder\\VideoArchive.db"); }

    // The temporary folder; drive X is mapped to root() + "/x".
    QString root() const { return m_dir.path(); }
    // root() + "/" + relative.
    QString at(const QString& relative) const;
    // The local path of a Windows text through the drive map.
    static QString local(const QString& windowsPath);
    // Maps one more drive letter to root() + "/<letter>" (created).
    void mapDrive(QChar letter);

    // Rows. Each returns the new row's ID (0 on failure, which also fails isValid()).
    int addFolder(const QString& path);
    void addCamera(int gIndex, const QString& name);
    // One recording; StartTime is written as its date number, or NULL when `start` is invalid.
    qint64 addEvent(qint64 id, int pathId, int gIndex, const QDateTime& start,
                    const QString& fileName, qint64 fileSize, bool protectedRec = false);

    // Writes `bytes` bytes into the file at a Windows path, creating its folders.
    bool writeFile(const QString& windowsPath, qint64 bytes = 16);
    // The recording's Windows file path: folder + "yyyy_MM_dd" + "\" + name.
    static QString recordingPath(const QString& folder, const QDateTime& start,
                                 const QString& fileName);

    // Runs a statement on the fixture's connection; false (and a warning) on failure.
    bool exec(const QString& statement, const QVariantList& values = {});
    // The IDs in VideoEvents, ascending.
    QVector<qint64> eventIds();

private:
    QTemporaryDir m_dir;
    QString m_error;
    QString m_connection;
    QSqlDatabase m_db;
};

// Whether a local path exists as anything, a dangling link included (lstat, not stat).
bool existsOnDisk(const QString& localPath);
