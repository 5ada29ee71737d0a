#include "cleaner/timerfortidewellservice.h"

#include "camera/cameraxmlloader.h"
#include "cleaner/cyclereport.h"
#include "cleaner/deletefilestointerval.h"
#include "cleaner/deletefilestosize.h"
#include "cleaner/deletionjournal.h"
#include "cleaner/statefile.h"
#include "cleaner/statefolder.h"
#include "platform/drivemap.h"
#include "platform/servicenotify.h"
#include "platform/stopsignal.h"
#include "zv_util/log.h"

#include <QDateTime>
#include <QFile>
#include <QScopeGuard>
#include <QTimer>

namespace {

QString cycleDatabasePath(const QString& installFolder)
{
    return installFolder + QLatin1Char('\\') + QStringLiteral("VideoArchive.db");
}

}  // namespace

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
    if (m_journal) {
        m_journal->close();
    }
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

void TimerForTidewellService::runScheduledCycle()
{
    // A tick queued behind a cycle that a stop request ended, or one after the request: no
    // cycle begins once the process is asked to stop.
    if (platform::stopRequested()) {
        m_timer->stop();
        return;
    }
    const QDateTime start = QDateTime::currentDateTime();
    platform::notifyStatus(QStringLiteral("Cleaning, the cycle began at %1")
                               .arg(start.toString(QStringLiteral("HH:mm:ss"))));
    if (m_camerasPending) {
        loadPendingCameras(cycleDatabasePath(m_installFolder));
    }
    if (!m_stateFile) {
        m_stateFile = std::make_unique<StateFile>(m_installFolder);
    }
    CycleReport report(start);
    StateFile* stateFile = m_stateFile.get();
    report.setProgressListener([stateFile](const CycleReport& progress) {
        if (!progress.finished()) {
            stateFile->cycleRunning(progress);
        }
    });
    runCleaningCycle(m_installFolder, m_cameras, m_share, &report);
    platform::notifyStatus(report.statusText());

    m_stateFile->cycleEnded(report, m_timer != nullptr && m_timer->isActive()
                                        ? QDateTime::currentDateTime().addMSecs(
                                              m_timer->remainingTime())
                                        : QDateTime());
    m_metrics.add(report);
    QString problem;
    const QString metricsFile = ServiceMetrics::fileFromIni(m_installFolder, &problem);
    if (!problem.isEmpty()) {
        zv_util::logError("%s, no metrics are written", problem.toLocal8Bit().constData());
    } else if (!metricsFile.isNull()) {
        m_metrics.writeTo(metricsFile);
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
    if (platform::stopRequested()) {
        return;
    }
    // Opened again at each cycle while it cannot be used (a full or read-only log disk may
    // recover); a broken one is set aside by the opening.
    if (!m_journal || !m_journal->isOpen()) {
        const QString folder = localStateFolder(installFolder);
        m_journal = std::make_unique<DeletionJournal>(
            folder.isNull() ? QString() : folder + QStringLiteral("/journal.db"));
    }
    DeletionCycle cycle(m_journal.get());

    const quint64 errorsBefore = zv_util::errorCount();
    CycleReport ownReport(QDateTime::currentDateTime());
    if (report == nullptr) {
        report = &ownReport;
    }
    // Every cycle that began ends with its summary line, one that a stop request or a locked
    // database ended early too: what is left in the journal is what the next cycle finishes.
    const auto summary = qScopeGuard([&] {
        bool ok = false;
        const QVector<JournalEntry> left =
            m_journal->isOpen() ? m_journal->entries(&ok) : QVector<JournalEntry>();
        report->setJournalPending(ok ? int(left.size()) : 0);
        report->finish(QDateTime::currentDateTime(), zv_util::errorCount() - errorsBefore);
        zv_util::logInfo("%s", report->summaryLine().toUtf8().constData());
    });

    const QString databasePath = cycleDatabasePath(installFolder);
    report->beginPolicy(CycleReport::Policy::Age);
    DeleteFilesToInterval byAge(databasePath);
    report->setDatabaseOpen(byAge.isOpen());
    byAge.setCycleReport(report);
    byAge.setDeletionCycle(&cycle);
    byAge.finishJournal();
    if (byAge.haltRequested()) {
        return;
    }
    byAge.deleteFilesAndRecordBdOnInterval(cameras);
    if (byAge.haltRequested()) {
        return;
    }
    platform::keepAlive();
    report->beginPolicy(CycleReport::Policy::DiskShare);
    DeleteFilesToSize byShare(databasePath);
    byShare.setCycleReport(report);
    byShare.setDeletionCycle(&cycle);
    byShare.deleteFilesAndRecordBdOnSize(share);
    // byShare is destroyed before byAge; neither closes the shared connection.
}
