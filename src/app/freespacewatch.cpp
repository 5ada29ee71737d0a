#include "app/freespacewatch.h"

#include "cleaner/cyclereport.h"
#include "cleaner/deletefilestosize.h"
#include "platform/stopsignal.h"
#include "platform/volume.h"
#include "zv_util/log.h"

#include <cmath>

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

// The drive's free space in megabytes; false when its volume cannot be queried.
bool freeMegabytes(const QString& root, double* free)
{
    const platform::VolumeFigures volume = platform::queryVolume(root);
    if (!volume.valid) {
        return false;
    }
    *free = double(volume.freeBytes) / kBytesPerMegabyte;
    return true;
}

// Megabytes cut (not rounded) to the one decimal the lines print, so that a drive just below
// the floor never reads as holding the floor.
double tenthsBelow(double megabytes)
{
    return std::floor(megabytes * 10.0) / 10.0;
}

}  // namespace

FreeSpaceWatch::FreeSpaceWatch(int periodMs, std::function<void()> startCycle, QObject* parent)
    : QObject(parent), m_startCycle(std::move(startCycle))
{
    // A coarse timer may come 5% late: a quarter of a second of writing at the default period.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(periodMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
}

void FreeSpaceWatch::setDrives(const QStringList& roots)
{
    m_drives = roots;
    const QSet<QString> watched(roots.cbegin(), roots.cend());
    m_held.intersect(watched);
}

void FreeSpaceWatch::start()
{
    m_timer.start();
}

bool FreeSpaceWatch::check()
{
    if (platform::stopRequested()) {
        m_timer.stop();
        return false;
    }
    if (m_cycleRunning) {
        return false;
    }
    bool below = false;
    for (const QString& root : qAsConst(m_drives)) {
        double free = 0.0;
        if (!freeMegabytes(root, &free)) {
            continue;
        }
        if (!(free < DeleteFilesToSize::kFloorMegabytes)) {
            m_held.remove(root);
            continue;
        }
        if (m_held.contains(root)) {
            continue;
        }
        zv_util::logInfo("Disk %s has %.1f megabytes free, below the floor of %.0f megabytes: a "
                         "cleaning cycle starts now",
                         root.toUtf8().constData(), tenthsBelow(free),
                         DeleteFilesToSize::kFloorMegabytes);
        below = true;
    }
    if (!below) {
        return false;
    }
    m_startCycle();
    return true;
}

void FreeSpaceWatch::cycleEnded(const CycleReport& report)
{
    if (report.archiveRootsRead() && !report.archiveRoots().isEmpty()) {
        setDrives(report.archiveRoots());
    }
    for (const QString& root : qAsConst(m_drives)) {
        double free = 0.0;
        if (!freeMegabytes(root, &free) || !(free < DeleteFilesToSize::kFloorMegabytes)) {
            continue;
        }
        // A drive whose archive looked absent was left alone from then on, whatever went
        // before: the next cycle would leave it alone too.
        const bool lifted = report.bytesRemovedOn(root) > 0 && !report.targetUnreachableOn(root) &&
                            !report.driveAbsent(root);
        if (lifted) {
            m_held.remove(root);
            continue;
        }
        if (m_held.contains(root)) {
            continue;
        }
        m_held.insert(root);
        zv_util::logInfo("Disk %s is still below the floor after the cycle (%.1f megabytes "
                         "free) and the cycle could not lift it: the free-space watch starts "
                         "no cycle for it until its free space has been at the floor again",
                         root.toUtf8().constData(), tenthsBelow(free));
    }
}
