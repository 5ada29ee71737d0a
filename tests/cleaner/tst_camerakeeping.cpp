// CameraKeeping through whole cycles: the line for a camera whose retention the disk share cuts
// into, with the days it keeps, and the figures each camera hands to the report - on a real
// database and real files, the drive's free space from a volume query that puts it below the
// floor by a set amount.
#include "archive_db/oledate.h"
#include "camera/camerasettings.h"
#include "cleaner/archivefixture.h"
#include "cleaner/camerakeeping.h"
#include "cleaner/cleaningcycle.h"
#include "cleaner/cyclereport.h"
#include "common/logcapture.h"
#include "platform/volume.h"

#include <QtTest>

namespace {

constexpr qint64 kMB = 1048576;

CameraSettings camera(int gIndex, const QString& name, int days, const QString& folder)
{
    CameraSettings settings(name, gIndex);
    settings.loadFromXml(QStringLiteral("<Camera><Archive><DaysInArchive>%1</DaysInArchive>"
                                        "<ArchiveFolder>%2</ArchiveFolder></Archive></Camera>")
                             .arg(days)
                             .arg(folder));
    return settings;
}

}  // namespace

class tst_CameraKeeping : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { platform::setVolumeQuery({}); }
    void retentionLine_data();
    void retentionLine();
    void keptDays_data();
    void keptDays();
};

void tst_CameraKeeping::retentionLine_data()
{
    QTest::addColumn<int>("days");
    // Folder text of the camera's settings: the age policy matches it to VideoArchive.Path.
    QTest::addColumn<QString>("settingsFolder");
    // A recording 25.25 days old whose file name the deleter refuses.
    QTest::addColumn<bool>("refusedLeftover");
    QTest::addColumn<double>("freeMb");
    QTest::addColumn<int>("deleted");
    QTest::addColumn<QString>("line");
    // Whether the report wants every camera's figures (the metrics read them).
    QTest::addColumn<bool>("wanted");

    const QString folder = QStringLiteral("D:\\Video\\Gate");
    // Recordings 20.25, 15.25, 10.25, 5.25 and 1.25 days old, 100 MB each; 250 MB to free takes
    // the oldest three, and the oldest left is 5.25 days old.
    QTest::newRow("inside the retention")
        << 30 << folder << false << 750.0 << 3
        << "Camera Gate keeps 5.2 of 30 days: the disk share deletes inside its retention" << true;
    // Without metrics the line still comes, counted at the end for it alone.
    QTest::newRow("inside the retention, no figures wanted")
        << 30 << folder << false << 750.0 << 3
        << "Camera Gate keeps 5.2 of 30 days: the disk share deletes inside its retention"
        << false;
    // The refused recording counts towards what is freed and stays; what the camera keeps
    // whole reaches back to the newest recording taken, 15.25 days.
    QTest::newRow("a refused recording older than the cut")
        << 30 << folder << true << 750.0 << 2
        << "Camera Gate keeps 15.2 of 30 days: the disk share deletes inside its retention"
        << true;
    QTest::newRow("no retention") << 0 << folder << false << 750.0 << 3 << QString() << true;
    QTest::newRow("no retention, no figures wanted")
        << 0 << folder << false << 750.0 << 3 << QString() << false;
    // The age policy cannot match the folder; the disk share takes recordings that are past
    // the retention of 10 days.
    QTest::newRow("past the retention")
        << 10 << QStringLiteral("D:\\Video\\Elsewhere") << false << 750.0 << 3 << QString()
        << true;
    QTest::newRow("within the floor") << 30 << folder << false << 5000.0 << 0 << QString() << true;
}

