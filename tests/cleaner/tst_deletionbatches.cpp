// FileDeleter's transactions, journal and halts on real archives: many recordings per
// transaction log and leave exactly what one recording per transaction does; the journal
// finishes what a crash left, is set aside when broken and falls back when it cannot be
// written; a locked database ends the deleting for the cycle; a file that cannot be removed
// after its row went stays pending; recordings on a read-only file system keep their rows.
#include "archivefixture.h"
#include "cleaner/deletionjournal.h"
#include "cleaner/filedeleter.h"
#include "common/logcapture.h"
#include "platform/machineidentity.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <sys/mount.h>
#include <unistd.h>

namespace {

const QString kFolder = QStringLiteral("D:\\Video\\Cam1\\");
const QString kTwinFolder = QStringLiteral("d:\\Video\\Cam1\\");

QDateTime dayStart(int day)
{
    return QDateTime(QDate(2019, 6, 1).addDays(day), QTime(10, 0));
}

// The file change counter of a SQLite database (header bytes 24..27): one more per committed
// write transaction in rollback-journal mode.
quint32 changeCounter(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray header = f.read(28);
    if (header.size() < 28) {
        return 0;
    }
    return quint32(quint8(header[24])) << 24 | quint32(quint8(header[25])) << 16 |
           quint32(quint8(header[26])) << 8 | quint32(quint8(header[27]));
}

// The identity of the fixture's installation, whose journals the tests write.
JournalIdentity fixtureIdentity()
{
    return JournalIdentity::forDatabase(ArchiveFixture::databasePath());
}

// Every entry below `root`, relative, sorted: files, folders and links.
QStringList tree(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        out.append(it.next().mid(root.size()));
    }
    out.sort();
    return out;
}

// A generated archive of `count` recordings over five days in D:\Video\Cam1, with what a
// real one holds beside ordinary recordings: missing files, files that protected rows and
// rows of the batch share through a folder row in another letter case, refused file names, a
// day folder that links outside, rows protected after the selection and twins of an ID.
struct Generated
{
    QVector<VideoEventRecord> records;
    QStringList paths;
};

Generated generate(ArchiveFixture& fx, quint32 seed, int count, FileDeleter& deleter)
{
    QRandomGenerator random(seed);
    fx.addCamera(1, QStringLiteral("Cam1"));
    const int folder = fx.addFolder(kFolder);
    const int twinFolder = fx.addFolder(kTwinFolder);
    fx.exec(QStringLiteral("BEGIN"));
    QVector<qint64> protectLater;
    for (int i = 0; i < count; ++i) {
        const qint64 id = i + 1;
        const QDateTime start = dayStart(i * 5 / count).addSecs(i);
        const int kind = int(random.bounded(100));
        QString name = QStringLiteral("r%1.mp4").arg(i);
        if (kind < 4) {
            name = QStringLiteral("..\\r%1.mp4").arg(i);  // refused
        }
        fx.addEvent(id, folder, 1, start, name, 16);
        const QString path = ArchiveFixture::recordingPath(kFolder, start, name);
        if (kind < 14) {
            continue;  // refused, or its file is missing
        }
        fx.writeFile(path);
        if (kind >= 14 && kind < 22) {
            // A protected row names the same file through the other folder row: it stays.
            fx.addEvent(100000 + id, twinFolder, 1, start, name, 16, true);
        } else if (kind >= 22 && kind < 27) {
            // A later recording of the batch names it too: it goes with that one.
            fx.addEvent(200000 + id, twinFolder, 1, start, name, 16);
        } else if (kind >= 27 && kind < 31) {
            protectLater.append(id);
        } else if (kind >= 31 && kind < 34) {
            fx.addEvent(id, folder, 1, start, name, 16, true);  // a twin of the ID
        }
    }
    // A day of plain recordings only: its folder goes with the last of them.
    for (int i = 0; i < 3; ++i) {
        const QDateTime start = dayStart(6).addSecs(i);
        const QString name = QStringLiteral("p%1.mp4").arg(i);
        fx.addEvent(count + i + 1, folder, 1, start, name, 16);
        fx.writeFile(ArchiveFixture::recordingPath(kFolder, start, name));
    }
    fx.exec(QStringLiteral("COMMIT"));
    // The fourth day's folder leads outside the archive: its recordings are refused.
    const QString fourth = fx.local(kFolder + dayStart(3).toString(QStringLiteral("yyyy_MM_dd")));
    QDir().mkpath(fx.at(QStringLiteral("outside")));
    QDir(fourth).removeRecursively();
    QFile::link(fx.at(QStringLiteral("outside")), fourth);

    Generated out;
    deleter.selectEvents(out.records, QStringLiteral(" WHERE VideoEvents.ID < 100000 ORDER BY "
                                                     "StartTime, VideoEvents.ID, PathID"));
    // The batch's second rows follow the first ones, as a later page would hand them over.
    QVector<VideoEventRecord> later;
    deleter.selectEvents(later, QStringLiteral(" WHERE VideoEvents.ID >= 200000 ORDER BY "
                                               "VideoEvents.ID"));
    out.records += later;
    for (const qint64 id : protectLater) {
        fx.exec(QStringLiteral("UPDATE VideoEvents SET ProtectedRec=1 WHERE ID=?"), {id});
    }
    out.paths = deleter.buildPaths(out.records);
    return out;
}

