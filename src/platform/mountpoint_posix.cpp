/*
 * Tells mount points by calling stat on a directory and on its ".." and comparing their devices
 * and inodes; both functions follow links. An empty path is handled as ENOENT.
 */
#include "platform/mountpoint.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace platform {

namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

MountState mountState(const QString& localDir, QString* reason)
{
    QString ignored;
    // why refers to the caller's string or to a local one, so later assignments need no null
    // checks.
    QString& why = reason != nullptr ? *reason : ignored;
    const QByteArray path = QFile::encodeName(localDir);
    struct stat self = {};
    if (localDir.isEmpty() || ::stat(path.constData(), &self) != 0) {
        // An empty path is mapped to ENOENT so that it is reported as Missing.
        const int error = localDir.isEmpty() ? ENOENT : errno;
        if (error == ENOENT || error == ENOTDIR) {
            return MountState::Missing;
        }
        why = systemText(error);
        return MountState::Unreadable;
    }
    if (!S_ISDIR(self.st_mode)) {
        why = QStringLiteral("not a directory");
        return MountState::Unreadable;
    }
    struct stat parent = {};
    // The kernel resolves "/.." after following the path, so a link to a directory is compared
    // with its target's parent, not with the folder holding the link.
    if (::stat((path + "/..").constData(), &parent) != 0) {
        why = systemText(errno);
        return MountState::Unreadable;
    }
    // The root is its own parent, and always a mount.
    if (self.st_dev != parent.st_dev || self.st_ino == parent.st_ino) {
        return MountState::Mounted;
    }
    return MountState::NotMounted;
}

bool onSameDevice(const QString& localPath, const QString& otherPath)
{
    struct stat a = {};
    struct stat b = {};
    return !localPath.isEmpty() && !otherPath.isEmpty() &&
           ::stat(QFile::encodeName(localPath).constData(), &a) == 0 &&
           ::stat(QFile::encodeName(otherPath).constData(), &b) == 0 && a.st_dev == b.st_dev;
}

}  // namespace platform
