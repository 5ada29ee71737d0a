/*
 * Gathers the figures of each finished CycleReport in add() and renders them in text() as
 * Prometheus text exposition, which writeTo() puts at a path through an atomic replace. add() sums
 * the counters (cycles, deletions by policy, refusals, failures, errors, deletions inside
 * retention) over the run. The gauges (duration, last end, journal, drive and camera figures) take
 * the latest cycle's values. Drive presence and the age hold change only when the cycle read the
 * database. text() writes each family's HELP and TYPE lines and then one sample per label set, in
 * QMap key order, so the output order stays the same from write to write.
 */
#include "app/servicemetrics.h"

#include "cleaner/statefolder.h"
#include "zv_util/log.h"

#include <cmath>

namespace {

// Turns the megabyte figures of CycleReport::Drive into the bytes that the drive families report;
// for example, 1.5 MB becomes 1572864 bytes.
constexpr double kBytesPerMegabyte = 1048576.0;

// A label value with the text format's escapes: backslash, double quote, line feed.
QString labelValue(const QString& value)
{
    // The backslash is escaped first. If it came after the quote, the backslash just put before a
    // quote would be doubled, and a " would come out as \\\" instead of \".
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    escaped.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return escaped;
}

// Whole numbers (counts, bytes) as integers; others with 15 significant digits, which the text
// format's readers parse back to the same double for the figures written here.
QString number(double value)
{
    // The integer form is used only for a finite, whole value below 9e15 in magnitude, so the
    // qint64 cast is exact. For example, 1e15 prints as 1000000000000000 instead of the 'g' form's
    // 1e+15, and 0.25 falls through to the 'g' form.
    if (std::isfinite(value) && std::fabs(value) < 9.0e15 && value == std::round(value)) {
        return QString::number(qint64(value));
    }
    return QString::number(value, 'g', 15);
}

// Builds the whole exposition in one QString. Each family() call must come before that family's
// samples, because the format wants the HELP and TYPE lines ahead of them.
class Writer
{
public:
    void family(const char* name, const char* type, const char* help)
    {
        // %1 appears twice, so the name heads both lines. With the arguments name, help, type the
        // output is "# HELP name help" followed by "# TYPE name type".
        m_text += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n")
                      .arg(QLatin1String(name), QLatin1String(help), QLatin1String(type));
    }
    void sample(const char* name, double value, const QString& labels = QString())
    {
        // `labels` is either empty or a "{...}" set from label() or cameraLabels(), and it is
        // joined to the name with no space between.
        m_text += QLatin1String(name) + labels + QLatin1Char(' ') + number(value) +
                  QLatin1Char('\n');
    }
    QByteArray bytes() const { return m_text.toUtf8(); }

private:
    QString m_text;
};

QString label(const char* name, const QString& value)
{
    // Builds a one-label set such as {drive="D:"}, with the value escaped.
    return QStringLiteral("{%1=\"%2\"}").arg(QLatin1String(name), labelValue(value));
}

QString cameraLabels(const QString& camera, int gIndex)
{
    // The index goes in as a label of its own, so two cameras that share a name stay separate
    // series.
    return QStringLiteral("{camera=\"%1\",gindex=\"%2\"}").arg(labelValue(camera)).arg(gIndex);
}

double seconds(const QDateTime& time)
{
    // An invalid time becomes 0, which the last-success family's help reads as "none yet".
    // Dividing milliseconds by 1000 keeps fractional seconds.
    return time.isValid() ? double(time.toMSecsSinceEpoch()) / 1000.0 : 0.0;
}

}  // namespace

