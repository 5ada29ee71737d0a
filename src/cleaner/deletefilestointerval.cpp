#include "cleaner/deletefilestointerval.h"

#include "archive_db/oledate.h"
#include "camera/camerasettings.h"
#include "cleaner/cyclechecks.h"
#include "zv_util/log.h"

#include <limits>

namespace {

// How far ahead of now the census gathers a camera's cut-off: longer than a cycle normally
// takes, so that one gathering serves every camera of it.
constexpr qint64 kCensusHorizonSeconds = 15 * 60;

}  // namespace

DeleteFilesToInterval::DeleteFilesToInterval(const QString& path) : FileDeleter(path) {}

DeleteFilesToInterval::~DeleteFilesToInterval() = default;

void DeleteFilesToInterval::setCameras(const QVector<CameraSettings>& cameras)
{
    QVector<AgeCensus::Target> targets;
    for (const CameraSettings& camera : cameras) {
        if (const std::optional<AgeCensus::Target> target = targetOf(camera, false)) {
            targets.append(*target);
        }
    }
    m_census = std::make_unique<AgeCensus>(std::move(targets), [](int days) {
        const QDateTime later = cutoffFrom(
            QDateTime::currentDateTime().addSecs(kCensusHorizonSeconds), days);
        return later.isValid() ? toOleDate(later) : std::numeric_limits<double>::infinity();
    });
    m_nextTarget = 0;
}

void DeleteFilesToInterval::deleteFilesAndRecordBdOnInterval(const QVector<CameraSettings>& cameras)
{
    zv_util::logInfo("deleteFilesAndRecordBdOnInterval begin");
    // A clock the archive does not vouch for would take recordings inside their retention; the
    // cycle's checks said so in an ERROR line.
    CycleChecks* checks = cycleChecks();
    const bool held = checks != nullptr && checks->ageHeld();
    // The census gathers only for the cameras cleaned this cycle: not those of a drive that
    // looks absent.
    QVector<CameraSettings> cleaned;
    for (const CameraSettings& camera : cameras) {
        if (!held && (checks == nullptr || !camera.settingsLoaded() ||
                      !checks->blocked(camera.archiveSettings().archiveFolder))) {
            cleaned.append(camera);
        }
    }
    setCameras(cleaned);
    for (int i = 0; i < cameras.size() && !held; ++i) {
        const CameraSettings& camera = cameras.at(i);
        if (checks != nullptr && onAbsentDrive(camera)) {
            continue;
        }
        std::optional<CleaningSelection> selection = selectionFor(camera);
        if (!selection) {
            continue;
        }
        zv_util::logInfo("Events count %d", selection->count());
        QVector<VideoEventRecord> page;
        while (selection->nextPage(page)) {
            if (checks != nullptr) {
                checks->deletePage(*this, page);
            } else {
                deleteFiles(buildPaths(page), page, page.size());
            }
            if (haltRequested() || (checks != nullptr && checks->blocked(page.constFirst().path))) {
                break;  // a stop request, a database locked for this cycle, or a drive stopped
            }
        }
        if (haltRequested()) {
            break;
        }
    }
    if (checks != nullptr && !haltRequested()) {
        checks->endPolicy(*this);
    }
    zv_util::logInfo("deleteFilesAndRecordBdOnInterval end");
}

bool DeleteFilesToInterval::onAbsentDrive(const CameraSettings& camera)
{
    if (!camera.settingsLoaded() || camera.archiveSettings().daysInArchive <= 0) {
        return false;  // not cleaned by age anyway; selectionFor says why where it should
    }
    QString reason;
    const QString folder = camera.archiveSettings().archiveFolder;
    if (!cycleChecks()->blocked(folder, &reason)) {
        return false;
    }
    zv_util::logInfo("The camera %s (GIndex %d) is not cleaned by age this cycle, its drive %s "
                     "looks absent",
                     camera.name.toUtf8().constData(), camera.gIndex(),
                     folder.section(QLatin1Char('\\'), 0, 0).toUtf8().constData());
    return true;
}

std::optional<AgeCensus::Target> DeleteFilesToInterval::targetOf(const CameraSettings& camera,
                                                                 bool log) const
{
    if (!camera.settingsLoaded()) {
        // Its retention and folder would be defaults that say nothing about this camera.
        if (log) {
            zv_util::logError("The camera %s (GIndex %d) is skipped, its settings did not load",
                              camera.name.toUtf8().constData(), camera.gIndex());
        }
        return std::nullopt;
    }
    const CameraArchiveSettings archive = camera.archiveSettings();
    if (archive.daysInArchive == 0) {
        return std::nullopt;
    }
    if (archive.daysInArchive < 0) {
        // A cut-off in the future would select every recording of the camera.
        if (log) {
            zv_util::logError("The camera %s (GIndex %d) is skipped, DaysInArchive %d is negative",
                              camera.name.toUtf8().constData(), camera.gIndex(),
                              archive.daysInArchive);
        }
        return std::nullopt;
    }
    if (camera.archive.archiveFolder.isEmpty() && !camera.defaultArchiveFolderInsideVideoRoot()) {
        // Its name (such as "..") would make the folder of another camera, or one above
        // them all, this camera's.
        if (log) {
            zv_util::logError(
                "The camera %s (GIndex %d) is skipped, its default archive folder %s is not "
                "inside %s",
                camera.name.toUtf8().constData(), camera.gIndex(),
                camera.defaultArchiveFolder().toUtf8().constData(),
                CameraSettings::videoRoot().toUtf8().constData());
        }
        return std::nullopt;
    }
    AgeCensus::Target target;
    target.gIndex = camera.gIndex();
    target.archivePath = archive.archiveFolder + QLatin1Char('\\');
    target.days = archive.daysInArchive;
    return target;
}

std::optional<CleaningSelection> DeleteFilesToInterval::selectionFor(const CameraSettings& camera)
{
    const std::optional<AgeCensus::Target> target = targetOf(camera, true);
    if (!target) {
        return std::nullopt;
    }
    const QDateTime cutoff = cutoffDate(target->days);
    zv_util::logInfo(
        "Date from %s",
        cutoff.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toUtf8().constData());
    // A cut-off before the first day the date numbers can name has nothing older than it;
    // its date number would read 0.0, which is a date of its own.
    if (!cutoff.isValid() || cutoff.date().year() < 100) {
        return std::nullopt;
    }
    const int index = m_census ? m_census->indexOf(*target, m_nextTarget) : -1;
    if (index >= 0) {
        m_nextTarget = index + 1;
    }
    return CleaningSelection::byAge(*this, target->gIndex, target->archivePath,
                                    toOleDate(cutoff), index >= 0 ? m_census.get() : nullptr,
                                    index);
}

QDateTime DeleteFilesToInterval::cutoffDate(int days) const
{
    return cutoffFrom(QDateTime::currentDateTime(), days);
}

QDateTime DeleteFilesToInterval::cutoffFrom(const QDateTime& now, int days)
{
    const QDate day = now.date().addDays(-qint64(days));
    const QDateTime cutoff(day, now.time(), Qt::LocalTime);
    if (cutoff.isValid() || !day.isValid()) {
        return cutoff;
    }
    // The local clock skipped this reading on that day (a spring change). The recordings'
    // date numbers are wall-clock readings, so the reading itself is the cut-off; a local
    // date-time would move it past the change and take recordings still inside the retention.
    return QDateTime(day, now.time(), Qt::OffsetFromUTC, now.offsetFromUtc());
}
