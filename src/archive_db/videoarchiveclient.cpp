#include "archive_db/videoarchiveclient.h"

#include "archive_db/oledate.h"
#include "zv_util/log.h"

#include <QChar>

#include <limits>

QString recordingColumnsSelect()
{
    return QStringLiteral(
        "SELECT VideoEvents.ID, StartTime, EndTime, Cameras.Name, VideoArchive.Path, "
        "FileName,FileSize FROM ");
}

namespace {

const QString kEventsQuery =
    recordingColumnsSelect() +
    QStringLiteral("VideoEvents LEFT JOIN Cameras, VideoArchive ON "
                   "VideoEvents.GIndex=Cameras.GIndex AND VideoEvents.PathID=VideoArchive.ID ");
const QString kFoldersQuery =
    QStringLiteral("SELECT ID,Path,ObjType,GIndex,CreateTime,Param FROM VideoArchive ");
// Only an unprotected row goes, so a recording protected after it was selected stays.
const QString kDeleteStatement =
    QStringLiteral("DELETE FROM VideoEvents WHERE ID=? AND ProtectedRec IS NULL");
const QString kCountStatement =
    QStringLiteral("SELECT COUNT(*) AS Count FROM VideoEvents WHERE ID=?");

// The driver hands an INTEGER storage class over as a 64-bit integer, REAL as a double and
// TEXT as a string, so the variant's type tells how the value was stored.
bool isStoredInteger(const QVariant& value)
{
    if (value.isNull()) {
        return false;
    }
    switch (value.userType()) {
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Int:
        case QMetaType::UInt:
            return true;
        default:
            return false;
    }
}

// The row's ID when it is stored as an integer of at least 1; 0 otherwise.
quint64 eventId(const QVariant& value)
{
    if (!isStoredInteger(value)) {
        return 0;
    }
    const qlonglong id = value.toLongLong();
    return id >= 1 ? quint64(id) : 0;
}

// A text the driver could not decode carries U+FFFD in place of the bytes.
bool isCleanText(const QVariant& value)
{
    if (value.isNull()) {
        return false;
    }
    const QString text = value.toString();
    return !text.isEmpty() && !text.contains(QChar(QChar::ReplacementCharacter));
}

// A number (or a text that is one) naming a valid date-time; NULL, a missing column or other
// text would otherwise read as 0.0, which is a valid date-time itself.
bool isConvertibleTime(const QVariant& value)
{
    if (value.isNull()) {
        return false;
    }
    bool ok = false;
    const double number = value.toDouble(&ok);
    return ok && fromOleDate(number).isValid();
}

}  // namespace

VideoEventRecord eventRecordFromRow(const DataRow& row)
{
    VideoEventRecord record;
    const QVariant id = row.value(QStringLiteral("ID"));
    const QVariant start = row.value(QStringLiteral("StartTime"));
    const QVariant fileName = row.value(QStringLiteral("FileName"));
    const QVariant path = row.value(QStringLiteral("Path"));

    record.id = eventId(id);
    record.startTime = fromOleDate(start.toDouble());
    record.endTime = fromOleDate(row.value(QStringLiteral("EndTime")).toDouble());
    record.fileSize = recordedSize(row.value(QStringLiteral("FileSize")));
    record.cameraName = row.value(QStringLiteral("Name")).toString();
    record.fileName = fileName.toString();
    record.path = path.toString();
    record.usable = record.id != 0 && isConvertibleTime(start) && isCleanText(fileName) &&
                    isCleanText(path);
    return record;
}

quint64 recordedSize(const QVariant& fileSize)
{
    const qlonglong size = fileSize.toLongLong();
    return size > 0 ? quint64(size) : 0;
}

VideoArchiveClient::VideoArchiveClient(const QString& path) : SQLiteClient(nullptr)
{
    connectToDb(path);
}

