#include "platform/removability.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

namespace {

// strerror's text through the GNU strerror_r, which needs no shared buffer: removals report
// their failures from several threads.
QString errorText(int error)
{
    char buffer[256] = {};
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

}  // namespace

QString removalObstacle(const QString& localFolder)
{
    const QByteArray path = QFile::encodeName(localFolder);
    struct statvfs figures = {};
    if (::statvfs(path.constData(), &figures) == 0 && (figures.f_flag & ST_RDONLY) != 0) {
        return QStringLiteral("its file system is mounted read-only");
    }
    // The effective IDs decide, as they do for the removal itself.
    if (::faccessat(AT_FDCWD, path.constData(), W_OK | X_OK, AT_EACCESS) != 0) {
        const int error = errno;
        if (error == EROFS) {
            return QStringLiteral("its file system is mounted read-only");
        }
        return QStringLiteral("its day folder is not writable by the service (%1)")
            .arg(errorText(error));
    }
    return QString();
}

QString lastFailureText()
{
    return errorText(errno);
}

bool lastFailureWasMissing()
{
    return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace platform
