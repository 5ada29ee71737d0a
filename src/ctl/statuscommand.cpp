/*
 * Builds the status report as one JSON object. statusReport assesses each camera and derives a key
 * with its folder and age cutoff. It then scans the archive once for figures and feeds the
 * recordings past retention to the cycle checks' guard. Finally it turns every camera and archive
 * drive into an entry. Drive entries measure the volume and compare the archive with its share of
 * the drive, then say whether deleting the unprotected recordings can reach the limit. Every
 * problem found along the way goes into one Problems list, which ends up in the report.
 * Assessments, keys and figures.cameras are read by the same index as installation.cameras().
 */
#include "ctl/statuscommand.h"

#include "archive_db/oledate.h"
#include "cleaner/camerakeeping.h"
#include "cleaner/cyclechecks.h"
#include "cleaner/cyclereport.h"
#include "cleaner/deletefilestointerval.h"
#include "cleaner/deletefilestosize.h"
#include "cleaner/journalidentity.h"
#include "cleaner/statefolder.h"
#include "ctl/archivefigures.h"
#include "ctl/cameraassessment.h"
#include "ctl/installation.h"
#include "ctl/journalreader.h"
#include "ctl/report.h"
#include "ctl/servicestate.h"
#include "platform/drivemap.h"
#include "platform/volume.h"

#include <QDateTime>
#include <QJsonArray>

#include <cmath>

