// FileDeleter on real day folders and a real archive database: what each recording's deletion
// leaves behind (row, file, day folder, permissions) and what it logs, including every
// recording it must refuse to touch.
#include "archivefixture.h"
#include "cleaner/filedeleter.h"
#include "common/logcapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// How deleteFiles() sees row 7: Plain is the row as stored, StartTimeNull has no start time,
// ProtectAfterSelect is marked protected between selection and deletion, and WrongPath has its
// built path swapped for another file in the same day folder.
enum Action { Plain, StartTimeNull, ProtectAfterSelect, WrongPath };

const QString kFolder = QStringLiteral("D:\\Video\\Cam1\\");
const QString kFile = QStringLiteral("D:\\Video\\Cam1\\2019_06_04\\a.mp4");
// This is the day folder of kFile as the fixture lays it out below its root, with drive D under d.
const QString kDay = QStringLiteral("d/Video/Cam1/2019_06_04");

// Started a minute before midnight, ended the next day: it lives in its start day's folder.
QDateTime recordingStart()
{
    return QDateTime(QDate(2019, 6, 4), QTime(23, 59));
}

// Unix permission bits of a path, not following a link; -1 when missing.
int modeOf(const QString& path)
{
    struct stat st = {};
    // lstat reports on the link itself. The mask 07777 keeps the set-id and sticky bits along with
    // the rwx bits, so a file set to 0444 reads back as 0444 and prints as 444 in base 8.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return -1;
    }
    return int(st.st_mode & 07777);
}

// Builds one setup entry below the fixture's root:
//   "dir/"            a folder
//   "dir/file@0444"   a file with those permissions (16 bytes; default mode without '@')
//   "link -> target"  a symbolic link to root/target
//   "name => target"  a second hard link to the file root/target
bool build(const ArchiveFixture& fx, const QString& entry)
{
    // An entry is read as a hard link, a symbolic link, a folder or a file, checked in that order;
    // each separator is four characters with its spaces, hence mid(... + 4).
    const int hard = entry.indexOf(QLatin1String(" => "));
    if (hard >= 0) {
        const QString name = fx.at(entry.left(hard));
        QDir().mkpath(QFileInfo(name).path());
        // link() takes the existing file first and the new name second, so both names share one
        // inode and therefore one mode.
        return ::link(QFile::encodeName(fx.at(entry.mid(hard + 4))).constData(),
                      QFile::encodeName(name).constData()) == 0;
    }
    const int arrow = entry.indexOf(QLatin1String(" -> "));
    if (arrow >= 0) {
        const QString link = fx.at(entry.left(arrow));
        QDir().mkpath(QFileInfo(link).path());
        // QFile::link makes the link point at the target's absolute path under the root.
        return QFile::link(fx.at(entry.mid(arrow + 4)), link);
    }
    if (entry.endsWith(QLatin1Char('/'))) {
        return QDir().mkpath(fx.at(entry));
    }
    // "a.mp4@0444" splits into the name and "0444", which is read in base 8 as 0444. A name
    // containing @ would split wrongly, so setup names must not contain one.
    const QStringList parts = entry.split(QLatin1Char('@'));
    const QString path = fx.at(parts.at(0));
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // The file gets sixteen bytes, the size each test passes to addEvent for its row.
    if (!file.open(QIODevice::WriteOnly) || file.write("recording bytes!") != 16) {
        return false;
    }
    file.close();
    // An entry without @ keeps the mode the file was created with. chmod runs only after the
    // write, so a read-only mode such as 0400 cannot block filling the file.
    return parts.size() < 2 ||
           ::chmod(QFile::encodeName(path).constData(), parts.at(1).toUInt(nullptr, 8)) == 0;
}

// The deleter's own lines, without those of the SQL layer below it.
QStringList deleterLines(const LogCapture& log)
{
    QStringList lines;
    // Lines that start with either SQL client prefix are dropped, so the expected lists hold only
    // the deleter's own messages.
    for (const QString& line : log.messages()) {
        if (!line.startsWith(QLatin1String("SQLiteClient")) &&
            !line.startsWith(QLatin1String("VideoArchiveClient"))) {
            lines.append(line);
        }
    }
    return lines;
}

}  // namespace

class tst_FileDeleter : public QObject
{
    Q_OBJECT

private slots:
    void deleteFiles_data();
    void deleteFiles();
    void countAndClosedDatabase();
    void sharedFile_data();
    void sharedFile();
    void sharedFileInLargeBatch_data();
    void sharedFileInLargeBatch();
};

