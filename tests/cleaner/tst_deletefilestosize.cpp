// DeleteFilesToSize: the megabytes to free from a drive's figures (through a replaced volume
// query where no real disk here has them), the archive's size as measured on disk, and whole
// runs that delete the oldest unprotected recordings, one of them on a real tmpfs volume.
#include "archivefixture.h"
#include "archive_db/eventstream.h"
#include "cleaner/deletefilestosize.h"
#include "common/logcapture.h"
#include "platform/drivemap.h"
#include "platform/volume.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QtTest>

#include <cmath>

namespace {

// Bytes per megabyte, so 0.6 MB becomes 0.6 * 1048576 = 629145.6 and truncates to 629145 bytes
// wherever a figure is converted.
constexpr qint64 kMiB = 1048576;

// Marks the figures valid and truncates each megabyte figure to whole bytes through the qint64
// cast.
platform::VolumeFigures figures(double totalMb, double freeMb)
{
    platform::VolumeFigures v;
    v.totalBytes = qint64(totalMb * kMiB);
    v.freeBytes = qint64(freeMb * kMiB);
    v.valid = true;
    return v;
}

// Per root figures; any other root's volume cannot be queried.
void replaceVolumes(const QMap<QString, platform::VolumeFigures>& byRoot)
{
    // The map is captured by copy, so the replaced query keeps working after the caller's map is
    // gone; a root missing from it gets default-constructed figures.
    platform::setVolumeQuery(
        [byRoot](const QString& root) { return byRoot.value(root, platform::VolumeFigures()); });
}

QString mb(double value)
{
    // printf's %f gives six decimals, so mb(2.0) is "2.000000", the exact text the policy's log
    // lines are compared against.
    return QString::asprintf("%f", value);
}

// The lines countRecordsToDelete writes for a measured root, up to its decision.
QStringList figureLines(const QString& root, double total, double free, double share,
                        double archive)
{
    // The share line is total times share: total 5 at share 0.4 gives "Size for Video Archive
    // 2.000000".
    return {"Disk " + root + " has a size " + mb(total),
            "Disk " + root + " has a free size " + mb(free),
            "Size for Video Archive " + mb(total * share), "Video Archive size " + mb(archive)};
}

// A recording row and, unless diskBytes is negative, its file.
bool addRecording(ArchiveFixture& fx, qint64 id, int pathId, const QString& folder,
                  const QDateTime& start, qint64 recordedBytes, qint64 diskBytes,
                  bool protectedRec = false)
{
    const QString name = QStringLiteral("rec%1.mp4").arg(id);
    // addEvent hands back the ID it stored, so anything other than id means the row was not added.
    if (fx.addEvent(id, pathId, 1, start, name, recordedBytes, protectedRec) != id) {
        return false;
    }
    // A negative diskBytes adds the row alone, for tests that only look at selections and never
    // reach a file.
    return diskBytes < 0 ||
           fx.writeFile(ArchiveFixture::recordingPath(folder, start, name), diskBytes);
}

QString fileOf(const QString& folder, qint64 id, const QDateTime& start)
{
    return ArchiveFixture::local(
        ArchiveFixture::recordingPath(folder, start, QStringLiteral("rec%1.mp4").arg(id)));
}

}  // namespace

// Each slot builds its own ArchiveFixture; the volume query and EventStream windows are
// process-wide and are put back by cleanup.
class tst_DeleteFilesToSize : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void countRecordsToDelete_data();
    void countRecordsToDelete();
    void archiveSizeCountsEachFileOnce();
    void twoDrivesEachAgainstItsOwnVolume();
    void rootMatchesAsLiteralPrefix();
    void unqueryableRootsSkipped();
    void realVolumeShortOfSpace();
    void selectionPagesAsTheCycleDeletes_data();
    void selectionPagesAsTheCycleDeletes();
};

void tst_DeleteFilesToSize::cleanup()
{
    // QtTest calls cleanup after every test function and data row, so a replaced volume query or
    // page size from one row never reaches the next.
    platform::setVolumeQuery({});
    EventStream::setDefaultWindows(EventStream::kPageRows, EventStream::kCountRows);
}

