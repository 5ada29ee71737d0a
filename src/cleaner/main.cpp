// The entry point: finds the installation folder, opens the daily log below it and hands the
// process to the service host, which either performs a management command or runs the service.

#include "cleaner/tidewellservice.h"
#include "platform/drivemap.h"
#include "platform/programdir.h"
#include "platform/registry.h"
#include "zv_util/log.h"
#include "zv_util/zarellog.h"

#include <QString>

namespace {

const char kFirstKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\TARVO\\ZarelRaduzOraz";
const char kFallbackKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\TARVO\\ZarelRaduzOraz";

// "Installpath" under the first key, or under the fallback key when the first cannot be
// opened, with one backslash appended. A missing value leaves "\" alone.
QString installFolderFromRegistry()
{
    platform::RegistryKey key{QLatin1String(kFirstKey)};
    if (!key.isOpen()) {
        key = platform::RegistryKey{QLatin1String(kFallbackKey)};
    }
    return key.value(QStringLiteral("Installpath")) + QLatin1Char('\\');
}

}  // namespace

int main(int argc, char** argv)
{
    const QString installFolder = installFolderFromRegistry();
    // The drive map turns the Windows texts of the folder, the database and the archive into
    // local paths; the default archive folders lie below the installation folder.
    platform::loadDriveMapFromRegistry();
    platform::setProgramDirectory(installFolder.chopped(1));

    if (!zv_util::globalLog) {
        // A folder without a local form (an unmapped drive, a network path) leaves the log
        // closed, as a folder that cannot be created does; it never falls back to the current
        // directory.
        const QString localFolder = platform::toLocalPath(installFolder);
        zv_util::globalLog.reset(new zv_util::ZarelLog(L"Tidewell", localFolder.toStdWString(), L"",
                                                       3, !localFolder.isNull()));
    }
    zv_util::logInfo("%s", installFolder.toLocal8Bit().constData());

    TidewellService service(argc, argv, installFolder);
    zv_util::logInfo("Service has been created");
    return service.exec();
}
