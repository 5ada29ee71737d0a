#include "app/timerfortidewellservice.h"

#include "app/freespacewatch.h"
#include "app/statefile.h"
#include "camera/cameraxmlloader.h"
#include "cleaner/cyclereport.h"
#include "cleaner/inivalues.h"
#include "platform/drivemap.h"
#include "platform/journalstream.h"
#include "platform/servicenotify.h"
#include "platform/stopsignal.h"
#include "zv_util/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTimer>

TimerForTidewellService::TimerForTidewellService() : QObject(nullptr) {}

TimerForTidewellService::~TimerForTidewellService()
{
    if (m_timer != nullptr) {
        m_timer->stop();
        delete m_timer;
        m_timer = nullptr;
    }
}

void TimerForTidewellService::serviceStopped()
{
    if (m_stateFile) {
        m_stateFile->serviceStopped();
    }
    m_cycle.serviceStopped();
}

void TimerForTidewellService::startCleaning(int intervalMs, double share,
                                            const QVector<CameraSettings>& cameras,
                                            const QString& installFolder)
{
    m_installFolder = installFolder;
    m_cameras = cameras;
    m_share = share;
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &TimerForTidewellService::runScheduledCycle,
            Qt::DirectConnection);
    m_timer->setSingleShot(false);
    m_timer->start(intervalMs);
}

void TimerForTidewellService::loadCamerasAtFirstCycle(const QString& passphrase,
                                                      const QString& cameraPassword)
{
    m_camerasPending = true;
    m_passphrase = passphrase;
    m_cameraPassword = cameraPassword;
}

void TimerForTidewellService::watchFreeSpace(int periodMs, const QStringList& roots)
{
    m_watch = new FreeSpaceWatch(
        periodMs, [this] { runCycle(CycleReport::Trigger::FreeSpaceWatch); }, this);
    m_watch->setDrives(roots);
    m_watch->start();
}

void TimerForTidewellService::runScheduledCycle()
{
    runCycle(CycleReport::Trigger::Timer);
}

void TimerForTidewellService::runCycle(CycleReport::Trigger trigger)
{
    // A tick queued behind a cycle that a stop request ended, or one after the request: no
    // cycle begins once the process is asked to stop.
    if (platform::stopRequested()) {
        if (m_timer != nullptr) {
            m_timer->stop();
        }
        return;
    }
    // Cycles run in this thread and nothing in them returns to the event loop; the guard
    // keeps it so should that ever change.
    if (m_cycleRunning) {
        return;
    }
    m_cycleRunning = true;
    if (m_watch != nullptr) {
        m_watch->setCycleRunning(true);
    }
    const QDateTime start = QDateTime::currentDateTime();
    platform::notifyStatus(QStringLiteral("Cleaning, the cycle began at %1")
                               .arg(start.toString(QStringLiteral("HH:mm:ss"))));
    if (m_camerasPending) {
        loadPendingCameras(CleaningCycle::databasePath(m_installFolder));
    }
    if (!m_stateFile) {
        m_stateFile = std::make_unique<StateFile>(m_installFolder);
    }
    CycleReport report(start);
    report.setTrigger(trigger);
    // What each camera holds is counted in one pass over VideoEvents: only for the metrics that
    // show it (the ini is read again at the cycle's end, where a problem with it is logged).
    report.setCameraFiguresWanted(!metricsFileFromIni(m_installFolder, nullptr).isNull());
    StateFile* stateFile = m_stateFile.get();
    report.setProgressListener([stateFile](const CycleReport& progress) {
        if (!progress.finished()) {
            stateFile->cycleRunning(progress);
        }
    });
    m_cycle.run(m_installFolder, m_cameras, m_share, &report);
    platform::notifyStatus(report.statusText());
    // The first cycle that cannot read the database says so where an operator looks first
    // (the journal, under systemd); the next ones only in the log, until it reads again.
    if (!report.databaseProblem().isEmpty() && m_databaseReadable) {
        platform::writeStandardError(
            3, ("tidewell: " + report.statusText() + "; the service keeps trying every cycle")
                   .toLocal8Bit()
                   .toStdString());
    }
    m_databaseReadable = report.databaseProblem().isEmpty();

    m_stateFile->cycleEnded(report, m_timer != nullptr && m_timer->isActive()
                                        ? QDateTime::currentDateTime().addMSecs(
                                              m_timer->remainingTime())
                                        : QDateTime());
    m_metrics.add(report);
    QString problem;
    const QString metricsFile = metricsFileFromIni(m_installFolder, &problem);
    if (!problem.isEmpty()) {
        zv_util::logError("%s, no metrics are written", problem.toLocal8Bit().constData());
    } else if (!metricsFile.isNull()) {
        m_metrics.writeTo(metricsFile);
    }
    m_cycleRunning = false;
    if (m_watch != nullptr) {
        m_watch->setCycleRunning(false);
        m_watch->cycleEnded(report);
    }
}

void TimerForTidewellService::loadPendingCameras(const QString& databasePath)
{
    // Until the file is there, the policies' own attempts to open it say what is missing.
    const QString local = platform::toLocalPath(databasePath);
    if (local.isEmpty() || !QFile::exists(local)) {
        return;
    }
    CameraXmlLoader loader(databasePath, m_passphrase, m_cameraPassword);
    if (!loader.isOpen()) {
        return;
    }
    loader.loadCameras(m_cameras);
    zv_util::logInfo("The cameras are loaded now, the database did not open at start");
    m_camerasPending = false;
    m_passphrase.clear();
    m_cameraPassword.clear();
}

void TimerForTidewellService::runCleaningCycle(const QString& installFolder,
                                               const QVector<CameraSettings>& cameras, double share,
                                               CycleReport* report)
{
    m_cycle.run(installFolder, cameras, share, report);
}