struct Outcome
{
    QStringList lines;
    QVector<qint64> rows;
    QStringList disk;
    quint32 transactions = 0;
};

// `variant`: statements run on the generated archive before deleting (indexes, rowids moved).
Outcome runGenerated(quint32 seed, int count, int batchSize, int pageSize,
                     const QStringList& variant = {})
{
    Outcome outcome;
    ArchiveFixture fx;
    if (!fx.isValid()) {
        return outcome;
    }
    LogCapture log(3);
    FileDeleter deleter(ArchiveFixture::databasePath());
    const Generated g = generate(fx, seed, count, deleter);
    for (const QString& statement : variant) {
        if (!fx.exec(statement)) {
            return outcome;
        }
    }
    deleter.setFixedBatchSize(batchSize);
    const QString dbFile = fx.local(ArchiveFixture::databasePath());
    const quint32 before = changeCounter(dbFile);
    log.clear();
    // Pages as the policies hand them over.
    for (int from = 0; from < g.records.size(); from += pageSize) {
        const QVector<VideoEventRecord> page = g.records.mid(from, pageSize);
        deleter.deleteFiles(g.paths.mid(from, pageSize), page, page.size());
    }
    outcome.transactions = changeCounter(dbFile) - before;
    outcome.lines = log.entries();
    outcome.rows = fx.eventIds();
    outcome.disk = tree(fx.at(QStringLiteral("d")));
    return outcome;
}

}  // namespace

class tst_DeletionBatches : public QObject
{
    Q_OBJECT

private slots:
    void sameAsOneByOne_data();
    void sameAsOneByOne();
    void journalReplay();
    void brokenJournalSetAside_data();
    void brokenJournalSetAside();
    void unwritableJournalFallsBack();
    void lockedDatabaseEndsDeleting();
    void unremovableFileStaysPending();
    void readOnlyFileSystemKeepsRows();
};

void tst_DeletionBatches::sameAsOneByOne_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<QStringList>("variant");
    // The indexes a recorder may keep, and rowids moved where the recorder's own may lie (the
    // IDs stay): the outcome may not change.
    const QStringList indexes{"CREATE INDEX VideoEvents_ID ON VideoEvents (ID)",
                              "CREATE INDEX VideoEvents_StartTime ON VideoEvents (StartTime)",
                              "CREATE INDEX VideoEvents_GIndex_StartTime ON VideoEvents (GIndex, "
                              "StartTime)",
                              "CREATE INDEX VideoEvents_PathID ON VideoEvents (PathID)"};
    QTest::newRow("seed 1, one page") << 1u << 100000 << QStringList();
    QTest::newRow("seed 2, pages of 97") << 2u << 97 << QStringList();
    QTest::newRow("seed 3, pages of 500") << 3u << 500 << QStringList();
    QTest::newRow("seed 1, one page, rowids far apart")
        << 1u << 100000
        << QStringList{"UPDATE VideoEvents SET rowid = -rowid",
                       "UPDATE VideoEvents SET rowid = -rowid * 1000003"};
    QTest::newRow("seed 2, pages of 97, the recorder's indexes, rowids above 2^32")
        << 2u << 97 << (indexes + QStringList{"UPDATE VideoEvents SET rowid = rowid + 4294967296"});
    QTest::newRow("seed 3, pages of 500, the recorder's indexes, rowids below 1")
        << 3u << 500 << (indexes + QStringList{"UPDATE VideoEvents SET rowid = rowid - 1000000000"});
}