namespace {

// Binary megabytes: the size policy works in these, so byte counts are divided by this before any
// comparison and multiplied back for the report.
constexpr double kBytesPerMegabyte = 1048576.0;
constexpr double kFloorMegabytes = DeleteFilesToSize::kFloorMegabytes;
// Cells in the drive bar, not counting the brackets or a '|' appended past the end.
constexpr int kBarWidth = 40;
// A camera keeping less than this share of its retention is short. Right after a cycle the
// oldest recording left is a little younger than the retention (the age policy took what was
// older), and a camera that records only now and then has gaps: neither is a shortage.
constexpr double kShortBelow = 0.95;

// Null when the camera showed no dates, so its date fields are not read, and also null when the
// date does not convert to a valid QDateTime.
QJsonValue timeText(const CameraFigures& figures, double oleDate)
{
    if (!figures.datesSeen) {
        return QJsonValue();
    }
    const QDateTime time = fromOleDate(oleDate);
    return time.isValid() ? QJsonValue(time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                          : QJsonValue();
}

// One line a person reads at a glance: the drive from left to right, '#' the archive, '='
// what else is stored, '.' free space, and '|' where the archive's allowed share ends.
QString driveBar(double total, double free, double archive, double allowed)
{
    // Rounds to the nearest cell and clamps to 0..kBarWidth. For example, with total 1000 and
    // archive 250 the archive gets 250/1000*40 = 10 cells.
    auto cells = [total](double mb) {
        return qBound(0, int(std::lround(mb / total * kBarWidth)), kBarWidth);
    };
    const int archiveCells = cells(archive);
    // Used cells are all that is not free, but never fewer than the archive's, so rounding cannot
    // push the archive into free space. With total 1000, free 600 and archive 250, archiveCells is
    // 10 and usedCells is max(10, 40-24) = 16, giving 10 '#', 6 '=' and 24 '.'.
    const int usedCells = qMax(archiveCells, kBarWidth - cells(free));
    QString bar;
    for (int i = 0; i < kBarWidth; ++i) {
        bar += i < archiveCells ? QLatin1Char('#')
               : i < usedCells  ? QLatin1Char('=')
                                : QLatin1Char('.');
    }
    // The mark overwrites the first cell past the allowed share, e.g. allowed 500 of 1000 puts '|'
    // at index 20. At a full share the mark is 40 and there is no such cell, so it is appended and
    // the bar grows by one.
    const int mark = cells(allowed);
    if (mark < kBarWidth) {
        bar[mark] = QLatin1Char('|');
    } else {
        bar += QLatin1Char('|');
    }
    return QLatin1Char('[') + bar + QLatin1Char(']');
}

// How many days back the camera's unprotected recordings go, against its retention.
void addKeeps(const CameraAssessment& assessment, const CameraFigures& figures,
              const QDateTime& now, QJsonObject* entry)
{
    // Stays null when no unprotected dates were seen, so kept_days is JSON null rather than 0.
    QJsonValue kept;
    QString code;
    QString text;
    if (!figures.unprotectedDatesSeen) {
        code = QStringLiteral("no_recordings");
        text = QStringLiteral("-");
    } else {
        const double days = CameraKeeping::keptDays(figures.oldestUnprotected, now);
        kept = days;
        const QString held = QString::number(days, 'f', 1);
        if (assessment.cleanedByAge()) {
            const int retention = assessment.retentionDays;
            // With a retention of 30 the line is 28.5 days: 28.4 days kept is short and 29.0 days
            // is whole.
            code = days < kShortBelow * retention ? QStringLiteral("short") : QStringLiteral("whole");
            text = QStringLiteral("%1 of %2").arg(held, daysText(retention));
        } else {
            code = QStringLiteral("no_retention");
            text = QStringLiteral("%1 days").arg(held);
        }
    }
    (*entry)[QStringLiteral("kept_days")] = kept;
    (*entry)[QStringLiteral("keeps")] = code;
    (*entry)[QStringLiteral("keeps_text")] = text;
}

QJsonObject cameraEntry(const CameraSettings& camera, const CameraAssessment& assessment,
                        const CameraFigures& figures, const QDateTime& now)
{
    // Keys set below replace any key of the same name from the assessment's JSON.
    QJsonObject entry = assessment.toJson();
    entry[QStringLiteral("name")] = camera.name;
    entry[QStringLiteral("gindex")] = camera.gIndex();
    entry[QStringLiteral("recordings")] = figures.recordings;
    entry[QStringLiteral("protected")] = figures.protectedRecordings;
    entry[QStringLiteral("bytes")] = figures.bytes;
    entry[QStringLiteral("oldest")] = timeText(figures, figures.oldest);
    entry[QStringLiteral("newest")] = timeText(figures, figures.newest);
    entry[QStringLiteral("past_retention")] = figures.pastRetention;
    addKeeps(assessment, figures, now, &entry);
    return entry;
}

// A drive as the disk-share policy will find it: whether it is there at all (the cycle's
// checks), measured, against its share and the floor, and whether deleting every unprotected
// recording can bring it within its limit.
QJsonObject driveEntry(const QString& root, DeleteFilesToSize& policy, double share,
                       const DriveFigures& figures, const CycleChecks& checks,
                       Problems* problems)
{
    QJsonObject entry{
        {QStringLiteral("root"), root},
        {QStringLiteral("unprotected_recordings"), figures.unprotected},
        {QStringLiteral("unprotected_bytes"), figures.unprotectedBytes},
        {QStringLiteral("protected_recordings"), figures.protectedRecordings},
        {QStringLiteral("protected_bytes"), figures.protectedBytes},
        {QStringLiteral("floor_bytes"), wholeBytes(kFloorMegabytes * kBytesPerMegabyte)}};
    // Measured fields start as null so every entry has the same keys. Absent and unmeasurable
    // drives return with them still null, which the text form shows as '-'.
    for (const char* key : {"total_bytes", "free_bytes", "archive_bytes", "allowed_bytes",
                            "to_free_bytes", "missing_bytes", "bar"}) {
        entry[QLatin1String(key)] = QJsonValue();
    }
    const QJsonObject about{{QStringLiteral("drive"), root}};
    QString absence;
    // blocked fills `absence` with the reason when the cycle's checks would refuse the drive.
    const bool absent = checks.blocked(root, &absence);
    entry[QStringLiteral("present")] = !absent;
    entry[QStringLiteral("absence")] = absent ? QJsonValue(absence) : QJsonValue();
    if (absent) {
        // Measuring it would measure the file system under its mount point.
        entry[QStringLiteral("verdict")] = QStringLiteral("absent");
        entry[QStringLiteral("verdict_text")] =
            QStringLiteral("looks absent, not cleaned: %1").arg(absence);
        problems->add(QStringLiteral("drive_absent"),
                      QStringLiteral("drive %1 (%2) looks absent: %3; the service deletes nothing "
                                     "of it")
                          .arg(root, platform::toLocalPath(root), absence),
                      about);
        return entry;
    }
    // Reached only for drives the checks do not block.
    const platform::VolumeFigures volume = platform::queryVolume(root);
    if (!volume.valid) {
        entry[QStringLiteral("verdict")] = QStringLiteral("not_measurable");
        entry[QStringLiteral("verdict_text")] = QStringLiteral("not measurable");
        problems->add(QStringLiteral("drive_not_measurable"),
                      QStringLiteral("drive %1 cannot be measured (no local form or no volume): "
                                     "the disk-share policy skips it")
                          .arg(root.isEmpty() ? QStringLiteral("(network path)") : root),
                      about);
        return entry;
    }
    // Total, free, allowed, archive and deficit are all compared in megabytes. The allowed size is
    // the drive's total times the configured share.
    const double total = double(volume.totalBytes) / kBytesPerMegabyte;
    const double free = double(volume.freeBytes) / kBytesPerMegabyte;
    const double allowed = total * share;
    const double archive = policy.archiveMegabytes(root);
    const double toFree = DeleteFilesToSize::deficitMegabytes(free, allowed, archive);
    // What deleting every unprotected recording on this drive could free at most.
    const double available = double(figures.unprotectedBytes) / kBytesPerMegabyte;
    entry[QStringLiteral("total_bytes")] = qint64(volume.totalBytes);
    entry[QStringLiteral("free_bytes")] = qint64(volume.freeBytes);
    entry[QStringLiteral("archive_bytes")] = wholeBytes(archive * kBytesPerMegabyte);
    entry[QStringLiteral("allowed_bytes")] = wholeBytes(allowed * kBytesPerMegabyte);
    // A negative deficit is reported as zero bytes to free.
    entry[QStringLiteral("to_free_bytes")] = wholeBytes(qMax(0.0, toFree) * kBytesPerMegabyte);
    // Stays 0 unless the target proves unreachable below.
    entry[QStringLiteral("missing_bytes")] = 0;
    entry[QStringLiteral("bar")] = driveBar(total, free, archive, allowed);
    // The negated test also counts a NaN deficit as within the limit.
    if (!(toFree > 0.0)) {
        entry[QStringLiteral("verdict")] = QStringLiteral("within_limit");
        entry[QStringLiteral("verdict_text")] = QStringLiteral("within its limit");
    } else if (available < toFree) {
        const qint64 missing = wholeBytes((toFree - available) * kBytesPerMegabyte);
        entry[QStringLiteral("verdict")] = QStringLiteral("target_unreachable");
        entry[QStringLiteral("verdict_text")] =
            QStringLiteral("target unreachable: %1 missing").arg(byteSizeText(quint64(missing)));
        entry[QStringLiteral("missing_bytes")] = missing;
        problems->add(QStringLiteral("drive_target_unreachable"),
                      QStringLiteral("drive %1 cannot be brought within its limit: %2 still "
                                     "missing after every unprotected recording, protected "
                                     "recordings hold %3")
                          .arg(root, byteSizeText(quint64(missing)),
                               byteSizeText(quint64(figures.protectedBytes))),
                      about);
    } else {
        entry[QStringLiteral("verdict")] = QStringLiteral("over_limit");
        entry[QStringLiteral("verdict_text")] =
            QStringLiteral("over its limit, the next cycle frees %1")
                .arg(byteSizeText(quint64(wholeBytes(toFree * kBytesPerMegabyte))));
    }
    return entry;
}

QJsonObject installationEntry(const Installation& installation)
{
    return QJsonObject{
        {QStringLiteral("registry"), installation.registryFile()},
        {QStringLiteral("install_folder"), installation.installFolder()},
        {QStringLiteral("local_install_folder"), installation.localInstallFolder()},
        {QStringLiteral("ini"), installation.iniFile()},
        {QStringLiteral("database"), installation.localDatabase()},
        {QStringLiteral("share"), installation.share()},
        {QStringLiteral("floor_bytes"), wholeBytes(kFloorMegabytes * kBytesPerMegabyte)},
        {QStringLiteral("interval_ms"), installation.intervalMs()},
        {QStringLiteral("watch_seconds"), installation.watchSeconds()},
        {QStringLiteral("metrics_file"), installation.metricsFile().isEmpty()
                                             ? QJsonValue()
                                             : QJsonValue(installation.metricsFile())}};
}

}  // namespace

// The order matters. The cameras come first because their keys drive the archive scan. The scan
// feeds the guard, and the guard is settled before any drive entry asks the checks about a drive.
// Problems from the installation, the journal and the clock are added after the camera and drive
// problems.
QJsonObject statusReport(Installation& installation)
{
    Problems problems;
    const QDateTime now = QDateTime::currentDateTime();

    const QVector<CameraSettings>& cameras = installation.cameras();
    QVector<CameraAssessment> assessments;
    QVector<CameraKey> keys;
    for (const CameraSettings& camera : cameras) {
        assessments.append(assessCamera(camera, installation, &problems));
        // Refers to the element just appended; it is used before the next append could move the
        // vector's storage.
        const CameraAssessment& a = assessments.last();
        CameraKey key;
        key.gIndex = camera.gIndex();
        key.folder = a.folder;
        if (a.cleanedByAge()) {
            const QDateTime cutoff = DeleteFilesToInterval::cutoffFrom(now, a.retentionDays);
            // Keys whose cutoff is invalid or falls before year 100 keep the default cutoff of
            // CameraKey.
            if (cutoff.isValid() && cutoff.date().year() >= 100) {
                key.cutoff = toOleDate(cutoff);
            }
        }
        keys.append(key);
    }

    // The disk-share policy reads the database at this path; its archive disks are the drives this
    // report covers.
    DeleteFilesToSize share(installation.databasePath());
    const QStringList roots = share.archiveDisks();
    // The checks a cycle makes before it deletes; the missing-files guard looks at the first
    // recordings past retention on each drive.
    CycleChecks checks(share, cameras, installation.installFolder(), now, nullptr);
    ArchiveFigures figures;
    QString scanError;
    // A failed scan is not fatal. The error is recorded as unreadable, so it reappears below as a
    // database_unreadable problem and in the report's "unreadable" list.
    if (!countArchive(installation, keys, roots, &figures, &scanError)) {
        installation.addUnreadable(QStringLiteral("VideoEvents: %1").arg(scanError));
    }
    for (auto it = figures.pastRetention.cbegin(); it != figures.pastRetention.cend(); ++it) {
        // Each value past retention is admitted together with the paths the policy builds for it.
        checks.guard().admit({it.value(), share.buildPaths(it.value())});
    }
    checks.guard().settle();

    QJsonArray cameraList;
    // Relies on figures.cameras holding one entry per configured camera, in the same order.
    for (int i = 0; i < cameras.size(); ++i) {
        cameraList.append(
            cameraEntry(cameras.at(i), assessments.at(i), figures.cameras.at(i), now));
    }
    QJsonArray driveList;
    for (const QString& root : roots) {
        // value() gives default-constructed figures for a root the scan counted nothing on.
        driveList.append(driveEntry(root, share, installation.share(), figures.drives.value(root),
                                    checks, &problems));
    }

    const QString stateFolder = localStateFolder(installation.installFolder());
    if (!installation.shareProblem().isEmpty()) {
        problems.add(QStringLiteral("share_invalid"), installation.shareProblem());
    }
    if (!installation.watchProblem().isEmpty()) {
        problems.add(QStringLiteral("watch_invalid"), installation.watchProblem());
    }
    // Also lists the scan error recorded above.
    for (const QString& part : installation.unreadable()) {
        problems.add(QStringLiteral("database_unreadable"),
                     QStringLiteral("could not read %1").arg(part));
    }
    const QJsonObject journal =
        readJournal(stateFolder, JournalIdentity::forDatabase(installation.databasePath()));
    if (journal.value(QStringLiteral("state")).toString() == QLatin1String("not_ours")) {
        problems.add(QStringLiteral("journal_not_ours"),
                     journal.value(QStringLiteral("state_text")).toString());
    }
    QJsonObject report = newReport(QStringLiteral("status"));
    report[QStringLiteral("installation")] = installationEntry(installation);
    report[QStringLiteral("cameras")] = cameraList;
    report[QStringLiteral("drives")] = driveList;
    report[QStringLiteral("service")] =
        readServiceState(localStateFile(installation.installFolder()), now);
    report[QStringLiteral("journal")] = journal;
    // clockReport may add problems, so "problems" is written only after it.
    report[QStringLiteral("clock")] = clockReport(checks.clock(), now, &problems);
    report[QStringLiteral("unreadable")] = QJsonArray::fromStringList(installation.unreadable());
    report[QStringLiteral("problems")] = problems.toJson();
    return report;
}
