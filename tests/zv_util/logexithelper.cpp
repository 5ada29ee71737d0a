// A process that logs through a daily log held by globalLog and returns from main, so
// that the file is closed by the destruction of globalLog at process exit.
// Usage: logexithelper <directory> <message>
#include "zv_util/zarellog.h"

#include <QString>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    zv_util::globalLog = std::make_unique<zv_util::ZarelLog>(
        L"Tidewell", QString::fromLocal8Bit(argv[1]).toStdWString(), L"", 3, true);
    zv_util::logInfo("%s", argv[2]);
    zv_util::logMessage(4, "%s", "above the level");
    return zv_util::globalLog->fileName().empty() ? 1 : 0;
}
