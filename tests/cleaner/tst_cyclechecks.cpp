// What a cycle checks before it deletes. The clock's verdict as a table over the references
// (the newest recording, the last cycle that trusted the clock, the longest retention, the
// operator's release): healthy sites are never held, a clock far ahead of the archive's own
// timeline always is. The missing-files guard on real files: debris goes as it always did,
// most of a drive's selection missing stops the drive before a single row of a missing file
// goes, and the order of what goes stays the selection's. Each layer of the drive-presence
// check on real folders: day folders, folders the recorder recreated empty, a marker present,
// missing or another disk's, a declared mount point with nothing mounted on it.
#include "archive_db/oledate.h"
#include "cleaner/clockcheck.h"
#include "cleaner/cyclechecks.h"
#include "cleaner/drivemarker.h"
#include "cleaner/drivepresence.h"
#include "cleaner/filedeleter.h"
#include "cleaner/missingfilesguard.h"
#include "cleaner/statefolder.h"
#include "common/logcapture.h"
#include "platform/drivemap.h"

#include "archivefixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <cmath>

namespace {

const QString kFolder = QStringLiteral("D:\\Video\\Cam1\\");
const QDateTime kNow(QDate(2026, 6, 15), QTime(12, 0));

QDateTime daysAgo(double days)
{
    return kNow.addSecs(qint64(std::llround(days * 86400.0)));
}

// The recording `i` of a selection on D:, one per hour.
VideoEventRecord recording(int i)
{
    VideoEventRecord record;
    record.id = quint64(i + 1);
    record.startTime = QDateTime(QDate(2026, 5, 1), QTime(0, 0)).addSecs(3600LL * i);
    record.fileName = QStringLiteral("r%1.mp4").arg(i);
    record.path = kFolder;
    record.usable = true;
    return record;
}

QString pathOf(const VideoEventRecord& record)
{
    return ArchiveFixture::recordingPath(record.path, record.startTime, record.fileName);
}

}  // namespace

class tst_CycleChecks : public QObject
{
    Q_OBJECT

private slots:
    void clockVerdict_data();
    void clockVerdict();
    void missingFiles_data();
    void missingFiles();
    void drivePresence_data();
    void drivePresence();
    void declaredMountOnARealVolume();
    void absentDriveInAnotherCamerasFolder();
};

void tst_CycleChecks::clockVerdict_data()
{
    // Days before now; NaN: none (no dated recording / no trusted cycle). Negative: after now.
    QTest::addColumn<double>("newest");
    QTest::addColumn<double>("trusted");
    QTest::addColumn<int>("retention");  // the longest of the cameras cleaned by age
    QTest::addColumn<bool>("releasedToday");
    QTest::addColumn<bool>("readFails");
    QTest::addColumn<bool>("held");
    QTest::addColumn<bool>("trustsNow");  // the state file keeps this cycle as trusted

    const double none = std::nan("");
    QTest::newRow("recorder writing, first start") << 0.01 << none << 30 << false << false << false << true;
    QTest::newRow("service running") << 0.01 << 0.007 << 30 << false << false << false << true;
    QTest::newRow("recorder stopped 40 days, first start") << 40.0 << none << 30 << false << false << false << true;
    QTest::newRow("recorder stopped 40 days, service ran") << 40.0 << 0.007 << 30 << false << false << false << true;
    QTest::newRow("recorder stopped 200 days, service ran") << 200.0 << 0.007 << 30 << false << false << false << true;
    QTest::newRow("recorder stopped 200 days, first start") << 200.0 << none << 30 << false << false << true << false;
    QTest::newRow("the same, released today") << 200.0 << none << 30 << true << false << false << true;
    QTest::newRow("90 days is the limit") << 90.0 << none << 30 << false << false << false << true;
    QTest::newRow("a minute past it") << 90.0 + 1.0 / 1440 << none << 30 << false << false << true << false;
    QTest::newRow("twice the longest retention") << 150.0 << none << 80 << false << false << false << true;
    QTest::newRow("clock 10 years ahead") << 3650.0 << 3650.0 << 30 << false << false << true << false;
    QTest::newRow("clock 10 years ahead, first start") << 3650.0 << none << 7 << false << false << true << false;
    QTest::newRow("clock 1 year ahead") << 365.0 << 365.0 << 30 << false << false << true << false;
    QTest::newRow("clock 1 year ahead, first start") << 365.0 << none << 14 << false << false << true << false;
    QTest::newRow("released on another day") << 365.0 << none << 14 << false << false << true << false;
    QTest::newRow("recorder's clock jumped too") << 0.01 << 3650.0 << 30 << false << false << true << false;
    QTest::newRow("service stopped 100 days") << 0.01 << 100.0 << 30 << false << false << true << false;
    QTest::newRow("clock set back") << 0.01 << -30.0 << 30 << false << false << false << true;
    QTest::newRow("no dated recording") << none << none << 30 << false << false << false << false;
    QTest::newRow("newest cannot be read") << 0.01 << none << 30 << false << true << true << false;
    QTest::newRow("no camera cleaned by age") << 3650.0 << none << 0 << false << false << false << false;
}

