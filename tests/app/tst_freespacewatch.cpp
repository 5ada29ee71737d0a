// FreeSpaceWatch on a real tmpfs mapped as drive D: whose free space a file beside the archive
// pushes below the floor or lets back above it: which look starts a cycle, which drives the
// cycle leaves held, what the lines say. The cycle itself is the test's own function, which
// hands the watch a report of what a cycle did.
#include "app/freespacewatch.h"
#include "cleaner/cyclereport.h"
#include "common/logcapture.h"
#include "platform/drivemap.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr qint64 kMiB = 1048576;

// A tmpfs of 1100 MiB, mapped as D:, with a filler file whose size sets the free space.
class Drive
{
public:
    Drive()
    {
        m_mountPoint = m_dir.filePath(QStringLiteral("volume"));
        QDir().mkpath(m_mountPoint);
        QProcess mount;
        mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                              QStringLiteral("-o"), QStringLiteral("size=1100m"),
                                              QStringLiteral("tidewell-test"), m_mountPoint});
        m_mounted = mount.waitForFinished(30000) && mount.exitStatus() == QProcess::NormalExit &&
                    mount.exitCode() == 0;
        m_error = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
        platform::setDriveMap({{QLatin1Char('D'), m_mountPoint},
                               {QLatin1Char('E'), m_dir.filePath(QStringLiteral("missing"))}});
    }
    ~Drive()
    {
        platform::setDriveMap({});
        if (m_mounted) {
            QProcess::execute(QStringLiteral("umount"), {m_mountPoint});
        }
    }

    bool mounted() const { return m_mounted; }
    QString error() const { return m_error; }

    // The filler takes `mib` MiB and `bytes` more: 0 leaves about 1100 MiB free, 200 about 900.
    bool fill(int mib, int bytes = 0)
    {
        QFile filler(m_mountPoint + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return false;
        }
        const QByteArray block(int(kMiB), '\0');
        for (int i = 0; i < mib; ++i) {
            if (filler.write(block) != block.size()) {
                return false;
            }
        }
        if (filler.write(QByteArray(bytes, '\0')) != bytes) {
            return false;
        }
        return filler.flush();
    }

private:
    QTemporaryDir m_dir;
    QString m_mountPoint;
    bool m_mounted = false;
    QString m_error;
};

// What the test's cycle reports: the drive roots read, and on D: the bytes removed, whether its
// target was unreachable and whether its archive looked absent.
struct CycleOutcome
{
    quint64 removedOnD = 0;
    bool unreachable = false;
    bool absent = false;
};

}  // namespace

Q_DECLARE_METATYPE(CycleOutcome)

class tst_FreeSpaceWatch : public QObject
{
    Q_OBJECT

private slots:
    void afterACycle_data();
    void afterACycle();
    void drivesAndLooks();
};

void tst_FreeSpaceWatch::afterACycle_data()
{
    QTest::addColumn<CycleOutcome>("outcome");
    QTest::addColumn<bool>("held");

    QTest::newRow("nothing removed") << CycleOutcome{0, false, false} << true;
    QTest::newRow("files removed") << CycleOutcome{200 * kMiB, false, false} << false;
    QTest::newRow("files removed, target unreachable") << CycleOutcome{50 * kMiB, true, false}
                                                       << true;
    // The missing-files guard stopped the drive after the first files went.
    QTest::newRow("files removed, then the drive looked absent")
        << CycleOutcome{5 * kMiB, false, true} << true;
    QTest::newRow("drive absent") << CycleOutcome{0, false, true} << true;
}