// The lines, rows and disk after many recordings per transaction are exactly those after one
// recording per transaction; only the number of transactions differs. With the recorder's
// indexes or rowids elsewhere (the name index then scans) they are exactly those of the archive
// as generated.
void tst_DeletionBatches::sameAsOneByOne()
{
    QFETCH(quint32, seed);
    QFETCH(int, pageSize);
    QFETCH(QStringList, variant);
    const int count = 600;
    if (!variant.isEmpty()) {
        const Outcome moved = runGenerated(seed, count, 0, pageSize, variant);
        const Outcome plain = runGenerated(seed, count, 0, pageSize);
        QVERIFY(plain.lines.size() > count);
        QCOMPARE(moved.lines, plain.lines);
        QCOMPARE(moved.rows, plain.rows);
        QCOMPARE(moved.disk, plain.disk);
        return;
    }
    const Outcome single = runGenerated(seed, count, 1, pageSize);
    const Outcome batched = runGenerated(seed, count, 50, pageSize);
    const Outcome adapted = runGenerated(seed, count, 0, pageSize);

    QVERIFY(single.lines.size() > count);
    // The fixture holds what it should: every kind of line is there.
    const QString all = single.lines.join(QLatin1Char('\n'));
    for (const char* text :
         {"File kept, 1 other records still name it", "The file is not on the disk",
          "Remove from db is error", "rows matched, nothing deleted",
          "its file name is not a plain file name",
          "its day folder is not inside its archive folder", "Folder has been deleted"}) {
        QVERIFY2(all.contains(QLatin1String(text)), text);
    }
    QCOMPARE(batched.lines, single.lines);
    QCOMPARE(batched.rows, single.rows);
    QCOMPARE(batched.disk, single.disk);
    QCOMPARE(adapted.lines, single.lines);
    QCOMPARE(adapted.rows, single.rows);
    QCOMPARE(adapted.disk, single.disk);
    // One recording per transaction commits once per row deleted; batches of 50 once per 50
    // recordings with a row to delete (and once more per page at most).
    const int deleted = int(single.lines.filter(QStringLiteral("File removed, remove from db"))
                                .size());
    QCOMPARE(int(single.transactions), deleted);
    const int pages = (count + 3 + pageSize - 1) / pageSize;
    QVERIFY2(int(batched.transactions) <= count / 50 + pages + 1,
             qPrintable(QStringLiteral("%1 transactions").arg(batched.transactions)));
}

