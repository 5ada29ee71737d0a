// VideoArchiveClient: the archive queries (recordings, archive folders) and the deletion of one
// recording's row, on the shared connection of SQLiteClient. Main thread only.
#pragma once

#include "archive_db/sqliteclient.h"

#include <QDateTime>
#include <QString>
#include <QVariantList>
#include <QVector>

// One recording, from VideoEvents joined with Cameras and VideoArchive.
struct VideoEventRecord
{
    quint64 id = 0;  // 0 unless the row's ID is stored as an integer >= 1
    QDateTime startTime;
    QDateTime endTime;
    quint64 fileSize = 0;  // bytes
    QString cameraName;
    QString fileName;
    QString path;  // the archive folder, ending in a backslash
    // True only when the row can name a recording for deletion: its ID is stored as an integer
    // of at least 1, its StartTime is a number that converts to a valid date-time, and Path and
    // FileName are present and came back without undecodable bytes. A record that is not usable
    // must never be deleted: its fields may hold conversion defaults.
    bool usable = false;
};

// One archive folder row, carried as stored.
struct ArchiveFolderRecord
{
    qint32 id = 0;
    QString path;
    qint32 objType = 0;
    qint32 gIndex = 0;
    qint32 param = 0;
    double createTime = 0.0;  // OLE automation date, unconverted
};

class VideoArchiveClient : public SQLiteClient
{
public:
    // Connects the shared connection to `path` (see SQLiteClient::connectToDb); its result is
    // not kept: a client on a database that did not open reads nothing and deletes nothing.
    explicit VideoArchiveClient(const QString& path);

    // Appends the recordings that the base query followed by `condition` returns; `values` are
    // bound to the condition's "?" placeholders. Always 0.
    int selectEvents(QVector<VideoEventRecord>& out, const QString& condition,
                     const QVariantList& values = {});
    // Likewise for VideoArchive rows. Always 0.
    int selectFolders(QVector<ArchiveFolderRecord>& out, const QString& condition,
                      const QVariantList& values = {});
    // Deletes the row of `record` if it is the only row with that ID (protected or not) and it
    // is unprotected.
    // 0 when exactly that row went; -1 when nothing was deleted.
    int deleteEvent(const VideoEventRecord& record);

private:
    // How many VideoEvents rows carry the bound ID; -1 when the count cannot be read.
    int rowsWithId(const QVariantList& id);
};

// "SELECT <the columns of a recording> FROM ": the start of every query whose rows
// eventRecordFromRow reads.
QString recordingColumnsSelect();
// The recording one row of the events query (the columns of selectEvents' base query) names.
VideoEventRecord eventRecordFromRow(const DataRow& row);
// The bytes a row's FileSize stands for, as every reader of recordings counts them: the value
// as a whole number (a real rounded, a text that is not a whole number 0), 0 when not positive.
quint64 recordedSize(const QVariant& fileSize);

// The LIKE pattern that matches exactly the texts beginning with `prefix`, for a condition
// written "<column> LIKE ? ESCAPE '!'": '%', '_' and '!' in the prefix match only themselves.
QString likePrefixPattern(const QString& prefix);

// "?,?,…,?": `count` placeholders for an IN list.
QString placeholders(int count);