void tst_FileDeleter::deleteFiles_data()
{
    QTest::addColumn<QString>("folder");    // VideoArchive.Path
    QTest::addColumn<QString>("fileName");  // VideoEvents.FileName
    QTest::addColumn<int>("action");
    QTest::addColumn<QStringList>("setup");  // below the fixture's root, see build()
    QTest::addColumn<bool>("rowGone");
    QTest::addColumn<QStringList>("present");  // "path" or "path@mode" that must remain
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<QStringList>("lines");

    const QString a = QStringLiteral("a.mp4");
    const QString removed = QStringLiteral("File removed, remove from db ") + kFile;
    const QString toDelete = QStringLiteral("File to delete ") + kFile;
    const QString folderGone =
        QStringLiteral("Folder has been deleted D:\\Video\\Cam1\\2019_06_04");
    const QString notOnDisk =
        QStringLiteral("The file is not on the disk, the service could not delete it  ");

    // Each expected list follows the deleter's order: the row is removed first, then the file,
    // then the day folder once it is empty.
    QTest::newRow("last file of its day folder")
        << kFolder << a << int(Plain) << QStringList{kDay + "/a.mp4"} << true << QStringList{}
        << QStringList{kDay + "/a.mp4", kDay} << QStringList{removed, toDelete, folderGone};
    // A read-only file still goes. b.mp4 keeps the day folder in place, so no folder line follows.
    QTest::newRow("read-only file beside another")
        << kFolder << a << int(Plain) << QStringList{kDay + "/a.mp4@0444", kDay + "/b.mp4"} << true
        << QStringList{kDay + "/b.mp4"} << QStringList{kDay + "/a.mp4"}
        << QStringList{removed, toDelete};
    // A missing file still costs its row, and the day folder stays although it is empty. The
    // notOnDisk text ends in two spaces before the path.
    QTest::newRow("file already gone, no folder removal")
        << kFolder << a << int(Plain) << QStringList{kDay + "/"} << true << QStringList{kDay}
        << QStringList{} << QStringList{removed, notOnDisk + kFile};
    // Protection set after selection makes the row delete fail, and the file is then left alone.
    QTest::newRow("row delete rejected keeps the file")
        << kFolder << a << int(ProtectAfterSelect) << QStringList{kDay + "/a.mp4"} << false
        << QStringList{kDay + "/a.mp4"} << QStringList{}
        << QStringList{"Remove from db is error, go to next record"};
    // Only the symbolic link in the day folder is removed; its target outside keeps its 0400 mode.
    QTest::newRow("file linking outside: link goes, target untouched")
        << kFolder << a << int(Plain)
        << QStringList{"outside/target.mp4@0400", kDay + "/a.mp4 -> outside/target.mp4"} << true
        << QStringList{"outside/target.mp4@0400"} << QStringList{kDay + "/a.mp4", kDay}
        << QStringList{removed, toDelete, folderGone};
    // The file's other name lies outside the archive: only this name goes, and the mode that
    // both names share is left alone.
    QTest::newRow("file hard-linked outside: this name goes, the other keeps its mode")
        << kFolder << a << int(Plain)
        << QStringList{"outside/target.mp4@0400", kDay + "/a.mp4 => outside/target.mp4"} << true
        << QStringList{"outside/target.mp4@0400"} << QStringList{kDay + "/a.mp4", kDay}
        << QStringList{removed, toDelete, folderGone};
    // A linked camera folder is followed: the recording and its day folder inside the link's
    // target are removed, while the link and the folder it points to remain.
    QTest::newRow("archive folder itself a link")
        << kFolder << a << int(Plain)
        << QStringList{"elsewhere/Cam1/2019_06_04/a.mp4", "d/Video/Cam1 -> elsewhere/Cam1"} << true
        << QStringList{"elsewhere/Cam1", "d/Video/Cam1"}
        << QStringList{"elsewhere/Cam1/2019_06_04/a.mp4", "elsewhere/Cam1/2019_06_04"}
        << QStringList{removed, toDelete, folderGone};
    const QString share = QStringLiteral("\\\\server\\share\\Cam1\\");
    // Its file may exist where the recorder sees it: the row stays, or the file would stay for
    // good without a row.
    QTest::newRow("network share without a local form")
        << share << a << int(Plain) << QStringList{} << false << QStringList{} << QStringList{}
        << QStringList{"The recording 7 is not deleted, its path has no local form (a network "
                       "path, or a drive missing from the drive map): " +
                       share + "2019_06_04\\a.mp4"};

    // Refusals: the row stays and nothing on disk changes, permissions included.
    const QString refused = QStringLiteral("The recording 7 is not deleted, ");
    // Three read-only files: the recording, a file in the camera folder, and a file of the same
    // name under another camera. Every refusal must leave all three present with mode 0400.
    const QStringList guarded{kDay + "/a.mp4@0400", "d/Video/Cam1/victim.mp4@0400",
                              "d/Video/Cam2/2019_06_04/a.mp4@0400"};
    // With no start time, the built path names a 1899_12_30 day folder, and the expected line
    // shows that path.
    QTest::newRow("not usable: no start time")
        << kFolder << a << int(StartTimeNull) << guarded << false << guarded << QStringList{}
        << QStringList{refused + "its record is not usable: D:\\Video\\Cam1\\1899_12_30\\a.mp4"};
    // The built path is replaced by victim.mp4 in the same day folder, a file the row does not
    // name.
    QTest::newRow("path not the record's")
        << kFolder << a << int(WrongPath) << guarded << false << guarded << QStringList{}
        << QStringList{refused + "its path does not belong to its record: " + kFolder +
                       "2019_06_04\\victim.mp4"};

    const QString badName =
        refused + "its file name is not a plain file name: " + kFolder + "2019_06_04\\";
    // An empty name already makes the record unusable.
    QTest::newRow("file name empty")
        << kFolder << QString() << int(Plain) << guarded << false << guarded << QStringList{}
        << QStringList{refused + "its record is not usable: " + kFolder + "2019_06_04\\"};
    // A dot name, either kind of separator, or a drive prefix each stop a name from being a plain
    // file name.
    const QStringList names{".", "..", "..\\victim.mp4", "../victim.mp4", "d:victim.mp4"};
    for (const QString& name : names) {
        QTest::addRow("file name \"%s\"", qPrintable(name))
            << kFolder << name << int(Plain) << guarded << false << guarded << QStringList{}
            << QStringList{badName + name};
    }
    // The expected line holds only the text before the zero, because the logged name ends there.
    QTest::newRow("file name with a NUL")
        << kFolder << QString(QStringLiteral("a.mp4") + QChar(0) + QStringLiteral("x"))
        << int(Plain) << guarded << false << guarded << QStringList{}
        << QStringList{badName + "a.mp4"};

    const QString badFolder = refused + "its archive folder is not an absolute folder path: ";
    // Refused in turn: no trailing backslash, a relative path, a rooted path without a drive, a
    // drive-relative path, a .. step, a . step, forward slashes, a network path with an empty
    // share, and a colon inside a name.
    const QStringList folders{"D:\\Video\\Cam1",
                              "Video\\Cam1\\",
                              "\\Video\\Cam1\\",
                              "D:Video\\Cam1\\",
                              "D:\\Video\\Cam1\\..\\Cam2\\",
                              "D:\\Video\\.\\Cam1\\",
                              "D:/Video/Cam1/",
                              "\\\\server\\\\",
                              "D:\\Video\\Cam1:x\\"};
    for (const QString& folder : folders) {
        QTest::addRow("folder \"%s\"", qPrintable(folder))
            << folder << a << int(Plain) << guarded << false << guarded << QStringList{}
            << QStringList{badFolder + folder + "2019_06_04\\a.mp4"};
    }

    // Both day-folder links are refused, even one that points to another day of the same camera;
    // the link stays, and the file behind it keeps 0400.
    const QString outside = refused + "its day folder is not inside its archive folder: " + kFile;
    QTest::newRow("day folder linking outside")
        << kFolder << a << int(Plain) << QStringList{"outside/a.mp4@0400", kDay + " -> outside"}
        << false << QStringList{"outside/a.mp4@0400", kDay} << QStringList{}
        << QStringList{outside};
    QTest::newRow("day folder linking to another day")
        << kFolder << a << int(Plain)
        << QStringList{"d/Video/Cam1/2019_06_05/a.mp4@0400", kDay + " -> d/Video/Cam1/2019_06_05"}
        << false << QStringList{"d/Video/Cam1/2019_06_05/a.mp4@0400", kDay} << QStringList{}
        << QStringList{outside};
}

