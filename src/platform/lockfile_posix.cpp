#include "platform/lockfile.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

LockFile::LockFile(const QString& localPath) : m_path(localPath) {}

LockFile::~LockFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

LockFile::Status LockFile::tryLock()
{
    Q_ASSERT(m_fd < 0);
    const QByteArray path = QFile::encodeName(m_path);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return Failed;
    }
    // flock belongs to the open file description: a second open of the same file, even in
    // this process, is refused as another process is.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            if (n > 0) {
                m_holder = QByteArray(text, int(n)).trimmed().toLongLong();
            }
            ::close(fd);
            return HeldByAnother;
        }
        ::close(fd);
        m_error = QString::fromLocal8Bit(std::strerror(error));
        return Failed;
    }
    // The holder's id for a refused process's message; the lock holds even when this fails.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    m_fd = fd;
    return Locked;
}

}  // namespace platform
