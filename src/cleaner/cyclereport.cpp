/*
 * Collects a cycle's counts as the policies and the deleter call in, and renders them as the
 * status line, the log's summary line and the state file's JSON. The current policy, set by
 * beginPolicy and reset by finish, decides which Deleted a row counts in. It also decides whether
 * a deletion is checked against the cameras' retention cut-offs. Drive entries are appended by
 * driveMeasured and updated by matching root. changed() passes phase changes to the listener at
 * once and other updates at most once per interval.
 */
#include "cleaner/cyclereport.h"

#include "archive_db/oledate.h"

#include <QJsonArray>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

// A percentage with at most one decimal, without a trailing ".0": "80", "75.5".
QString percentText(double value)
{
    // Rounds to a tenth and drops the decimal when it is zero: 75.46 becomes 754.6, then 755, then
    // "75.5"; 80.04 becomes 800 tenths, 80.0 has no fraction, so "80".
    const double rounded = std::round(value * 10.0) / 10.0;
    return QString::number(rounded, 'f', std::fmod(rounded, 1.0) == 0.0 ? 0 : 1);
}

QString megabytesText(quint64 bytes)
{
    // 1024-based, one decimal: 356,515,840 bytes give "340.0".
    return QString::number(double(bytes) / kBytesPerMegabyte, 'f', 1);
}

QString timeText(const QDateTime& time)
{
    return time.isValid() ? time.toString(Qt::ISODateWithMs) : QString();
}

}  // namespace

CycleReport::CycleReport(const QDateTime& start) : m_start(start)
{
    // changed() measures from here. With m_lastNotifiedMs at 0, the first throttled notice can
    // come only once intervalMs has passed since construction.
    m_clock.start();
}

void CycleReport::setProgressListener(std::function<void(const CycleReport&)> listener,
                                      int intervalMs)
{
    m_listener = std::move(listener);
    m_intervalMs = intervalMs;
}

void CycleReport::changed(bool phase)
{
    if (!m_listener) {
        return;
    }
    const qint64 now = m_clock.elapsed();
    // With a 1000 ms interval and the last notice at 2300, a row deleted at 3100 is not passed on.
    // One at 3300 is passed on and moves the mark to 3300; a phase change always passes.
    if (phase || now - m_lastNotifiedMs >= m_intervalMs) {
        m_lastNotifiedMs = now;
        m_listener(*this);
    }
}

void CycleReport::beginPolicy(Policy policy)
{
    m_policy = policy;
    // Cleared so the policy's first batch counts as a phase change.
    m_target.clear();
    changed(true);
}

void CycleReport::beginBatch(const QString& camera, const QString& root, int selected)
{
    // The disk share works per drive and the age policy per camera. Only a change of that target
    // forces a notice, so consecutive batches of one camera are throttled.
    const QString& target = m_policy == Policy::DiskShare ? root : camera;
    m_selected += qMax(0, selected);
    const bool phase = target != m_target;
    m_target = target;
    changed(phase);
}

void CycleReport::rowDeleted(quint64 recordedBytes, const QString& camera, const QDateTime& start)
{
    // Rows deleted while no policy is set count as the age policy's.
    Deleted& deleted = m_policy == Policy::DiskShare ? m_share : m_age;
    ++deleted.recordings;
    deleted.bytes += recordedBytes;
    if (m_policy == Policy::DiskShare && start.isValid()) {
        // The age policy takes what started before the cut-off, by the same date numbers: what
        // it leaves is inside the retention.
        const auto cutoff = m_retentionCutoffs.constFind(camera);
        const double ole = toOleDate(start);
        // Only disk-share rows of a camera with a cut-off and a valid start count. !(ole < cutoff)
        // puts a start exactly at the cut-off inside the retention, on the same date numbers the
        // age policy compares.
        if (cutoff != m_retentionCutoffs.constEnd() && !(ole < *cutoff)) {
            InsideRetention& inside = m_insideRetention[camera];
            // The post-increment sees 0 for the first row, which sets newest whatever its value;
            // later rows keep the largest OLE date.
            if (inside.recordings++ == 0 || ole > inside.newest) {
                inside.newest = ole;
            }
        }
    }
    changed(false);
}