void tst_CycleChecks::clockVerdict()
{
    QFETCH(double, newest);
    QFETCH(double, trusted);
    QFETCH(int, retention);
    QFETCH(bool, releasedToday);
    QFETCH(bool, readFails);
    QFETCH(bool, held);
    QFETCH(bool, trustsNow);

    ClockCheck::Facts facts;
    facts.now = kNow;
    facts.lastTrusted = std::isnan(trusted) ? QDateTime() : daysAgo(-trusted);
    facts.longestRetentionDays = retention;
    facts.release = releasedToday ? kNow.date() : kNow.date().addDays(-1);
    facts.releaseWhere = QStringLiteral("/srv/zarelraduzoraz.ini");
    const ClockCheck::Verdict verdict =
        ClockCheck::decide(facts, [&](double notAfter, double) {
            NewestStart read;
            read.ok = !readFails;
            read.error = QStringLiteral("database is locked");
            read.found = !std::isnan(newest) && toOleDate(daysAgo(-newest)) <= notAfter;
            read.oleDate = read.found ? toOleDate(daysAgo(-newest)) : 0.0;
            return read;
        });
    QCOMPARE(verdict.held, held);
    QCOMPARE(verdict.checked, retention > 0);
    QCOMPARE(verdict.trustedAt == kNow, trustsNow);
    if (!trustsNow) {
        QCOMPARE(verdict.trustedAt, facts.lastTrusted);  // kept for the next cycle
    }
    QCOMPARE(verdict.released, releasedToday);
    QCOMPARE(verdict.error.isEmpty(), !held);
    if (held) {
        // The ERROR line names the clock, the newest recording and how to release the hold.
        QVERIFY2(verdict.error.startsWith(QStringLiteral("The clock reads 2026-06-15 12:00:00")),
                 qPrintable(verdict.error));
        QVERIFY2(verdict.error.endsWith(QStringLiteral(
                     "set ReleaseClockHold=2026-06-15 in the group [Tidewell] of "
                     "/srv/zarelraduzoraz.ini")),
                 qPrintable(verdict.error));
        if (!readFails) {
            QVERIFY2(verdict.error.contains(daysAgo(-newest).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))),
                     qPrintable(verdict.error));
        }
    }
}