void tst_FileDeleter::deleteFiles()
{
    QFETCH(QString, folder);
    QFETCH(QString, fileName);
    QFETCH(int, action);
    QFETCH(QStringList, setup);
    QFETCH(bool, rowGone);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    QFETCH(QStringList, lines);

    // One camera, one archive folder and row 7 with size 16 are stored before any file is laid
    // out.
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const int pathId = fx.addFolder(folder);
    fx.addEvent(7, pathId, 1, action == StartTimeNull ? QDateTime() : recordingStart(), fileName,
                16);
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    for (const QString& entry : setup) {
        QVERIFY2(build(fx, entry), qPrintable(entry));
    }

    LogCapture log(3);
    FileDeleter deleter(ArchiveFixture::databasePath());
    QVector<VideoEventRecord> records;
    // Selecting by ID alone leaves records holding only row 7, and buildPaths gives its single
    // path.
    deleter.selectEvents(records, QStringLiteral(" WHERE VideoEvents.ID=?"), {7});
    QCOMPARE(records.size(), 1);
    QStringList paths = deleter.buildPaths(records);
    if (action == WrongPath) {
        paths[0] = kFolder + QStringLiteral("2019_06_04\\victim.mp4");
    }
    // Protection comes after selection, so records still holds the row while its delete must fail.
    if (action == ProtectAfterSelect) {
        QVERIFY(fx.exec(QStringLiteral("UPDATE VideoEvents SET ProtectedRec=1")));
    }

    // Clearing the log here keeps only the lines from deleteFiles, not those from opening or
    // selecting.
    log.clear();
    deleter.deleteFiles(paths, records, 1);

    QCOMPARE(deleterLines(log), lines);
    // Only row 7 exists, so an empty ID list means it was deleted.
    QCOMPARE(fx.eventIds().isEmpty(), rowGone);
    for (const QString& entry : present) {
        const QStringList parts = entry.split(QLatin1Char('@'));
        const QString path = fx.at(parts.at(0));
        QVERIFY2(existsOnDisk(path), qPrintable(entry + " is gone"));
        if (parts.size() > 1) {
            // For "@0444" the comparison is "444" against "444": mid(1) drops the leading zero
            // that QString::number in base 8 does not print.
            QCOMPARE(QString::number(modeOf(path), 8), parts.at(1).mid(1));
        }
    }
    for (const QString& entry : absent) {
        QVERIFY2(!existsOnDisk(fx.at(entry)), qPrintable(entry + " is still there"));
    }
}