void CycleReport::setRetentionCutoff(const QString& name, const QDateTime& cutoff)
{
    const double ole = toOleDate(cutoff);
    // Two cameras of one name: the longer retention holds more recordings inside it.
    const auto known = m_retentionCutoffs.constFind(name);
    // Keeps the smallest OLE date: of cut-offs 30 and 90 days back, the 90-day one stays,
    // whichever arrives first.
    if (known == m_retentionCutoffs.constEnd() || ole < *known) {
        m_retentionCutoffs.insert(name, ole);
    }
}

int CycleReport::deletedInsideRetention(const QString& name) const
{
    // An unknown name gets a default InsideRetention: 0 rows, newest 0.0.
    return m_insideRetention.value(name).recordings;
}

double CycleReport::newestDeletedInsideRetention(const QString& name) const
{
    return m_insideRetention.value(name).newest;
}

void CycleReport::fileRemoved(const QString& archiveFolder, quint64 bytes)
{
    m_bytesFreed += bytes;
    // The text before the first backslash: D:\Archive\Cam1 gives "D:". It is matched exactly
    // against measured roots, and bytes on a drive not yet measured count only in m_removedByRoot.
    const QString root = archiveFolder.section(QLatin1Char('\\'), 0, 0);
    m_removedByRoot[root] += bytes;
    for (Drive& drive : m_drives) {
        if (drive.root == root) {
            drive.freedSinceMeasured += bytes;
        }
    }
}

void CycleReport::recordingRefused()
{
    ++m_refused;
    changed(false);
}

void CycleReport::deletionFailed()
{
    ++m_failed;
    changed(false);
}

void CycleReport::driveMeasured(const QString& root, double totalMb, double freeMb,
                                double allowedMb, double archiveMb)
{
    Drive drive;
    drive.root = root;
    drive.totalMb = totalMb;
    drive.freeMb = freeMb;
    drive.allowedMb = allowedMb;
    drive.archiveMb = archiveMb;
    m_drives.append(drive);
}

void CycleReport::driveRemeasured(const QString& root, double totalMb, double freeMb,
                                  double archiveMb)
{
    for (Drive& drive : m_drives) {
        if (drive.root == root) {
            drive.totalMb = totalMb;
            drive.freeMb = freeMb;
            drive.archiveMb = archiveMb;
            // The new archiveMb already reflects what was removed, so the running total restarts;
            // statusText would otherwise subtract it twice.
            drive.freedSinceMeasured = 0;
            drive.remeasured = true;
        }
    }
}

bool CycleReport::measured(const QString& root) const
{
    return std::any_of(m_drives.cbegin(), m_drives.cend(),
                       [&](const Drive& drive) { return drive.root == root; });
}

void CycleReport::driveProtected(const QString& root, double protectedMb)
{
    for (Drive& drive : m_drives) {
        if (drive.root == root) {
            drive.protectedMb = protectedMb;
        }
    }
}

void CycleReport::driveAbsent(const QString& root, const QString& reason)
{
    if (!driveAbsent(root)) {
        // Stored in upper case and found case-insensitively, so "d:" and "D:" make one entry; only
        // a drive's first report forces a notice.
        m_absent.append(AbsentDrive{root.toUpper(), reason});
        changed(true);
    }
}

bool CycleReport::driveAbsent(const QString& root) const
{
    return std::any_of(m_absent.cbegin(), m_absent.cend(), [&](const AbsentDrive& drive) {
        return drive.root.compare(root, Qt::CaseInsensitive) == 0;
    });
}

void CycleReport::targetUnreachable(const QString& root, double missingMb, double protectedMb)
{
    for (Drive& drive : m_drives) {
        if (drive.root == root) {
            drive.unreachable = true;
            drive.missingMb = missingMb;
            drive.protectedMb = protectedMb;
        }
    }
}

