// LockFile: an exclusive lock on a file of ours, held until the object is destroyed or the
// process ends, so that only one process at a time works on what the file stands for.
// It is an advisory lock (flock) on the open file: the kernel drops it when the process ends,
// however it ends, so a lock is never left behind by a crash. The file itself stays (removing a
// lock file races with a process that has just opened it) and holds the holder's process id,
// for the message of the one that is refused. Not thread-safe: one owner.
#pragma once

#include <QString>
#include <QtGlobal>

namespace platform {

class LockFile
{
public:
    enum Status { Locked, HeldByAnother, Failed };

    // Does nothing yet; `localPath` is the lock file, in an existing folder.
    explicit LockFile(const QString& localPath);
    ~LockFile();

    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Opens (creating it when missing) and locks the file without waiting. Locked: this object
    // holds the lock and the file names this process. HeldByAnother: another open of the file,
    // in this process or another, holds it. Failed: the file cannot be opened or locked
    // (errorString() says why). Call once.
    Status tryLock();

    // After HeldByAnother: the process id the holder wrote into the file; 0 when it has not
    // written one yet.
    qint64 holderProcessId() const { return m_holder; }
    // After Failed: the system's reason.
    QString errorString() const { return m_error; }

private:
    QString m_path;
    int m_fd = -1;
    qint64 m_holder = 0;
    QString m_error;
};

}  // namespace platform