// A drive below the floor starts a cycle with its line; whether the next look starts another
// depends on what the cycle did there. A held drive starts nothing until a look has seen it at
// the floor again.
void tst_FreeSpaceWatch::afterACycle()
{
    QFETCH(CycleOutcome, outcome);
    QFETCH(bool, held);

    Drive drive;
    if (!drive.mounted()) {
        QSKIP(qPrintable("mounting a tmpfs was refused: " + drive.error()));
    }
    LogCapture log(3);
    int cycles = 0;
    std::unique_ptr<FreeSpaceWatch> watch;
    watch = std::make_unique<FreeSpaceWatch>(5000, [&] {
        ++cycles;
        CycleReport report(QDateTime::currentDateTime());
        report.setArchiveRoots({QStringLiteral("D:")});
        report.beginPolicy(CycleReport::Policy::DiskShare);
        report.driveMeasured(QStringLiteral("D:"), 1100, 900, 1100, 10);
        if (outcome.removedOnD > 0) {
            report.fileRemoved(QStringLiteral("D:\\Video\\Gate\\"), outcome.removedOnD);
        }
        if (outcome.unreachable) {
            report.targetUnreachable(QStringLiteral("D:"), 100, 10);
        }
        if (outcome.absent) {
            report.driveAbsent(QStringLiteral("D:"), QStringLiteral("its files are missing"));
        }
        watch->cycleEnded(report);
    });
    watch->setDrives({QStringLiteral("D:")});

    QVERIFY(drive.fill(0));
    QVERIFY(!watch->check());
    QCOMPARE(cycles, 0);
    QCOMPARE(log.messages(), QStringList());

    QVERIFY(drive.fill(200));
    QVERIFY(watch->check());
    QCOMPARE(cycles, 1);
    QStringList lines = log.messages();
    QVERIFY2(QRegularExpression(QStringLiteral(
                 "^Disk D: has 9\\d\\d\\.\\d megabytes free, below the floor of 1000 megabytes: "
                 "a cleaning cycle starts now$"))
                 .match(lines.value(0))
                 .hasMatch(),
             qPrintable(lines.join('\n')));
    QCOMPARE(watch->isHeld(QStringLiteral("D:")), held);
    if (held) {
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(1).startsWith(
                     "Disk D: is still below the floor after the cycle (9") &&
                     lines.at(1).endsWith(
                         " megabytes free) and the cycle could not lift it: the free-space watch "
                         "starts no cycle for it until its free space has been at the floor again"),
                 qPrintable(lines.at(1)));
    } else {
        QCOMPARE(lines.size(), 1);
    }

    // The next look, the drive still below the floor.
    log.clear();
    QCOMPARE(watch->check(), !held);
    QCOMPARE(cycles, held ? 1 : 2);
    if (held) {
        QCOMPARE(log.messages(), QStringList());
        // A second cycle that again cannot lift it says nothing new.
        CycleReport again(QDateTime::currentDateTime());
        watch->cycleEnded(again);
        QCOMPARE(log.messages(), QStringList());
        // Seen at the floor once, the drive starts a cycle the next time it falls below.
        QVERIFY(drive.fill(0));
        QVERIFY(!watch->check());
        QVERIFY(!watch->isHeld(QStringLiteral("D:")));
        QVERIFY(drive.fill(200));
        QVERIFY(watch->check());
        QCOMPARE(cycles, 2);
    }
}

// The drives come from the cycles; one that cannot be measured never starts a cycle, and no
// look starts one while a cycle runs.
void tst_FreeSpaceWatch::drivesAndLooks()
{
    Drive drive;
    if (!drive.mounted()) {
        QSKIP(qPrintable("mounting a tmpfs was refused: " + drive.error()));
    }
    QVERIFY(drive.fill(200));
    LogCapture log(3);
    int cycles = 0;
    FreeSpaceWatch watch(5000, [&] { ++cycles; });
    QCOMPARE(watch.periodMs(), 5000);

    // E: has no volume (its folder does not exist); "" is a network path's root.
    watch.setDrives({QStringLiteral("E:"), QString()});
    QVERIFY(!watch.check());

    // A cycle that read no drives leaves the list; one that read some replaces it.
    CycleReport none(QDateTime::currentDateTime());
    watch.cycleEnded(none);
    QCOMPARE(watch.drives(), (QStringList{QStringLiteral("E:"), QString()}));
    CycleReport some(QDateTime::currentDateTime());
    some.setArchiveRoots({QStringLiteral("D:"), QStringLiteral("E:")});
    some.fileRemoved(QStringLiteral("D:\\Video\\Gate\\"), kMiB);
    watch.cycleEnded(some);
    QCOMPARE(watch.drives(), (QStringList{QStringLiteral("D:"), QStringLiteral("E:")}));
    QCOMPARE(cycles, 0);

    watch.setCycleRunning(true);
    QVERIFY(!watch.check());
    watch.setCycleRunning(false);
    QVERIFY(watch.check());
    QCOMPARE(cycles, 1);
    QCOMPARE(log.messages().filter(QStringLiteral("below the floor")).size(), 1);

    // One page short of the floor starts a cycle, and its line does not read as the floor.
    log.clear();
    QVERIFY(drive.fill(100, 4096));
    QVERIFY(watch.check());
    QCOMPARE(log.messages().value(0),
             QStringLiteral("Disk D: has 999.9 megabytes free, below the floor of 1000 megabytes: "
                            "a cleaning cycle starts now"));
}

QTEST_GUILESS_MAIN(tst_FreeSpaceWatch)
#include "tst_freespacewatch.moc"
