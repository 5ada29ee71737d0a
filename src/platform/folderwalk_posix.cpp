#include "platform/folderwalk.h"

#include "platform/servicenotify.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Adds the files of the open folder `fd` (taken over and closed) and of the folders below it.
quint64 walk(int fd)
{
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return 0;
    }
    // Walking a large archive is progress: once per folder read.
    keepAlive();
    const int dirFd = ::dirfd(dir);
    quint64 total = 0;
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Hidden entries, "." and "..".
        if (name[0] == '.') {
            continue;
        }
        if (entry->d_type == DT_DIR) {
            folders.emplace_back(name);
            continue;
        }
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) {
            continue;  // a link, a socket, a device, a pipe
        }
        struct stat status;
        if (::fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone since it was listed
        }
        if (S_ISREG(status.st_mode)) {
            total += quint64(status.st_size);
        } else if (S_ISDIR(status.st_mode)) {
            folders.emplace_back(name);
        }
    }
    for (const std::string& name : folders) {
        // O_NOFOLLOW: a folder replaced by a link since it was listed is not entered.
        const int child =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            total += walk(child);
        }
    }
    ::closedir(dir);
    return total;
}

}  // namespace

quint64 folderFileBytes(const QString& localPath)
{
    if (localPath.isEmpty()) {
        return 0;
    }
    const int fd = ::open(QFile::encodeName(localPath).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? 0 : walk(fd);
}

}  // namespace platform
