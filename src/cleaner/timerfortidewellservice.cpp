#include "cleaner/timerfortidewellservice.h"

#include "archive_db/requiredschema.h"
#include "camera/cameraxmlloader.h"
#include "cleaner/clockcheck.h"
#include "cleaner/cyclechecks.h"
#include "cleaner/cyclereport.h"
#include "cleaner/deletefilestointerval.h"
#include "cleaner/deletefilestosize.h"
#include "cleaner/deletionjournal.h"
#include "cleaner/statefile.h"
#include "cleaner/statefolder.h"
#include "platform/drivemap.h"
#include "platform/journalstream.h"
#include "platform/servicenotify.h"
#include "platform/stopsignal.h"
#include "zv_util/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTimer>

#include <optional>

namespace {

QString cycleDatabasePath(const QString& installFolder)
{
    return installFolder + QLatin1Char('\\') + QStringLiteral("VideoArchive.db");
}

// Whether the cycle can read the archive database through `client`: open, and holding every
// table and column the queries read. When not, one ERROR names the file and the database's
// reason, and the report says the cycle did not clean.
bool readable(const SQLiteClient& client, const QString& databasePath, CycleReport* report)
{
    const QString local = platform::toLocalPath(databasePath);
    const QString file = local.isNull() ? databasePath : QDir::cleanPath(local);
    QString failure;
    QString reason;
    if (!client.isOpen()) {
        failure = QStringLiteral("cannot be opened");
        reason = client.lastErrorText().isEmpty() ? QStringLiteral("unknown error")
                                                   : client.lastErrorText();
    } else {
        reason = RequiredSchema::problem();
        if (reason.isEmpty()) {
            return true;
        }
        failure = QStringLiteral("cannot be read");
    }
    zv_util::logError("The archive database %s %s (%s), nothing is cleaned this cycle",
                      file.toUtf8().constData(), failure.toUtf8().constData(),
                      reason.toUtf8().constData());
    report->setDatabaseProblem(
        QStringLiteral("the archive database %1 %2: %3").arg(file, failure, reason));
    return false;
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
    std::optional<CycleChecks> checks;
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
    // Until this cycle's clock check says otherwise, the state file keeps the last cycle that
    // trusted the clock.
    report->setClockTrustedAt(ClockCheck::lastTrusted(installFolder));
    report->beginPolicy(CycleReport::Policy::Age);
    DeleteFilesToInterval byAge(databasePath);
    report->setDatabaseOpen(byAge.isOpen());
    // A database that cannot be read cleans nothing, and must not pass for a cycle that did.
    if (!readable(byAge, databasePath, report)) {
        return;
    }
    byAge.setCycleReport(report);
    byAge.setDeletionCycle(&cycle);
    byAge.finishJournal();
    if (byAge.haltRequested()) {
        return;
    }
    checks.emplace(byAge, cameras, installFolder, QDateTime::currentDateTime(), report);
    byAge.setCycleChecks(&*checks);
    byAge.deleteFilesAndRecordBdOnInterval(cameras);
    if (byAge.haltRequested()) {
        return;
    }
    platform::keepAlive();
    report->beginPolicy(CycleReport::Policy::DiskShare);
    DeleteFilesToSize byShare(databasePath);
    byShare.setCycleReport(report);
    byShare.setDeletionCycle(&cycle);
    byShare.setCycleChecks(&*checks);
    byShare.deleteFilesAndRecordBdOnSize(share);
    // byShare is destroyed before byAge; neither closes the shared connection.
}