void tst_CycleChecks::missingFiles_data()
{
    QTest::addColumn<int>("selected");
    QTest::addColumn<QList<int>>("missing");   // recordings whose file is not on disk
    QTest::addColumn<QList<int>>("deleted");   // what reaches the deleter, in order
    QTest::addColumn<bool>("stopped");

    const auto range = [](int from, int to) {
        QList<int> list;
        for (int i = from; i < to; ++i) {
            list.append(i);
        }
        return list;
    };
    QTest::newRow("two of ten removed by hand")
        << 10 << QList<int>{3, 7} << (QList<int>{0, 1, 2, 4, 5, 6, 8, 9, 3, 7}) << false;
    QTest::newRow("all 40 missing") << 40 << range(0, 40) << QList<int>{} << true;
    QTest::newRow("19 of 19 missing is too few to tell") << 19 << range(0, 19) << range(0, 19) << false;
    QTest::newRow("20 of 39 missing") << 39 << range(0, 20) << range(20, 39) << true;
    QTest::newRow("20 of 40 missing is not more than half")
        << 40 << range(0, 20) << (range(20, 40) + range(0, 20)) << false;
    // Decided at the hundredth: what was there before it went, nothing after it.
    QTest::newRow("60 of the first 100 missing")
        << 150 << (range(0, 30) + range(70, 100) + range(120, 150)) << range(30, 70) << true;
    // Decided for the drive at the hundredth: the held rows go then, the later missing ones as
    // the deleter meets them.
    QTest::newRow("30 of the first 100 missing, then every one")
        << 150 << (range(0, 30) + range(100, 150)) << (range(30, 98) + range(0, 30) + range(98, 150))
        << false;
}

void tst_CycleChecks::missingFiles()
{
    QFETCH(int, selected);
    QFETCH(QList<int>, missing);
    QFETCH(QList<int>, deleted);
    QFETCH(bool, stopped);

    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    QVector<VideoEventRecord> records;
    for (int i = 0; i < selected; ++i) {
        records.append(recording(i));
        if (!missing.contains(i)) {
            QVERIFY(fx.writeFile(pathOf(records.last())));
        }
    }
    LogCapture log(3);
    MissingFilesGuard guard;
    QList<int> reached;
    const auto take = [&](const MissingFilesGuard::Batch& batch) {
        QCOMPARE(batch.records.size(), batch.paths.size());
        for (int i = 0; i < batch.records.size(); ++i) {
            QCOMPARE(batch.paths.at(i), pathOf(batch.records.at(i)));
            reached.append(int(batch.records.at(i).id) - 1);
        }
    };
    // Pages of 7, as a policy hands them over.
    for (int from = 0; from < selected; from += 7) {
        MissingFilesGuard::Batch page;
        for (int i = from; i < qMin(selected, from + 7); ++i) {
            page.records.append(records.at(i));
            page.paths.append(pathOf(records.at(i)));
        }
        take(guard.admit(page));
    }
    take(guard.settle());
    QCOMPARE(reached, deleted);
    QCOMPARE(guard.stopped(QStringLiteral("d:")), stopped);
    QCOMPARE(guard.drivesSeenHolding(), stopped || missing.size() == selected
                                            ? QStringList()
                                            : QStringList{QStringLiteral("D:")});
    const QStringList errors = log.entries().filter(QRegularExpression(QStringLiteral("^ERROR\\|")));
    QCOMPARE(errors.size(), stopped ? 1 : 0);
    if (stopped) {
        QVERIFY2(errors.first().startsWith(QStringLiteral("ERROR|Drive D: (") + fx.at(QStringLiteral("d")) +
                                           QStringLiteral("): the files of ")),
                 qPrintable(errors.first()));
    }
}

void tst_CycleChecks::drivePresence_data()
{
    // What lies in D:'s archive folder besides the recordings' rows.
    QTest::addColumn<QString>("disk");
    QTest::addColumn<bool>("rows");
    QTest::addColumn<QString>("marker");  // "", "recorded", "missing", "another", "forgotten"
    QTest::addColumn<bool>("declaredUnmounted");
    QTest::addColumn<QString>("reason");  // empty: present

    QTest::newRow("day folders") << "day folders" << true << "" << false << "";
    QTest::newRow("folders recreated empty") << "empty folders" << true << "" << false
                                             << "none of its archive folders (D:\\Video\\Cam1\\) holds a day folder while the database lists recordings in them";
    QTest::newRow("folders missing") << "nothing" << true << "" << false
                                     << "none of its archive folders (D:\\Video\\Cam1\\) holds a day folder while the database lists recordings in them";
    QTest::newRow("nothing recorded there yet") << "empty folders" << false << "" << false << "";
    QTest::newRow("marker there") << "day folders" << true << "recorded" << false << "";
    QTest::newRow("marker missing") << "day folders" << true << "missing" << false << "its marker";
    QTest::newRow("another disk's marker") << "day folders" << true << "another" << false << "another disk's identity";
    QTest::newRow("record removed by the operator") << "day folders" << true << "forgotten" << false << "";
    QTest::newRow("declared mount point not mounted") << "day folders" << true << "" << true << "nothing is mounted at ";
}

