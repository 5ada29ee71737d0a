#include "cleaner/statefolder.h"

#include "platform/drivemap.h"
#include "platform/registry.h"

#include <QDir>
#include <QSaveFile>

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

QString writeFileAtomically(const QString& localPath, const QByteArray& data)
{
    // QSaveFile writes a temporary file beside the target, syncs it to disk on commit and
    // renames it over the target; a failure leaves the target as it was.
    QSaveFile file(localPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason.isEmpty() ? QStringLiteral("unknown error") : reason;
    }
    return QString();
}