// What a crash leaves in the journal is finished: a row still there keeps its file; a row
// gone takes its file and emptied day folder (also when the file was already gone), unless
// another row names the file or its day folder now leads elsewhere.
void tst_DeletionBatches::journalReplay()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const int folder = fx.addFolder(kFolder);
    const int twin = fx.addFolder(kTwinFolder);
    const QStringList names{"kept.mp4", "gone.mp4", "shared.mp4", "moved.mp4", "absent.mp4"};
    QVector<JournalEntry> entries;
    for (int i = 0; i < names.size(); ++i) {
        const QDateTime start = dayStart(i);
        const QString path = ArchiveFixture::recordingPath(kFolder, start, names.at(i));
        if (names.at(i) != QLatin1String("absent.mp4")) {
            QVERIFY(fx.writeFile(path));
        } else {
            QDir().mkpath(QFileInfo(fx.local(path)).path());
        }
        JournalEntry entry;
        entry.id = i + 1;
        entry.file = QFileInfo(fx.local(path)).canonicalFilePath();
        entry.dayFolder = QFileInfo(fx.local(path)).canonicalPath();
        if (entry.file.isEmpty()) {
            entry.dayFolder = QFileInfo(QFileInfo(fx.local(path)).path()).canonicalFilePath();
            entry.file = entry.dayFolder + QLatin1Char('/') + names.at(i);
        }
        entry.pathText = path;
        entries.append(entry);
    }
    // Files outside every archive folder of the installation, in day folders of their own: one
    // in a folder no drive of the archive holds, one in an archive folder that no VideoArchive
    // row names (another installation's on the same disk).
    const QStringList outside{fx.at(QStringLiteral("elsewhere/2019_06_06/outside.mp4")),
                              fx.local(QStringLiteral("D:\\Other\\Cam9\\2019_06_07\\foreign.mp4"))};
    for (int i = 0; i < outside.size(); ++i) {
        QVERIFY(QDir().mkpath(QFileInfo(outside.at(i)).path()));
        QFile file(outside.at(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
        JournalEntry entry;
        entry.id = 6 + i;
        entry.file = QFileInfo(outside.at(i)).canonicalFilePath();
        entry.dayFolder = QFileInfo(outside.at(i)).canonicalPath();
        entry.pathText = i == 0 ? QStringLiteral("X:\\Elsewhere\\2019_06_06\\outside.mp4")
                                : QStringLiteral("D:\\Other\\Cam9\\2019_06_07\\foreign.mp4");
        entries.append(entry);
    }
    fx.addEvent(1, folder, 1, dayStart(0), names.at(0), 16);              // row still there
    fx.addEvent(30, twin, 1, dayStart(2), names.at(2), 16, true);         // names shared.mp4
    // moved.mp4's day folder is now a link to a folder outside.
    const QString movedDay = entries.at(3).dayFolder;
    QVERIFY(QDir().rename(movedDay, fx.at(QStringLiteral("outside"))));
    QVERIFY(QFile::link(fx.at(QStringLiteral("outside")), movedDay));

    const QString journalFile = fx.at(QStringLiteral("state/journal.db"));
    LogCapture log(3);
    {
        DeletionJournal journal(journalFile, fixtureIdentity());
        QVERIFY(journal.isOpen());
        QVERIFY(journal.write(entries));
    }
    DeletionJournal journal(journalFile, fixtureIdentity());
    QCOMPARE(journal.entries().size(), entries.size());
    DeletionCycle cycle(&journal);
    FileDeleter deleter(ArchiveFixture::databasePath());
    deleter.setDeletionCycle(&cycle);
    log.clear();
    deleter.finishJournal();

    const auto text = [&](int i) { return entries.at(i).pathText; };
    QCOMPARE(log.messages(),
             (QStringList{
                 "The deletion journal holds 7 recordings to finish",
                 "Journal: the row of the recording 1 is still there, its entry is dropped and "
                 "nothing is touched " + text(0),
                 "Journal: the recording 2 was deleted, its file is removed " + text(1),
                 "Journal: folder has been deleted D:\\Video\\Cam1\\2019_06_02",
                 "Journal: the recording 3 was deleted, its file is kept, 1 other records still "
                 "name it " + text(2),
                 "Journal: the recording 4 was deleted, its day folder no longer resolves to "
                 "itself, the file is left " + text(3),
                 "Journal: the recording 5 was deleted, its file is no longer on the disk " +
                     text(4),
                 // A crash after its file went and before its day folder: the folder goes now.
                 "Journal: folder has been deleted D:\\Video\\Cam1\\2019_06_05",
                 "Journal: the entry of the recording 6 names a file outside every archive "
                 "folder of this installation, it is dropped and nothing is touched: " +
                     text(5) + ", " + entries.at(5).file,
                 "Journal: the entry of the recording 7 names a file outside every archive "
                 "folder of this installation, it is dropped and nothing is touched: " +
                     text(6) + ", " + entries.at(6).file}));
    QCOMPARE(log.entries().filter(QStringLiteral("ERROR|Journal: the entry of")).size(), 2);
    for (const QString& file : outside) {
        QVERIFY2(existsOnDisk(file), qPrintable(file));
    }
    QVERIFY(existsOnDisk(entries.at(0).file));
    QVERIFY(!existsOnDisk(entries.at(1).dayFolder));
    QVERIFY(!existsOnDisk(entries.at(4).dayFolder));
    QVERIFY(existsOnDisk(entries.at(2).file));
    QVERIFY(existsOnDisk(fx.at(QStringLiteral("outside/moved.mp4"))));
    QVERIFY(journal.entries().isEmpty());
    QCOMPARE(fx.eventIds(), (QVector<qint64>{1, 30}));
}

namespace {

const QString kOurDatabase = QStringLiteral("/srv/recorder/Recorder/VideoArchive.db");

// The bytes of a journal file made by `make` on a connection of its own to a new file.
QByteArray journalBytes(const std::function<void(QSqlDatabase&, const QString&)>& make)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("journal.db"));
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("journal-maker"));
        db.setDatabaseName(file);
        if (db.open()) {
            make(db, file);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("journal-maker"));
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A journal of `identity` holding one entry, written by the journal itself.
QByteArray journalOf(const JournalIdentity& identity, int format = JournalIdentity::kFormat)
{
    return journalBytes([&](QSqlDatabase& db, const QString& file) {
        db.close();
        QFile::remove(file);
        {
            DeletionJournal journal(file, identity);
            JournalEntry entry;
            entry.id = 4;
            entry.file = QStringLiteral("/srv/archive/Cam1/2019_06_01/a.mp4");
            journal.write({entry});
        }
        db.open();
        if (format != JournalIdentity::kFormat) {
            QSqlQuery(db).exec(QStringLiteral("PRAGMA user_version=%1").arg(format));
        }
    });
}

}  // namespace

