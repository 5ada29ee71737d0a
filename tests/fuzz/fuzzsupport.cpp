/*
 * Creates a temporary folder for harness files on the first call, under /dev/shm when that exists
 * and the system temp folder otherwise, and returns the same path on every later call.
 */
#include "fuzzsupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace fuzz {

QString scratchFolder()
{
    static std::unique_ptr<QTemporaryDir> dir;
    if (!dir) {
        const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                       : QDir::tempPath();
        dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/tidewell-fuzz-XXXXXX"));
        if (!dir->isValid()) {
            std::fprintf(stderr, "no scratch folder: %s\n", qPrintable(dir->errorString()));
            // Without a folder no input can be written, so the run stops.
            std::abort();
        }
    }
    return dir->path();
}

}  // namespace fuzz
