// The entry point: finds the installation folder, opens the daily log below it and hands the
// process to the service host, which either performs a management command or runs the service.
// Exit codes of its own: 2 when the registry file cannot be read, 3 (from the service's start)
// when another service runs on the installation.

#include "app/tidewellservice.h"
#include "cleaner/statefolder.h"
#include "platform/drivemap.h"
#include "platform/journalstream.h"
#include "platform/programdir.h"
#include "platform/registry.h"
#include "zv_util/log.h"
#include "zv_util/zarellog.h"

#include <QString>

namespace {

// The exit code of a run whose configuration cannot be read.
constexpr int kExitConfiguration = 2;

}  // namespace

int main(int argc, char** argv)
{
    // Without its registry file the process cannot find the installation, nor so the place of
    // its log: it says so and ends before anything is created.
    const QString registryFile = platform::registryFilePath();
    const QString problem = platform::registryFileProblem(registryFile);
    if (!problem.isNull()) {
        platform::writeStandardError(
            3, QStringLiteral("tidewell: cannot read the registry file %1: %2 (TIDEWELL_REGISTRY "
                              "names the file; see the README)")
                   .arg(registryFile, problem)
                   .toLocal8Bit()
                   .toStdString());
        return kExitConfiguration;
    }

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
        if (zv_util::globalLog->fileName().empty()) {
            platform::writeStandardError(
                3,
                QStringLiteral("tidewell: cannot open the daily log below %1, the run goes "
                               "on without it")
                    .arg(localFolder.isNull() ? installFolder + QStringLiteral(" (no local form)")
                                              : localFolder + QStringLiteral("videolog/Tidewell"))
                    .toLocal8Bit()
                    .toStdString());
        }
    }
    zv_util::logInfo("%s", installFolder.toLocal8Bit().constData());

    TidewellService service(argc, argv, installFolder);
    zv_util::logInfo("Service has been created");
    return service.exec();
}