void tst_DeleteFilesToSize::countRecordsToDelete_data()
{
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("total");  // megabytes
    QTest::addColumn<double>("free");
    QTest::addColumn<double>("share");
    QTest::addColumn<QVector<double>>("sizes");  // recorded sizes, megabytes, oldest first
    QTest::addColumn<double>("toClean");         // 0: nothing to clean
    QTest::addColumn<int>("count");

    // The archive below holds exactly 3 megabytes of files.
    const QVector<double> small{0.6, 0.6, 0.6};
    // The archive size comes from the three 1 MiB files written on disk, not from these sizes: 5
    // MB at 0.4 allows 2, so 3 - 2 = 1 MB is to go, and two 0.6 MB recordings (1.2) cover it.
    QTest::newRow("over its share") << true << 5.0 << 5000.0 << 0.4 << small << 1.0 << 2;
    // 400000 MB are allowed and only 3 used, but 999.5 free is 0.5 short of 1000, so one 1 MB
    // recording suffices.
    QTest::newRow("500000 MB at 0.8 with 999.5 free")
        << true << 500000.0 << 999.5 << 0.8 << QVector<double>{1, 1} << 0.5 << 1;
    QTest::newRow("free exactly 1000") << true << 500000.0 << 1000.0 << 0.8 << small << 0.0 << 0;
    // 6 * 0.5 = 3 equals the measured 3 MB, so being exactly at the share cleans nothing.
    QTest::newRow("exactly at its share") << true << 6.0 << 5000.0 << 0.5 << small << 0.0 << 0;
    // Over its share by 2, but short of space by 1: the free-space figure replaces the other.
    QTest::newRow("short of space replaces the share figure")
        << true << 2.0 << 999.0 << 0.5 << small << 1.0 << 2;
    // 1 MB is to go; the two empty recordings add 0 each, so the third (1 MB) is the first to
    // cover it, giving a count of 3.
    QTest::newRow("zero-size recordings free nothing")
        << true << 5.0 << 5000.0 << 0.4 << QVector<double>{0, 0, 1, 1} << 1.0 << 3;
    // With 0 free, 1000 MB are asked for; the three 1 MB recordings fall short and all three are
    // counted.
    QTest::newRow("not enough recordings")
        << true << 500000.0 << 0.0 << 0.8 << QVector<double>{1, 1, 1} << 1000.0 << 3;
    // No figures are inserted for D:, so the root cannot be measured and nothing is counted.
    QTest::newRow("volume cannot be queried")
        << false << 0.0 << 0.0 << 0.8 << QVector<double>{1, 1, 1} << 0.0 << 0;
}

void tst_DeleteFilesToSize::countRecordsToDelete()
{
    QFETCH(bool, valid);
    QFETCH(double, total);
    QFETCH(double, free);
    QFETCH(double, share);
    QFETCH(QVector<double>, sizes);
    QFETCH(double, toClean);
    QFETCH(int, count);

    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    const QString folder = QStringLiteral("D:\\Video\\Cam1\\");
    fx.addFolder(folder);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(fx.writeFile(folder + QStringLiteral("2024_03_0%1\\r.mp4").arg(i + 1), kMiB));
    }
    QMap<QString, platform::VolumeFigures> volumes;
    if (valid) {
        volumes.insert(QStringLiteral("D:"), figures(total, free));
    }
    replaceVolumes(volumes);

    // Only fileSize is filled in; the count depends on the sizes alone, in the order given.
    QVector<VideoEventRecord> records(sizes.size());
    for (int i = 0; i < sizes.size(); ++i) {
        records[i].fileSize = quint64(sizes.at(i) * kMiB);
    }

    LogCapture log(3);
    DeleteFilesToSize policy(ArchiveFixture::databasePath());
    // Cleared after construction so that only the lines of countRecordsToDelete are compared.
    log.clear();
    QCOMPARE(policy.countRecordsToDelete(share, QStringLiteral("D:"), records), count);

    QStringList lines;
    if (!valid) {
        lines << "Disk D: cannot be measured, disk cleanup skipped";
    } else {
        lines = figureLines("D:", total, free, share, 3.0);
        lines << (toClean > 0 ? "Megabytes to cleaning " + mb(toClean)
                              : "Disk cleanup not performed, video archive size is valid");
    }
    QCOMPARE(log.messages(), lines);
}

