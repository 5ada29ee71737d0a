// TimerForTidewellService: the periodic cleaning timer. Each tick runs one cleaning cycle
// (cleaner/cleaningcycle.h: the age policy and then the disk-share policy) on the
// installation's archive database, tells the service manager (when there is one) that a cycle
// runs and, after it, what it did, and writes the live state file and the metrics. Between
// ticks, the free-space watch (freespacewatch.h), when on, starts the same cycle early for a
// drive below the floor; the timer keeps its own schedule all the same, so the tick after an
// early cycle comes when it was due and runs its cycle as usual.
// Lives in the service's main thread; cycles run there, one after the other, never overlapping.
#pragma once

#include "app/servicemetrics.h"
#include "camera/camerasettings.h"
#include "cleaner/cleaningcycle.h"
#include "cleaner/cyclereport.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class CycleReport;
class FreeSpaceWatch;
class StateFile;
class QTimer;

class TimerForTidewellService : public QObject
{
    Q_OBJECT

public:
    TimerForTidewellService();
    ~TimerForTidewellService() override;

    // Creates and starts the repeating timer; its first tick comes one interval from now. The
    // share, the cameras and the installation folder (ending in a backslash) are kept for
    // every later cycle. Call once.
    void startCleaning(int intervalMs, double share, const QVector<CameraSettings>& cameras,
                       const QString& installFolder);

    // Starts the free-space watch: every `periodMs`, the drives `roots` (then those each cycle
    // reads) are looked at, and a drive below the floor starts a cycle at once. Call once,
    // after startCleaning.
    void watchFreeSpace(int periodMs, const QStringList& roots);
    // The watch, or none when it is off.
    FreeSpaceWatch* freeSpaceWatch() const { return m_watch; }

    // For a start whose database did not open (the recorder starts after the service at boot):
    // the first cycle that finds the database opens it and loads the cameras with these
    // credentials, with a log line, so the age policy cleans from then on. The credentials are
    // kept only until then and never logged.
    void loadCamerasAtFirstCycle(const QString& passphrase, const QString& cameraPassword);

    // The service stops: the state file (once a cycle has written one) says so, so that no
    // reader takes the last "waiting" for a service still running, and the deletion journal is
    // closed (its rollback journal removed).
    void serviceStopped();

    // One cleaning cycle, as a tick runs it (CleaningCycle::run), without the state file and
    // the metrics; the deletion journal is the one the scheduled cycles keep open.
    void runCleaningCycle(const QString& installFolder, const QVector<CameraSettings>& cameras,
                          double share, CycleReport* report = nullptr);

private:
    void runScheduledCycle();
    void runCycle(CycleReport::Trigger trigger);
    void loadPendingCameras(const QString& databasePath);

    QTimer* m_timer = nullptr;
    FreeSpaceWatch* m_watch = nullptr;
    bool m_cycleRunning = false;
    CleaningCycle m_cycle;
    QString m_installFolder;
    QVector<CameraSettings> m_cameras;
    double m_share = 1.0;
    bool m_camerasPending = false;
    bool m_databaseReadable = true;  // the last cycle could read the database (or none ran)
    QString m_passphrase;
    QString m_cameraPassword;
    // The live state file and the metrics of the scheduled cycles.
    std::unique_ptr<StateFile> m_stateFile;
    ServiceMetrics m_metrics;
};
