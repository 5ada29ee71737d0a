#include "cleaner/cleaningcycle.h"

#include "cleaner/camerakeeping.h"
#include "cleaner/cyclereport.h"
#include "cleaner/deletefilestointerval.h"
#include "cleaner/deletefilestosize.h"
#include "cleaner/deletionjournal.h"
#include "cleaner/statefolder.h"
#include "platform/servicenotify.h"
#include "platform/stopsignal.h"
#include "zv_util/log.h"

#include <QDateTime>
#include <QScopeGuard>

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

void CleaningCycle::run(const QString& installFolder, const QVector<CameraSettings>& cameras,
                        double share, CycleReport* report)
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

    const QString database = databasePath(installFolder);
    CameraKeeping keeping(cameras, QDateTime::currentDateTime(), report);
    report->beginPolicy(CycleReport::Policy::Age);
    DeleteFilesToInterval byAge(database);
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
    DeleteFilesToSize byShare(database);
    byShare.setCycleReport(report);
    byShare.setDeletionCycle(&cycle);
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
