// NotifySocket: a listener for systemd's notification protocol, as systemd itself listens: a
// Unix datagram socket bound in a temporary folder, whose path a test puts in NOTIFY_SOCKET.
// A thread of its own receives every datagram as it arrives (the sender blocks once a few
// datagrams queue up), so the test's main thread may be busy meanwhile. messages() is
// thread-safe.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <mutex>
#include <thread>

class NotifySocket
{
public:
    NotifySocket();
    ~NotifySocket();

    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    // The value for NOTIFY_SOCKET.
    QString path() const { return m_path; }

    // Every message received so far, in order, e.g. "READY=1", "STATUS=…".
    QStringList messages() const;

private:
    void receive();

    QTemporaryDir m_dir;
    QString m_path;
    QString m_error;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QStringList m_messages;
    std::thread m_thread;
};

// The messages that are not watchdog keep-alives ("WATCHDOG=1").
QStringList withoutKeepAlives(const QStringList& messages);
