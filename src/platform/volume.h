// The volume query: total and free bytes of the volume that holds a Windows path, through one
// replaceable function so that tests can report figures no real disk here has.
// Replace only while no other thread queries (tests, before the code under test runs).
#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

namespace platform {

struct VolumeFigures
{
    qint64 totalBytes = 0;
    qint64 freeBytes = 0;  // free to an unprivileged writer: root's reserved blocks left out
    bool valid = false;    // false: no figures; totalBytes and freeBytes mean nothing
};

// Receives the Windows path text as the caller has it (for example a drive root "D:").
using VolumeQuery = std::function<VolumeFigures(const QString& windowsPath)>;

// The figures of the volume holding `windowsPath`. The real query maps the path to its local
// form (drivemap.h) and asks the file system; a path without a local form, a path that does
// not exist, or a volume reporting no size gives an invalid result.
VolumeFigures queryVolume(const QString& windowsPath);

// Installs a replacement for the real query; an empty function restores the real one.
void setVolumeQuery(VolumeQuery query);

}  // namespace platform
