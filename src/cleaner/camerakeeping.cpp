#include "cleaner/camerakeeping.h"

#include "archive_db/oledate.h"
#include "cleaner/cyclereport.h"
#include "cleaner/deletefilestointerval.h"
#include "zv_util/log.h"

#include <cmath>

namespace {

// The retention in days a camera's settings give, or -1 when they give none that the age
// policy uses (settings not loaded, a negative number).
int retentionDays(const CameraSettings& camera)
{
    if (!camera.settingsLoaded()) {
        return -1;
    }
    const int days = camera.archiveSettings().daysInArchive;
    return days >= 0 ? days : -1;
}

}  // namespace

CameraKeeping::CameraKeeping(const QVector<CameraSettings>& cameras, const QDateTime& now,
                             CycleReport* report)
    : m_cameras(cameras), m_report(report)
{
    for (const CameraSettings& camera : cameras) {
        const int days = retentionDays(camera);
        if (days > 0) {
            m_report->setRetentionCutoff(camera.name,
                                         DeleteFilesToInterval::cutoffFrom(now, days));
        }
    }
}

void CameraKeeping::count(SQLiteClient& db)
{
    if (m_report->cameraFiguresWanted()) {
        takeCensus(db);
    }
}

void CameraKeeping::takeCensus(SQLiteClient& db)
{
    m_census.read(db);
    m_shareDeletedAtCount = m_report->deletedBy(CycleReport::Policy::DiskShare).recordings;
}

void CameraKeeping::finish(SQLiteClient& db)
{
    const bool wanted = m_report->cameraFiguresWanted();
    if (!wanted && !deletedInsideARetention()) {
        return;  // no figures to hand on, no line to log: nothing to count
    }
    if (!m_census.isRead() ||
        m_report->deletedBy(CycleReport::Policy::DiskShare).recordings != m_shareDeletedAtCount) {
        takeCensus(db);
    }
    if (!m_census.isRead()) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    QVector<CycleReport::Camera> figures;
    figures.reserve(m_cameras.size());
    for (const CameraSettings& camera : qAsConst(m_cameras)) {
        const CameraCensus::Figures held = m_census.of(camera.gIndex());
        CycleReport::Camera entry;
        entry.name = camera.name;
        entry.gIndex = camera.gIndex();
        entry.retentionDays = retentionDays(camera);
        entry.recordings = held.recordings;
        entry.bytes = held.bytes;
        entry.hasOldest = held.hasOldest;
        if (held.hasOldest) {
            entry.oldestAgeSeconds = qMax(0.0, (toOleDate(now) - held.oldest) * 86400.0);
            entry.keptDays = keptDays(held.oldest, now);
        }
        entry.deletedInsideRetention =
            entry.retentionDays > 0 ? m_report->deletedInsideRetention(camera.name) : 0;
        if (entry.deletedInsideRetention > 0) {
            // What the disk share left of the camera reaches back no further than the newest
            // recording it took: an older one still there (a recording the deleter refused, one
            // in another folder) is no part of the retention the camera keeps.
            const double cut = keptDays(m_report->newestDeletedInsideRetention(camera.name), now);
            const double kept = held.hasOldest ? qMin(entry.keptDays, cut) : 0.0;
            zv_util::logInfo("Camera %s keeps %.1f of %d days: the disk share deletes inside its "
                             "retention",
                             camera.name.toUtf8().constData(), kept, entry.retentionDays);
        }
        figures.append(entry);
    }
    if (wanted) {
        m_report->setCameras(figures);
    }
}

bool CameraKeeping::deletedInsideARetention() const
{
    for (const CameraSettings& camera : qAsConst(m_cameras)) {
        if (retentionDays(camera) > 0 && m_report->deletedInsideRetention(camera.name) > 0) {
            return true;
        }
    }
    return false;
}

double CameraKeeping::keptDays(double oldest, const QDateTime& now)
{
    // Date numbers count wall-clock days, as the retention's cut-off does.
    const double days = toOleDate(now) - oldest;
    if (!(days > 0.0)) {
        return 0.0;
    }
    // The small addend keeps a whole tenth that the subtraction left just below it.
    return std::floor(days * 10.0 + 1e-6) / 10.0;
}
