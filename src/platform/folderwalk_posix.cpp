#include "platform/folderwalk.h"

#include "platform/servicenotify.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// Folders waiting for a walker, each an open descriptor. A walker hands a folder it found over
// only while few are waiting, and walks it itself otherwise, so the descriptors held stay few:
// the queue's bound plus one per level of depth per walker.
class Folders
{
public:
    // Starts with the folder `first` waiting for `walkers` walkers.
    Folders(int walkers, int first) : m_walkers(walkers) { m_waiting.push_back(first); }

    // Takes `fd` for another walker, or leaves it to the caller (false).
    bool offer(int fd)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting.size() >= kMaxWaiting) {
            return false;
        }
        m_waiting.push_back(fd);
        m_changed.notify_one();
        return true;
    }

    // The next folder to walk; -1 once none is left and no walker can find more.
    int take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_idle;
        m_changed.wait(lock, [this] { return !m_waiting.empty() || m_idle == m_walkers; });
        if (m_waiting.empty()) {
            m_changed.notify_all();
            return -1;
        }
        --m_idle;
        const int fd = m_waiting.front();
        m_waiting.pop_front();
        return fd;
    }

    std::atomic<quint64> total{0};

private:
    static constexpr size_t kMaxWaiting = 32;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<int> m_waiting;
    const int m_walkers;
    int m_idle = 0;  // walkers waiting in take()
};

// Adds the files of the open folder `fd` (taken over and closed) and of the folders below it
// that it does not hand over to other walkers.
quint64 walk(int fd, Folders* folders)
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
    std::vector<std::string> below;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Hidden entries, "." and "..".
        if (name[0] == '.') {
            continue;
        }
        if (entry->d_type == DT_DIR) {
            below.emplace_back(name);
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
            below.emplace_back(name);
        }
    }
    for (const std::string& name : below) {
        // O_NOFOLLOW: a folder replaced by a link since it was listed is not entered.
        const int child =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0 && (folders == nullptr || !folders->offer(child))) {
            total += walk(child, folders);
        }
    }
    ::closedir(dir);
    return total;
}

void walker(Folders* folders)
{
    for (int fd = folders->take(); fd >= 0; fd = folders->take()) {
        folders->total += walk(fd, folders);
    }
}

}  // namespace

quint64 folderFileBytes(const QString& localPath)
{
    if (localPath.isEmpty()) {
        return 0;
    }
    const int fd = ::open(QFile::encodeName(localPath).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // Reading metadata from the cache is processor work: one walker per core, at most four.
    const int walkers = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    if (walkers == 1) {
        return walk(fd, nullptr);
    }
    Folders folders(walkers, fd);
    std::vector<std::thread> threads;
    for (int i = 1; i < walkers; ++i) {
        threads.emplace_back(walker, &folders);
    }
    walker(&folders);
    for (std::thread& thread : threads) {
        thread.join();
    }
    return folders.total.load();
}

}  // namespace platform