void tst_CycleChecks::drivePresence()
{
    QFETCH(QString, disk);
    QFETCH(bool, rows);
    QFETCH(QString, marker);
    QFETCH(bool, declaredUnmounted);
    QFETCH(QString, reason);

    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam 1"));
    const int folder = fx.addFolder(kFolder);
    const VideoEventRecord first = recording(0);
    if (rows) {
        fx.addEvent(1, folder, 1, first.startTime, first.fileName, 1000);
    }
    if (disk == QLatin1String("day folders")) {
        QVERIFY(fx.writeFile(pathOf(first)));
    } else if (disk == QLatin1String("empty folders")) {
        QVERIFY(QDir().mkpath(ArchiveFixture::local(kFolder)));
    }
    const QString stateFolder = localStateFolder(ArchiveFixture::installFolder());
    const QString driveFolder = fx.at(QStringLiteral("d"));
    DriveMarker driveMarker(QLatin1Char('D'), driveFolder, stateFolder);
    if (!marker.isEmpty()) {
        QString error;
        QVERIFY2(driveMarker.write(&error), qPrintable(error));
        QVERIFY(QFile::exists(driveFolder + QStringLiteral("/.tidewell-drive-D")));
        QCOMPARE(driveMarker.state(), DriveMarker::State::Matches);
    }
    if (marker == QLatin1String("missing") || marker == QLatin1String("forgotten")) {
        QVERIFY(QFile::remove(driveMarker.markerFile()));
    }
    if (marker == QLatin1String("forgotten")) {
        QVERIFY(QFile::remove(driveMarker.recordFile()));
    }
    if (marker == QLatin1String("another")) {
        // The disk of another installation, or one set up anew: a marker of its own.
        QVERIFY(QDir().mkpath(fx.at(QStringLiteral("other"))));
        DriveMarker other(QLatin1Char('D'), fx.at(QStringLiteral("other")), fx.at(QStringLiteral("otherstate")));
        QString error;
        QVERIFY2(other.write(&error), qPrintable(error));
        QVERIFY(QFile::remove(driveMarker.markerFile()));
        QVERIFY(QFile::copy(other.markerFile(), driveMarker.markerFile()));
    }
    if (declaredUnmounted) {
        platform::setDeclaredMounts({{QLatin1Char('D'), driveFolder}});
    }
    const auto undeclare = qScopeGuard([] { platform::setDeclaredMounts({}); });

    VideoArchiveClient db(ArchiveFixture::databasePath());
    DrivePresence presence(db, stateFolder);
    const DrivePresence::Verdict verdict = presence.check(QStringLiteral("D:"));
    QCOMPARE(verdict.localFolder, driveFolder);
    QVERIFY2(verdict.absent() == !reason.isEmpty(), qPrintable(verdict.reason));
    QVERIFY2(verdict.reason.contains(reason), qPrintable(verdict.reason));
    if (verdict.absent()) {
        QVERIFY2(DrivePresence::errorLine(verdict).startsWith(
                     QStringLiteral("Drive D: (%1) looks absent, nothing of it is deleted this cycle: ")
                         .arg(driveFolder)),
                 qPrintable(DrivePresence::errorLine(verdict)));
    }
}

