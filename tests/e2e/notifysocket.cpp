/*
 * Binds a Unix datagram socket in a temporary folder and gathers, on a background thread, the
 * lines of text sent to it, so a test can read back what a child process reported there. The
 * thread starts only after the bind succeeds. The destructor sets m_stop, joins the thread and
 * only then closes the descriptor, so the thread never polls a closed one. messages() returns a
 * copy taken under the mutex.
 */
#include "e2e/notifysocket.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

NotifySocket::NotifySocket()
{
    if (!m_dir.isValid()) {
        m_error = m_dir.errorString();
        return;
    }
    m_path = m_dir.filePath(QStringLiteral("notify"));
    const QByteArray local = QFile::encodeName(m_path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must leave room for the terminating zero, so a path exactly its size is refused.
    if (std::size_t(local.size()) >= sizeof address.sun_path) {
        m_error = QStringLiteral("socket path too long: ") + m_path;
        return;
    }
    std::memcpy(address.sun_path, local.constData(), std::size_t(local.size()));
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        m_error = QStringLiteral("socket: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_thread = std::thread([this] { receive(); });
}

NotifySocket::~NotifySocket()
{
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

QStringList NotifySocket::messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

void NotifySocket::receive()
{
    char buffer[4096];
    while (!m_stop) {
        pollfd ready = {m_fd, POLLIN, 0};
        // The 20 ms timeout bounds how long the destructor waits for the thread to see m_stop.
        if (::poll(&ready, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            continue;
        }
        // One datagram may carry several assignments, one per line.
        const QStringList lines =
            QString::fromUtf8(buffer, int(n)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages += lines;
    }
}

QStringList withoutKeepAlives(const QStringList& messages)
{
    QStringList result;
    for (const QString& message : messages) {
        // Only lines equal to "WATCHDOG=1" are dropped; the order of the others is kept.
        if (message != QLatin1String("WATCHDOG=1")) {
            result.append(message);
        }
    }
    return result;
}
