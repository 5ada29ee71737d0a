// What `tidewellctl audit` finds in the archive folders: every VideoArchive row resolved to its
// real folder (rows that reach one folder through letter case or links are one folder), every
// VideoEvents row's file looked for (a row whose file is missing is dangling), and every file
// inside the folders' day folders ("yyyy_MM_dd", real folders) that no row names (an orphan).
// Reads only. Main thread only (the shared connection).
#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

class Installation;

struct Orphan
{
    QString file;       // local path below the real day folder
    QString dayFolder;  // real local path
    QString day;        // "yyyy_MM_dd"
    QString text;       // Windows text, for the log
    qint64 bytes = 0;
    bool link = false;
};

struct AuditedFolder
{
    QString real;         // real local path
    QStringList texts;    // the VideoArchive paths that resolve to it
    QStringList cameras;  // names of the cameras of those rows
    QString root;
    int files = 0;
    int young = 0;  // files too recent to judge
    QVector<Orphan> orphans;
    QJsonArray dangling;  // {"id", "path", "bytes", "protected"}
    qint64 danglingBytes = 0;
};

struct ArchiveAudit
{
    QMap<QString, AuditedFolder> folders;  // by real path
    QJsonArray unresolved;                 // {"path", "local"} of rows not on disk here
    int rowsWithoutPlace = 0;              // rows naming no place on disk here
    QString error;                         // VideoEvents could not be read: nothing judged
};

// Audits the installation's archive folders; files modified less than `olderThanDays` days
// before `now` are counted as young and not judged.
ArchiveAudit auditArchive(const Installation& installation, int olderThanDays,
                          const QDateTime& now);

// `parent`/`name` for a real (canonical) local path.
QString childPath(const QString& parent, const QString& name);
