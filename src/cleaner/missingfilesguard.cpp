/*
 * Sorts each batch a policy selects into recordings passed to the deleter now, recordings held
 * back while their drive is undecided, and recordings dropped because their drive is stopped.
 * Per-drive counts in m_drives and the held recordings in m_held carry over from batch to batch.
 * admit counts and decides as it goes, and decide applies looksAbsent and logs a stop. takeHeld
 * releases or drops a drive's held recordings, and settle decides what is left when a policy ends.
 */
#include "cleaner/missingfilesguard.h"

#include "cleaner/recordingchecks.h"
#include "platform/drivemap.h"
#include "platform/fileops.h"
#include "zv_util/log.h"

namespace {

// Whether the deleter could look for the recording's file at all: a record it refuses on its
// texts says nothing about the disk.
bool examinable(const VideoEventRecord& record, const QString& path)
{
    // These are the four tests RecordingChecks::locate refuses on first, in the same order; a
    // record that fails any of them passes on without being counted.
    return record.usable && isPlainFileName(record.fileName) && isAbsoluteFolder(record.path) &&
           path == buildPath(record);
}

}  // namespace

bool MissingFilesGuard::looksAbsent(int examined, int missing)
{
    // Both bounds must hold: 51 missing of 100 stops a drive, 50 of 100 does not (100 is not more
    // than 100), and 19 of 30 does not because it is under kLeastMissing.
    return missing >= kLeastMissing && 2 * missing > examined;
}

bool MissingFilesGuard::decide(const QString& key, Drive& drive)
{
    if (!looksAbsent(drive.examined, drive.missing)) {
        // A drive that does not look absent counts as decided only once kSample were examined, so
        // when settle decides it earlier it stays open and its later selections go on being
        // counted.
        drive.decided = drive.examined >= kSample;
        return false;
    }
    drive.stopped = true;
    drive.decided = true;
    drive.reason = QStringLiteral(
                       "the files of %1 of the first %2 recordings selected there are "
                       "missing")
                       .arg(drive.missing)
                       .arg(drive.examined);
    const QString local = platform::toLocalPath(key);
    zv_util::logError(
        "Drive %s (%s): %s, the disk looks absent: nothing more of %s is deleted "
        "this cycle, their rows stay",
        key.toUtf8().constData(),
        (local.isNull() ? QStringLiteral("no local form") : local).toUtf8().constData(),
        drive.reason.toUtf8().constData(), key.toUtf8().constData());
    return true;
}

void MissingFilesGuard::takeHeld(const QString& key, Batch* out)
{
    QVector<Held> kept;
    for (Held& held : m_held) {
        if (held.drive != key) {
            kept.append(std::move(held));
        } else if (out != nullptr) {
            out->records.append(held.record);
            out->paths.append(held.path);
        }
    }
    m_held = std::move(kept);
}

MissingFilesGuard::Batch MissingFilesGuard::admit(const Batch& batch)
{
    enum class Fate { Pass, Hold, Drop };
    const int n = int(qMin(batch.records.size(), batch.paths.size()));
    QVector<Fate> fates(n, Fate::Pass);
    QVector<QString> keys(n);
    Batch released;  // held by earlier batches, released here
    for (int i = 0; i < n; ++i) {
        const QString key = driveRootOf(batch.paths.at(i));
        keys[i] = key;
        Drive& drive = m_drives[key];
        if (drive.stopped) {
            fates[i] = Fate::Drop;
            continue;
        }
        if (drive.decided) {
            continue;
        }
        // A record the deleter would refuse on its texts, a path without a local form, or a place
        // pathState cannot tell about all pass uncounted.
        const QString local = examinable(batch.records.at(i), batch.paths.at(i))
                                  ? platform::toLocalPath(batch.paths.at(i))
                                  : QString();
        const platform::PathState state =
            local.isNull() ? platform::PathState::Unknown : platform::pathState(local);
        if (state == platform::PathState::Unknown) {
            continue;
        }
        ++drive.examined;
        if (state == platform::PathState::Exists) {
            ++drive.present;
        } else {
            // Any state other than Exists or Unknown counts as missing.
            ++drive.missing;
            fates[i] = Fate::Hold;
        }
        if (drive.examined < kSample) {
            continue;
        }
        // At the kSample-th examination the drive is decided. Recordings held by earlier batches
        // are released ahead of this batch, or dropped, and this batch's holds up to i become Pass
        // or Drop. Later recordings of the same drive in this batch then meet decided or stopped.
        const bool stop = decide(key, drive);
        takeHeld(key, stop ? nullptr : &released);
        for (int j = 0; j <= i; ++j) {
            if (keys.at(j) == key && fates.at(j) == Fate::Hold) {
                fates[j] = stop ? Fate::Drop : Fate::Pass;
            }
        }
    }
    // Released recordings come first, then this batch's passes in order; holds wait in m_held and
    // drops vanish with their rows untouched.
    Batch out = released;
    for (int i = 0; i < n; ++i) {
        if (fates.at(i) == Fate::Pass) {
            out.records.append(batch.records.at(i));
            out.paths.append(batch.paths.at(i));
        } else if (fates.at(i) == Fate::Hold) {
            m_held.append(Held{keys.at(i), batch.records.at(i), batch.paths.at(i)});
        }
    }
    return out;
}

MissingFilesGuard::Batch MissingFilesGuard::settle()
{
    Batch released;
    for (auto it = m_drives.begin(); it != m_drives.end(); ++it) {
        Drive& drive = it.value();
        if (drive.decided || drive.examined == 0) {
            continue;
        }
        // This decides on fewer than kSample: 25 missing of 40 stops a drive, while a drive that
        // does not look absent stays undecided and keeps counting in later batches.
        if (decide(it.key(), drive)) {
            takeHeld(it.key(), nullptr);
        }
    }
    // The rest, in the order they were selected.
    for (const Held& held : qAsConst(m_held)) {
        released.records.append(held.record);
        released.paths.append(held.path);
    }
    m_held.clear();
    return released;
}

bool MissingFilesGuard::stopped(const QString& root) const
{
    // Keys are upper case; value() on an unknown root gives a default Drive, not stopped, and does
    // not add it.
    return m_drives.value(root.toUpper()).stopped;
}

QString MissingFilesGuard::reason(const QString& root) const
{
    return m_drives.value(root.toUpper()).reason;
}

QStringList MissingFilesGuard::stoppedDrives() const
{
    QStringList drives;
    for (auto it = m_drives.cbegin(); it != m_drives.cend(); ++it) {
        if (it.value().stopped) {
            drives.append(it.key());
        }
    }
    drives.sort();
    return drives;
}

QStringList MissingFilesGuard::drivesSeenHolding() const
{
    QStringList drives;
    for (auto it = m_drives.cbegin(); it != m_drives.cend(); ++it) {
        if (it.value().present > 0 && !it.value().stopped) {
            drives.append(it.key());
        }
    }
    drives.sort();
    return drives;
}
