#include "platform/programfile.h"

#include <QFileInfo>

namespace platform {

QString programFilePath()
{
    // /proc/self/exe is the kernel's link to the image this process runs, so it
    // names the real file even when the program was started through a symlink.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

}  // namespace platform
