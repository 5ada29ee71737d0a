#include "cleaner/cleaningselection.h"

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

// The folder, the cut-off and the camera's index go in as bound values: no folder text can
// change the statement, and the cut-off keeps every digit of its date number.
const QString kAgeCondition = QStringLiteral(
    "VideoEvents.GIndex=? AND VideoArchive.Path=? AND StartTime<? AND ProtectedRec IS NULL");
// What the recorder's (GIndex, StartTime) index answers of it.
const QString kAgeNarrow =
    QStringLiteral("VideoEvents.GIndex=? AND VideoEvents.StartTime<?");
// The root binds as a LIKE prefix pattern (likePrefixPattern), so that '%' and '_' in a root
// match only themselves; LIKE still compares ASCII letters without case.
const QString kSizeCondition =
    QStringLiteral("Path LIKE ? ESCAPE '!' AND ProtectedRec IS NULL");

}  // namespace

CleaningSelection::CleaningSelection(SQLiteClient& db, const QString& condition,
                                     const QVariantList& values, const QString& narrow,
                                     const QVariantList& narrowValues, bool bySize)
    : m_stream(db, condition, values, narrow, narrowValues), m_bySize(bySize)
{
}

CleaningSelection CleaningSelection::byAge(SQLiteClient& db, int gIndex,
                                           const QString& archivePath, double cutoffOleDate)
{
    CleaningSelection selection(db, kAgeCondition, {gIndex, archivePath, cutoffOleDate},
                                kAgeNarrow, {gIndex, cutoffOleDate}, false);
    selection.m_stream.setOneCamera(true);
    return selection;
}

CleaningSelection CleaningSelection::bySize(SQLiteClient& db, const QString& root)
{
    return CleaningSelection(db, kSizeCondition, {likePrefixPattern(root)}, QString(), {}, true);
}

int CleaningSelection::count()
{
    const int counted = qMax(0, m_stream.count());
    m_empty = counted == 0;
    return counted;
}

void CleaningSelection::setMegabytesToFree(double megabytes)
{
    m_toClean = megabytes;
}

bool CleaningSelection::nextPage(QVector<VideoEventRecord>& page)
{
    page.clear();
    if (m_empty || (m_bySize && !(m_toClean > 0.0))) {
        return false;
    }
    if (!m_stream.nextPage(page)) {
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