// Three recordings in three day folders, each file with a read-only mode of its own.
void tst_FileDeleter::countAndClosedDatabase()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const int pathId = fx.addFolder(kFolder);
    const int modes[] = {0444, 0440, 0404};
    QStringList files;
    // Starts on 4, 5 and 6 June put each file in a day folder of its own.
    for (int i = 0; i < 3; ++i) {
        const QDateTime start = recordingStart().addDays(i);
        fx.addEvent(i + 1, pathId, 1, start, QStringLiteral("r.mp4"), 16);
        const QString path = fx.local(ArchiveFixture::recordingPath(kFolder, start, "r.mp4"));
        QVERIFY(fx.writeFile(ArchiveFixture::recordingPath(kFolder, start, "r.mp4")));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(modes[i])) == 0);
        files.append(path);
    }

    LogCapture log(3);
    QVector<VideoEventRecord> records;
    QStringList paths;
    {
        FileDeleter deleter(ArchiveFixture::databasePath());
        // StartTime order makes records, and so paths, line up with the files list.
        deleter.selectEvents(records, QStringLiteral(" ORDER BY StartTime"));
        QCOMPARE(records.size(), 3);
        paths = deleter.buildPaths(records);

        log.clear();
        // A count of 0 deletes nothing, logs nothing and leaves the first file's 0444 unchanged.
        deleter.deleteFiles(paths, records, 0);
        QCOMPARE(log.messages(), QStringList());
        QCOMPARE(modeOf(files.at(0)), 0444);

        // Closed under the deleter's feet: every row delete fails, every file stays, and the
        // permissions were widened all the same (owner read/write added, nothing taken away).
        QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
        deleter.deleteFiles(paths, records, 3);
        QStringList lines = log.messages();
        QVERIFY(!lines.isEmpty());
        // Each failed row logs the same text, so removeDuplicates leaves a single line.
        lines.removeDuplicates();
        QCOMPARE(lines, QStringList{"Remove from db is error, go to next record"});
        QCOMPARE(fx.eventIds(), (QVector<qint64>{1, 2, 3}));
        // Each mode gains 0200: 0444 becomes 0644, 0440 becomes 0640, and 0404 becomes 0604.
        QCOMPARE(modeOf(files.at(0)), 0644);
        QCOMPARE(modeOf(files.at(1)), 0640);
        QCOMPARE(modeOf(files.at(2)), 0604);
    }

    // Reopened: a count of 2 deletes the first two and leaves the third.
    FileDeleter deleter(ArchiveFixture::databasePath());
    // The records and paths selected earlier are reused, and a count of 2 limits the work to the
    // first two in StartTime order.
    deleter.deleteFiles(paths, records, 2);
    QCOMPARE(fx.eventIds(), QVector<qint64>{3});
    QVERIFY(!existsOnDisk(files.at(0)));
    QVERIFY(!existsOnDisk(files.at(1)));
    QVERIFY(existsOnDisk(files.at(2)));
}