// A drive declared a mount of its own in [Mounts]: present while a file system is mounted at
// its mount point and the drive's folder lies on it, absent as soon as it is unmounted.
void tst_CycleChecks::declaredMountOnARealVolume()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    const QString mountPoint = fx.at(QStringLiteral("d"));
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=4m"), QStringLiteral("tidewell-test"), mountPoint});
    if (!mount.waitForFinished(30000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0) {
        QSKIP(qPrintable("mounting a tmpfs was refused: " +
                         QString::fromLocal8Bit(mount.readAllStandardError()).trimmed()));
    }
    bool mounted = true;
    const auto unmount = qScopeGuard([&] {
        if (mounted) {
            QProcess::execute(QStringLiteral("umount"), {mountPoint});
        }
        platform::setDeclaredMounts({});
    });
    fx.addCamera(1, QStringLiteral("Cam 1"));
    const int folder = fx.addFolder(kFolder);
    const VideoEventRecord first = recording(0);
    fx.addEvent(1, folder, 1, first.startTime, first.fileName, 1000);
    QVERIFY(fx.writeFile(pathOf(first)));
    platform::setDeclaredMounts({{QLatin1Char('D'), mountPoint}});

    VideoArchiveClient db(ArchiveFixture::databasePath());
    DrivePresence presence(db, QString());
    DrivePresence::Verdict verdict = presence.check(QStringLiteral("D:"));
    QVERIFY2(!verdict.absent(), qPrintable(verdict.reason));

    QCOMPARE(QProcess::execute(QStringLiteral("umount"), {mountPoint}), 0);
    mounted = false;
    // The recorder writes on: the bare mount point holds a day folder of its own.
    QVERIFY(fx.writeFile(pathOf(recording(1))));
    verdict = presence.check(QStringLiteral("D:"));
    QVERIFY(verdict.absent());
    QVERIFY2(verdict.reason.startsWith(QStringLiteral("nothing is mounted at ") + mountPoint),
             qPrintable(verdict.reason));
}

// A camera whose archive folder moved from D: to E:: its selection holds recordings of both
// drives. D: did not mount (the recorder recreated the old folder empty) and looks absent: its
// rows stay though the camera's own drive is there, and the recording of E: goes.
void tst_CycleChecks::absentDriveInAnotherCamerasFolder()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.mapDrive(QLatin1Char('E'));
    fx.addCamera(1, QStringLiteral("Cam 1"));
    const QString moved = QStringLiteral("E:\\Video\\Cam1\\");
    const int onD = fx.addFolder(kFolder);
    const int onE = fx.addFolder(moved);
    const VideoEventRecord old = recording(0);
    const VideoEventRecord recent = recording(1);
    fx.addEvent(1, onD, 1, old.startTime, old.fileName, 1000);
    fx.addEvent(2, onE, 1, recent.startTime, recent.fileName, 1000);
    QVERIFY(QDir().mkpath(ArchiveFixture::local(kFolder)));
    const QString recentFile = ArchiveFixture::recordingPath(moved, recent.startTime, recent.fileName);
    QVERIFY(fx.writeFile(recentFile));
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));

    LogCapture log(3);
    FileDeleter deleter(ArchiveFixture::databasePath());
    CycleChecks checks(deleter, {}, ArchiveFixture::installFolder(), kNow, nullptr);
    QVERIFY(checks.drives().value(QStringLiteral("D:")).absent());
    QVERIFY(!checks.drives().value(QStringLiteral("E:")).absent());
    QVector<VideoEventRecord> page;
    deleter.selectEvents(page, QString(), {});
    QCOMPARE(page.size(), 2);
    checks.deletePage(deleter, page);
    checks.endPolicy(deleter);

    QCOMPARE(fx.eventIds(), QVector<qint64>{1});
    QVERIFY(!existsOnDisk(ArchiveFixture::local(recentFile)));
}

QTEST_GUILESS_MAIN(tst_CycleChecks)
#include "tst_cyclechecks.moc"