void tst_DeletionBatches::brokenJournalSetAside_data()
{
    const JournalIdentity ours(kOurDatabase, platform::machineIdentity());
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");  // "": the journal is ours and kept
    QTest::newRow("this installation's") << journalOf(ours) << QString();
    QTest::newRow("not a database") << QByteArray("this is not an SQLite file at all, but text")
                                    << QStringLiteral("file is not a database");
    QTest::newRow("truncated database")
        << QByteArray("SQLite format 3\0\x10\x00\x01\x01", 20) << QStringLiteral("(");
    QTest::newRow("zero bytes") << QByteArray() << QStringLiteral("(it is empty, 0 bytes)");
    // The release before the marker wrote the same table, nothing else.
    QTest::newRow("earlier release") << journalBytes([](QSqlDatabase& db, const QString&) {
        QSqlQuery query(db);
        query.exec(QStringLiteral(
            "CREATE TABLE Entries (ID INTEGER PRIMARY KEY, File TEXT NOT NULL, DayFolder TEXT "
            "NOT NULL, PathText TEXT NOT NULL, Pending INTEGER NOT NULL DEFAULT 0)"));
        query.exec(
            QStringLiteral("INSERT INTO Entries VALUES (4, '/srv/archive/a.mp4', "
                           "'/srv/archive', 'D:\\a.mp4', 0)"));
    }) << QStringLiteral("(it carries no marker of a Tidewell deletion journal: a file of another "
                         "program, or a journal of an earlier release; it holds 1 recordings)");
    QTest::newRow("another format")
        << journalOf(ours, JournalIdentity::kFormat + 1)
        << QStringLiteral("(it is written in format 3, this release reads format 2; it holds 1 "
                          "recordings)");
    QTest::newRow("another installation")
        << journalOf(JournalIdentity(QStringLiteral("/srv/other/Recorder/VideoArchive.db"),
                                     platform::machineIdentity()))
        << QStringLiteral(
               "(it belongs to another installation: its database is "
               "/srv/other/Recorder/VideoArchive.db, this installation's is ") +
               kOurDatabase + QStringLiteral("; it holds 1 recordings)");
    QTest::newRow("another machine")
        << journalOf(JournalIdentity(kOurDatabase, QStringLiteral("0123456789abcdef")))
        << QStringLiteral("(it was written on another machine (machine ID 0123456789abcdef, this "
                          "one is ") +
               (platform::machineIdentity().isEmpty() ? QStringLiteral("none")
                                                       : platform::machineIdentity()) +
               QStringLiteral("); it holds 1 recordings)");
}

