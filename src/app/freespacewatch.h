// FreeSpaceWatch: between cleaning cycles, looks at the free space of every drive that holds an
// archive folder every few seconds and starts a cleaning cycle at once when one falls below the
// free-space floor (DeleteFilesToSize::kFloorMegabytes), so that a recorder writing fast never
// waits for the cycle timer with a full disk. A look is one volume query per drive
// (platform/volume.h: statvfs, microseconds), never a database read: the drives are those the
// last cycle's disk-share policy read (or the service's start), and the watch itself deletes
// nothing. Before the cycle it starts, one line per drive names the drive, its free space and
// the floor.
//
// Damping: a drive that a cycle could not lift - the cycle removed no file on it, found that
// deleting every unprotected recording cannot reach its target, or found the drive's archive
// absent (everything protected, a disk the cycle refused to clean, a disk that did not mount, a
// database that stayed locked or could not be read) - and that is still below the floor
// when the cycle ends is held: it starts no cycle until the watch has seen its free space at
// the floor or above once. Until then only the timer's cycles clean it, and one line says so
// when the hold begins. A drive whose volume cannot be queried starts no cycle at all (the
// cycle's own ERROR says it cannot be measured). A cycle that removed files on a drive leaves
// it free to start the next one, however far the recorder has eaten into the floor since.
//
// Lives in the service's main thread, where its timer fires between cycles; it never starts a
// cycle while one runs, nor once the process is asked to stop.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class CycleReport;

class FreeSpaceWatch : public QObject
{
    Q_OBJECT

public:
    // `startCycle` runs one whole cleaning cycle, as the timer runs it, and returns once it has
    // ended; the owner calls cycleEnded() from it. Call start() to begin watching.
    FreeSpaceWatch(int periodMs, std::function<void()> startCycle, QObject* parent = nullptr);

    // Watches `roots` (drive roots such as "D:"), in place of the drives watched so far.
    void setDrives(const QStringList& roots);
    QStringList drives() const { return m_drives; }

    // Starts the periodic look; the first one comes one period from now.
    void start();
    int periodMs() const { return m_timer.interval(); }

    // One look at every drive: when an unheld drive is below the floor, its line and those of
    // any other such drive are logged and one cycle is started. True when it started one.
    bool check();

    // After every cycle, the timer's or the watch's: takes the drives the cycle's disk-share
    // policy read (an empty list keeps those watched) and holds each drive below the floor
    // that the cycle could not lift.
    void cycleEnded(const CycleReport& report);

    // Tells the watch that a cycle runs (so a look finds nothing to start) or ended.
    void setCycleRunning(bool running) { m_cycleRunning = running; }

    bool isHeld(const QString& root) const { return m_held.contains(root); }

private:
    QTimer m_timer;
    std::function<void()> m_startCycle;
    QStringList m_drives;
    QSet<QString> m_held;
    bool m_cycleRunning = false;
};