void tst_CameraKeeping::retentionLine()
{
    QFETCH(int, days);
    QFETCH(QString, settingsFolder);
    QFETCH(bool, refusedLeftover);
    QFETCH(double, freeMb);
    QFETCH(int, deleted);
    QFETCH(QString, line);
    QFETCH(bool, wanted);

    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Gate"));
    const QString path = QStringLiteral("D:\\Video\\Gate\\");
    const int pathId = fx.addFolder(path);
    const QDateTime now = QDateTime::currentDateTime();
    const double ages[] = {20.25, 15.25, 10.25, 5.25, 1.25};
    qint64 id = 1;
    for (double age : ages) {
        const QDateTime start = now.addSecs(-qint64(age * 86400));
        const QString name = QStringLiteral("rec%1.mp4").arg(id);
        fx.addEvent(id++, pathId, 1, start, name, 100 * kMB);
        QVERIFY(fx.writeFile(ArchiveFixture::recordingPath(path, start, name)));
    }
    if (refusedLeftover) {
        fx.addEvent(id++, pathId, 1, now.addSecs(-qint64(25.25 * 86400)),
                    QStringLiteral("..\\out.mp4"), 100 * kMB);
    }
    // Another camera's protected recording, older than all: no part of Gate's figures.
    fx.addCamera(2, QStringLiteral("Yard"));
    fx.addEvent(id++, pathId, 2, now.addDays(-40), QStringLiteral("yard.mp4"), 7 * kMB, true);
    QVERIFY(fx.isValid());

    platform::setVolumeQuery([freeMb](const QString& root) {
        platform::VolumeFigures v;
        v.valid = root == QLatin1String("D:") || root == QLatin1String("C:");
        v.totalBytes = 100000 * kMB;
        v.freeBytes = qint64((root == QLatin1String("D:") ? freeMb : 50000.0) * kMB);
        return v;
    });

    const QVector<CameraSettings> cameras{camera(1, QStringLiteral("Gate"), days, settingsFolder),
                                          camera(2, QStringLiteral("Yard"), 30,
                                                 QStringLiteral("D:\\Video\\Yard"))};
    LogCapture log(3);
    CleaningCycle cycle;
    CycleReport report(QDateTime::currentDateTime());
    report.setCameraFiguresWanted(wanted);
    cycle.run(ArchiveFixture::installFolder(), cameras, 1.0, &report);

    const QStringList messages = log.messages();
    QCOMPARE(report.deletedBy(CycleReport::Policy::DiskShare).recordings, deleted);
    QCOMPARE(report.deletedBy(CycleReport::Policy::Age).recordings, 0);
    const QStringList lines = messages.filter(QStringLiteral(" keeps "));
    QCOMPARE(lines, line.isEmpty() ? QStringList() : QStringList{line});
    if (!line.isEmpty()) {
        // Between the disk share's end and the summary.
        QCOMPARE(messages.indexOf(line) - 1, messages.indexOf("deleteFilesAndRecordBdOnSize end"));
    }

    if (!wanted) {
        QVERIFY(report.cameras().isEmpty());
        return;
    }
    QCOMPARE(report.cameras().size(), 2);
    const CycleReport::Camera gate = report.cameras().at(0);
    QCOMPARE(gate.name, QStringLiteral("Gate"));
    QCOMPARE(gate.retentionDays, days);
    const int left = 5 - deleted + (refusedLeftover ? 1 : 0);
    QCOMPARE(gate.recordings, qint64(left));
    QCOMPARE(gate.bytes, quint64(left) * 100 * kMB);
    QVERIFY(gate.hasOldest);
    const double oldest = refusedLeftover ? 25.25 : ages[deleted];
    QVERIFY2(qAbs(gate.oldestAgeSeconds - oldest * 86400) < 60,
             qPrintable(QString::number(gate.oldestAgeSeconds)));
    QCOMPARE(gate.deletedInsideRetention, line.isEmpty() ? 0 : deleted);
    // Yard's only recording is protected: counted, but no oldest unprotected recording.
    const CycleReport::Camera yard = report.cameras().at(1);
    QCOMPARE(yard.recordings, qint64(1));
    QCOMPARE(yard.bytes, quint64(7 * kMB));
    QVERIFY(!yard.hasOldest);
    QCOMPARE(yard.deletedInsideRetention, 0);
}

void tst_CameraKeeping::keptDays_data()
{
    QTest::addColumn<double>("ageDays");
    QTest::addColumn<double>("kept");
    QTest::newRow("a whole tenth") << 12.4 << 12.4;
    QTest::newRow("cut, not rounded") << 29.96 << 29.9;
    QTest::newRow("just inside a day") << 0.09 << 0.0;
    QTest::newRow("in the future") << -2.0 << 0.0;
}

void tst_CameraKeeping::keptDays()
{
    QFETCH(double, ageDays);
    QFETCH(double, kept);
    const QDateTime now(QDate(2026, 6, 4), QTime(14, 0));
    QCOMPARE(CameraKeeping::keptDays(toOleDate(now) - ageDays, now), kept);
}

QTEST_GUILESS_MAIN(tst_CameraKeeping)
#include "tst_camerakeeping.moc"