// Several rows naming one file on disk: the file goes only with the last row that names it.
void tst_FileDeleter::sharedFile_data()
{
    QTest::addColumn<QStringList>("folders");  // VideoArchive.Path of the folder rows 1, 2, ...
    // One VideoEvents row each, IDs 1, 2, ...: the number of its folder row, then flags:
    // 'd' deleted in the batch (in this order), 'p' protected, 'n' no Cameras row,
    // 'x' started the next day, 't' no start time, 'r' renamed after it was selected.
    // All name "a.mp4".
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("setup");  // below the fixture's root, see build()
    QTest::addColumn<QVector<qint64>>("remaining");
    QTest::addColumn<bool>("fileKept");  // the day folder holds nothing else: it goes with it
    QTest::addColumn<QStringList>("lines");

    // This is the same archive folder in lower case; rows through it name the same file as rows
    // through kFolder.
    const QString lower = QStringLiteral("d:\\Video\\Cam1\\");
    const QString file = kFile;
    const QString lowerFile = lower + QStringLiteral("2019_06_04\\a.mp4");
    const auto removed = [](const QString& path) { return "File removed, remove from db " + path; };
    // rows is the number of other rows still naming the file when that record is deleted.
    const auto kept = [](int rows, const QString& path) {
        return QStringLiteral("File kept, %1 other records still name it ").arg(rows) + path;
    };
    const QStringList gone{removed(file), "File to delete " + file,
                           QStringLiteral("Folder has been deleted D:\\Video\\Cam1\\2019_06_04")};

    QTest::newRow("ordinary: the only row") << QStringList{kFolder} << QStringList{"1d"}
                                            << QStringList{} << QVector<qint64>{} << false << gone;
    // Row 1, protected from the start, counts as naming the file although its folder row differs
    // only in letter case. The logged path comes from the deleted row's own folder.
    QTest::newRow("protected row through a folder in another letter case")
        << QStringList{kFolder, lower} << QStringList{"1p", "2d"} << QStringList{}
        << QVector<qint64>{1} << true << QStringList{removed(lowerFile), kept(1, lowerFile)};
    // An unprotected row outside the batch counts just as a protected one does.
    QTest::newRow("row of another folder row with the same path, inside its retention")
        << QStringList{kFolder, kFolder} << QStringList{"1", "2d"} << QStringList{}
        << QVector<qint64>{1} << true << QStringList{removed(file), kept(1, file)};
    QTest::newRow("row without a camera")
        << QStringList{kFolder} << QStringList{"1n", "1d"} << QStringList{} << QVector<qint64>{1}
        << true << QStringList{removed(file), kept(1, file)};
    // Folder row 2 is a link to folder row 1's folder, so row 1, stored through the alias, names
    // the same local file.
    QTest::newRow("row through a linked archive folder")
        << QStringList{kFolder, QStringLiteral("D:\\Alias\\")} << QStringList{"2p", "1d"}
        << QStringList{"d/Alias -> d/Video/Cam1"} << QVector<qint64>{1} << true
        << QStringList{removed(file), kept(1, file)};
    QTest::newRow("two rows left")
        << QStringList{kFolder, lower} << QStringList{"1p", "2", "1d"} << QStringList{}
        << QVector<qint64>{1, 2} << true << QStringList{removed(file), kept(2, file)};
    // Rows deleted earlier in the batch no longer count: the first deletion keeps the file because
    // of the second row, and the second then removes the file and its day folder.
    QTest::newRow("both rows in one batch: the file goes with the second")
        << QStringList{kFolder, kFolder} << QStringList{"1d", "2d"} << QStringList{}
        << QVector<qint64>{} << false << QStringList{removed(file), kept(1, file)} + gone;
    // Row 2 is protected after selection, so it still names the file when row 1 goes, and its own
    // delete then fails.
    QTest::newRow("later row of the batch whose delete is refused")
        << QStringList{lower, kFolder} << QStringList{"1d", "2dp"} << QStringList{}
        << QVector<qint64>{2} << true
        << QStringList{removed(lowerFile), kept(1, lowerFile),
                       "Remove from db is error, go to next record"};
    // Row 1 starts the next day and row 2 has no start time; both stay, and the file goes as if
    // they were absent.
    QTest::newRow("rows of another day or without a day do not count")
        << QStringList{kFolder} << QStringList{"1x", "1t", "1d"} << QStringList{}
        << QVector<qint64>{1, 2} << false << gone;
    // The row is still deleted, but once its name has changed the file is kept, and the log says
    // the rows naming it could not be looked up.
    QTest::newRow("row renamed since it was selected: who names the file is unknown")
        << QStringList{kFolder} << QStringList{"1dr"} << QStringList{} << QVector<qint64>{} << true
        << QStringList{removed(file),
                       "File kept, the records naming it could not be looked up " + file};
}

