// TimerForTidewellService: the periodic cleaning timer. Each tick runs one cleaning cycle
// (cleaner/cleaningcycle.h: the age policy and then the disk-share policy) on the
// installation's archive database, tells the service manager (when there is one) that a cycle
// runs and, after it, what it did, and writes the live state file and the metrics.
// Lives in the service's main thread; cycles run there, one after the other, never overlapping.
#pragma once

#include "app/servicemetrics.h"
#include "camera/camerasettings.h"
#include "cleaner/cleaningcycle.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

class CycleReport;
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
    void loadPendingCameras(const QString& databasePath);

    QTimer* m_timer = nullptr;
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