// Hidden entries, links and a nested or linked archive folder add nothing more.
void tst_DeleteFilesToSize::archiveSizeCountsEachFileOnce()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    QVERIFY(fx.writeFile("D:\\Video\\Cam1\\2024_03_01\\a.mp4", kMiB));
    QVERIFY(fx.writeFile("D:\\Video\\Cam1\\2024_03_01\\b.mp4", kMiB));
    QVERIFY(fx.writeFile("D:\\Video\\Cam2\\2024_03_01\\c.mp4", kMiB));
    QVERIFY(fx.writeFile("D:\\Video\\Cam2\\.hidden", 7 * kMiB));
    QVERIFY(fx.writeFile("D:\\Video\\.cache\\d.mp4", 7 * kMiB));
    QVERIFY(fx.writeFile("D:\\Outside\\big.bin", 7 * kMiB));
    // A link to a 7 MiB file, a link to the outside folder, and a link to Cam1 from outside Video
    // are each made so that counting them would push the total above 3.
    QVERIFY(QFile::link(fx.local("D:\\Outside\\big.bin"), fx.local("D:\\Video\\Cam2\\big.lnk")));
    QVERIFY(QFile::link(fx.local("D:\\Outside"), fx.local("D:\\Video\\Cam2\\outside")));
    QVERIFY(QFile::link(fx.local("D:\\Video\\Cam1"), fx.local("D:\\Cam1Link")));

    // The list holds a duplicate, a folder nested in another, a link to Cam1 and a folder that
    // does not exist; the expected 3 MB (a, b and c) shows none of them is counted twice or at
    // all.
    const QStringList folders{"D:\\Video\\", "D:\\Video\\Cam1\\", "D:\\Video\\", "D:\\Cam1Link\\",
                              "D:\\Missing\\"};
    for (const QString& folder : folders) {
        fx.addFolder(folder);
    }
    // 100 MB at share 1.0 with 5000 free leaves nothing to clean, so the call below only logs its
    // figures.
    replaceVolumes({{"D:", figures(100, 5000)}});

    LogCapture log(3);
    DeleteFilesToSize policy(ArchiveFixture::databasePath());
    // Cam2 holds c.mp4 (1 MiB) beside a 7 MiB hidden file and two links, and only c counts.
    QCOMPARE(policy.folderSize("D:\\Video\\Cam2\\"), double(kMiB));
    QCOMPARE(policy.folderSize("D:\\Missing\\"), 0.0);
    log.clear();
    policy.countRecordsToDelete(1.0, "D:", {});
    QVERIFY2(log.messages().contains("Video Archive size " + mb(3.0)),
             qPrintable(log.messages().join('\n')));
}

void tst_DeleteFilesToSize::twoDrivesEachAgainstItsOwnVolume()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const QString onC = QStringLiteral("C:\\Video\\Cam1\\");
    const QString onD = QStringLiteral("D:\\Video\\Cam1\\");
    const int c = fx.addFolder(onC);
    const int d = fx.addFolder(onD);
    const QDateTime t0(QDate(2024, 3, 1), QTime(10, 0));
    // On each drive: a protected recording, the oldest of all, then three ordinary ones.
    QVERIFY(addRecording(fx, 10, c, onC, t0, kMiB, kMiB, true));
    QVERIFY(addRecording(fx, 20, d, onD, t0, kMiB, kMiB, true));
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(addRecording(fx, 10 + i, c, onC, t0.addDays(i), kMiB, kMiB));
        QVERIFY(addRecording(fx, 20 + i, d, onD, t0.addDays(i), kMiB, kMiB));
    }
    // Each drive holds 4 MB of archive. C: has room to spare; D: may hold 2 and is 2 over.
    replaceVolumes({{"C:", figures(500000, 400000)}, {"D:", figures(5, 5000)}});

    LogCapture log(3);
    {
        DeleteFilesToSize policy(ArchiveFixture::databasePath());
        log.clear();
        policy.deleteFilesAndRecordBdOnSize(0.4);
    }

    QStringList expected{"deleteFilesAndRecordBdOnSize begin",
                         "Start disk cleaning - C:", "Events count 3"};
    expected << figureLines("C:", 500000, 400000, 0.4, 4.0)
             << "Disk cleanup not performed, video archive size is valid"
             << "Stop disk cleaning - C:"
             << "Start disk cleaning - D:"
             << "Events count 3" << figureLines("D:", 5, 5000, 0.4, 4.0)
             << "Megabytes to cleaning " + mb(2.0);
    // The protected 20 is the oldest on D:, yet 21 and 22 are the ones deleted; each sits alone in
    // its day folder, so that folder goes with it.
    for (int id : {21, 22}) {
        const QString path = ArchiveFixture::recordingPath(onD, t0.addDays(id - 20),
                                                           QStringLiteral("rec%1.mp4").arg(id));
        // The day folder is the path up to its last backslash.
        const QString folder = path.left(path.lastIndexOf('\\'));
        expected << "File removed, remove from db " + path << "File to delete " + path
                 << "Folder has been deleted " + folder;
    }
    expected << "Stop disk cleaning - D:"
             << "deleteFilesAndRecordBdOnSize end";
    QCOMPARE(log.messages(), expected);

    // C: keeps every row; D: keeps the protected 20 and 23, which the 2 MB did not reach.
    QCOMPARE(fx.eventIds(), (QVector<qint64>{10, 11, 12, 13, 20, 23}));
    QVERIFY(QFile::exists(fileOf(onD, 20, t0)));
    QVERIFY(!QFile::exists(fileOf(onD, 21, t0.addDays(1))));
    QVERIFY(QFile::exists(fileOf(onD, 23, t0.addDays(3))));
    QVERIFY(QFile::exists(fileOf(onC, 11, t0.addDays(1))));
}