int VideoArchiveClient::selectEvents(QVector<VideoEventRecord>& out, const QString& condition,
                                     const QVariantList& values)
{
    DataRows rows;
    select(kEventsQuery + condition, values, rows);
    zv_util::logInfo("Events count %d", int(rows.size()));

    // The output holds exactly this query's recordings, whatever the caller passed in.
    out.resize(rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        out[i] = eventRecordFromRow(rows.at(i));
    }
    return 0;
}

int VideoArchiveClient::selectFolders(QVector<ArchiveFolderRecord>& out, const QString& condition,
                                      const QVariantList& values)
{
    DataRows rows;
    select(kFoldersQuery + condition, values, rows);

    out.resize(rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        const DataRow& row = rows.at(i);
        ArchiveFolderRecord& record = out[i];
        record = ArchiveFolderRecord();
        record.id = qint32(row.value(QStringLiteral("ID")).toLongLong());
        record.path = row.value(QStringLiteral("Path")).toString();
        record.objType = qint32(row.value(QStringLiteral("ObjType")).toLongLong());
        record.gIndex = qint32(row.value(QStringLiteral("GIndex")).toLongLong());
        record.param = qint32(row.value(QStringLiteral("Param")).toLongLong());
        record.createTime = row.value(QStringLiteral("CreateTime")).toDouble();
    }
    return 0;
}

int VideoArchiveClient::deleteEvent(const VideoEventRecord& record)
{
    if (record.id == 0 || record.id > quint64(std::numeric_limits<qint64>::max())) {
        zv_util::logError("VideoArchiveClient deleteEvent ID %llu names no row, nothing deleted",
                          static_cast<unsigned long long>(record.id));
        return -1;
    }
    // An immediate transaction takes the write lock before the DELETE runs, so the DELETE and
    // the decision over its count see the same table; a deferred one would fail at once
    // instead of waiting for the busy timeout when another connection writes.
    if (execute(QStringLiteral("BEGIN IMMEDIATE")) != 0) {
        return -1;
    }
    const QVariantList id = {QVariant(qlonglong(record.id))};
    int changed = -1;
    bool deleted = execute(kDeleteStatement, id, &changed) == 0 && changed == 1;
    if (deleted) {
        // A protected row sharing the ID is a twin of the one just deleted and names the same
        // file: the recording must stay, so the ID has to name exactly one row of any kind.
        const int remaining = rowsWithId(id);
        deleted = remaining == 0;
        // An unreadable count has logged its own error; a twin shows among the rows matched.
        changed = remaining < 0 ? -1 : changed + remaining;
    }
    if (deleted && execute(QStringLiteral("COMMIT")) == 0) {
        return 0;
    }
    if (!deleted && changed >= 0) {
        zv_util::logError(
            "VideoArchiveClient deleteEvent ID %llu: %d rows matched, nothing deleted",
            static_cast<unsigned long long>(record.id), changed);
    }
    execute(QStringLiteral("ROLLBACK"));
    return -1;
}

int VideoArchiveClient::rowsWithId(const QVariantList& id)
{
    DataRows rows;
    select(kCountStatement, id, rows);
    if (rows.size() != 1) {
        return -1;  // the count failed: nothing is known
    }
    bool ok = false;
    const int count = rows.at(0).value(QStringLiteral("Count")).toInt(&ok);
    return ok ? count : -1;
}

QString placeholders(int count)
{
    QString text;
    text.reserve(count * 2);
    for (int i = 0; i < count; ++i) {
        text += i == 0 ? QStringLiteral("?") : QStringLiteral(",?");
    }
    return text;
}

QString likePrefixPattern(const QString& prefix)
{
    QString pattern;
    pattern.reserve(prefix.size() * 2 + 1);
    for (const QChar c : prefix) {
        if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == QLatin1Char('!')) {
            pattern += QLatin1Char('!');
        }
        pattern += c;
    }
    pattern += QLatin1Char('%');
    return pattern;
}