void tst_FileDeleter::sharedFile()
{
    QFETCH(QStringList, folders);
    QFETCH(QStringList, events);
    QFETCH(QStringList, setup);
    QFETCH(QVector<qint64>, remaining);
    QFETCH(bool, fileKept);
    QFETCH(QStringList, lines);

    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    for (const QString& folder : folders) {
        fx.addFolder(folder);
    }
    QVector<qint64> batch;
    QVector<qint64> protectAfterSelect;
    for (int i = 0; i < events.size(); ++i) {
        const QString& spec = events.at(i);
        // Row IDs follow the spec order, starting at 1.
        const qint64 id = i + 1;
        QDateTime start = recordingStart();
        // When a spec has both x and t, x wins.
        if (spec.contains(QLatin1Char('x'))) {
            start = start.addDays(1);
        } else if (spec.contains(QLatin1Char('t'))) {
            start = QDateTime();
        }
        // Batch rows get their protection only after selection, further below; rows outside the
        // batch are stored protected from the start.
        const bool protectNow = spec.contains(QLatin1Char('p')) && !spec.contains(QLatin1Char('d'));
        // The folder row number is the spec's first character, so a spec can reach folder rows 1
        // to 9 only. The n flag points the row at camera 2, which is never added.
        fx.addEvent(id, spec.left(1).toInt(), spec.contains(QLatin1Char('n')) ? 2 : 1, start,
                    QStringLiteral("a.mp4"), 16, protectNow);
        if (spec.contains(QLatin1Char('d'))) {
            batch.append(id);
            if (spec.contains(QLatin1Char('p'))) {
                protectAfterSelect.append(id);
            }
        }
    }
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    // Every case shares the one file a.mp4 in the day folder.
    QVERIFY(build(fx, kDay + QStringLiteral("/a.mp4")));
    for (const QString& entry : setup) {
        QVERIFY2(build(fx, entry), qPrintable(entry));
    }

    LogCapture log(3);
    FileDeleter deleter(ArchiveFixture::databasePath());
    QVector<VideoEventRecord> records;
    // Selecting one ID at a time keeps records in batch order, the order the expected lines
    // follow.
    for (const qint64 id : batch) {
        QVector<VideoEventRecord> one;
        deleter.selectEvents(one, QStringLiteral(" WHERE VideoEvents.ID=?"), {id});
        QCOMPARE(one.size(), 1);
        records += one;
    }
    for (const qint64 id : protectAfterSelect) {
        QVERIFY(fx.exec(QStringLiteral("UPDATE VideoEvents SET ProtectedRec=1 WHERE ID=?"), {id}));
    }
    for (int i = 0; i < events.size(); ++i) {
        if (events.at(i).contains(QLatin1Char('r'))) {
            QVERIFY(fx.exec(QStringLiteral("UPDATE VideoEvents SET FileName='b.mp4' WHERE ID=?"),
                            {i + 1}));
        }
    }

    log.clear();
    // The count equals the batch size, so the deleter attempts every selected record.
    deleter.deleteFiles(deleter.buildPaths(records), records, records.size());

    QCOMPARE(deleterLines(log), lines);
    QCOMPARE(fx.eventIds(), remaining);
    QCOMPARE(existsOnDisk(fx.at(kDay + QStringLiteral("/a.mp4"))), fileKept);
    // The day folder holds only a.mp4, so the folder stays or goes along with the file.
    QCOMPARE(existsOnDisk(fx.at(kDay)), fileKept);
}