// A root's LIKE wildcards match only themselves; letters still match without regard to case.
void tst_DeleteFilesToSize::rootMatchesAsLiteralPrefix()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const QDateTime t0(QDate(2024, 3, 1), QTime(10, 0));
    const int upper = fx.addFolder("D:\\Video\\");
    const int lower = fx.addFolder("d:\\video\\lower\\");
    const int wild = fx.addFolder("_:\\Video\\");
    QVERIFY(addRecording(fx, 1, upper, "D:\\Video\\", t0, kMiB, -1));
    QVERIFY(addRecording(fx, 2, lower, "d:\\video\\lower\\", t0, kMiB, -1));
    QVERIFY(addRecording(fx, 3, wild, "_:\\Video\\", t0, kMiB, -1));
    // Nothing to clean anywhere: only the selections are looked at.
    replaceVolumes({{"D:", figures(500000, 400000)},
                    {"d:", figures(500000, 400000)},
                    {"_:", figures(500000, 400000)}});

    LogCapture log(3);
    DeleteFilesToSize policy(ArchiveFixture::databasePath());
    // Roots are taken as written, so D: and d: are separate entries, listed in this order.
    QCOMPARE(policy.archiveDisks(), (QStringList{"D:", "_:", "d:"}));
    log.clear();
    policy.deleteFilesAndRecordBdOnSize(0.8);

    QStringList counts;
    const QStringList lines = log.messages();
    for (int i = 0; i < lines.size(); ++i) {
        // The 22 characters of "Start disk cleaning - " are cut off to get the root, which is
        // paired with the next line, that root's event count.
        if (lines.at(i).startsWith("Start disk cleaning - ") && i + 1 < lines.size()) {
            counts << lines.at(i).mid(22) + "=" + lines.at(i + 1);
        }
    }
    // D: and d: each select both the D: and d: rows, 2 in all. The _: root selects only its own
    // row; read as a wildcard it would select all 3.
    QCOMPARE(counts, (QStringList{"D:=Events count 2", "_:=Events count 1", "d:=Events count 2"}));
    QCOMPARE(fx.eventIds(), (QVector<qint64>{1, 2, 3}));
}

