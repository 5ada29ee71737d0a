// TimerForTidewellService: one cleaning cycle runs the age policy, then the disk-share policy,
// on the installation's database, reopening the shared connection on the first cycle only;
// the timer runs cycles repeatedly from the event loop.
#include "app/timerfortidewellservice.h"
#include "archive_db/sqliteclient.h"
#include "camera/camerasettings.h"
#include "cleaner/archivefixture.h"
#include "common/logcapture.h"
#include "platform/volume.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

namespace {

// An installation with one camera (10 days) and one recording of it 40 days old; both drives
// report plenty of room, so the disk-share policy deletes nothing.
struct Installation
{
    ArchiveFixture fx;
    QVector<CameraSettings> cameras;
    QString oldFile;

    Installation()
    {
        fx.addCamera(1, QStringLiteral("Cam1"));
        const QString folder = QStringLiteral("D:\\Video\\Cam1\\");
        const int pathId = fx.addFolder(folder);
        const QDateTime start = QDateTime::currentDateTime().addDays(-40);
        fx.addEvent(1, pathId, 1, start, QStringLiteral("old.mp4"), 1000);
        const QString path = ArchiveFixture::recordingPath(folder, start, "old.mp4");
        fx.writeFile(path);
        oldFile = ArchiveFixture::local(path);

        CameraSettings camera(QStringLiteral("Cam1"), 1);
        camera.loadFromXml(
            QStringLiteral("<Camera><Archive><DaysInArchive>10</DaysInArchive>"
                           "<ArchiveFolder>D:\\Video\\Cam1</ArchiveFolder>"
                           "</Archive></Camera>"));
        cameras.append(camera);

        platform::setVolumeQuery([](const QString&) {
            platform::VolumeFigures v;
            v.totalBytes = qint64(1) << 40;
            v.freeBytes = qint64(1) << 39;
            v.valid = true;
            return v;
        });
        // As at start-up: the database is open on the path written without a doubled backslash.
        SQLiteClient client;
        client.connectToDb(ArchiveFixture::installFolder() + QStringLiteral("VideoArchive.db"));
    }
    ~Installation() { platform::setVolumeQuery({}); }
};

}  // namespace

class tst_TimerForTidewellService : public QObject
{
    Q_OBJECT

private slots:
    void cycleOrderAndReconnect();
    void timerRunsCycles();
    void installationWithoutLocalForm();
};

void tst_TimerForTidewellService::cycleOrderAndReconnect()
{
    Installation install;
    QVERIFY2(install.fx.isValid(), qPrintable(install.fx.errorString()));
    LogCapture log(3);
    TimerForTidewellService timer;

    timer.runCleaningCycle(ArchiveFixture::installFolder(), install.cameras, 0.8);
    QStringList lines = log.messages();
    QCOMPARE(lines.mid(0, 3), (QStringList{"Close database: C:\\Recorder\\VideoArchive.db",
                                           "Open database: C:\\Recorder\\\\VideoArchive.db",
                                           "deleteFilesAndRecordBdOnInterval begin"}));
    const int ageEnd = lines.indexOf("deleteFilesAndRecordBdOnInterval end");
    const int shareBegin = lines.indexOf("deleteFilesAndRecordBdOnSize begin");
    QVERIFY2(ageEnd > 2 && shareBegin > ageEnd, qPrintable(lines.join('\n')));
    // The cycle's summary line follows its last line: the fixture's one expired recording went
    // by age.
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("deleteFilesAndRecordBdOnSize end"));
    QVERIFY2(QRegularExpression(QStringLiteral(
                 "^Cycle summary: by age 1 recordings \\d+\\.\\d MB, by disk share 0 recordings "
                 "0\\.0 MB, refused 0, failed 0, pending in the journal 0, duration "
                 "\\d+\\.\\d{3} s$"))
                 .match(lines.last())
                 .hasMatch(),
             qPrintable(lines.last()));
    QVERIFY(install.fx.eventIds().isEmpty());
    QVERIFY(!QFile::exists(install.oldFile));

    log.clear();
    timer.runCleaningCycle(ArchiveFixture::installFolder(), install.cameras, 0.8);
    lines = log.messages();
    QCOMPARE(lines.first(), QStringLiteral("deleteFilesAndRecordBdOnInterval begin"));
    for (const QString& line : lines) {
        QVERIFY2(!line.startsWith("Close database") && !line.startsWith("Open database"),
                 qPrintable(line));
    }
}

void tst_TimerForTidewellService::timerRunsCycles()
{
    Installation install;
    QVERIFY2(install.fx.isValid(), qPrintable(install.fx.errorString()));
    LogCapture log(3);
    TimerForTidewellService service;

    service.startCleaning(50, 0.8, install.cameras, ArchiveFixture::installFolder());
    QCOMPARE(log.messages(), QStringList());  // the first cycle comes one interval later
    QTimer* timer = service.findChild<QTimer*>();
    QVERIFY(timer != nullptr);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());
    QCOMPARE(timer->interval(), 50);

    QSignalSpy ticks(timer, &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(log.messages().count("deleteFilesAndRecordBdOnSize end") >= 2, 10000);
    QVERIFY(install.fx.eventIds().isEmpty());
    QVERIFY(!QFile::exists(install.oldFile));
}

// An installation folder on a drive that is not mapped: the database does not open (never a
// temporary one in its place), so the policies read and delete nothing.
void tst_TimerForTidewellService::installationWithoutLocalForm()
{
    Installation install;
    QVERIFY2(install.fx.isValid(), qPrintable(install.fx.errorString()));
    LogCapture log(3);
    TimerForTidewellService timer;

    timer.runCleaningCycle(QStringLiteral("E:\\Recorder\\"), install.cameras, 0.8);
    const QStringList entries = log.entries();
    QVERIFY2(entries.contains("|Open database: E:\\Recorder\\\\VideoArchive.db") &&
                 entries.contains("ERROR|SQLiteClient connectToDb The path has no local form: "
                                  "E:\\Recorder\\\\VideoArchive.db"),
             qPrintable(entries.join('\n')));
    for (const QString& entry : entries) {
        QVERIFY2(!entry.contains("select last error"), qPrintable(entry));
    }
    QCOMPARE(install.fx.eventIds(), QVector<qint64>{1});
    QVERIFY(QFile::exists(install.oldFile));
}

QTEST_GUILESS_MAIN(tst_TimerForTidewellService)
#include "tst_timerfortidewellservice.moc"
