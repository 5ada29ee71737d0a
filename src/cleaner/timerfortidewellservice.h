// TimerForTidewellService: the periodic cleaning timer. Each tick runs one cleaning cycle, the
// age policy and then the disk-share policy, on the installation's archive database, and tells
// the service manager (when there is one) that a cycle runs and, after it, what it did.
// Lives in the service's main thread; cycles run there, one after the other, never overlapping.
#pragma once

#include "camera/camerasettings.h"
#include "cleaner/servicemetrics.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

class CycleReport;
class DeletionJournal;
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
    // reader takes the last "waiting" for a service still running.
    void serviceStopped();

    // One cleaning cycle on installFolder + "\VideoArchive.db". The doubled backslash makes
    // the path text differ from the one used at start, so the first cycle reopens the shared
    // database connection once; later cycles find it open on this text. `report`, when given,
    // is told what the cycle deletes and measures.
    // The cycle first finishes what the deletion journal (journal.db in the state folder) holds
    // from a crash or an earlier cycle, then runs the policies. A stop request ends it between
    // two transactions and skips what is left; none begins after one. A database that stayed
    // locked ends the cycle's deleting after the policy that found it so. A cycle that began
    // ends with its summary line, a halted one too. A database that cannot be opened or lacks a
    // table or column the queries read ends the cycle before anything else, with one ERROR;
    // otherwise the cycle's checks (cyclechecks.h) decide which drives and policies may delete.
    void runCleaningCycle(const QString& installFolder, const QVector<CameraSettings>& cameras,
                          double share, CycleReport* report = nullptr);

private:
    void runScheduledCycle();
    void loadPendingCameras(const QString& databasePath);

    QTimer* m_timer = nullptr;
    std::unique_ptr<DeletionJournal> m_journal;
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
