#include "app/tidewellservice.h"

#include "archive_db/videoarchiveclient.h"
#include "camera/camerasettings.h"
#include "camera/cameraxmlloader.h"
#include "cleaner/deletefilestosize.h"
#include "cleaner/inivalues.h"
#include "cleaner/statefolder.h"
#include "platform/drivemap.h"
#include "platform/journalstream.h"
#include "platform/lockfile.h"
#include "platform/registry.h"
#include "platform/servicenotify.h"
#include "zv_util/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <memory>

namespace {

const char kIniFileName[] = "zarelraduzoraz.ini";
const char kDatabaseFileName[] = "VideoArchive.db";

// The exit code of a run refused because another service holds the installation.
constexpr int kExitAnotherInstance = 3;

// The cleaning timer started by start(). It runs until the process ends and is never deleted;
// holding it here keeps it reachable for as long as it lives.
TimerForTidewellService* g_cleaningTimer = nullptr;

// The installation's instance lock, held from start() until the process ends.
std::unique_ptr<platform::LockFile> g_instanceLock;

// The one line of a control operation; should writing it throw, the operation's error line
// instead. No exception leaves a control operation.
void logGuarded(const char* line, const char* errorLine)
{
    try {
        zv_util::logInfo("%s", line);
    } catch (...) {
        zv_util::logError("%s", errorLine);
    }
}

// A start that leaves the service idle says so where an operator looks first: on standard
// error (the journal, under systemd) and in the service manager's status line.
void reportIdleStart(const QString& reason)
{
    platform::writeStandardError(
        3, ("tidewell: start failed, " + reason +
            "; the service stays idle, without cleaning, until it is restarted")
               .toStdString());
    platform::notifyStatus(QStringLiteral("Not cleaning: ") + reason +
                           QStringLiteral("; restart the service once it is mended"));
}

// The instance lock's file in the state folder: one service per installation.
QString localLockFile(const QString& installFolder)
{
    const QString folder = localStateFolder(installFolder);
    return folder.isNull() ? QString() : folder + QStringLiteral("/tidewell.lock");
}

// The lock that keeps a second service off this installation. Returns false when another
// service holds it (the refusal is logged and on standard error). A lock that cannot be taken
// at all (no local form, a folder that cannot be made) is logged and the run goes on: the
// service still cleans, only a second one would go unnoticed.
bool lockInstallation(const QString& installFolder)
{
    const QString folder = localStateFolder(installFolder);
    if (folder.isNull()) {
        zv_util::logError("The installation folder %s has no local form, no instance lock is held",
                          installFolder.toLocal8Bit().constData());
        return true;
    }
    const QString file = localLockFile(installFolder);
    auto lock = std::make_unique<platform::LockFile>(file);
    const platform::LockFile::Status status =
        QDir().mkpath(folder) ? lock->tryLock() : platform::LockFile::Failed;
    if (status == platform::LockFile::Locked) {
        g_instanceLock = std::move(lock);
        return true;
    }
    if (status == platform::LockFile::Failed) {
        const QString reason = lock->errorString().isEmpty()
                                   ? QStringLiteral("its folder cannot be created")
                                   : lock->errorString();
        zv_util::logError(
            "The instance lock %s cannot be taken (%s), a second service on this "
            "installation would not be noticed",
            file.toLocal8Bit().constData(), reason.toLocal8Bit().constData());
        return true;
    }
    const QString holder = lock->holderProcessId() > 0
                               ? QStringLiteral("process %1").arg(lock->holderProcessId())
                               : QStringLiteral("another process");
    const QString message =
        QStringLiteral(
            "Another Tidewell service runs on this installation (%1 holds %2), this one "
            "ends")
            .arg(holder, file);
    zv_util::logError("%s", message.toLocal8Bit().constData());
    platform::writeStandardError(3, ("tidewell: " + message).toStdString());
    platform::notifyStatus(message);
    return false;
}

}  // namespace

TidewellService::TidewellService(int argc, char** argv, const QString& installFolder)
    : QtService<QCoreApplication>(argc, argv, QStringLiteral("TidewellService")),
      TimerForTidewellService()
{
    try {
        m_installFolder = installFolder;
        setServiceDescription(QStringLiteral("This is TidewellService."));
        setServiceFlags(QtServiceBase::CanBeSuspended);
    } catch (...) {
        zv_util::logError("An unknown error in the constructor Service");
    }
}

TidewellService::~TidewellService() = default;

