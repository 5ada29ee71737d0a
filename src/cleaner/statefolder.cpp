#include "cleaner/statefolder.h"

#include "platform/drivemap.h"

#include <QDir>

QString localStateFolder(const QString& installFolder)
{
    const QString local = platform::toLocalPath(installFolder);
    if (local.isNull()) {
        return QString();
    }
    return QDir::cleanPath(local + QStringLiteral("/videolog/Tidewell/state"));
}

QString localLockFile(const QString& installFolder)
{
    const QString folder = localStateFolder(installFolder);
    return folder.isNull() ? QString() : folder + QStringLiteral("/tidewell.lock");
}