// A journal that is not this installation's, or cannot be read, is renamed aside as it is, one
// ERROR says so and that deletions may have been lost, and a new, empty one works; none of its
// entries is used. This installation's own is kept with its entries, without a line.
void tst_DeletionBatches::brokenJournalSetAside()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("journal.db"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(content), qint64(content.size()));
    }
    LogCapture log(3);
    DeletionJournal journal(file, JournalIdentity(kOurDatabase, platform::machineIdentity()));
    QVERIFY2(journal.isOpen(), qPrintable(journal.errorString()));
    const QStringList aside =
        QDir(dir.path()).entryList({QStringLiteral("journal.db.broken-*")}, QDir::Files);
    if (reason.isEmpty()) {
        QVERIFY(aside.isEmpty());
        QVERIFY(log.entries().isEmpty());
        QCOMPARE(journal.entries().size(), 1);
        return;
    }
    QCOMPARE(aside.size(), 1);
    QFile kept(dir.filePath(aside.at(0)));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), content);
    QCOMPARE(log.entries().size(), 1);
    const QString line = log.entries().at(0);
    QVERIFY2(line.startsWith(QLatin1String("ERROR|The deletion journal ") + file +
                             QLatin1String(" cannot be used (")) &&
                 line.contains(reason) &&
                 line.endsWith(QLatin1String(", it is set aside as ") + dir.filePath(aside.at(0)) +
                               QLatin1String(" and a new one is started; pending deletions it "
                                             "held may have been lost, `tidewellctl audit` "
                                             "finds their files")),
             qPrintable(line));
    QVERIFY(journal.entries().isEmpty());
    JournalEntry entry;
    entry.id = 9;
    entry.file = QStringLiteral("/x/y");
    QVERIFY(journal.write({entry}));
    QCOMPARE(journal.entries().size(), 1);
    // The new one is made whole before it takes the journal's place: nothing else is left.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".new")),
             QStringList());
}

// A journal that cannot be written: cleaning goes on one recording per transaction, with one
// ERROR line for the cycle.
void tst_DeletionBatches::unwritableJournalFallsBack()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const int folder = fx.addFolder(kFolder);
    for (int i = 0; i < 20; ++i) {
        fx.addEvent(i + 1, folder, 1, dayStart(0).addSecs(i), QStringLiteral("r%1").arg(i), 16);
        QVERIFY(fx.writeFile(ArchiveFixture::recordingPath(kFolder, dayStart(0).addSecs(i),
                                                           QStringLiteral("r%1").arg(i))));
    }
    // Its folder cannot be made: a file stands where it would be.
    QVERIFY(fx.writeFile(QStringLiteral("C:\\state")));
    DeletionJournal journal(fx.at(QStringLiteral("c/state/journal.db")), fixtureIdentity());
    QVERIFY(!journal.isOpen());

    LogCapture log(3);
    FileDeleter deleter(ArchiveFixture::databasePath());
    DeletionCycle cycle(&journal);
    deleter.setDeletionCycle(&cycle);
    QVector<VideoEventRecord> records;
    deleter.selectEvents(records, QStringLiteral(" ORDER BY StartTime"));
    const QString dbFile = fx.local(ArchiveFixture::databasePath());
    const quint32 before = changeCounter(dbFile);
    log.clear();
    deleter.deleteFiles(deleter.buildPaths(records).mid(0, 10), records.mid(0, 10), 10);
    deleter.deleteFiles(deleter.buildPaths(records).mid(10), records.mid(10), 10);
    QCOMPARE(changeCounter(dbFile) - before, 20u);
    QVERIFY(fx.eventIds().isEmpty());
    QCOMPARE(log.entries().filter(QStringLiteral("ERROR|")).size(), 1);
    QVERIFY(log.entries().at(0).startsWith(QLatin1String("ERROR|The deletion journal ")));
    QCOMPARE(log.messages().filter(QStringLiteral("File to delete")).size(), 20);
}

