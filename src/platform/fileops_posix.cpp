/*
 * POSIX versions of the platform file operations. Each turns the QString path into bytes with
 * encoded() and calls the system directly: lstat, stat, unlink, rmdir, realpath, fchmodat, open
 * and fsync. An empty path is refused before any call is made. Where a caller asks why a path
 * failed, the answer comes from errno read right after the failing call, with ENOENT and ENOTDIR
 * counted as missing. listFolder alone goes through QDir, whose filters do the skipping.
 */
#include "platform/fileops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Qt's file-name encoding, giving the bytes the system calls expect for a path.
QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

}  // namespace

bool addOwnerReadWrite(const QString& localPath)
{
    if (localPath.isEmpty()) {
        return false;
    }
    const QByteArray path = encoded(localPath);
    struct stat st = {};
    // A file with further names shares its mode with them, and those may lie anywhere: widening
    // it would change a file outside the archive. Removing one name needs no permission on the
    // file itself here, so leaving the mode alone costs the removal nothing.
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return false;
    }
    // AT_SYMLINK_NOFOLLOW makes the change itself refuse a link, so a file swapped for a link
    // after the lstat above still never has its target changed.
    const mode_t mode = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
    return ::fchmodat(AT_FDCWD, path.constData(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

bool removeFileOrLink(const QString& localPath)
{
    if (localPath.isEmpty()) {
        return false;
    }
    return ::unlink(encoded(localPath).constData()) == 0;
}

bool removeEmptyDirectory(const QString& localPath)
{
    if (localPath.isEmpty()) {
        return false;
    }
    return ::rmdir(encoded(localPath).constData()) == 0;
}

QString realPath(const QString& localPath, bool* missing)
{
    if (missing != nullptr) {
        *missing = false;
    }
    if (localPath.isEmpty()) {
        if (missing != nullptr) {
            *missing = true;
        }
        return QString();
    }
    // realpath with a null buffer returns memory from malloc; unique_ptr with free releases it on
    // every return path.
    std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(encoded(localPath).constData(), nullptr), &std::free);
    if (!resolved) {
        // errno is read straight after realpath fails. ENOTDIR means a file stands where a folder
        // was expected, so the path cannot exist either.
        if (missing != nullptr) {
            *missing = errno == ENOENT || errno == ENOTDIR;
        }
        return QString();
    }
    return QFile::decodeName(resolved.get());
}

PathState pathState(const QString& localPath)
{
    struct stat st = {};
    if (localPath.isEmpty()) {
        return PathState::Missing;
    }
    if (::lstat(encoded(localPath).constData(), &st) == 0) {
        return PathState::Exists;
    }
    // Any other errno, such as EACCES, means the path could not be examined, so the answer is
    // Unknown rather than Missing.
    return errno == ENOENT || errno == ENOTDIR ? PathState::Missing : PathState::Unknown;
}

bool isSymLink(const QString& localPath)
{
    struct stat st = {};
    return !localPath.isEmpty() && ::lstat(encoded(localPath).constData(), &st) == 0 &&
           S_ISLNK(st.st_mode);
}

FileIdentity fileIdentity(const QString& localPath, bool* missing)
{
    FileIdentity identity;
    struct stat st = {};
    // stat follows links, so a link and its target give the same identity, and a dangling link
    // gives an invalid one.
    const bool found = !localPath.isEmpty() && ::stat(encoded(localPath).constData(), &st) == 0;
    // errno is read only when stat actually ran and failed; an empty path counts as missing
    // without any call.
    if (missing != nullptr) {
        *missing = !found && (localPath.isEmpty() || errno == ENOENT || errno == ENOTDIR);
    }
    if (found) {
        identity.valid = true;
        identity.device = quint64(st.st_dev);
        identity.inode = quint64(st.st_ino);
    }
    return identity;
}

bool syncFolder(const QString& localPath)
{
    if (localPath.isEmpty()) {
        return false;
    }
    // O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor
    // out of child processes.
    const int fd = ::open(encoded(localPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The descriptor is closed whether or not fsync succeeds; the result reflects fsync alone.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

QVector<FolderEntry> listFolder(const QString& localPath)
{
    QVector<FolderEntry> entries;
    if (localPath.isEmpty()) {
        return entries;
    }
    // Hidden and system entries are skipped because QDir::Hidden and QDir::System are not
    // requested; NoSymLinks drops links.
    const QFileInfoList infos = QDir(localPath).entryInfoList(
        QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name);
    entries.reserve(infos.size());
    for (const QFileInfo& info : infos) {
        FolderEntry entry;
        entry.name = info.fileName();
        entry.isDirectory = info.isDir();
        // Directories are given size 0.
        entry.size = entry.isDirectory ? 0 : info.size();
        entries.append(entry);
    }
    return entries;
}

}  // namespace platform
