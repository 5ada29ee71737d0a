#include "common/logcapture.h"
#include "zv_util/log.h"

#include <QtTest>

class tst_Log : public QObject
{
    Q_OBJECT

private slots:
    void globalFunctions();
};

void tst_Log::globalFunctions()
{
    zv_util::logInfo("nobody listens %d", 1);  // no global log: dropped without harm
    LogCapture capture(3);
    zv_util::logInfo("Events count %d", 3);
    zv_util::logError("Load xml failed: %s", "no root");
    zv_util::logMessage(2, "%s", "careful");
    zv_util::logMessage(4, "SELECT %d", 1);
    QCOMPARE(capture.entries(), QStringList({"|Events count 3", "ERROR|Load xml failed: no root",
                                             "WARNI|careful"}));
}

QTEST_GUILESS_MAIN(tst_Log)
#include "tst_log.moc"