void TidewellService::start()
{
    try {
        zv_util::logInfo("Service is start");

        if (!lockInstallation(m_installFolder)) {
            abortStart(kExitAnotherInstance);
            return;
        }

        // The ini file's Windows text names it in the log; its local form is what is opened.
        const QString iniPath = m_installFolder + QLatin1String(kIniFileName);
        const QString localIniPath = platform::toLocalPath(iniPath);
        if (localIniPath.isNull() || !QFile::exists(localIniPath)) {
            zv_util::logError(
                "%s",
                (iniPath + QLatin1String(" ini file was not find")).toLocal8Bit().constData());
            reportIdleStart(
                localIniPath.isNull()
                    ? QStringLiteral("the ini file %1 has no local path (a network path, or a "
                                     "drive missing from the drive map in %2)")
                          .arg(iniPath, platform::registryFilePath())
                    : QStringLiteral("the ini file %1 does not exist").arg(localIniPath));
            stop();
            return;
        }

        QSettings settings(localIniPath, QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Tidewell"));

        double share = iniDouble(settings, QStringLiteral("PercentageVideoArchiveOnDisk"));
        // Written so that NaN is rejected too.
        if (!(share > 0.0 && share <= 1.0)) {
            zv_util::logError(
                "The percentage for the VideoArchive is not set correctly. Set the "
                "percentageVideoArchiveOnDisk greater than 0 and less than 1");
            zv_util::logInfo("percentageVideoArchiveOnDisk was set to 1.0");
            share = 1.0;
        }
        const int interval = iniInt(settings, QStringLiteral("TimeAfterStartsDeletingFiles"));
        // Credentials: handed to the loader, never logged.
        const QString passphrase = iniText(settings, QStringLiteral("SettingsPassphrase"));
        const QString cameraPassword = iniText(settings, QStringLiteral("DefaultCameraPassword"));
        QString watchProblem;
        const int watchSeconds = freeSpaceWatchSeconds(settings, &watchProblem);
        settings.endGroup();

        if (interval <= 0) {
            zv_util::logError(
                "Invalid interval in the variable TimeAfterStartsDeletingFiles ini file");
            reportIdleStart(QStringLiteral("TimeAfterStartsDeletingFiles in %1 is not a whole "
                                           "number of milliseconds above 0")
                                .arg(localIniPath));
            stop();
            return;
        }

        const QString databasePath = m_installFolder + QLatin1String(kDatabaseFileName);
        CameraXmlLoader loader(databasePath, passphrase, cameraPassword, nullptr);
        // A second attempt when the first connection failed; nothing happens when it is open.
        const bool databaseOpen = loader.connectToDb(databasePath) == 0;

        QVector<CameraSettings> cameras;
        loader.loadCameras(cameras);

        g_cleaningTimer = new TimerForTidewellService();
        if (!databaseOpen) {
            zv_util::logInfo(
                "The cameras will be loaded by the first cycle that opens the "
                "database");
            g_cleaningTimer->loadCamerasAtFirstCycle(passphrase, cameraPassword);
        }
        g_cleaningTimer->startCleaning(interval, share, cameras, m_installFolder);
        if (!watchProblem.isEmpty()) {
            zv_util::logError("%s in %s, the free-space watch looks every %d s",
                              watchProblem.toUtf8().constData(),
                              localIniPath.toLocal8Bit().constData(), watchSeconds);
        }
        if (watchSeconds > 0) {
            // The drives to watch until the first cycle reads them: one short read of the
            // archive folders, on the connection the loader opened.
            QStringList roots;
            if (databaseOpen) {
                VideoArchiveClient folders(databasePath);
                QVector<ArchiveFolderRecord> rows;
                folders.selectFolders(rows, QString());
                roots = DeleteFilesToSize::archiveDisksOf(rows);
            }
            g_cleaningTimer->watchFreeSpace(watchSeconds * 1000, roots);
        }
        platform::notifyStatus(QStringLiteral("Waiting for the first cycle at %1")
                                   .arg(QDateTime::currentDateTime().addMSecs(interval).toString(
                                       QStringLiteral("HH:mm:ss"))));
    } catch (...) {
        zv_util::logError("An unknown error in the start");
    }
}

void TidewellService::stop()
{
    logGuarded("Service is stopped", "An unknown error in the stop");
    if (g_cleaningTimer != nullptr) {
        g_cleaningTimer->serviceStopped();
    }
}

void TidewellService::pause()
{
    logGuarded("Service is pause", "An unknown error in the pause");
}

void TidewellService::resume()
{
    logGuarded("Service is resume", "An unknown error in the resume");
}