// A network share (empty root) and a drive without a local form are skipped, and their
// figures are never used: with sizes of 0 the free-space rule would delete on every cycle.
void tst_DeleteFilesToSize::unqueryableRootsSkipped()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const QDateTime t0(QDate(2024, 3, 1), QTime(10, 0));
    // The share's root is empty and E: has no local form; no volume query is replaced here, so
    // neither can be measured.
    const int share = fx.addFolder("\\\\server\\share\\Video\\");
    const int unmapped = fx.addFolder("E:\\Video\\");
    QVERIFY(addRecording(fx, 1, share, "\\\\server\\share\\Video\\", t0, kMiB, -1));
    QVERIFY(addRecording(fx, 2, unmapped, "E:\\Video\\", t0, kMiB, -1));

    LogCapture log(3);
    {
        DeleteFilesToSize policy(ArchiveFixture::databasePath());
        log.clear();
        policy.deleteFilesAndRecordBdOnSize(0.8);
    }
    // The empty root shows in the lines as "Start disk cleaning - " and as the double space of
    // "Disk  cannot".
    QCOMPARE(
        log.messages(),
        (QStringList{"deleteFilesAndRecordBdOnSize begin", "Start disk cleaning - ",
                     "Disk  cannot be measured, disk cleanup skipped", "Stop disk cleaning - ",
                     "Start disk cleaning - E:", "Disk E: cannot be measured, disk cleanup skipped",
                     "Stop disk cleaning - E:", "deleteFilesAndRecordBdOnSize end"}));
    QCOMPARE(fx.eventIds(), (QVector<qint64>{1, 2}));
}

// A real volume below the free-space floor: a tmpfs far smaller than 1000 megabytes. The oldest
// unprotected recordings go until their recorded sizes cover what the floor asks for.
void tst_DeleteFilesToSize::realVolumeShortOfSpace()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    const QString mountPoint = fx.at(QStringLiteral("tmpfs"));
    QVERIFY(QDir().mkpath(mountPoint));
    QProcess mount;
    mount.start(QStringLiteral("mount"),
                {"-t", "tmpfs", "-o", "size=64m", "tidewell-test", mountPoint});
    // Mounting needs privileges; a refused or hung mount skips the test and shows mount's own
    // error.
    if (!mount.waitForFinished(30000) || mount.exitStatus() != QProcess::NormalExit ||
        mount.exitCode() != 0) {
        QSKIP(qPrintable("mounting a tmpfs was refused: " +
                         QString::fromLocal8Bit(mount.readAllStandardError()).trimmed()));
    }
    // Unmounts when the function returns by any path, including a failed QVERIFY.
    const auto unmount =
        qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint}); });
    platform::DriveMap map = platform::driveMap();
    // T: now resolves to the tmpfs, so this root is measured by the real volume query rather than
    // a replaced one.
    map.insert(QLatin1Char('T'), mountPoint);
    platform::setDriveMap(map);

    fx.addCamera(1, QStringLiteral("Cam1"));
    const QString folder = QStringLiteral("T:\\Video\\Cam1\\");
    const int pathId = fx.addFolder(folder);
    const QDateTime t0(QDate(2024, 3, 1), QTime(10, 0));
    // Each row claims 300 MB but writes only 2 MiB, so the nine files use 18 of the 64 MiB and the
    // rows' sizes decide the count.
    const qint64 recorded = 300 * kMiB;
    QVERIFY(addRecording(fx, 1, pathId, folder, t0, recorded, 2 * kMiB, true));
    for (int id = 2; id <= 9; ++id) {
        QVERIFY(addRecording(fx, id, pathId, folder, t0.addDays(id), recorded, 2 * kMiB));
    }

    const QStorageInfo volume(mountPoint);
    // Share 1.0 allows the whole 64 MB against 18 used, so only the free-space rule applies: 1000
    // minus the free megabytes.
    const double deficit = 1000.0 - double(volume.bytesFree()) / kMiB;
    // About 46 MB stay free, so between 900 and 1200 MB are asked for: four recordings.
    QVERIFY2(deficit > 900 && deficit < 1200, qPrintable(mb(deficit)));

    LogCapture log(3);
    {
        DeleteFilesToSize policy(ArchiveFixture::databasePath());
        log.clear();
        policy.deleteFilesAndRecordBdOnSize(1.0);
    }
    QVERIFY2(log.messages().contains("Megabytes to cleaning " + mb(deficit)),
             qPrintable(log.messages().join('\n')));
    QCOMPARE(fx.eventIds(), (QVector<qint64>{1, 6, 7, 8, 9}));
    QVERIFY(QFile::exists(fileOf(folder, 1, t0)));
    for (int id = 2; id <= 9; ++id) {
        QCOMPARE(QFile::exists(fileOf(folder, id, t0.addDays(id))), id > 5);
    }
}

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(tst_DeleteFilesToSize)
#include "tst_deletefilestosize.moc"

