// Whole cleaning cycles on generated installations (tools/samplearchive.py: two archive drives,
// a folder nested in another, protected and expired recordings) with hostile rows added (a
// recording without a start time, one whose file name leaves its folder, one whose day folder
// is a link, twins sharing an ID, recordings tied on their start time, two rows naming one
// file). The cycle's log entries and the rows, files and folders it leaves must be exactly
// the ones recorded in tests/cleaner/cyclecompare/ from the cleaner that read every recording
// of a selection at once, before recordings were read page by page (seeds 1 to 5), or from the
// cleaner that read them in windows of the recorder's indexes (seed 6, IDs that are the
// rowids); the pages are made small here so that ties, shared files and refusals fall on their
// boundaries. The same installations are also cleaned without the recorder's indexes (the
// rows then read by scans of the table) and with their rowids moved below 1, above 2^32 or far
// apart: the outcome may not change, line for line.
// TIDEWELL_RECORD_CYCLES=<folder> writes the outcomes there instead of comparing them.
#include "archive_db/eventstream.h"
#include "archive_db/keyedselection.h"
#include "archive_db/oledate.h"
#include "archive_db/rowscan.h"
#include "cleaner/agecensus.h"
#include "camera/cameraxmlloader.h"
#include "cleaner/cleaningcycle.h"
#include "common/logcapture.h"
#include "platform/drivemap.h"
#include "platform/registry.h"
#include "platform/volume.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr qint64 kMiB = 1048576;

struct Volume
{
    double totalMb;
    double freeMb;
};
using Volumes = QMap<QString, Volume>;

}  // namespace

Q_DECLARE_METATYPE(Volumes)

namespace {

// Local noon nearest to the clock: the generated recordings lie a day clear of every cut-off
// for twelve hours either side of it, so the same recordings expire whenever the test runs.
QDateTime nearestNoon()
{
    const QDateTime now = QDateTime::currentDateTime();
    QDateTime noon(now.date(), QTime(12, 0));
    if (now.secsTo(noon) < -12 * 3600) {
        noon = noon.addDays(1);
    } else if (now.secsTo(noon) > 12 * 3600) {
        noon = noon.addDays(-1);
    }
    return noon;
}

// Dates and the temporary folder as offsets and placeholders, so that outcomes recorded on one
// day compare with those of another.
QString normalised(QString text, const QDate& today, const QString& root)
{
    text.replace(root, QStringLiteral("<root>"));
    static const QRegularExpression cutoff(
        QStringLiteral("^(\\|Date from )\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
    text.replace(cutoff, QStringLiteral("\\1<cutoff>"));
    // The days a camera keeps count to the clock, not to the day the recordings were made for.
    static const QRegularExpression kept(
        QStringLiteral("^(\\|Camera .* keeps )\\d+\\.\\d( of \\d+ days: )"));
    text.replace(kept, QStringLiteral("\\1<days>\\2"));
    static const QRegularExpression day(QStringLiteral("(\\d{4})_(\\d\\d)_(\\d\\d)"));
    QString out;
    int last = 0;
    QRegularExpressionMatchIterator it = day.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        out += text.mid(last, m.capturedStart() - last);
        out += date.isValid() ? QStringLiteral("day%1").arg(date.daysTo(today)) : m.captured();
        last = m.capturedEnd();
    }
    return out + text.mid(last);
}

// Sorts the age policy's lines of each camera (from its "Date from" line on).
void sortAgeBlocks(QStringList& lines)
{
    const int end = lines.indexOf(QStringLiteral("|deleteFilesAndRecordBdOnInterval end"));
    int block = lines.indexOf(QStringLiteral("|deleteFilesAndRecordBdOnInterval begin")) + 1;
    for (int i = block; block > 0 && i <= end; ++i) {
        if (i == end || lines.at(i).startsWith(QStringLiteral("|Date from"))) {
            std::sort(lines.begin() + block, lines.begin() + i);
            block = i;
        }
    }
}

// Every file, folder and link below `dir`, hidden ones too, relative and sorted.
QStringList tree(const QString& dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Tidewell's own state (the deletion journal) is not part of the archive.
        if (path.mid(dir.size() + 1).startsWith(QLatin1String("C/Recorder/videolog"))) {
            continue;
        }
        const QFileInfo info = it.fileInfo();
        const QString kind = info.isSymLink() ? QStringLiteral("link")
                             : info.isDir()   ? QStringLiteral("dir")
                                              : QStringLiteral("file");
        entries.append(kind + QLatin1Char(' ') + path.mid(dir.size() + 1));
    }
    entries.sort();
    return entries;
}

class Database
{
public:
    explicit Database(const QString& file)
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("cycles"));
        m_db.setDatabaseName(file);
        m_db.open();
    }
    ~Database()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("cycles"));
    }
    bool exec(const QString& statement, const QVariantList& values = {})
    {
        QSqlQuery query(m_db);
        query.prepare(statement);
        for (const QVariant& v : values) {
            query.addBindValue(v);
        }
        if (!query.exec()) {
            qWarning() << statement << query.lastError().text();
            return false;
        }
        return true;
    }
    QStringList rows(const QString& statement)
    {
        QStringList out;
        QSqlQuery query(m_db);
        query.exec(statement);
        while (query.next()) {
            QStringList fields;
            for (int i = 0; i < query.record().count(); ++i) {
                fields.append(query.value(i).isNull() ? QStringLiteral("NULL")
                                                      : query.value(i).toString());
            }
            out.append(fields.join(QLatin1Char(' ')));
        }
        return out;
    }

