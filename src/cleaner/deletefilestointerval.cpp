#include "cleaner/deletefilestointerval.h"

#include "archive_db/oledate.h"
#include "camera/camerasettings.h"
#include "cleaner/cyclechecks.h"
#include "zv_util/log.h"

DeleteFilesToInterval::DeleteFilesToInterval(const QString& path) : FileDeleter(path) {}

void DeleteFilesToInterval::deleteFilesAndRecordBdOnInterval(const QVector<CameraSettings>& cameras)
{
    zv_util::logInfo("deleteFilesAndRecordBdOnInterval begin");
    // A clock the archive does not vouch for would take recordings inside their retention; the
    // cycle's checks said so in an ERROR line.
    CycleChecks* checks = cycleChecks();
    for (int i = 0; i < cameras.size() && !(checks != nullptr && checks->ageHeld()); ++i) {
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

std::optional<CleaningSelection> DeleteFilesToInterval::selectionFor(const CameraSettings& camera)
{
    if (!camera.settingsLoaded()) {
        // Its retention and folder would be defaults that say nothing about this camera.
        zv_util::logError("The camera %s (GIndex %d) is skipped, its settings did not load",
                          camera.name.toUtf8().constData(), camera.gIndex());
        return std::nullopt;
    }
    const CameraArchiveSettings archive = camera.archiveSettings();
    if (archive.daysInArchive == 0) {
        return std::nullopt;
    }
    if (archive.daysInArchive < 0) {
        // A cut-off in the future would select every recording of the camera.
        zv_util::logError("The camera %s (GIndex %d) is skipped, DaysInArchive %d is negative",
                          camera.name.toUtf8().constData(), camera.gIndex(),
                          archive.daysInArchive);
        return std::nullopt;
    }
    if (camera.archive.archiveFolder.isEmpty() && !camera.defaultArchiveFolderInsideVideoRoot()) {
        // Its name (such as "..") would make the folder of another camera, or one above
        // them all, this camera's.
        zv_util::logError(
            "The camera %s (GIndex %d) is skipped, its default archive folder %s is not "
            "inside %s",
            camera.name.toUtf8().constData(), camera.gIndex(),
            camera.defaultArchiveFolder().toUtf8().constData(),
            CameraSettings::videoRoot().toUtf8().constData());
        return std::nullopt;
    }

    const QDateTime cutoff = cutoffDate(archive.daysInArchive);
    zv_util::logInfo(
        "Date from %s",
        cutoff.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")).toUtf8().constData());
    // A cut-off before the first day the date numbers can name has nothing older than it;
    // its date number would read 0.0, which is a date of its own.
    if (!cutoff.isValid() || cutoff.date().year() < 100) {
        return std::nullopt;
    }
    return CleaningSelection::byAge(*this, camera.gIndex(),
                                    archive.archiveFolder + QLatin1Char('\\'),
                                    toOleDate(cutoff));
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
