#include "cleaner/tidewellservice.h"

#include "camera/camerasettings.h"
#include "camera/cameraxmlloader.h"
#include "platform/drivemap.h"
#include "zv_util/log.h"

#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <QVector>

namespace {

const char kIniFileName[] = "zarelraduzoraz.ini";
const char kDatabaseFileName[] = "VideoArchive.db";

// The cleaning timer started by start(). It runs until the process ends and is never deleted;
// holding it here keeps it reachable for as long as it lives.
TimerForTidewellService* g_cleaningTimer = nullptr;

// An ini value as the text that was written. QSettings hands back a list for text that holds
// an unquoted comma ("0,5" reads as "0" and "5"); joining restores it for the callers below,
// which either need the whole text or reject a comma anyway.
QString iniText(const QSettings& settings, const QString& key)
{
    const QVariant value = settings.value(key);
    if (value.type() == QVariant::StringList) {
        return value.toStringList().join(QLatin1Char(','));
    }
    return value.toString();
}

// Numbers are read strictly, in the C locale: a missing key, a word, a decimal comma or
// trailing text all read as 0, which the callers reject.
double iniDouble(const QSettings& settings, const QString& key)
{
    bool ok = false;
    const double value = iniText(settings, key).trimmed().toDouble(&ok);
    return ok ? value : 0.0;
}

int iniInt(const QSettings& settings, const QString& key)
{
    bool ok = false;
    const int value = iniText(settings, key).trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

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

        // The ini file's Windows text names it in the log; its local form is what is opened.
        const QString iniPath = m_installFolder + QLatin1String(kIniFileName);
        const QString localIniPath = platform::toLocalPath(iniPath);
        if (localIniPath.isNull() || !QFile::exists(localIniPath)) {
            zv_util::logError(
                "%s",
                (iniPath + QLatin1String(" ini file was not find")).toLocal8Bit().constData());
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
        settings.endGroup();

        if (interval <= 0) {
            zv_util::logError(
                "Invalid interval in the variable TimeAfterStartsDeletingFiles ini file");
            stop();
            return;
        }

        const QString databasePath = m_installFolder + QLatin1String(kDatabaseFileName);
        CameraXmlLoader loader(databasePath, passphrase, cameraPassword, nullptr);
        // A second attempt when the first connection failed; nothing happens when it is open.
        loader.connectToDb(databasePath);

        QVector<CameraSettings> cameras;
        loader.loadCameras(cameras);

        g_cleaningTimer = new TimerForTidewellService();
        g_cleaningTimer->startCleaning(interval, share, cameras, m_installFolder);
    } catch (...) {
        zv_util::logError("An unknown error in the start");
    }
}

void TidewellService::stop()
{
    logGuarded("Service is stopped", "An unknown error in the stop");
}

void TidewellService::pause()
{
    logGuarded("Service is pause", "An unknown error in the pause");
}

void TidewellService::resume()
{
    logGuarded("Service is resume", "An unknown error in the resume");
}