void ServiceMetrics::add(const CycleReport& report)
{
    ++m_cycles;
    // Cycles that the free-space watch started are counted apart from the total as well, so the
    // early ones can be told from the timer's.
    if (report.trigger() == CycleReport::Trigger::FreeSpaceWatch) {
        ++m_watchCycles;
    }
    // Index 0 is age and index 1 is disk share, the same order as m_recordings, m_bytes and the
    // policy labels in text().
    const CycleReport::Policy policies[2] = {CycleReport::Policy::Age,
                                             CycleReport::Policy::DiskShare};
    for (int i = 0; i < 2; ++i) {
        m_recordings[i] += quint64(report.deletedBy(policies[i]).recordings);
        m_bytes[i] += report.deletedBy(policies[i]).bytes;
    }
    m_refused += quint64(report.refused());
    m_failed += quint64(report.failed());
    m_errors += report.errors();
    // From here on, plain assignment: these gauges describe only the latest cycle.
    m_duration = report.durationSeconds();
    m_lastEnd = report.end();
    if (report.succeeded()) {
        // Moves only on a succeeded cycle, so it stays invalid, and is exported as 0, until one
        // succeeds.
        m_lastSuccess = report.end();
    }
    m_journalPending = report.journalPending();
    // A cycle that did not read the database checked nothing: the last verdicts stand.
    if (report.databaseProblem().isEmpty() && report.databaseOpen()) {
        // Checked drives are set first, then every listed absent drive is forced to false, so a
        // root that appears in both ends up false.
        m_ageHeld = !report.ageHeldSummary().isEmpty();
        for (const QString& root : report.checkedDrives()) {
            m_present[root] = !report.driveAbsent(root);
        }
        for (const CycleReport::AbsentDrive& absent : report.absentDrives()) {
            m_present[absent.root] = false;
        }
    }
    // Only the drives this report measured are updated. A drive missing from it keeps its earlier
    // figures and never leaves the map. The allowed share is floored while the others are rounded:
    // 1.0000001 MB gives 1048576.1, which becomes 1048576.
    for (const CycleReport::Drive& measured : report.drives()) {
        Drive& drive = m_drives[measured.root];
        drive.totalBytes = std::round(measured.totalMb * kBytesPerMegabyte);
        drive.freeBytes = std::round(measured.freeMb * kBytesPerMegabyte);
        drive.archiveBytes = std::round(measured.archiveMb * kBytesPerMegabyte);
        drive.allowedBytes = std::floor(measured.allowedMb * kBytesPerMegabyte);
        drive.protectedBytes = std::round(measured.protectedMb * kBytesPerMegabyte);
        drive.unreachable = measured.unreachable;
    }
    // A cycle that counted cameras replaces the whole set, so a camera that has gone from the
    // database drops out. A cycle with no camera list keeps the previous set.
    if (!report.cameras().isEmpty()) {
        m_cameras.clear();
    }
    for (const CycleReport::Camera& counted : report.cameras()) {
        const CameraKey key(counted.name, counted.gIndex);
        // Two cameras of one name and index are one series, counted once.
        if (m_cameras.contains(key)) {
            continue;
        }
        Camera& camera = m_cameras[key];
        camera.recordings = double(counted.recordings);
        camera.bytes = double(counted.bytes);
        camera.hasOldest = counted.hasOldest;
        camera.oldestAgeSeconds = std::round(counted.oldestAgeSeconds);
        camera.retentionDays = counted.retentionDays;
        // This map is accumulated and never cleared along with m_cameras, so the counter keeps its
        // series even after the camera leaves the gauges.
        m_insideRetention[key] += quint64(counted.deletedInsideRetention);
    }
}