void tst_DeleteFilesToSize::selectionPagesAsTheCycleDeletes_data()
{
    QTest::addColumn<double>("freeMb");      // the drive's free space; 1000 - free is to go
    QTest::addColumn<int>("pageRows");
    QTest::addColumn<QVector<qint64>>("listed");  // what a plan lists, in order

    // Recordings 1..9, a megabyte each, oldest first; 1 and 2 are refused (their file name
    // leaves the folder), 5 is protected.
    QTest::newRow("covered in the middle of a page")
        << 996.5 << 3 << QVector<qint64>{1, 2, 3, 4};
    QTest::newRow("covered at a page's end") << 997.0 << 3 << QVector<qint64>{1, 2, 3};
    // With 2 MB to go and pages of 2, the whole first page is refused rows, yet they cover the
    // amount and nothing more is listed.
    QTest::newRow("a first page of refused recordings only")
        << 998.0 << 2 << QVector<qint64>{1, 2};
    // 1000 MB are asked for, so every recording but the protected 5 is listed.
    QTest::newRow("every recording needed")
        << 0.0 << 2 << QVector<qint64>{1, 2, 3, 4, 6, 7, 8, 9};
    // 5 MB are to go: 1, 2, 3 and 4 give 4, and the protected 5 is skipped, so 6 completes it.
    QTest::newRow("one page for all") << 995.0 << 100 << QVector<qint64>{1, 2, 3, 4, 6};
}

// What a plan lists without deleting is what the cycle then deletes (or refuses), page by page.
void tst_DeleteFilesToSize::selectionPagesAsTheCycleDeletes()
{
    QFETCH(double, freeMb);
    QFETCH(int, pageRows);
    QFETCH(QVector<qint64>, listed);

    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const QString folder = QStringLiteral("D:\\Video\\Cam1\\");
    const int pathId = fx.addFolder(folder);
    const QDateTime t0(QDate(2024, 3, 1), QTime(10, 0));
    for (int id = 1; id <= 9; ++id) {
        // 3 and 4 share a start time, and so do 8 and 9.
        const QDateTime start = t0.addSecs(60 * (id - (id == 4 || id == 9 ? 1 : 0)));
        if (id <= 2) {
            // These names lead out of the folder and no file is written; the cycle refuses them.
            QVERIFY(fx.addEvent(id, pathId, 1, start, QStringLiteral("..\\x%1").arg(id), kMiB) == id);
        } else {
            // One byte on disk each; only the rows' 1 MB sizes count, and 5 is protected.
            QVERIFY(addRecording(fx, id, pathId, folder, start, kMiB, 1, id == 5));
        }
    }
    replaceVolumes({{"D:", figures(100000, freeMb)}});
    // Both the page and count windows are set to pageRows, so small tables force many pages;
    // cleanup restores the defaults.
    EventStream::setDefaultWindows(pageRows, pageRows);

    QVector<qint64> planned;
    {
        DeleteFilesToSize plan(ArchiveFixture::databasePath());
        CleaningSelection selection = plan.selectionFor(0.9, QStringLiteral("D:"));
        QVector<VideoEventRecord> page;
        while (selection.nextPage(page)) {
            // nextPage fills one page at a time until it returns false, and no page may exceed the
            // window.
            QVERIFY(page.size() <= pageRows);
            for (const VideoEventRecord& r : qAsConst(page)) {
                planned.append(qint64(r.id));
            }
        }
    }
    QCOMPARE(planned, listed);
    // Planning deletes nothing: all nine rows are still there.
    QCOMPARE(fx.eventIds().size(), 9);

    LogCapture log(3);
    {
        DeleteFilesToSize policy(ArchiveFixture::databasePath());
        policy.deleteFilesAndRecordBdOnSize(0.9);
    }
    QVector<qint64> remaining;
    for (qint64 id = 1; id <= 9; ++id) {
        // The refused 1 and 2 and the protected 5 always stay, and so does anything the plan did
        // not list.
        if (id <= 2 || id == 5 || !listed.contains(id)) {
            remaining.append(id);
        }
    }
    QCOMPARE(fx.eventIds(), remaining);
    // One "is not deleted" line for each refused recording, 1 and 2, and 8 events counted, nine
    // less the protected one.
    QCOMPARE(log.messages().filter(QStringLiteral("is not deleted")).size(), 2);
    QVERIFY(log.messages().contains(QStringLiteral("Events count 8")));
}
