// The native archive walk against an independent count: GNU find over the same tree, not
// entering hidden entries and counting only regular files (links, pipes and sockets are not
// files to it either), each name once.
#include "platform/folderwalk.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// What find counts below `dir`: the sizes of the regular files, hidden entries pruned.
qint64 findBytes(const QString& dir)
{
    QProcess find;
    // Setting -mindepth 1 keeps the starting folder out of the ".*" prune test. GNU find does not
    // follow symbolic links by default, so -type f matches neither links nor pipes, and -printf
    // "%s\n" prints one size in bytes per line.
    find.start(QStringLiteral("find"),
               {dir, QStringLiteral("-mindepth"), QStringLiteral("1"), QStringLiteral("("),
                QStringLiteral("-name"), QStringLiteral(".*"), QStringLiteral("-prune"),
                QStringLiteral(")"), QStringLiteral("-o"), QStringLiteral("-type"),
                QStringLiteral("f"), QStringLiteral("-printf"), QStringLiteral("%s\\n")});
    // The result is -1 if find runs past 60 seconds or exits non-zero, for example when it meets a
    // folder it cannot read.
    if (!find.waitForFinished(60000) || find.exitCode() != 0) {
        return -1;
    }
    qint64 total = 0;
    // The trailing newline leaves an empty last piece, and toLongLong gives 0 for it. So
    // "1000\n2000\n0\n" sums to 3000.
    for (const QByteArray& line : find.readAllStandardOutput().split('\n')) {
        total += line.toLongLong();
    }
    return total;
}

// Creates any missing parent folders first. The result is true only if the file opens and every
// byte is written in one call.
bool writeFile(const QString& path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(int(bytes), 'v')) == bytes;
}

// A file of `bytes` bytes, by descriptor, relative to `dirFd`.
bool writeAt(int dirFd, const char* name, int bytes)
{
    // O_TRUNC makes a rerun leave exactly `bytes` bytes, and O_CLOEXEC keeps the descriptor out of
    // the find child process.
    const int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const QByteArray data(bytes, 'w');
    // A short write counts as failure, just as an error does.
    const bool ok = ::write(fd, data.constData(), size_t(bytes)) == bytes;
    ::close(fd);
    return ok;
}

}  // namespace

class tst_FolderWalk : public QObject
{
    Q_OBJECT

private slots:
    void againstFind_data();
    void againstFind();
    void folderVanishingDuringTheWalk();
    void unreadableFolder();
    void missingFolder();
};

// Each row names a kind that againstFind adds on top of the same three-file base tree of 3000
// bytes.
void tst_FolderWalk::againstFind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("day folders") << "days";
    QTest::newRow("nested and repeated folders") << "nested";
    QTest::newRow("links to folders and files") << "links";
    QTest::newRow("hidden and system entries") << "hidden";
    QTest::newRow("names that are not UTF-8") << "bytes";
    QTest::newRow("a tree deeper than a path can name") << "deep";
}