QByteArray ServiceMetrics::text() const
{
    Writer w;
    // Same order as the arrays filled in add(), so label i matches index i.
    const QString policies[2] = {QStringLiteral("age"), QStringLiteral("disk_share")};
    w.family("tidewell_cycles_total", "counter", "Cleaning cycles finished since the service started.");
    w.sample("tidewell_cycles_total", double(m_cycles));
    w.family("tidewell_watch_cycles_total", "counter",
             "Cleaning cycles the free-space watch started early for a drive below the floor.");
    w.sample("tidewell_watch_cycles_total", double(m_watchCycles));
    w.family("tidewell_deleted_recordings_total", "counter",
             "Recordings deleted (database row gone), by policy.");
    for (int i = 0; i < 2; ++i) {
        w.sample("tidewell_deleted_recordings_total", double(m_recordings[i]),
                 label("policy", policies[i]));
    }
    w.family("tidewell_deleted_bytes_total", "counter",
             "Recorded sizes of the recordings deleted, by policy.");
    for (int i = 0; i < 2; ++i) {
        w.sample("tidewell_deleted_bytes_total", double(m_bytes[i]), label("policy", policies[i]));
    }
    w.family("tidewell_refused_recordings_total", "counter",
             "Recordings the deleter refused to touch (unsafe paths, unusable rows).");
    w.sample("tidewell_refused_recordings_total", double(m_refused));
    w.family("tidewell_failed_deletions_total", "counter",
             "Recordings whose database row could not be deleted.");
    w.sample("tidewell_failed_deletions_total", double(m_failed));
    w.family("tidewell_errors_total", "counter", "ERROR lines written to the daily log by cycles.");
    w.sample("tidewell_errors_total", double(m_errors));
    w.family("tidewell_cycle_duration_seconds", "gauge", "Duration of the last cycle.");
    w.sample("tidewell_cycle_duration_seconds", m_duration);
    w.family("tidewell_last_cycle_end_timestamp_seconds", "gauge",
             "End of the last cycle, seconds since the Unix epoch.");
    w.sample("tidewell_last_cycle_end_timestamp_seconds", seconds(m_lastEnd));
    w.family("tidewell_last_successful_cycle_end_timestamp_seconds", "gauge",
             "End of the last cycle that read the database, found every drive and the clock "
             "trustworthy and failed no deletion, seconds since the Unix epoch (0: none yet).");
    w.sample("tidewell_last_successful_cycle_end_timestamp_seconds", seconds(m_lastSuccess));
    w.family("tidewell_journal_pending_entries", "gauge",
             "Deletions committed in the database whose files are not yet removed.");
    w.sample("tidewell_journal_pending_entries", m_journalPending);
    w.family("tidewell_age_policy_held", "gauge",
             "1 when the last cycle held the age policy: the clock is far ahead of the archive's "
             "own timeline and nothing vouches for it.");
    w.sample("tidewell_age_policy_held", m_ageHeld ? 1 : 0);
    w.family("tidewell_drive_present", "gauge",
             "1 when the last cycle found the drive's archive there, 0 when it looked absent and "
             "nothing of it was deleted.");
    // QMap iterates in root order, so the series come out sorted by drive.
    for (auto it = m_present.cbegin(); it != m_present.cend(); ++it) {
        w.sample("tidewell_drive_present", it.value() ? 1 : 0, label("drive", it.key()));
    }

    // The member pointer lets one loop write all five byte gauges. Each gauge gets its header and
    // then one sample per drive, read through .* from the same Drive entry.
    struct Family
    {
        const char* name;
        const char* help;
        double Drive::*value;
    };
    const Family families[] = {
        {"tidewell_drive_total_bytes", "Size of the drive.", &Drive::totalBytes},
        {"tidewell_drive_free_bytes", "Free space on the drive as the last cycle left it.",
         &Drive::freeBytes},
        {"tidewell_drive_archive_bytes", "Size of the archive on the drive as the last cycle left it.",
         &Drive::archiveBytes},
        {"tidewell_drive_allowed_bytes", "Share of the drive the archive may take.",
         &Drive::allowedBytes},
        {"tidewell_drive_protected_bytes",
         "Recorded sizes of the protected recordings on the drive.", &Drive::protectedBytes},
    };
    for (const Family& family : families) {
        w.family(family.name, "gauge", family.help);
        for (auto it = m_drives.cbegin(); it != m_drives.cend(); ++it) {
            w.sample(family.name, it.value().*family.value, label("drive", it.key()));
        }
    }
    w.family("tidewell_drive_target_unreachable", "gauge",
             "1 when deleting every unprotected recording of the drive cannot bring it within its "
             "share or above the free-space floor.");
    for (auto it = m_drives.cbegin(); it != m_drives.cend(); ++it) {
        w.sample("tidewell_drive_target_unreachable", it.value().unreachable ? 1 : 0,
                 label("drive", it.key()));
    }

    w.family("tidewell_camera_recordings", "gauge",
             "Recordings of the camera in the archive database after the last cycle's deleting.");
    for (auto it = m_cameras.cbegin(); it != m_cameras.cend(); ++it) {
        w.sample("tidewell_camera_recordings", it.value().recordings,
                 cameraLabels(it.key().first, it.key().second));
    }
    w.family("tidewell_camera_bytes", "gauge", "Recorded sizes of the camera's recordings.");
    for (auto it = m_cameras.cbegin(); it != m_cameras.cend(); ++it) {
        w.sample("tidewell_camera_bytes", it.value().bytes,
                 cameraLabels(it.key().first, it.key().second));
    }
    w.family("tidewell_camera_oldest_recording_age_seconds", "gauge",
             "Age of the camera's oldest unprotected recording at the last cycle's end: how far "
             "back the camera's archive goes.");
    for (auto it = m_cameras.cbegin(); it != m_cameras.cend(); ++it) {
        // A camera with no oldest unprotected recording gets no sample at all, not a 0.
        if (it.value().hasOldest) {
            w.sample("tidewell_camera_oldest_recording_age_seconds", it.value().oldestAgeSeconds,
                     cameraLabels(it.key().first, it.key().second));
        }
    }
    w.family("tidewell_camera_retention_seconds", "gauge",
             "The camera's retention, DaysInArchive in seconds (0: its age policy is off).");
    for (auto it = m_cameras.cbegin(); it != m_cameras.cend(); ++it) {
        // Camera starts at -1, and any negative value is skipped. A value of 0 is exported as 0,
        // and 7 days gives 604800 seconds.
        if (it.value().retentionDays >= 0) {
            w.sample("tidewell_camera_retention_seconds", it.value().retentionDays * 86400.0,
                     cameraLabels(it.key().first, it.key().second));
        }
    }
    w.family("tidewell_camera_deleted_inside_retention_total", "counter",
             "Recordings of the camera that the disk share deleted inside its retention.");
    // The keys come from the retention map, so cameras dropped from m_cameras still appear here.
    for (auto it = m_insideRetention.cbegin(); it != m_insideRetention.cend(); ++it) {
        w.sample("tidewell_camera_deleted_inside_retention_total", double(it.value()),
                 cameraLabels(it.key().first, it.key().second));
    }
    return w.bytes();
}

bool ServiceMetrics::writeTo(const QString& localPath) const
{
    // An empty problem means the write succeeded. Every failure is logged, once per call.
    const QString problem = writeFileAtomically(localPath, text());
    if (problem.isEmpty()) {
        return true;
    }
    zv_util::logError("The metrics file %s cannot be written: %s",
                      localPath.toLocal8Bit().constData(), problem.toLocal8Bit().constData());
    return false;
}
