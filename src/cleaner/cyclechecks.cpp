/*
 * Runs one cycle's checks in its constructor, then stands between the policies and the file
 * deleter. The constructor checks each distinct drive root of the archive folders in sorted order.
 * It logs and reports the roots that look absent, then takes ClockCheck's verdict. Pages go
 * through deletePage, where admit drops the rows of absent drives and hands the rest to the
 * missing-files guard. endPolicy settles the guard and writes the markers.
 */
#include "cleaner/cyclechecks.h"

#include "cleaner/cyclereport.h"
#include "cleaner/drivemarker.h"
#include "cleaner/filedeleter.h"
#include "cleaner/recordingchecks.h"
#include "cleaner/statefolder.h"
#include "zv_util/log.h"

#include <QSet>

namespace {

// Drives whose marker could not be written, said once per run.
QSet<QString>& markerFailuresLogged()
{
    // A function-local static outlives each CycleChecks and is never cleared, so a drive whose
    // marker cannot be written is logged once for the life of the process, not once per cycle.
    static QSet<QString> drives;
    return drives;
}

}  // namespace

CycleChecks::CycleChecks(VideoArchiveClient& db, const QVector<CameraSettings>& cameras,
                         const QString& installFolder, const QDateTime& now, CycleReport* report)
    : m_installFolder(installFolder),
      m_stateFolder(localStateFolder(installFolder)),
      m_report(report)
{
    QVector<ArchiveFolderRecord> folders;
    db.selectFolders(folders, QString());
    QStringList roots;
    for (const ArchiveFolderRecord& folder : qAsConst(folders)) {
        // Several archive folders on one drive give one root, so each drive is checked once.
        const QString root = driveRootOf(folder.path);
        if (!roots.contains(root)) {
            roots.append(root);
        }
    }
    // Sorted so drives are checked, logged and reported in a fixed order: "D:", "C:" becomes "C:",
    // "D:".
    roots.sort();
    DrivePresence presence(db, m_stateFolder);
    for (const QString& root : qAsConst(roots)) {
        const DrivePresence::Verdict verdict = presence.check(root);
        m_drives.insert(root, verdict);
        if (verdict.absent()) {
            zv_util::logError("%s", DrivePresence::errorLine(verdict).toUtf8().constData());
            if (m_report != nullptr) {
                m_report->driveAbsent(root, verdict.reason);
            }
        }
    }
    if (m_report != nullptr) {
        QStringList checked;
        for (auto it = m_drives.cbegin(); it != m_drives.cend(); ++it) {
            // QMap iterates by key, so the list comes out sorted; roots whose presence was not
            // checked are left out.
            if (it.value().state != DrivePresence::Verdict::State::NotChecked) {
                checked.append(it.key());
            }
        }
        m_report->drivesChecked(checked);
    }

    m_clock = ClockCheck::check(db, cameras, installFolder, now);
    if (m_clock.held) {
        zv_util::logError("%s", m_clock.error.toUtf8().constData());
    } else if (m_clock.released) {
        zv_util::logInfo("The age policy runs on a clock nothing vouches for: %s",
                         m_clock.summary.toUtf8().constData());
    }
    if (m_report != nullptr) {
        if (m_clock.held) {
            m_report->ageHeld(m_clock.summary);
        }
        // Set even when held: trustedAt then still carries the last cycle that trusted the clock.
        m_report->setClockTrustedAt(m_clock.trustedAt);
    }
}

bool CycleChecks::blocked(const QString& rootOrPath, QString* reason) const
{
    // A root or a full path maps to the same key. A drive with no archive folder has no verdict
    // and is blocked only if the guard stopped it.
    const QString root = driveRootOf(rootOrPath);
    const auto verdict = m_drives.constFind(root);
    if (verdict != m_drives.cend() && verdict->absent()) {
        if (reason != nullptr) {
            *reason = verdict->reason;
        }
        return true;
    }
    if (m_guard.stopped(root)) {
        if (reason != nullptr) {
            *reason = m_guard.reason(root);
        }
        return true;
    }
    return false;
}

MissingFilesGuard::Batch CycleChecks::admit(const MissingFilesGuard::Batch& batch)
{
    // A camera's recordings may lie on a drive other than its archive folder's today (the
    // folder was moved): the rows of a drive that looks absent stay, whoever selected them.
    MissingFilesGuard::Batch present;
    // Bounded by the shorter of the two lists, so records and paths stay paired by index.
    for (int i = 0; i < batch.records.size() && i < batch.paths.size(); ++i) {
        const auto verdict = m_drives.constFind(driveRootOf(batch.paths.at(i)));
        // A root without a verdict is not known to be absent, so its rows go on to the guard.
        if (verdict == m_drives.cend() || !verdict->absent()) {
            present.records.append(batch.records.at(i));
            present.paths.append(batch.paths.at(i));
        }
    }
    return m_guard.admit(present);
}

void CycleChecks::deletePage(FileDeleter& deleter, const QVector<VideoEventRecord>& page)
{
    const MissingFilesGuard::Batch admitted =
        admit(MissingFilesGuard::Batch{page, deleter.buildPaths(page)});
    // Runs after admit, so a drive the guard stopped on this page reaches the report before the
    // deletion runs; the report ignores roots it already lists.
    reportStops();
    deleter.deleteFiles(admitted.paths, admitted.records, int(admitted.records.size()));
}

void CycleChecks::endPolicy(FileDeleter& deleter)
{
    const MissingFilesGuard::Batch released = m_guard.settle();
    reportStops();
    // After a halt the released rows stay undeleted, but the markers are still written.
    if (!deleter.haltRequested()) {
        deleter.deleteFiles(released.paths, released.records, int(released.records.size()));
    }
    writeMarkers();
}

void CycleChecks::reportStops()
{
    if (m_report == nullptr) {
        return;
    }
    for (const QString& root : m_guard.stoppedDrives()) {
        m_report->driveAbsent(root, m_guard.reason(root));
    }
}

void CycleChecks::writeMarkers()
{
    for (const QString& root : m_guard.drivesSeenHolding()) {
        const auto verdict = m_drives.constFind(root);
        if (verdict == m_drives.cend() ||
            verdict->state != DrivePresence::Verdict::State::Present) {
            continue;
        }
        // The marker is keyed by the root's first character, the letter of "D:". Only drives whose
        // verdict is Present and whose marker is not yet recorded get one, so each is written
        // once.
        DriveMarker marker(root.at(0), verdict->localFolder, m_stateFolder);
        if (marker.state() != DriveMarker::State::NotRecorded) {
            continue;
        }
        QString error;
        if (marker.write(&error)) {
            zv_util::logInfo(
                "Drive %s holds its recordings: its marker %s is written and recorded "
                "in %s; without it the drive counts as absent",
                root.toUtf8().constData(), marker.markerFile().toUtf8().constData(),
                marker.recordFile().toUtf8().constData());
        } else if (!markerFailuresLogged().contains(root)) {
            markerFailuresLogged().insert(root);
            zv_util::logError(
                "The marker of drive %s cannot be written (%s): a disk missing there "
                "is recognised only by empty folders and missing files",
                root.toUtf8().constData(), error.toUtf8().constData());
        }
    }
}
