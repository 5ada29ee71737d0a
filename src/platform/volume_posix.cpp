#include "platform/volume.h"

#include "platform/drivemap.h"

#include <QFile>

#include <sys/statvfs.h>

namespace platform {

namespace {

VolumeQuery& replacement()
{
    static VolumeQuery query;
    return query;
}

VolumeFigures realQuery(const QString& windowsPath)
{
    VolumeFigures figures;
    const QString local = toLocalPath(windowsPath);
    if (local.isEmpty()) {
        return figures;
    }
    struct statvfs st = {};
    if (::statvfs(QFile::encodeName(local).constData(), &st) != 0 || st.f_blocks == 0) {
        return figures;
    }
    figures.totalBytes = static_cast<qint64>(st.f_blocks) * static_cast<qint64>(st.f_frsize);
    // The space an unprivileged writer such as the recorder can still fill: blocks a file
    // system keeps for root (5% on ext4 by default) are free but not recordable.
    figures.freeBytes = static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
    figures.valid = true;
    return figures;
}

}  // namespace

VolumeFigures queryVolume(const QString& windowsPath)
{
    const VolumeQuery& query = replacement();
    return query ? query(windowsPath) : realQuery(windowsPath);
}

void setVolumeQuery(VolumeQuery query)
{
    replacement() = std::move(query);
}

}  // namespace platform
