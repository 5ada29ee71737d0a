#include "cleaner/statefolder.h"

#include "platform/drivemap.h"
#include "platform/registry.h"

#include <QDir>

namespace {

const char kFirstKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\TARVO\\ZarelRaduzOraz";
const char kFallbackKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\TARVO\\ZarelRaduzOraz";

}  // namespace

QString installFolderFromRegistry()
{
    platform::RegistryKey key{QLatin1String(kFirstKey)};
    if (!key.isOpen()) {
        key = platform::RegistryKey{QLatin1String(kFallbackKey)};
    }
    return key.value(QStringLiteral("Installpath")) + QLatin1Char('\\');
}

QString localStateFolder(const QString& installFolder)
{
    const QString local = platform::toLocalPath(installFolder);
    if (local.isNull()) {
        return QString();
    }
    return QDir::cleanPath(local + QStringLiteral("/videolog/Tidewell/state"));
}

QString localStateFile(const QString& installFolder)
{
    const QString folder = localStateFolder(installFolder);
    return folder.isNull() ? QString() : folder + QStringLiteral("/state.json");
}