void CycleReport::setArchiveRoots(const QStringList& roots)
{
    m_archiveRoots = roots;
    // Set even for an empty list, telling roots that were read and found empty from roots never
    // read.
    m_archiveRootsRead = true;
}

bool CycleReport::targetUnreachableOn(const QString& root) const
{
    for (const Drive& drive : m_drives) {
        if (drive.root == root && drive.unreachable) {
            return true;
        }
    }
    return false;
}

void CycleReport::setCameras(const QVector<Camera>& cameras)
{
    m_cameras = cameras;
}

void CycleReport::finish(const QDateTime& end, quint64 errors)
{
    m_end = end;
    m_errors = errors;
    // Policy None and an empty target, with a forced notice, let the listener see the cycle end; a
    // valid m_end switches toJson to the summary.
    m_policy = Policy::None;
    m_target.clear();
    changed(true);
}

const CycleReport::Deleted& CycleReport::deletedBy(Policy policy) const
{
    return policy == Policy::DiskShare ? m_share : m_age;
}

double CycleReport::durationSeconds() const
{
    const QDateTime end = m_end.isValid() ? m_end : QDateTime::currentDateTime();
    return double(m_start.msecsTo(end)) / 1000.0;
}

QString CycleReport::policyName(Policy policy)
{
    switch (policy) {
        case Policy::Age:
            return QStringLiteral("age");
        case Policy::DiskShare:
            return QStringLiteral("disk share");
        case Policy::None:
            break;
    }
    // None gives an empty name, which the progress JSON shows between policies.
    return QString();
}

QString CycleReport::statusText() const
{
    // A database problem replaces the whole line.
    if (!m_databaseProblem.isEmpty()) {
        return QStringLiteral("Not cleaning: ") + m_databaseProblem;
    }
    // A fixed English locale gives the separator in "1,204" whatever the system locale is.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    QString text = QStringLiteral("Last cycle %1: ").arg(m_start.toString(QStringLiteral("HH:mm")));
    const int rows = rowsDeleted();
    if (rows == 0) {
        text += QStringLiteral("nothing deleted");
    } else {
        text += QStringLiteral("%1 %2 deleted, %3 freed")
                    .arg(english.toString(rows),
                         rows == 1 ? QStringLiteral("recording") : QStringLiteral("recordings"),
                         byteSizeText(m_bytesFreed));
    }
    QStringList drives;
    for (const Drive& drive : m_drives) {
        // Drives without a positive size (NaN included) or without a root are skipped, so the
        // share never divides by zero.
        if (!(drive.totalMb > 0.0) || drive.root.isEmpty()) {
            continue;
        }
        // The archive's share after deleting: 75,000 MB measured minus 4,194,304,000 bytes freed
        // since (4,000 MB) leaves 71,000 MB. On a 100,000 MB drive with 80,000 MB allowed, that
        // gives "D: 71% of 80% allowed"; the share is floored at 0.
        const double archive =
            qMax(0.0, drive.archiveMb - double(drive.freedSinceMeasured) / kBytesPerMegabyte);
        drives.append(QStringLiteral("%1 %2% of %3% allowed")
                          .arg(drive.root, percentText(archive * 100.0 / drive.totalMb),
                               percentText(drive.allowedMb * 100.0 / drive.totalMb)));
    }
    for (const AbsentDrive& drive : m_absent) {
        drives.append(QStringLiteral("%1 looks absent, not cleaned").arg(drive.root));
    }
    if (!drives.isEmpty()) {
        text += QStringLiteral("; ") + drives.join(QStringLiteral(", "));
    }
    if (!m_ageHeld.isEmpty()) {
        text += QStringLiteral("; ") + m_ageHeld;
    }
    return text;
}

QString CycleReport::summaryLine() const
{
    return QStringLiteral(
               "Cycle summary: by age %1 recordings %2 MB, by disk share %3 recordings %4 MB, "
               "refused %5, failed %6, pending in the journal %7, duration %8 s")
        .arg(m_age.recordings)
        .arg(megabytesText(m_age.bytes))
        .arg(m_share.recordings)
        .arg(megabytesText(m_share.bytes))
        .arg(m_refused)
        .arg(m_failed)
        .arg(m_journalPending)
        .arg(durationSeconds(), 0, 'f', 3);
}

