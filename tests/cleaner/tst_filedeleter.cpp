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

enum Action { Plain, StartTimeNull, ProtectAfterSelect, WrongPath };

const QString kFolder = QStringLiteral("D:\\Video\\Cam1\\");
const QString kFile = QStringLiteral("D:\\Video\\Cam1\\2019_06_04\\a.mp4");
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
    const int hard = entry.indexOf(QLatin1String(" => "));
    if (hard >= 0) {
        const QString name = fx.at(entry.left(hard));
        QDir().mkpath(QFileInfo(name).path());
        return ::link(QFile::encodeName(fx.at(entry.mid(hard + 4))).constData(),
                      QFile::encodeName(name).constData()) == 0;
    }
    const int arrow = entry.indexOf(QLatin1String(" -> "));
    if (arrow >= 0) {
        const QString link = fx.at(entry.left(arrow));
        QDir().mkpath(QFileInfo(link).path());
        return QFile::link(fx.at(entry.mid(arrow + 4)), link);
    }
    if (entry.endsWith(QLatin1Char('/'))) {
        return QDir().mkpath(fx.at(entry));
    }
    const QStringList parts = entry.split(QLatin1Char('@'));
    const QString path = fx.at(parts.at(0));
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("recording bytes!") != 16) {
        return false;
    }
    file.close();
    return parts.size() < 2 ||
           ::chmod(QFile::encodeName(path).constData(), parts.at(1).toUInt(nullptr, 8)) == 0;
}

// The deleter's own lines, without those of the SQL layer below it.
QStringList deleterLines(const LogCapture& log)
{
    QStringList lines;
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

    QTest::newRow("last file of its day folder")
        << kFolder << a << int(Plain) << QStringList{kDay + "/a.mp4"} << true << QStringList{}
        << QStringList{kDay + "/a.mp4", kDay} << QStringList{removed, toDelete, folderGone};
    QTest::newRow("read-only file beside another")
        << kFolder << a << int(Plain) << QStringList{kDay + "/a.mp4@0444", kDay + "/b.mp4"} << true
        << QStringList{kDay + "/b.mp4"} << QStringList{kDay + "/a.mp4"}
        << QStringList{removed, toDelete};
    QTest::newRow("file already gone, no folder removal")
        << kFolder << a << int(Plain) << QStringList{kDay + "/"} << true << QStringList{kDay}
        << QStringList{} << QStringList{removed, notOnDisk + kFile};
    QTest::newRow("row delete rejected keeps the file")
        << kFolder << a << int(ProtectAfterSelect) << QStringList{kDay + "/a.mp4"} << false
        << QStringList{kDay + "/a.mp4"} << QStringList{}
        << QStringList{"Remove from db is error, go to next record"};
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
    QTest::newRow("archive folder itself a link")
        << kFolder << a << int(Plain)
        << QStringList{"elsewhere/Cam1/2019_06_04/a.mp4", "d/Video/Cam1 -> elsewhere/Cam1"} << true
        << QStringList{"elsewhere/Cam1", "d/Video/Cam1"}
        << QStringList{"elsewhere/Cam1/2019_06_04/a.mp4", "elsewhere/Cam1/2019_06_04"}
        << QStringList{removed, toDelete, folderGone};
    const QString share = QStringLiteral("\\\\server\\share\\Cam1\\");
    QTest::newRow("network share without a local form")
        << share << a << int(Plain) << QStringList{} << true << QStringList{} << QStringList{}
        << QStringList{"File removed, remove from db " + share + "2019_06_04\\a.mp4",
                       notOnDisk + share + "2019_06_04\\a.mp4"};

    // Refusals: the row stays and nothing on disk changes, permissions included.
    const QString refused = QStringLiteral("The recording 7 is not deleted, ");
    const QStringList guarded{kDay + "/a.mp4@0400", "d/Video/Cam1/victim.mp4@0400",
                              "d/Video/Cam2/2019_06_04/a.mp4@0400"};
    QTest::newRow("not usable: no start time")
        << kFolder << a << int(StartTimeNull) << guarded << false << guarded << QStringList{}
        << QStringList{refused + "its record is not usable: D:\\Video\\Cam1\\1899_12_30\\a.mp4"};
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
    const QStringList names{".", "..", "..\\victim.mp4", "../victim.mp4", "d:victim.mp4"};
    for (const QString& name : names) {
        QTest::addRow("file name \"%s\"", qPrintable(name))
            << kFolder << name << int(Plain) << guarded << false << guarded << QStringList{}
            << QStringList{badName + name};
    }
    QTest::newRow("file name with a NUL")
        << kFolder << QString(QStringLiteral("a.mp4") + QChar(0) + QStringLiteral("x"))
        << int(Plain) << guarded << false << guarded << QStringList{}
        << QStringList{badName + "a.mp4"};

    const QString badFolder = refused + "its archive folder is not an absolute folder path: ";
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
    deleter.selectEvents(records, QStringLiteral(" WHERE VideoEvents.ID=?"), {7});
    QCOMPARE(records.size(), 1);
    QStringList paths = deleter.buildPaths(records);
    if (action == WrongPath) {
        paths[0] = kFolder + QStringLiteral("2019_06_04\\victim.mp4");
    }
    if (action == ProtectAfterSelect) {
        QVERIFY(fx.exec(QStringLiteral("UPDATE VideoEvents SET ProtectedRec=1")));
    }

    log.clear();
    deleter.deleteFiles(paths, records, 1);

    QCOMPARE(deleterLines(log), lines);
    QCOMPARE(fx.eventIds().isEmpty(), rowGone);
    for (const QString& entry : present) {
        const QStringList parts = entry.split(QLatin1Char('@'));
        const QString path = fx.at(parts.at(0));
        QVERIFY2(existsOnDisk(path), qPrintable(entry + " is gone"));
        if (parts.size() > 1) {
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
        deleter.selectEvents(records, QStringLiteral(" ORDER BY StartTime"));
        QCOMPARE(records.size(), 3);
        paths = deleter.buildPaths(records);

        log.clear();
        deleter.deleteFiles(paths, records, 0);
        QCOMPARE(log.messages(), QStringList());
        QCOMPARE(modeOf(files.at(0)), 0444);

        // Closed under the deleter's feet: every row delete fails, every file stays, and the
        // permissions were widened all the same (owner read/write added, nothing taken away).
        QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
        deleter.deleteFiles(paths, records, 3);
        QStringList lines = log.messages();
        QVERIFY(!lines.isEmpty());
        lines.removeDuplicates();
        QCOMPARE(lines, QStringList{"Remove from db is error, go to next record"});
        QCOMPARE(fx.eventIds(), (QVector<qint64>{1, 2, 3}));
        QCOMPARE(modeOf(files.at(0)), 0644);
        QCOMPARE(modeOf(files.at(1)), 0640);
        QCOMPARE(modeOf(files.at(2)), 0604);
    }

    // Reopened: a count of 2 deletes the first two and leaves the third.
    FileDeleter deleter(ArchiveFixture::databasePath());
    deleter.deleteFiles(paths, records, 2);
    QCOMPARE(fx.eventIds(), QVector<qint64>{3});
    QVERIFY(!existsOnDisk(files.at(0)));
    QVERIFY(!existsOnDisk(files.at(1)));
    QVERIFY(existsOnDisk(files.at(2)));
}

QTEST_GUILESS_MAIN(tst_FileDeleter)
#include "tst_filedeleter.moc"