// A batch with more names than one lookup binds: twins are found in every part of it, also
// a twin whose name is stored as a blob (read back as the same text) and twins at rowids that
// a table's rowid order puts first or last (below 1, beyond 32 bits).
void tst_FileDeleter::sharedFileInLargeBatch_data()
{
    QTest::addColumn<QString>("oddTwin");  // SQL changing the twin row of r0500.mp4
    QTest::newRow("plain twins") << QString();
    QTest::newRow("a name stored as a blob")
        << QStringLiteral("UPDATE VideoEvents SET FileName=CAST(FileName AS BLOB) WHERE ID=10500");
    QTest::newRow("a twin at a negative rowid")
        << QStringLiteral("UPDATE VideoEvents SET rowid=-5 WHERE ID=10500");
    // The lowest 64-bit signed integer; 8589934592 on the next row is 2^33.
    QTest::newRow("a twin at the lowest rowid")
        << QStringLiteral("UPDATE VideoEvents SET rowid=-9223372036854775808 WHERE ID=10500");
    QTest::newRow("a twin at a rowid beyond 32 bits")
        << QStringLiteral("UPDATE VideoEvents SET rowid=8589934592 WHERE ID=10500");
}

void tst_FileDeleter::sharedFileInLargeBatch()
{
    QFETCH(QString, oddTwin);
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const int folder = fx.addFolder(kFolder);
    // The twins' folder row spells the same folder with a lower-case drive letter.
    const int twinFolder = fx.addFolder(QStringLiteral("d:\\Video\\Cam1\\"));
    const int count = 1001;
    // The twins sit at the first and last file, at the neighbour pairs 399/400 and 799/800, and at
    // 500 between them.
    const QVector<int> twinned{0, 399, 400, 500, 799, 800, count - 1};
    QVERIFY(fx.exec(QStringLiteral("BEGIN")));
    for (int i = 0; i < count; ++i) {
        // Four-digit padding, r0000 to r1000, makes ORDER BY FileName follow i.
        const QString name = QStringLiteral("r%1.mp4").arg(i, 4, 10, QLatin1Char('0'));
        fx.addEvent(i + 1, folder, 1, recordingStart(), name, 16);
        if (twinned.contains(i)) {
            // Twins get IDs 10000 + i and are stored protected, so they outlive the batch and keep
            // their files.
            fx.addEvent(10000 + i, twinFolder, 1, recordingStart(), name, 16, true);
        }
        QVERIFY(build(fx, kDay + QLatin1Char('/') + name));
    }
    // eventIds must still list 10500 after the rowid moves, so the test relies on ID being stored
    // apart from rowid.
    if (!oddTwin.isEmpty()) {
        QVERIFY(fx.exec(oddTwin));
    }
    QVERIFY(fx.exec(QStringLiteral("COMMIT")));
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));

    FileDeleter deleter(ArchiveFixture::databasePath());
    QVector<VideoEventRecord> records;
    // Only the first folder's rows are selected, so no twin is part of the batch.
    deleter.selectEvents(records, QStringLiteral(" WHERE VideoArchive.ID=? ORDER BY FileName"),
                         {folder});
    QCOMPARE(records.size(), count);
    deleter.deleteFiles(deleter.buildPaths(records), records, count);

    QVector<qint64> twinIds;
    for (const int i : twinned) {
        twinIds.append(10000 + i);
    }
    // Every batch row is gone, and only the seven twins remain, in ascending ID order.
    QCOMPARE(fx.eventIds(), twinIds);
    for (int i = 0; i < count; ++i) {
        const QString file =
            fx.at(kDay + QStringLiteral("/r%1.mp4").arg(i, 4, 10, QLatin1Char('0')));
        // A file survives exactly when a twin names it.
        QVERIFY2(existsOnDisk(file) == twinned.contains(i), qPrintable(file));
    }
}

QTEST_GUILESS_MAIN(tst_FileDeleter)
#include "tst_filedeleter.moc"