// Another connection holds the write lock beyond the busy timeout: the batch's rows stay, its
// files are untouched, one ERROR ends the deleting for the cycle; the next cycle deletes them.
void tst_DeletionBatches::lockedDatabaseEndsDeleting()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const int folder = fx.addFolder(kFolder);
    QStringList files;
    for (int i = 0; i < 30; ++i) {
        const QString path = ArchiveFixture::recordingPath(kFolder, dayStart(i % 3).addSecs(i),
                                                           QStringLiteral("r%1").arg(i));
        fx.addEvent(i + 1, folder, 1, dayStart(i % 3).addSecs(i), QStringLiteral("r%1").arg(i), 16);
        QVERIFY(fx.writeFile(path));
        files.append(fx.local(path));
    }
    QVector<VideoEventRecord> records;
    {
        FileDeleter reader(ArchiveFixture::databasePath());
        reader.selectEvents(records, QStringLiteral(" ORDER BY StartTime"));
    }
    QCOMPARE(records.size(), 30);

    // The writer: a process of its own, holding BEGIN IMMEDIATE until its input ends.
    QProcess writer;
    writer.start(QStringLiteral("sqlite3"), {fx.local(ArchiveFixture::databasePath())});
    if (!writer.waitForStarted()) {
        QSKIP("the sqlite3 command is not installed");
    }
    writer.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
    QVERIFY(writer.waitForReadyRead(5000));

    LogCapture log(3);
    {
        DeletionCycle cycle;
        FileDeleter deleter(ArchiveFixture::databasePath());
        deleter.setDeletionCycle(&cycle);
        log.clear();
        deleter.deleteFiles(deleter.buildPaths(records), records, records.size());
        QVERIFY(deleter.haltRequested());
        QVERIFY(cycle.lockedOut());
    }
    const QStringList entries = log.entries();
    QCOMPARE(entries.size(), 1);
    QVERIFY2(entries.at(0).startsWith(
                 QLatin1String("ERROR|The archive database stayed locked beyond the busy "
                               "timeout")),
             qPrintable(entries.at(0)));
    QVERIFY(entries.at(0).contains(QLatin1String("the recording 1 and those after it")));
    QVERIFY(entries.at(0).endsWith(ArchiveFixture::recordingPath(
        kFolder, records.at(0).startTime, records.at(0).fileName)));
    for (const QString& file : files) {
        QVERIFY2(existsOnDisk(file), qPrintable(file));
    }

    writer.write("COMMIT;\n");
    writer.closeWriteChannel();
    QVERIFY(writer.waitForFinished(5000));
    QCOMPARE(fx.eventIds().size(), 30);

    DeletionCycle next;
    FileDeleter deleter(ArchiveFixture::databasePath());
    deleter.setDeletionCycle(&next);
    deleter.deleteFiles(deleter.buildPaths(records), records, records.size());
    QVERIFY(!deleter.haltRequested());
    QVERIFY(fx.eventIds().isEmpty());
    for (const QString& file : files) {
        QVERIFY2(!existsOnDisk(file), qPrintable(file));
    }
}

