/*
 * Reads the first line of /etc/machine-id, at most 255 bytes, and trims it; an unreadable file
 * gives a null string.
 */
#include "platform/machineidentity.h"

#include <QFile>

namespace platform {

QString machineIdentity()
{
    QFile file(QStringLiteral("/etc/machine-id"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromLatin1(file.readLine(256)).trimmed();
}

}  // namespace platform
