#include "cleaner/cleaningcycle.h"

#include "archive_db/requiredschema.h"
#include "archive_db/sqliteclient.h"
#include "cleaner/camerakeeping.h"
#include "cleaner/clockcheck.h"
#include "cleaner/cyclechecks.h"
#include "cleaner/cyclereport.h"
#include "cleaner/deletefilestointerval.h"
#include "cleaner/deletefilestosize.h"
#include "cleaner/deletionjournal.h"
#include "cleaner/journalidentity.h"
#include "cleaner/statefolder.h"
#include "platform/drivemap.h"
#include "platform/servicenotify.h"
#include "platform/stopsignal.h"
#include "zv_util/log.h"

#include <QDateTime>
#include <QDir>
#include <QScopeGuard>

#include <optional>

namespace {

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
        if (platform::stopRequested()) {
            return false;  // the wait for a lock ended for the stop: nothing is known of it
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

CleaningCycle::CleaningCycle() = default;

CleaningCycle::~CleaningCycle() = default;

void CleaningCycle::serviceStopped()
{
    if (m_journal) {
        m_journal->close();
    }
}

QString CleaningCycle::databasePath(const QString& installFolder)
{
    return installFolder + QLatin1Char('\\') + QStringLiteral("VideoArchive.db");
}

void CleaningCycle::reopenReplacedFiles(const QString& installFolder, const QString& database)
{
    // The archive database: the policies open whatever its path names now. One that is gone
    // does not open: the cycle cannot clean and its report says so.
    SQLiteClient().closeIfReplaced();

    const QString folder = localStateFolder(installFolder);
    const QString file = folder.isNull() ? QString() : folder + QStringLiteral("/journal.db");
    QVector<JournalEntry> carried;
    if (m_journal && m_journal->isOpen()) {
        const OpenedFile::State state = m_journal->fileState();
        if (state != OpenedFile::State::Replaced && state != OpenedFile::State::Gone) {
            return;
        }
        // What it holds is still this installation's: the new journal takes it over.
        carried = m_journal->entries();
        zv_util::logInfo(
            "The deletion journal %s is no longer the file at its path (%s), it is "
            "opened again; %d pending entries are carried over",
            file.toLocal8Bit().constData(),
            state == OpenedFile::State::Gone ? "removed" : "replaced", int(carried.size()));
        m_journal.reset();
    }
    // Opened again at each cycle while it cannot be used (a full or read-only log disk may
    // recover); a broken one, or one that is not this installation's, is set aside by the
    // opening.
    if (!m_journal || !m_journal->isOpen()) {
        m_journal = std::make_unique<DeletionJournal>(file, JournalIdentity::forDatabase(database));
    }
    if (!carried.isEmpty() && !m_journal->write(carried)) {
        zv_util::logError(
            "The deletion journal %s could not take over %d pending entries (%s), "
            "`tidewellctl audit` finds their files",
            file.toLocal8Bit().constData(), int(carried.size()),
            m_journal->errorString().toLocal8Bit().constData());
    }
}

void CleaningCycle::run(const QString& installFolder, const QVector<CameraSettings>& cameras,
                        double share, CycleReport* report)
{
    if (platform::stopRequested()) {
        return;
    }
    const QString database = databasePath(installFolder);
    reopenReplacedFiles(installFolder, database);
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

    // Until this cycle's clock check says otherwise, the state file keeps the last cycle that
    // trusted the clock.
    report->setClockTrustedAt(ClockCheck::lastTrusted(installFolder));
    CameraKeeping keeping(cameras, QDateTime::currentDateTime(), report);
    report->beginPolicy(CycleReport::Policy::Age);
    DeleteFilesToInterval byAge(database);
    report->setDatabaseOpen(byAge.isOpen());
    // A database that cannot be read cleans nothing, and must not pass for a cycle that did.
    if (!readable(byAge, database, report)) {
        return;
    }
    byAge.setCycleReport(report);
    byAge.setDeletionCycle(&cycle);
    byAge.finishJournal();
    if (byAge.haltRequested()) {
        return;
    }
    // What the deleting rests on: each drive's archive is there, the clock is plausible.
    checks.emplace(byAge, cameras, installFolder, QDateTime::currentDateTime(), report);
    byAge.setCycleChecks(&*checks);
    byAge.deleteFilesAndRecordBdOnInterval(cameras);
    if (byAge.haltRequested()) {
        return;
    }
    platform::keepAlive();
    report->beginPolicy(CycleReport::Policy::DiskShare);
    DeleteFilesToSize byShare(database);
    byShare.setCycleReport(report);
    byShare.setDeletionCycle(&cycle);
    byShare.setCycleChecks(&*checks);
    // The census of what the cameras keep runs while the first drive's walk keeps the main
    // thread waiting, and again only if the disk share deletes after it.
    byShare.setWhileMeasuring([&keeping, &byShare] { keeping.count(byShare); });
    byShare.deleteFilesAndRecordBdOnSize(share);
    if (byShare.haltRequested()) {
        return;
    }
    keeping.finish(byShare);
    // byShare is destroyed before byAge; neither closes the shared connection.
}