// A file that exists and cannot be removed once its row went: an ERROR with the system's
// reason, the entry stays pending and every later cycle tries it again until it goes.
void tst_DeletionBatches::unremovableFileStaysPending()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const int folder = fx.addFolder(kFolder);
    const QString path = ArchiveFixture::recordingPath(kFolder, dayStart(0), "stuck.mp4");
    fx.addEvent(1, folder, 1, dayStart(0), QStringLiteral("stuck.mp4"), 16);
    // An immutable file where the file system allows it, a folder in its place otherwise:
    // either way unlink refuses.
    QVERIFY(fx.writeFile(path));
    const QString local = fx.local(path);
    bool immutable =
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), local}) == 0;
    if (!immutable) {
        QVERIFY(QFile::remove(local));
        QVERIFY(QDir().mkpath(local + QStringLiteral("/inside")));
    }
    const auto release = [&] {
        if (immutable) {
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), local});
        }
    };

    const QString journalFile = fx.at(QStringLiteral("state/journal.db"));
    DeletionJournal journal(journalFile, fixtureIdentity());
    QVERIFY(journal.isOpen());
    LogCapture log(3);
    {
        DeletionCycle cycle(&journal);
        FileDeleter deleter(ArchiveFixture::databasePath());
        deleter.setDeletionCycle(&cycle);
        QVector<VideoEventRecord> records;
        deleter.selectEvents(records, QString());
        log.clear();
        deleter.deleteFiles(deleter.buildPaths(records), records, 1);
    }
    QStringList entries = log.entries();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0), "|File removed, remove from db " + path);
    QVERIFY2(entries.at(1).startsWith(QLatin1String("ERROR|The file could not be removed (")) &&
                 entries.at(1).endsWith(
                     "), it stays in the deletion journal and is tried again at the next cycle " +
                     path),
             qPrintable(entries.at(1)));
    QVERIFY(fx.eventIds().isEmpty());
    QCOMPARE(journal.entries().size(), 1);
    QVERIFY(journal.entries().at(0).pending);

    // The next cycle: still stuck.
    {
        DeletionCycle cycle(&journal);
        FileDeleter deleter(ArchiveFixture::databasePath());
        deleter.setDeletionCycle(&cycle);
        log.clear();
        deleter.finishJournal();
    }
    entries = log.entries();
    QCOMPARE(entries.size(), 2);
    QVERIFY2(entries.at(1).startsWith(QLatin1String("ERROR|Journal: the recording 1 was deleted, "
                                                    "its file could not be removed (")),
             qPrintable(entries.at(1)));
    QCOMPARE(journal.entries().size(), 1);

    // Removable again: the cycle after that removes it and its day folder.
    release();
    if (!immutable) {
        QVERIFY(QDir(local).removeRecursively());
        QVERIFY(fx.writeFile(path));
    }
    {
        DeletionCycle cycle(&journal);
        FileDeleter deleter(ArchiveFixture::databasePath());
        deleter.setDeletionCycle(&cycle);
        log.clear();
        deleter.finishJournal();
    }
    QCOMPARE(log.messages(),
             (QStringList{"The deletion journal holds 1 recordings to finish",
                          "Journal: the recording 1 was deleted, its file is removed " + path,
                          "Journal: folder has been deleted D:\\Video\\Cam1\\2019_06_01"}));
    QVERIFY(!existsOnDisk(QFileInfo(local).path()));
    QVERIFY(journal.entries().isEmpty());
}

// Day folders on a file system mounted read-only: the rows stay, each refusal says why.
void tst_DeletionBatches::readOnlyFileSystemKeepsRows()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    const QString mountPoint = fx.at(QStringLiteral("d/Video"));
    QVERIFY(QDir().mkpath(mountPoint));
    if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=1m") != 0) {
        QSKIP("no tmpfs can be mounted here (not root, or no mount permission)");
    }
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(mountPoint), MNT_DETACH); });
    fx.addCamera(1, QStringLiteral("Cam1"));
    const int folder = fx.addFolder(kFolder);
    for (int i = 0; i < 3; ++i) {
        fx.addEvent(i + 1, folder, 1, dayStart(i), QStringLiteral("r.mp4"), 16);
        QVERIFY(fx.writeFile(ArchiveFixture::recordingPath(kFolder, dayStart(i), "r.mp4")));
    }
    QVERIFY(::mount(nullptr, QFile::encodeName(mountPoint).constData(), nullptr,
                    MS_REMOUNT | MS_RDONLY, nullptr) == 0);

    LogCapture log(3);
    FileDeleter deleter(ArchiveFixture::databasePath());
    QVector<VideoEventRecord> records;
    deleter.selectEvents(records, QStringLiteral(" ORDER BY StartTime"));
    log.clear();
    deleter.deleteFiles(deleter.buildPaths(records), records, records.size());
    QStringList expected;
    for (int i = 0; i < 3; ++i) {
        expected << QStringLiteral("ERROR|The recording %1 is not deleted, the service cannot "
                                   "remove its file, its file system is mounted read-only: ")
                            .arg(i + 1) +
                        ArchiveFixture::recordingPath(kFolder, dayStart(i), "r.mp4");
    }
    QCOMPARE(log.entries(), expected);
    QCOMPARE(fx.eventIds(), (QVector<qint64>{1, 2, 3}));
}

QTEST_GUILESS_MAIN(tst_DeletionBatches)
#include "tst_deletionbatches.moc"
