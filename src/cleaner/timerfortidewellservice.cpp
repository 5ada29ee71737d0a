#include "cleaner/timerfortidewellservice.h"

#include "cleaner/deletefilestointerval.h"
#include "cleaner/deletefilestosize.h"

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

void TimerForTidewellService::startCleaning(int intervalMs, double share,
                                            const QVector<CameraSettings>& cameras,
                                            const QString& installFolder)
{
    m_timer = new QTimer(this);
    connect(
        m_timer, &QTimer::timeout, this,
        [this, installFolder, cameras, share]() {
            runCleaningCycle(installFolder, cameras, share);
        },
        Qt::DirectConnection);
    m_timer->setSingleShot(false);
    m_timer->start(intervalMs);
}

void TimerForTidewellService::runCleaningCycle(const QString& installFolder,
                                               const QVector<CameraSettings>& cameras, double share)
{
    const QString databasePath =
        installFolder + QLatin1Char('\\') + QStringLiteral("VideoArchive.db");
    DeleteFilesToInterval byAge(databasePath);
    byAge.deleteFilesAndRecordBdOnInterval(cameras);
    DeleteFilesToSize byShare(databasePath);
    byShare.deleteFilesAndRecordBdOnSize(share);
    // byShare is destroyed before byAge; neither closes the shared connection.
}