QJsonObject CycleReport::toJson() const
{
    QJsonObject cycle;
    cycle[QStringLiteral("start")] = timeText(m_start);
    cycle[QStringLiteral("trigger")] = m_trigger == Trigger::FreeSpaceWatch
                                           ? QStringLiteral("free_space_watch")
                                           : QStringLiteral("timer");
    // Finished cycles carry end, duration, errors and the three texts; running ones carry the
    // current policy and target instead.
    if (m_end.isValid()) {
        cycle[QStringLiteral("end")] = timeText(m_end);
        cycle[QStringLiteral("duration_seconds")] = durationSeconds();
        // quint64 values go into JSON as doubles, since QJsonValue has no unsigned 64-bit type.
        cycle[QStringLiteral("errors")] = double(m_errors);
        cycle[QStringLiteral("succeeded")] = succeeded();
        cycle[QStringLiteral("summary")] = summaryLine();
        cycle[QStringLiteral("status")] = statusText();
    } else {
        cycle[QStringLiteral("policy")] = policyName(m_policy);
        cycle[QStringLiteral("target")] = m_target;
    }
    cycle[QStringLiteral("selected")] = m_selected;
    cycle[QStringLiteral("deleted")] = rowsDeleted();
    cycle[QStringLiteral("bytes_freed")] = double(m_bytesFreed);
    QJsonObject byPolicy;
    // Both policies always appear, keyed "age" and "disk share", even when nothing was deleted.
    for (const Policy policy : {Policy::Age, Policy::DiskShare}) {
        const Deleted& deleted = deletedBy(policy);
        byPolicy[policyName(policy)] = QJsonObject{{QStringLiteral("recordings"), deleted.recordings},
                                                   {QStringLiteral("bytes"), double(deleted.bytes)}};
    }
    cycle[QStringLiteral("deleted_by_policy")] = byPolicy;
    cycle[QStringLiteral("refused")] = m_refused;
    cycle[QStringLiteral("failed")] = m_failed;
    cycle[QStringLiteral("journal_pending")] = m_journalPending;
    QJsonArray drives;
    for (const Drive& drive : m_drives) {
        drives.append(QJsonObject{
            {QStringLiteral("root"), drive.root},
            {QStringLiteral("total_mb"), drive.totalMb},
            {QStringLiteral("free_mb"), drive.freeMb},
            {QStringLiteral("allowed_mb"), drive.allowedMb},
            {QStringLiteral("archive_mb"), drive.archiveMb},
            {QStringLiteral("target_unreachable"), drive.unreachable},
            {QStringLiteral("missing_mb"), drive.missingMb},
            {QStringLiteral("protected_mb"), drive.protectedMb},
        });
    }
    cycle[QStringLiteral("drives")] = drives;
    QJsonArray absent;
    for (const AbsentDrive& drive : m_absent) {
        absent.append(QJsonObject{{QStringLiteral("root"), drive.root},
                                  {QStringLiteral("reason"), drive.reason}});
    }
    cycle[QStringLiteral("absent_drives")] = absent;
    // These two keys appear only when there is something to say.
    if (!m_ageHeld.isEmpty()) {
        cycle[QStringLiteral("age_policy_held")] = m_ageHeld;
    }
    if (!m_databaseProblem.isEmpty()) {
        cycle[QStringLiteral("database_problem")] = m_databaseProblem;
    }
    return cycle;
}

QString byteSizeText(quint64 bytes)
{
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    double value = double(bytes) / 1024.0;
    int unit = 0;
    // Divides while the value reaches 1024 and a larger unit exists. 3,328,599,654 bytes give
    // 3,250,585.6 KB, then 3,174.4 MB, then "3.1 GB"; beyond PB the value stays in PB.
    while (value >= 1024.0 && unit + 1 < int(sizeof units / sizeof *units)) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}