private:
    QSqlDatabase m_db;
};

}  // namespace

class tst_CycleCompare : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void cycle_data();
    void cycle();
};

void tst_CycleCompare::cleanup()
{
    platform::setVolumeQuery({});
    EventStream::setDefaultWindows(EventStream::kPageRows, EventStream::kCountRows);
    RowScan::setWindowRows(RowScan::kWindowRows);
    KeyedSelection::setChunkKeys(KeyedSelection::kChunkKeys);
    AgeCensus::setBudget(AgeCensus::kBudget);
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
}

void tst_CycleCompare::cycle_data()
{
    QTest::addColumn<QStringList>("generate");  // samplearchive.py options
    QTest::addColumn<Volumes>("volumes");       // per root; others cannot be queried
    QTest::addColumn<double>("share");
    QTest::addColumn<int>("pageRows");
    // Whether the age policy's order is compared too. Without the recorder's (GIndex,
    // StartTime) index the one-shot read returned a camera's expired recordings in the table's
    // order; pages are always in (StartTime, ID) order, which is the order that read had with
    // the index. Then each camera's lines are compared as a set, everything else exactly.
    QTest::addColumn<bool>("ageOrder");
    // What is done to the installation once its hostile rows are in: statements run on it.
    QTest::addColumn<QStringList>("variant");
    // The recorded outcome compared with (its file name without ".txt"); empty: the row's own.
    QTest::addColumn<QString>("recorded");

    const QStringList common{"--cameras", "6", "--nested", "--archive-drives", "D,E",
                             "--recorder-indexes", "--days", "6"};
    // D: short of space by 12 MB (the floor rule), E: over its share, C: within it.
    const Volumes shortAndOver{{"C:", {100000, 50000}},
                               {"D:", {100000, 988}},
                               {"E:", {60, 5000}}};
    // Without the recorder's indexes; rowids moved (the IDs stay), their order kept.
    const QStringList noIndexes{"DROP INDEX VideoEvents_StartTime",
                                "DROP INDEX VideoEvents_GIndex_StartTime",
                                "DROP INDEX VideoEvents_PathID"};
    const QStringList above32{"UPDATE VideoEvents SET rowid = rowid + 4294967296"};
    const QStringList below1{"UPDATE VideoEvents SET rowid = rowid - 1000000000"};
    const QStringList gaps{"UPDATE VideoEvents SET rowid = -rowid",
                           "UPDATE VideoEvents SET rowid = -rowid * 1000003"};
    const QStringList seed1{"--seed", "1", "--recordings", "300", "--expired", "30",
                            "--content", "sparse", "--file-size", "300000"};
    const QStringList seed2{"--seed", "2", "--recordings", "240", "--expired", "20",
                            "--protected", "0.4", "--content", "sparse", "--file-size", "500000"};
    const QStringList seed3{"--seed", "3", "--recordings", "200", "--expired", "12", "--content",
                            "byte"};
    const Volumes everyRecording{{"C:", {100000, 0}}, {"D:", {100000, 0}}, {"E:", {100000, 50000}}};
    const QStringList seed4{"--seed", "4", "--recordings", "300", "--expired", "40", "--content",
                            "sparse", "--file-size", "200000"};
    const Volumes eCannot{{"C:", {100000, 999}}, {"D:", {30, 5000}}};
    const QStringList seed6{"--key-style", "rowid", "--seed", "6", "--recordings", "260",
                            "--expired", "26", "--protected", "0.2", "--content", "sparse",
                            "--file-size", "350000"};

    QTest::newRow("seed 1, sparse files, pages of 7")
        << (common + seed1) << shortAndOver << 0.5 << 7 << true << QStringList() << QString();
    QTest::newRow("seed 1 without the recorder's indexes, pages of 7")
        << (common + seed1) << shortAndOver << 0.5 << 7 << true << noIndexes
        << QStringLiteral("seed-1-sparse-files-pages-of-7");
    QTest::newRow("seed 2, many protected, pages of 3")
        << (common + seed2) << shortAndOver << 0.4 << 3 << true << QStringList() << QString();
    QTest::newRow("seed 2 without the recorder's indexes, rowids above 2^32, pages of 3")
        << (common + seed2) << shortAndOver << 0.4 << 3 << true << (noIndexes + above32)
        << QStringLiteral("seed-2-many-protected-pages-of-3");
    QTest::newRow("seed 3, D: needs every recording, pages of 5")
        << (common + seed3) << everyRecording << 0.8 << 5 << true << QStringList() << QString();
    QTest::newRow("seed 3 without the recorder's indexes, rowids below 1, pages of 5")
        << (common + seed3) << everyRecording << 0.8 << 5 << true << (noIndexes + below1)
        << QStringLiteral("seed-3-D-needs-every-recording-pages-of-5");
    QTest::newRow("seed 3, rowids below 1, pages of 5")
        << (common + seed3) << everyRecording << 0.8 << 5 << true << below1
        << QStringLiteral("seed-3-D-needs-every-recording-pages-of-5");
    QTest::newRow("seed 4, E: cannot be measured, one page")
        << (common + seed4) << eCannot << 0.3 << 2000 << true << QStringList() << QString();
    QTest::newRow("seed 4 without the recorder's indexes, rowids far apart, one page")
        << (common + seed4) << eCannot << 0.3 << 2000 << true << (noIndexes + gaps)
        << QStringLiteral("seed-4-E-cannot-be-measured-one-page");
    QTest::newRow("seed 5, no recorder indexes, pages of 4")
        << (QStringList{"--cameras", "6", "--nested", "--archive-drives", "D,E", "--days", "6",
                        "--seed", "5", "--recordings", "200", "--expired", "20", "--content",
                        "sparse", "--file-size", "400000"})
        << shortAndOver << 0.5 << 4 << false << QStringList() << QString();
    QTest::newRow("seed 6, IDs that are the rowids, pages of 4")
        << (common + seed6) << shortAndOver << 0.5 << 4 << true << QStringList() << QString();
    QTest::newRow("seed 6 without the recorder's indexes, pages of 4")
        << (common + seed6) << shortAndOver << 0.5 << 4 << true << noIndexes
        << QStringLiteral("seed-6-IDs-that-are-the-rowids-pages-of-4");
}