void tst_FolderWalk::againstFind()
{
    QFETCH(QString, kind);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QStringLiteral("/archive");
    const QString outside = tmp.path() + QStringLiteral("/outside");
    // These 70000 bytes are reachable from the archive only through links, so any count that
    // includes them cannot match find.
    QVERIFY(writeFile(outside + QStringLiteral("/big.bin"), 70000));
    QVERIFY(writeFile(root + QStringLiteral("/2024_03_01/a.mp4"), 1000));
    QVERIFY(writeFile(root + QStringLiteral("/2024_03_01/b.mp4"), 2000));
    QVERIFY(writeFile(root + QStringLiteral("/2024_03_02/c.mp4"), 0));

    if (kind == QLatin1String("nested")) {
        // A camera's folder inside another's, the same day names in both, a hard link: each
        // name counts once.
        QVERIFY(writeFile(root + QStringLiteral("/cam2/2024_03_01/a.mp4"), 300));
        // find lists the hard link as a second name of a regular file. The reference is therefore
        // 3000 + 300 + 40 + 1000 = 4340.
        QVERIFY(writeFile(root + QStringLiteral("/cam2/cam3/2024_03_01/a.mp4"), 40));
        QVERIFY(::link(QFile::encodeName(root + QStringLiteral("/2024_03_01/a.mp4")).constData(),
                       QFile::encodeName(root + QStringLiteral("/cam2/hard.mp4")).constData()) == 0);
    } else if (kind == QLatin1String("links")) {
        // The links point out of the tree, back to its root and to nothing. find follows none of
        // them, so the reference stays 3000.
        QVERIFY(QFile::link(outside, root + QStringLiteral("/2024_03_03")));
        QVERIFY(QFile::link(outside + QStringLiteral("/big.bin"),
                            root + QStringLiteral("/2024_03_01/big.lnk")));
        QVERIFY(QFile::link(root, root + QStringLiteral("/2024_03_02/loop")));
        QVERIFY(QFile::link(tmp.path() + QStringLiteral("/gone"),
                            root + QStringLiteral("/2024_03_02/dangling")));
    } else if (kind == QLatin1String("hidden")) {
        // "..x" also matches ".*", so all three files here are pruned. The fifo is not -type f, so
        // the reference stays 3000.
        QVERIFY(writeFile(root + QStringLiteral("/.cache/d.mp4"), 5000));
        QVERIFY(writeFile(root + QStringLiteral("/2024_03_01/.partial"), 6000));
        QVERIFY(writeFile(root + QStringLiteral("/2024_03_01/..x"), 7000));
        QVERIFY(::mkfifo(QFile::encodeName(root + QStringLiteral("/2024_03_01/pipe")).constData(),
                         0644) == 0);
    } else if (kind == QLatin1String("bytes")) {
        const QByteArray base = QFile::encodeName(root);
        // The names are built as raw bytes and created relative to a descriptor, so they never
        // pass through QString. The reference is 3000 + 123 + 77 = 3200.
        QVERIFY(::mkdir((base + "/2024_\xff\xfe").constData(), 0755) == 0);
        const int dirFd = ::open((base + "/2024_\xff\xfe").constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(dirFd >= 0);
        QVERIFY(writeAt(dirFd, "r\xc3\x28.mp4", 123));
        QVERIFY(writeAt(dirFd, "ok.mp4", 77));
        ::close(dirFd);
    } else if (kind == QLatin1String("deep")) {
        // 200 levels of 40-byte names: far beyond what one path may name.
        int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(fd >= 0);
        const QByteArray name(40, 'd');
        for (int level = 0; level < 200; ++level) {
            // Each level is made and opened relative to the previous descriptor, so no single call
            // needs the full path. Level k gets a file of k+1 bytes, giving 3000 + 20100 = 23100.
            QVERIFY(::mkdirat(fd, name.constData(), 0755) == 0);
            const int child = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            QVERIFY(child >= 0);
            fd = child;
            QVERIFY(writeAt(fd, "f.mp4", level + 1));
        }
        ::close(fd);
    }

    const qint64 reference = findBytes(root);
    // Catches a find that failed (-1) or is missing, since the base tree always holds 3000 bytes.
    QVERIFY(reference >= 3000);
    QCOMPARE(qint64(platform::folderFileBytes(root)), reference);
}

// A part of the tree removed and made again while the walk runs: the walk ends, counting the
// part that stays and no more than everything.
void tst_FolderWalk::folderVanishingDuringTheWalk()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    // 20 days of 20 files of 10 bytes gives a stable part of 4000 bytes.
    for (int day = 1; day <= 20; ++day) {
        for (int i = 0; i < 20; ++i) {
            QVERIFY(writeFile(root + QStringLiteral("/stay/%1/%2.mp4").arg(day).arg(i), 10));
        }
    }
    const qint64 stays = findBytes(root + QStringLiteral("/stay"));
    std::atomic<bool> done{false};
    // Each pass writes one 1000-byte file into each of five day folders and removes that folder
    // again. A single walk can meet each of the five at most once, which gives the upper bound of
    // stays + 5000.
    std::thread churn([&] {
        while (!done.load()) {
            for (int day = 1; day <= 5; ++day) {
                const QString folder = root + QStringLiteral("/churn/%1").arg(day);
                writeFile(folder + QStringLiteral("/x.mp4"), 1000);
                QDir(folder).removeRecursively();
            }
        }
    });
    for (int run = 0; run < 50; ++run) {
        const qint64 measured = qint64(platform::folderFileBytes(root));
        QVERIFY2(measured >= stays && measured <= stays + 5000, qPrintable(QString::number(measured)));
    }
    done = true;
    churn.join();
}

void tst_FolderWalk::unreadableFolder()
{
    // Permission bits do not stop the superuser, so the closed folder would still be counted.
    if (::geteuid() == 0) {
        QSKIP("root reads every folder whatever its permissions");
    }
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/open/a.mp4"), 100));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/closed/b.mp4"), 200));
    // With write permission alone the folder can be neither listed nor searched. find would exit
    // non-zero here, so fixed numbers replace findBytes.
    QVERIFY(QFile::setPermissions(tmp.path() + QStringLiteral("/closed"), QFileDevice::WriteOwner));
    QCOMPARE(qint64(platform::folderFileBytes(tmp.path())), qint64(100));
    QCOMPARE(qint64(platform::folderFileBytes(tmp.path() + QStringLiteral("/closed"))), qint64(0));
    // Read and search permission are restored so QTemporaryDir can delete the folder's contents.
    QFile::setPermissions(tmp.path() + QStringLiteral("/closed"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void tst_FolderWalk::missingFolder()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Both a path that does not exist and an empty path give 0 rather than an error.
    QCOMPARE(qint64(platform::folderFileBytes(tmp.path() + QStringLiteral("/none"))), qint64(0));
    QCOMPARE(qint64(platform::folderFileBytes(QString())), qint64(0));
}

// Runs the slots with a QCoreApplication, since no widgets are needed.
QTEST_GUILESS_MAIN(tst_FolderWalk)
#include "tst_folderwalk.moc"
