/*
 * Keeps a process-wide directory override behind a mutex; programDirectory returns it when set and
 * otherwise falls back to the application's own directory, so setting an empty text restores that
 * default.
 */
#include "platform/programdir.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

namespace platform {

namespace {

QMutex& directoryMutex()
{
    static QMutex mutex;
    return mutex;
}

QString& directoryValue()
{
    static QString value;
    return value;
}

}  // namespace

QString programDirectory()
{
    {
        QMutexLocker locker(&directoryMutex());
        if (!directoryValue().isEmpty()) {
            return directoryValue();
        }
    }
    // Asked with the lock already released, once the block above has ended.
    return QCoreApplication::applicationDirPath();
}

void setProgramDirectory(const QString& directory)
{
    QMutexLocker locker(&directoryMutex());
    directoryValue() = directory;
}

}  // namespace platform