void tst_CycleCompare::cycle()
{
    QFETCH(QStringList, generate);
    QFETCH(Volumes, volumes);
    QFETCH(double, share);
    QFETCH(int, pageRows);
    QFETCH(bool, ageOrder);
    QFETCH(QStringList, variant);
    QFETCH(QString, recorded);

    const QString source = qEnvironmentVariable("TIDEWELL_SOURCE_DIR");
    QVERIFY2(!source.isEmpty(), "TIDEWELL_SOURCE_DIR is not set (run the test through ctest)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path() + QStringLiteral("/install");
    const QDateTime noon = nearestNoon();

    QProcess generator;
    generator.start(QStringLiteral("python3"),
                    QStringList{source + QStringLiteral("/tools/samplearchive.py"),
                                QStringLiteral("generate"), root, QStringLiteral("--now"),
                                noon.toString(Qt::ISODate), QStringLiteral("--quiet")} +
                        generate);
    QVERIFY(generator.waitForFinished(120000));
    QVERIFY2(generator.exitCode() == 0, generator.readAllStandardError().constData());

    QFile manifestFile(root + QStringLiteral("/manifest.json"));
    QVERIFY(manifestFile.open(QIODevice::ReadOnly));
    const QJsonObject manifest = QJsonDocument::fromJson(manifestFile.readAll()).object();
    const QString registry = manifest[QStringLiteral("registry")].toObject()[QStringLiteral("file")].toString();
    const QString installPath = manifest[QStringLiteral("install_path")].toString();
    const QString database = manifest[QStringLiteral("database")].toString();
    const QJsonObject cam1 = manifest[QStringLiteral("cameras")].toArray().at(0).toObject();
    QCOMPARE(cam1[QStringLiteral("retention_days")].toInt(), 7);
    const int pathId = cam1[QStringLiteral("path_id")].toInt();
    const int gIndex = cam1[QStringLiteral("gindex")].toInt();
    const QString cam1Folder = cam1[QStringLiteral("local_folder")].toString();

    // Hostile rows on Cam 1 (7 days), older than its cut-off: the age policy meets them first,
    // and those it leaves are the oldest the disk-share policy meets.
    const bool rowIdKeys = manifest[QStringLiteral("key_style")].toString() == QLatin1String("rowid");
    {
        Database db(database);
        const QDateTime old = noon.addDays(-20).addSecs(-9 * 3600);
        const auto add = [&](qint64 id, const QVariant& start, const QString& name,
                             bool protectedRec = false) {
            return db.exec(QStringLiteral("INSERT INTO VideoEvents (ID, StartTime, EndTime, "
                                          "FileName, FileSize, GIndex, PathID, ProtectedRec) "
                                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                           {id, start, start, name, kMiB, gIndex, pathId,
                            protectedRec ? QVariant(1) : QVariant()});
        };
        const auto file = [&](const QDateTime& start, const QString& name) {
            const QString folder = cam1Folder + start.toString(QStringLiteral("yyyy_MM_dd"));
            QDir().mkpath(folder);
            QFile f(folder + QLatin1Char('/') + name);
            return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
        };
        QVERIFY(add(900001, QVariant(), QStringLiteral("nostart.mp4")));
        QVERIFY(add(900002, toOleDate(old), QStringLiteral("..\\escape.mp4")));
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("tie%1.mp4").arg(i);
            QVERIFY(add(900003 + i, toOleDate(old.addSecs(3600)), name));
            QVERIFY(file(old.addSecs(3600), name));
        }
        // A day folder that is a link to a folder outside the archive.
        const QDateTime linked = old.addDays(-1);
        QVERIFY(QDir().mkpath(root + QStringLiteral("/drives/D/Outside")));
        QFile outside(root + QStringLiteral("/drives/D/Outside/placeholder.mp4"));
        QVERIFY(outside.open(QIODevice::WriteOnly) && outside.write("z") == 1);
        QVERIFY(QFile::link(root + QStringLiteral("/drives/D/Outside"),
                            cam1Folder + linked.toString(QStringLiteral("yyyy_MM_dd"))));
        QVERIFY(add(900006, toOleDate(linked.addSecs(60)), QStringLiteral("placeholder.mp4")));
        QVERIFY(add(900007, toOleDate(old.addSecs(7200)), QStringLiteral("twin.mp4")));
        // IDs that are the rowids cannot be twins: a protected row names the file instead.
        QVERIFY(add(rowIdKeys ? 900010 : 900007, toOleDate(old.addSecs(7200)),
                    QStringLiteral("twin.mp4"), true));
        QVERIFY(file(old.addSecs(7200), QStringLiteral("twin.mp4")));
        QVERIFY(add(900008, toOleDate(old.addSecs(10800)), QStringLiteral("shared.mp4")));
        QVERIFY(add(900009, toOleDate(old.addSecs(14400)), QStringLiteral("shared.mp4")));
        QVERIFY(file(old.addSecs(10800), QStringLiteral("shared.mp4")));
        // The same on drive D: for the disk-share policy, on a camera kept by age (Overview,
        // 30 days), tied on their start time across page boundaries.
        const QJsonObject overview = manifest[QStringLiteral("cameras")].toArray().last().toObject();
        QCOMPARE(overview[QStringLiteral("name")].toString(), QStringLiteral("Overview"));
        const QDateTime older = noon.addDays(-25).addSecs(-3 * 3600);
        for (int i = 0; i < 9; ++i) {
            const QString name = QStringLiteral("otie%1.mp4").arg(i);
            QVERIFY(db.exec(QStringLiteral("INSERT INTO VideoEvents (ID, StartTime, EndTime, "
                                           "FileName, FileSize, GIndex, PathID) VALUES (?, ?, "
                                           "?, ?, ?, ?, ?)"),
                            {910000 + i, toOleDate(older), toOleDate(older), name, kMiB / 2,
                             overview[QStringLiteral("gindex")].toInt(),
                             overview[QStringLiteral("path_id")].toInt()}));
            const QString folder = overview[QStringLiteral("local_folder")].toString() +
                                   older.toString(QStringLiteral("yyyy_MM_dd"));
            QDir().mkpath(folder);
            QFile f(folder + QLatin1Char('/') + name);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write("y") == 1);
        }
        for (const QString& statement : variant) {
            QVERIFY2(db.exec(statement), qPrintable(statement));
        }
    }

    platform::DriveMap drives;
    QVERIFY(platform::readDriveMap(&drives, registry));
    platform::setDriveMap(drives);
    platform::setVolumeQuery([volumes](const QString& r) {
        platform::VolumeFigures v;
        if (volumes.contains(r)) {
            v.totalBytes = qint64(volumes[r].totalMb * kMiB);
            v.freeBytes = qint64(volumes[r].freeMb * kMiB);
            v.valid = true;
        }
        return v;
    });
    EventStream::setDefaultWindows(pageRows, pageRows * 3);
    // Scans in small windows, chunks and censuses too, so that their boundaries are crossed.
    RowScan::setWindowRows(pageRows * 2 + 1);
    KeyedSelection::setChunkKeys(pageRows * 4);
    AgeCensus::setBudget(pageRows * 8);

    const QString installFolder = installPath + QLatin1Char('\\');
    QVector<CameraSettings> cameras;
    {
        CameraXmlLoader loader(installFolder + QStringLiteral("VideoArchive.db"),
                               QStringLiteral("Pelto47"), QStringLiteral("pomel"));
        QVERIFY(loader.loadCameras(cameras));
    }

    LogCapture log(3);
    CleaningCycle cycle;
    cycle.run(installFolder, cameras, share);
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();

    QStringList outcome{QStringLiteral("# log")};
    for (const QString& entry : log.entries()) {
        // The summary line that ends a cycle carries its duration, which no two runs share;
        // its figures are checked where it is written (tst_timerfortidewellservice, e2e).
        if (entry.startsWith(QLatin1String("|Cycle summary: "))) {
            continue;
        }
        outcome.append(entry);
    }
    outcome.append(QStringLiteral("# rows"));
    {
        Database db(database);
        outcome += db.rows(QStringLiteral("SELECT ID, ProtectedRec FROM VideoEvents ORDER BY ID, rowid"));
    }
    outcome.append(QStringLiteral("# disk"));
    outcome += tree(root + QStringLiteral("/drives"));
    for (QString& line : outcome) {
        line = normalised(line, noon.date(), root);
    }

    const QString name = (recorded.isEmpty()
                              ? QString::fromLatin1(QTest::currentDataTag())
                                    .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")),
                                             QStringLiteral("-"))
                              : recorded) +
                         QStringLiteral(".txt");
    const QString recordTo = qEnvironmentVariable("TIDEWELL_RECORD_CYCLES");
    if (!recordTo.isEmpty() && recorded.isEmpty()) {
        QFile out(recordTo + QLatin1Char('/') + name);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(outcome.join(QLatin1Char('\n')).toUtf8() + '\n');
        return;
    }
    QFile expectedFile(source + QStringLiteral("/tests/cleaner/cyclecompare/") + name);
    QVERIFY2(expectedFile.open(QIODevice::ReadOnly), qPrintable(expectedFile.fileName()));
    QStringList expected =
        QString::fromUtf8(expectedFile.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (!ageOrder) {
        sortAgeBlocks(expected);
        sortAgeBlocks(outcome);
    }
    // The first line that differs, with its neighbourhood, says more than two long lists.
    for (int i = 0; i < qMax(expected.size(), outcome.size()); ++i) {
        const QString want = expected.value(i, QStringLiteral("<end>"));
        const QString got = outcome.value(i, QStringLiteral("<end>"));
        if (want != got) {
            QFAIL(qPrintable(QStringLiteral("line %1 differs\nexpected: %2\nactual:   %3\nbefore: %4")
                                 .arg(i + 1)
                                 .arg(want, got, outcome.mid(qMax(0, i - 5), 5).join('\n'))));
        }
    }
    QVERIFY(expected.size() > 50);
}

QTEST_GUILESS_MAIN(tst_CycleCompare)
#include "tst_cyclecompare.moc"
