#include "cleaner/cleaningselection.h"

#include "archive_db/schemaprobe.h"

#include <limits>

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

// The folder, the cut-off and the camera's index go in as bound values: no folder text can
// change the statement, and the cut-off keeps every digit of its date number.
const QString kAgeCondition = QStringLiteral(
    "VideoEvents.GIndex=? AND VideoArchive.Path=? AND StartTime<? AND ProtectedRec IS NULL");
// Its parts: what the recorder's (GIndex, StartTime) index answers of it, and, for a scan, its
// parts on VideoArchive and on VideoEvents alone.
const QString kAgeNarrow =
    QStringLiteral("VideoEvents.GIndex=? AND VideoEvents.StartTime<?");
const QString kAgeFolder = QStringLiteral("VideoArchive.Path=?");
const QString kAgeRows = QStringLiteral(
    "VideoEvents.GIndex=? AND VideoEvents.StartTime<? AND VideoEvents.ProtectedRec IS NULL");
const QString kUnprotected = QStringLiteral("VideoEvents.ProtectedRec IS NULL");
// The root binds as a LIKE prefix pattern (likePrefixPattern), so that '%' and '_' in a root
// match only themselves; LIKE still compares ASCII letters without case.
const QString kSizeCondition =
    QStringLiteral("Path LIKE ? ESCAPE '!' AND ProtectedRec IS NULL");
const QString kSizeFolder = QStringLiteral("Path LIKE ? ESCAPE '!'");

// Whether the selection is read by scans: SQLite's plan for the stream's windows walks no index
// that gives their order (`constraint`: one the index must answer as well).
bool scanned(const EventStream& stream, const QString& constraint)
{
    return schemaprobe::scansMatchSql() &&
           !schemaprobe::usesIndex(stream.windowPlan(), constraint);
}

}  // namespace

CleaningSelection CleaningSelection::byAge(SQLiteClient& db, int gIndex,
                                           const QString& archivePath, double cutoffOleDate,
                                           AgeCensus* census, int target)
{
    CleaningSelection selection;
    auto stream = std::make_unique<EventStream>(db, kAgeCondition,
                                                QVariantList{gIndex, archivePath, cutoffOleDate},
                                                kAgeNarrow, QVariantList{gIndex, cutoffOleDate});
    stream->setOneCamera(true);
    // An index on (GIndex, StartTime) finds the camera's old recordings in order: windows of
    // it are the shortest reads there are. An index on StartTime alone would walk every
    // camera's old recordings for each window, and no index the whole table.
    if (!scanned(*stream, QStringLiteral("GIndex=?"))) {
        selection.m_stream = std::move(stream);
        return selection;
    }
    KeyedSelection::Definition definition;
    definition.condition = kAgeCondition;
    definition.values = {gIndex, archivePath, cutoffOleDate};
    definition.folderCondition = kAgeFolder;
    definition.folderValues = {archivePath};
    definition.rowCondition = kAgeRows;
    definition.rowValues = {gIndex, cutoffOleDate};
    definition.oneCamera = true;
    selection.m_keyed = std::make_unique<KeyedSelection>(db, std::move(definition));
    if (census != nullptr) {
        std::optional<AgeCensus::Seed> seed;
        if (!census->seed(db, target, cutoffOleDate, &seed)) {
            selection.m_failed = true;
        } else if (seed) {
            selection.m_keyed->seed(std::move(seed->chunk), seed->scannedTo);
        }
    }
    return selection;
}

CleaningSelection CleaningSelection::bySize(SQLiteClient& db, const QString& root)
{
    CleaningSelection selection;
    selection.m_bySize = true;
    const QVariantList values{likePrefixPattern(root)};
    auto stream = std::make_unique<EventStream>(db, kSizeCondition, values);
    if (!schemaprobe::scansMatchSql()) {
        selection.m_stream = std::move(stream);  // SQL alone, count included
        return selection;
    }
    KeyedSelection::Definition definition;
    definition.condition = kSizeCondition;
    definition.values = values;
    definition.folderCondition = kSizeFolder;
    definition.folderValues = values;
    definition.rowCondition = kUnprotected;
    selection.m_keyed = std::make_unique<KeyedSelection>(db, std::move(definition));
    // The count comes from the scan either way; the pages from the StartTime index where the
    // recorder keeps one.
    if (!scanned(*stream, QString())) {
        selection.m_stream = std::move(stream);
    }
    return selection;
}

bool CleaningSelection::failed() const
{
    return m_failed || (m_stream && m_stream->failed()) || (m_keyed && m_keyed->failed());
}

int CleaningSelection::count()
{
    qint64 counted = -1;
    if (!m_failed) {
        // With pages of the stream the scan only counts.
        counted = m_keyed ? m_keyed->count(!m_stream) : m_stream->count();
    }
    m_empty = counted <= 0;
    return int(qBound<qint64>(0, counted, std::numeric_limits<int>::max()));
}

void CleaningSelection::setMegabytesToFree(double megabytes)
{
    m_toClean = megabytes;
}

bool CleaningSelection::nextPage(QVector<VideoEventRecord>& page)
{
    page.clear();
    if (m_failed || m_empty || (m_bySize && !(m_toClean > 0.0))) {
        return false;
    }
    const bool read = m_stream ? m_stream->nextPage(page) : m_keyed->nextPage(page);
    if (!read) {
        return false;
    }
    if (m_bySize) {
        // The oldest recordings until their recorded sizes cover what is to be freed; the one
        // that covers it is the last.
        int taken = 0;
        for (const VideoEventRecord& record : qAsConst(page)) {
            if (!(m_toClean > 0.0)) {
                break;
            }
            m_toClean -= double(record.fileSize) / kBytesPerMegabyte;
            ++taken;
        }
        page.resize(taken);
    }
    return true;
}
