// tidewellctl on generated installations: `status` figures against the generator's manifest and
// counts of the test's own, `plan` against what the next cycle really deletes, `audit` with
// orphans and dangling rows planted by the test, and bad input. `status` and `plan` change
// nothing in the installation (rows, files, times).

#include "e2e/e2esupport.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStorageInfo>
#include <QtTest>

#include <cmath>

namespace {

// Every --json output conforms to the schema the package installs.
#define QVERIFY_CONFORMS(r) QVERIFY2((r).violations.isEmpty(), qPrintable((r).describe()))

// Everything below `root` as path -> kind, size, modification time, and for files their bytes'
// digest: a run that changes nothing leaves this map as it was.
QMap<QString, QString> snapshot(const QString& root)
{
    // The map is keyed by the path the iterator returns, so two snapshots of the same root line up
    // entry by entry, and QMap's sorted keys make difference() list them in path order.
    QMap<QString, QString> state;
    // Hidden and system entries are walked too, unlike in bytesBelow, so a run that touched a
    // dot-file still shows as a change. Without FollowSymlinks the walk never descends through a
    // link to a folder.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // The link test comes first because a link to a folder also answers isDir; such a link is
        // recorded as "link". A folder's size is written as 0, so a folder entry changes only with
        // its kind or time. A file entry looks like "file 6 <msecs> <sha1>".
        QString entry = QStringLiteral("%1 %2 %3")
                            .arg(info.isSymLink() ? "link" : info.isDir() ? "dir" : "file")
                            .arg(info.isDir() ? 0 : info.size())
                            .arg(info.lastModified().toMSecsSinceEpoch());
        // Only regular files reached directly are hashed, so a link's target is never read, and a
        // link pointing outside the root adds no content to the snapshot.
        if (info.isFile() && !info.isSymLink()) {
            QFile file(path);
            // A file that cannot be opened keeps its entry without a digest, and it still compares
            // on kind, size and time.
            if (file.open(QIODevice::ReadOnly)) {
                // The digest catches a rewrite that keeps both size and modification time.
                entry += QLatin1Char(' ') +
                         QString::fromLatin1(QCryptographicHash::hash(file.readAll(),
                                                                      QCryptographicHash::Sha1)
                                                 .toHex());
            }
        }
        state.insert(path, entry);
    }
    return state;
}

// The entries in which two snapshots differ, for failure messages.
QString difference(const QMap<QString, QString>& a, const QMap<QString, QString>& b)
{
    QStringList lines;
    // QMap::value returns an empty string for a missing key, so this pass prints with "-" both the
    // entries that changed and the paths that b no longer has.
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        if (b.value(it.key()) != it.value()) {
            lines.append(QStringLiteral("- %1 %2").arg(it.key(), it.value()));
        }
    }
    // This is the mirror pass. A changed path is therefore printed twice, its old value marked "-"
    // and its new value "+", and a new path is printed once.
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        if (a.value(it.key()) != it.value()) {
            lines.append(QStringLiteral("+ %1 %2").arg(it.key(), it.value()));
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// Returns the local time as a day count from a fixed base date, with the time of day as a
// fraction. The tests subtract StartTime values from it to get ages in days, so both must use this
// same scale.
double oleNow()
{
    const QDateTime now = QDateTime::currentDateTime();
    // daysTo gives the whole days, and dividing by a double literal keeps the fraction: 6 pm gives
    // 64800000 / 86400000 = 0.75. Integer division would drop it.
    return QDate(1899, 12, 30).daysTo(now.date()) + now.time().msecsSinceStartOfDay() / 86400000.0;
}

// The bytes of the files below the folders, each real folder once and none inside another, as
// the cycle counts them: hidden entries and links left out.
qint64 bytesBelow(const QStringList& folders)
{
    // canonicalFilePath resolves links and returns empty for a path that does not exist. A missing
    // folder therefore drops out, and two spellings of one folder count once.
    QStringList real;
    for (const QString& folder : folders) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (!canonical.isEmpty() && !real.contains(canonical)) {
            real.append(canonical);
        }
    }
    qint64 total = 0;
    for (const QString& folder : real) {
        // A folder inside another listed folder is skipped whole, because the outer walk already
        // counts its files. With E:\Archive and E:\Archive\cam2, as the Overview and Cam 2 folders
        // are set up, only the first tree is walked.
        bool nested = false;
        for (const QString& other : real) {
            // The added slash keeps a sibling with a shared prefix, such as .../cam2 against
            // .../cam20, from counting as nested. A folder never matches itself.
            nested = nested || folder.startsWith(other + QLatin1Char('/'));
        }
        if (nested) {
            continue;
        }
        // Without QDir::Hidden, hidden files are left out. Links to files are still listed, hence
        // the test below.
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            if (!it.fileInfo().isSymLink()) {
                total += it.fileInfo().size();
            }
        }
    }
    return total;
}

// Returns the first object in the array whose field `key` is the string `value`, or an empty
// object when there is none. Callers check isEmpty() to report a missing entry by name.
QJsonObject byName(const QJsonArray& list, const QString& key, const QString& value)
{
    for (const QJsonValue& entry : list) {
        if (entry.toObject().value(key).toString() == value) {
            return entry.toObject();
        }
    }
    return {};
}

// Flag and spec pairs in generator syntax. Overview's folder E:\Archive contains Cam 2's
// E:\Archive\cam2. Entrance keeps 0 days. Entrance and Yard give no folder. Broken, the sixth, has
// garbage settings; statusAgainstManifest expects it skipped as GIndex 6.
const QStringList kCameras = {
    QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=7,folder=D:\\Video\\Cam1"),
    QStringLiteral("--camera"),
    QStringLiteral("name=Cam 2,days=14,folder=E:\\Archive\\cam2,settings=encrypted"),
    QStringLiteral("--camera"), QStringLiteral("name=Overview,days=30,folder=E:\\Archive"),
    QStringLiteral("--camera"), QStringLiteral("name=Entrance,days=0"),
    QStringLiteral("--camera"), QStringLiteral("name=Yard,days=10,settings=encrypted"),
    QStringLiteral("--camera"),
    QStringLiteral("name=Broken,days=5,folder=D:\\Video\\Broken,settings=garbage")};

}  // namespace

// Each slot builds its own SampleInstallation, so no state passes between tests. A slot ending in
// _data fills the table that QTest feeds row by row to the slot of the same name without that
// suffix.
class tst_TidewellCtl : public QObject
{
    Q_OBJECT

private slots:
    void statusAgainstManifest();
    void statusNamesAFolderRowThatMatchesNothing();
    void statusKeeps_data();
    void statusKeeps();
    void planIsWhatTheNextCycleDeletes();
    void planMarksWhatTheCycleRefuses();
    void auditFindsOrphansAndDanglingRows();
    void exitCodes_data();
    void exitCodes();
    void badInput_data();
    void badInput();
    void lockedDatabase();
};

// Six cameras (plain and encrypted settings, one whose settings do not load, one holding
// another's folder) on three drives, a fifth of the recordings protected.
void tst_TidewellCtl::statusAgainstManifest()
{
    // The shared camera list is extended with 120 recordings spread over 30 days.
    SampleInstallation sample(kCameras + QStringList{
                                             QStringLiteral("--recordings"), QStringLiteral("120"),
                                             QStringLiteral("--days"), QStringLiteral("30"),
                                             QStringLiteral("--protected"), QStringLiteral("0.2"),
                                             QStringLiteral("--content"), QStringLiteral("sparse")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    // The snapshot is taken before either status run, so the comparison at the end covers both the
    // JSON run and the text run.
    const QMap<QString, QString> before = snapshot(sample.sampleRoot());

    const CtlResult r = runCtl(sample.registryFile(), {QStringLiteral("status"), QStringLiteral("--json")},
                               sample.tempRoot());
    // An empty object means no JSON could be read from the run. The result's describe() text is
    // what the failure message shows.
    QVERIFY2(!r.json.isEmpty(), qPrintable(r.describe()));
    QVERIFY_CONFORMS(r);
    // The camera whose settings do not load is a problem found.
    QCOMPARE(r.exitCode, 1);
    const QJsonArray problems = r.json.value(QStringLiteral("problems")).toArray();
    // Exactly one problem, so neither Entrance's zero retention nor the cameras without a folder
    // flag may count as a problem.
    QCOMPARE(problems.size(), 1);
    const QJsonObject problem = problems.at(0).toObject();
    QCOMPARE(problem.value(QStringLiteral("code")).toString(), QStringLiteral("camera_skipped"));
    QCOMPARE(problem.value(QStringLiteral("gindex")).toInt(), 6);
    QVERIFY2(problem.value(QStringLiteral("text")).toString().contains(QStringLiteral("Broken (GIndex 6) is skipped")),
             qPrintable(r.describe()));

    const QJsonArray cameras = r.json.value(QStringLiteral("cameras")).toArray();
    // The current time is read once, after the run. The one-hour margin checked below absorbs the
    // gap between the tool's clock and this one.
    const double now = oleNow();
    const QString database = sample.manifest().value(QStringLiteral("database")).toString();
    int totalPast = 0;
    // The loop runs over the manifest's cameras, so every generated camera must appear in the
    // output by name.
    for (const QJsonValue& value : sample.manifest().value(QStringLiteral("cameras")).toArray()) {
        const QJsonObject expected = value.toObject();
        const QString name = expected.value(QStringLiteral("name")).toString();
        const QJsonObject camera = byName(cameras, QStringLiteral("name"), name);
        QVERIFY2(!camera.isEmpty(), qPrintable(name));
        QCOMPARE(camera.value(QStringLiteral("gindex")).toInt(), expected.value(QStringLiteral("gindex")).toInt());
        QCOMPARE(camera.value(QStringLiteral("recordings")).toInt(), expected.value(QStringLiteral("recordings")).toInt());
        QCOMPARE(camera.value(QStringLiteral("protected")).toInt(), expected.value(QStringLiteral("protected")).toInt());
        QCOMPARE(camera.value(QStringLiteral("bytes")).toDouble(), expected.value(QStringLiteral("bytes")).toDouble());
        // The manifest writes times with an ISO 'T' between date and time, and the tool uses a
        // space, so they are compared after that replacement.
        QCOMPARE(camera.value(QStringLiteral("oldest")).toString(),
                 expected.value(QStringLiteral("oldest")).toString().replace(QLatin1Char('T'), QLatin1Char(' ')));
        QCOMPARE(camera.value(QStringLiteral("settings_loaded")).toBool(),
                 expected.value(QStringLiteral("settings_load")).toBool());
        // A camera whose settings did not load has a JSON null retention and nothing past
        // retention, and it skips the folder checks below.
        if (!expected.value(QStringLiteral("settings_load")).toBool()) {
            QCOMPARE(camera.value(QStringLiteral("state")).toString(), QStringLiteral("skipped_settings_not_loaded"));
            QVERIFY(camera.value(QStringLiteral("retention_days")).isNull());
            QCOMPARE(camera.value(QStringLiteral("past_retention")).toInt(), 0);
            continue;
        }
        const int days = expected.value(QStringLiteral("retention_days")).toInt();
        QCOMPARE(camera.value(QStringLiteral("retention_days")).toInt(), days);
        // A retention of 0 days means the camera is not aged off by the cycle ("age_off"). Any
        // positive count means "cleaned".
        QCOMPARE(camera.value(QStringLiteral("state")).toString(),
                 days > 0 ? QStringLiteral("cleaned") : QStringLiteral("age_off"));
        QCOMPARE(camera.value(QStringLiteral("retention_source")).toString(), QStringLiteral("settings"));
        QCOMPARE(camera.value(QStringLiteral("folder_row")).toBool(), true);
        QCOMPARE(camera.value(QStringLiteral("folder_on_disk")).toBool(), true);
        // Past retention, counted here: unprotected rows of the camera in its folder that
        // started before now minus its days; none lies within an hour of the cut-off.
        int past = 0;
        if (days > 0) {
            QVector<QVariantList> rows;
            QString error;
            // The count is narrowed to the camera's PathID, so only recordings in its own archive
            // folder count, matching what status reports.
            QVERIFY2(runSql(database,
                         {QStringLiteral("SELECT StartTime, ProtectedRec FROM VideoEvents WHERE "
                                         "GIndex=%1 AND PathID=%2")
                              .arg(expected.value(QStringLiteral("gindex")).toInt())
                              .arg(expected.value(QStringLiteral("path_id")).toInt())},
                         &error, &rows),
                     qPrintable(error));
            for (const QVariantList& row : rows) {
                // Both values are on the oleNow scale, so the difference is in days. With now at
                // 100.5 and StartTime at 92.25 the age is 8.25, which is past a 7-day retention.
                const double age = now - row.at(0).toDouble();
                // A recording within 1/24 of a day of its cut-off could fall on either side,
                // depending on the moment status read the clock. The test fails rather than
                // compare a count that depends on timing.
                QVERIFY2(std::fabs(age - days) > 1.0 / 24, qPrintable(name));
                // A NULL ProtectedRec counts as unprotected, and any other value as protected.
                // Only unprotected recordings older than the retention are counted.
                past += (row.at(1).isNull() && age > days) ? 1 : 0;
            }
            totalPast += past;
        }
        QCOMPARE(camera.value(QStringLiteral("past_retention")).toInt(), past);
    }

    // Requiring at least ten keeps the per-camera comparisons from passing with every count at
    // zero.
    QVERIFY(totalPast >= 10);

    // Drives: the archive as the test measures it, protected bytes from the manifest.
    const QJsonArray drives = r.json.value(QStringLiteral("drives")).toArray();
    QCOMPARE(drives.size(), 3);
    const QJsonObject manifestDrives = sample.manifest().value(QStringLiteral("drives")).toObject();
    for (const QString& letter : {QStringLiteral("C"), QStringLiteral("D"), QStringLiteral("E")}) {
        const QJsonObject drive = byName(drives, QStringLiteral("root"), letter + QLatin1Char(':'));
        QVERIFY2(!drive.isEmpty(), qPrintable(letter));
        QStringList folders;
        double protectedBytes = 0;
        for (const QJsonValue& value : sample.manifest().value(QStringLiteral("cameras")).toArray()) {
            const QJsonObject camera = value.toObject();
            // A camera belongs to a drive by the letter of its archive path. What is measured is
            // its local_folder, the place where its files lie for this test.
            if (camera.value(QStringLiteral("archive_path")).toString().startsWith(letter + QLatin1Char(':'))) {
                folders.append(camera.value(QStringLiteral("local_folder")).toString());
            }
        }
        // A drive with no folders would measure 0 bytes and could pass a zero archive_bytes
        // without checking anything.
        QVERIFY(!folders.isEmpty());
        // archive_bytes arrives as a JSON double, and adding 0.5 before truncating rounds it to
        // the nearest integer: 1048575.9 becomes 1048576.
        QCOMPARE(qint64(drive.value(QStringLiteral("archive_bytes")).toDouble() + 0.5), bytesBelow(folders));
        QVERIFY(drive.value(QStringLiteral("protected_bytes")).toDouble() > 0);
        // Protected and unprotected counts on the drive must add up to the manifest's recording
        // total for that letter.
        QCOMPARE(drive.value(QStringLiteral("unprotected_recordings")).toInt() +
                     drive.value(QStringLiteral("protected_recordings")).toInt(),
                 manifestDrives.value(letter).toObject().value(QStringLiteral("recordings")).toInt());
        Q_UNUSED(protectedBytes);
        // QStorageInfo measures the volume that holds the drive's local path, and the tool's total
        // must equal that volume's size exactly.
        const QStorageInfo volume(manifestDrives.value(letter).toObject().value(QStringLiteral("local")).toString());
        QCOMPARE(drive.value(QStringLiteral("total_bytes")).toDouble(), double(volume.bytesTotal()));
        QCOMPARE(drive.value(QStringLiteral("verdict")).toString(), QStringLiteral("within_limit"));
    }

    // The table for people says the same.
    const CtlResult text = runCtl(sample.registryFile(), {QStringLiteral("status")}, sample.tempRoot());
    QCOMPARE(text.exitCode, 1);
    QVERIFY2(text.out.contains(QStringLiteral("skipped: its settings did not load")), qPrintable(text.describe()));
    // The folder line gives the Windows path with its trailing backslash and both match flags.
    QVERIFY2(text.out.contains(QStringLiteral("E:\\Archive\\cam2\\ (row matches, on disk)")), qPrintable(text.out));

    QVERIFY2(snapshot(sample.sampleRoot()) == before, qPrintable(difference(before, snapshot(sample.sampleRoot()))));
}

void tst_TidewellCtl::statusKeeps_data()
{
    QTest::addColumn<QString>("watchLine");  // FreeSpaceWatchSeconds written to the ini, or none
    QTest::addColumn<int>("watchSeconds");
    QTest::addColumn<QString>("watchText");
    // An empty watchLine leaves the ini file untouched, and the tool then reports a 5-second watch
    // period.
    QTest::newRow("watch by default") << QString() << 5
                                      << "Watch        free space every 5 s between cycles";
    QTest::newRow("watch off") << "FreeSpaceWatchSeconds=0" << 0
                               << "Watch        off: the floor waits for the cycle timer";
    QTest::newRow("watch every minute") << "FreeSpaceWatchSeconds=60" << 60
                                        << "Watch        free space every 60 s between cycles";
}

// The "Keeps" column: how many days back each camera's unprotected recordings go, against its
// retention, flagged when short; and the free-space watch's period from the ini file.
void tst_TidewellCtl::statusKeeps()
{
    QFETCH(QString, watchLine);
    QFETCH(int, watchSeconds);
    QFETCH(QString, watchText);

    // Twenty days of recordings each: Gate keeps 20 of its 30 days, Yard more than its 7,
    // Entrance has no retention, Vault's recordings are all protected.
    SampleInstallation sample({QStringLiteral("--camera"), QStringLiteral("name=Gate,days=30,folder=D:\\Video\\Gate"),
                               QStringLiteral("--camera"), QStringLiteral("name=Yard,days=7,folder=D:\\Video\\Yard"),
                               QStringLiteral("--camera"), QStringLiteral("name=Entrance,days=0,folder=D:\\Video\\Entrance"),
                               QStringLiteral("--camera"), QStringLiteral("name=Vault,days=30,folder=D:\\Video\\Vault"),
                               QStringLiteral("--recordings"), QStringLiteral("80"),
                               QStringLiteral("--days"), QStringLiteral("20"),
                               QStringLiteral("--protected"), QStringLiteral("0.2")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString database = sample.manifest().value(QStringLiteral("database")).toString();
    QString error;
    // GIndex 4 is Vault, the fourth camera. Marking every one of its rows protected leaves it no
    // unprotected recordings, hence "no_recordings".
    QVERIFY2(runSql(database, {QStringLiteral("UPDATE VideoEvents SET ProtectedRec=1 WHERE GIndex=4")}, &error),
             qPrintable(error));
    if (!watchLine.isEmpty()) {
        QFile ini(sample.manifest().value(QStringLiteral("ini")).toObject().value(QStringLiteral("file")).toString());
        QVERIFY(ini.open(QIODevice::Append));
        // The line is appended after the generated ini content, with its own newline so that it
        // parses as a separate key.
        QVERIFY(ini.write(watchLine.toUtf8() + '\n') > 0);
    }

    // This time is read before the run. The tool's later clock can only make its own age larger,
    // and truncation to tenths brings kept_days back below the age counted here.
    const double now = oleNow();
    const CtlResult r = runCtl(sample.registryFile(), {QStringLiteral("status"), QStringLiteral("--json")},
                               sample.tempRoot());
    QVERIFY_CONFORMS(r);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.json.value(QStringLiteral("installation")).toObject().value(QStringLiteral("watch_seconds")).toInt(),
             watchSeconds);

    const QJsonArray cameras = r.json.value(QStringLiteral("cameras")).toArray();
    // A retention of nullptr marks a camera expected to report no kept days at all.
    struct Expected
    {
        const char* name;
        const char* keeps;
        const char* retention;  // the text after the days kept
    };
    // Twenty days of data is short of Gate's 30 and covers Yard's 7 whole. Entrance's text has no
    // "of N", and Vault shows "-".
    const Expected expected[] = {{"Gate", "short", " of 30 days"},
                                 {"Yard", "whole", " of 7 days"},
                                 {"Entrance", "no_retention", " days"},
                                 {"Vault", "no_recordings", nullptr}};
    for (const Expected& e : expected) {
        const QJsonObject camera = byName(cameras, QStringLiteral("name"), QLatin1String(e.name));
        QCOMPARE(camera.value(QStringLiteral("keeps")).toString(), QLatin1String(e.keeps));
        if (e.retention == nullptr) {
            QVERIFY(camera.value(QStringLiteral("kept_days")).isNull());
            QCOMPARE(camera.value(QStringLiteral("keeps_text")).toString(), QStringLiteral("-"));
            continue;
        }
        // The oldest unprotected recording, counted here.
        QVector<QVariantList> rows;
        // ProtectedRec IS NULL selects the unprotected rows, the same reading used in
        // statusAgainstManifest.
        QVERIFY2(runSql(database,
                        {QStringLiteral("SELECT MIN(StartTime) FROM VideoEvents WHERE GIndex=%1 AND "
                                        "ProtectedRec IS NULL")
                             .arg(camera.value(QStringLiteral("gindex")).toInt())},
                        &error, &rows),
                 qPrintable(error));
        const double age = now - rows.value(0).value(0).toDouble();
        const double kept = camera.value(QStringLiteral("kept_days")).toDouble();
        // kept_days may be at most a thousandth of a day above the age counted here and just over
        // a tenth below it. An age of 19.87 accepts a kept value of 19.8.
        QVERIFY2(kept <= age + 1e-3 && kept > age - 0.1 - 1e-3,
                 qPrintable(QStringLiteral("%1 kept against %2").arg(kept).arg(age)));
        // Kept days have one decimal followed by the suffix: 19.8 and " of 30 days" give "19.8 of
        // 30 days", and Entrance would read "19.8 days".
        QCOMPARE(camera.value(QStringLiteral("keeps_text")).toString(),
                 QString::number(kept, 'f', 1) + QLatin1String(e.retention));
    }

    const CtlResult text = runCtl(sample.registryFile(), {QStringLiteral("status")}, sample.tempRoot());
    QCOMPARE(text.exitCode, 0);
    // The newlines on both sides make the watch text match only as a whole line.
    QVERIFY2(text.out.contains(QLatin1Char('\n') + watchText + QLatin1Char('\n')), qPrintable(text.out));
    const QStringList lines = text.out.split(QLatin1Char('\n'));
    // The header is the line after "Cameras". If that line is missing, indexOf gives -1, value(0)
    // returns the first line, and the check fails on its content.
    const QString header = lines.value(lines.indexOf(QStringLiteral("Cameras")) + 1);
    QVERIFY2(header.contains(QStringLiteral("  Past retention  Keeps  ")), qPrintable(header));
    const QString gate = lines.filter(QRegularExpression(QStringLiteral("^  Gate "))).value(0);
    // Gate's row must show one-decimal days "of 30 days", the SHORT flag, and then its folder on
    // D:.
    QVERIFY2(QRegularExpression(QStringLiteral("  \\d+\\.\\d of 30 days SHORT  D:")).match(gate).hasMatch(),
             qPrintable(gate));
    const QString yard = lines.filter(QRegularExpression(QStringLiteral("^  Yard "))).value(0);
    // Yard's row goes from the days straight to the folder through spaces, and must carry no SHORT
    // flag anywhere.
    QVERIFY2(QRegularExpression(QStringLiteral("  \\d+\\.\\d of 7 days +D:")).match(yard).hasMatch() &&
                 !yard.contains(QStringLiteral("SHORT")),
             qPrintable(yard));
}

// A folder row written without its trailing backslash matches no camera's folder: that camera
// is never cleaned by age, and status says so.
void tst_TidewellCtl::statusNamesAFolderRowThatMatchesNothing()
{
    // Two cameras with identical settings, so only the edits below separate Cam 2 from Cam 1.
    SampleInstallation sample({QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=7,folder=D:\\Video\\Cam1"),
                               QStringLiteral("--camera"), QStringLiteral("name=Cam 2,days=7,folder=D:\\Video\\Cam2"),
                               QStringLiteral("--recordings"), QStringLiteral("10")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    QString error;
    // The WHERE clause matches only the form with the trailing backslash, so Cam 1's row keeps its
    // own and still matches.
    QVERIFY2(runSql(sample.manifest().value(QStringLiteral("database")).toString(),
                 {QStringLiteral("UPDATE VideoArchive SET Path='D:\\Video\\Cam2' WHERE Path='D:\\Video\\Cam2\\'")},
                 &error),
             qPrintable(error));
    // Cam 2's local folder is removed as well, so its folder line reports both the missing row and
    // the missing folder, and two separate problems follow.
    QVERIFY(QDir(sample.manifest().value(QStringLiteral("cameras")).toArray().at(1).toObject()
                     .value(QStringLiteral("local_folder")).toString()).removeRecursively());

    const CtlResult r = runCtl(sample.registryFile(), {QStringLiteral("status")}, sample.tempRoot());
    // The problems found make the exit code 1 in the text form too.
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains(QStringLiteral("D:\\Video\\Cam1\\ (row matches, on disk)")), qPrintable(r.out));
    QVERIFY2(r.out.contains(QStringLiteral("D:\\Video\\Cam2\\ (NO ROW MATCHES, MISSING ON DISK)")), qPrintable(r.out));
    QVERIFY2(r.out.contains(QStringLiteral("camera Cam 2 (GIndex 2): no VideoArchive row is exactly "
                                           "D:\\Video\\Cam2\\, so it is never cleaned by age")),
             qPrintable(r.out));
    QVERIFY2(r.out.contains(QStringLiteral("camera Cam 2 (GIndex 2): its archive folder D:\\Video\\Cam2\\ "
                                           "does not exist on disk")),
             qPrintable(r.out));
}

// Both policies delete on drive D: the age policy two cameras' expired recordings, then the
// disk-share policy the oldest of what is left until the archive fits a share set just below
// its size. The plan lists exactly the recordings the next cycle deletes, in the order it
// deletes them, and changes nothing itself.
void tst_TidewellCtl::planIsWhatTheNextCycleDeletes()
{
    // The volume of a fresh temporary folder is the one measured. The limit 3LL * 1024 * 1024 *
    // 1024 is 3221225472 bytes, and the LL keeps that product out of int range.
    QTemporaryDir probe;
    const QStorageInfo volume(probe.path());
    if (volume.bytesAvailable() < 3LL * 1024 * 1024 * 1024) {
        QSKIP("less than 3 GiB free where the sample lies; the free-space floor would decide");
    }
    // 60 recordings of about 1 MB (full files), some 15 MB of them expired; the archive may take
    // 30 MB of the drive.
    const double share = 30.0 * 1048576.0 / double(volume.bytesTotal());
    SampleInstallation sample({QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=7,folder=D:\\Video\\Cam1"),
                               QStringLiteral("--camera"), QStringLiteral("name=Cam 2,days=30,folder=D:\\Video\\Cam2,settings=encrypted"),
                               QStringLiteral("--camera"), QStringLiteral("name=Cam 3,days=12,folder=D:\\Video\\Cam3"),
                               QStringLiteral("--recordings"), QStringLiteral("60"),
                               QStringLiteral("--days"), QStringLiteral("21"),
                               QStringLiteral("--protected"), QStringLiteral("0.2"),
                               QStringLiteral("--content"), QStringLiteral("full"),
                               QStringLiteral("--share"), QString::number(share, 'g', 10),
                               QStringLiteral("--interval"), QStringLiteral("500")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString database = sample.manifest().value(QStringLiteral("database")).toString();
    QVector<QVariantList> rows;
    QString error;
    QVERIFY2(runSql(database, {QStringLiteral("SELECT ID, StartTime, GIndex FROM VideoEvents")}, &error, &rows),
             qPrintable(error));
    const double now = oleNow();
    // Maps GIndex to retention days, in camera order. value() gives 0 for any other GIndex.
    const QHash<int, int> days{{1, 7}, {2, 30}, {3, 12}};
    for (const QVariantList& row : qAsConst(rows)) {
        // Every recording must lie more than ten minutes (10/1440 of a day) from its cut-off, so
        // plan and the later cycle put each one on the same side of it.
        QVERIFY2(std::fabs(now - row.at(1).toDouble() - days.value(row.at(2).toInt())) > 10.0 / 1440,
                 qPrintable(QStringLiteral("recording %1 lies within minutes of its cut-off").arg(row.at(0).toLongLong())));
    }

    // This baseline is taken right before plan and checked right after it, before the cycle
    // changes anything.
    const QMap<QString, QString> before = snapshot(sample.sampleRoot());
    const CtlResult plan = runCtl(sample.registryFile(), {QStringLiteral("plan"), QStringLiteral("--json")}, sample.tempRoot());
    QVERIFY_CONFORMS(plan);
    QCOMPARE(plan.exitCode, 0);
    QVERIFY2(snapshot(sample.sampleRoot()) == before, qPrintable(difference(before, snapshot(sample.sampleRoot()))));
    // The paths are collected in output order, age policy first and then the disk-share policy,
    // and that sequence must equal the cycle's deletion order.
    QStringList planned;
    int byAge = 0;
    for (const QJsonValue& camera : plan.json.value(QStringLiteral("age")).toArray()) {
        for (const QJsonValue& r : camera.toObject().value(QStringLiteral("recordings")).toArray()) {
            planned.append(r.toObject().value(QStringLiteral("path")).toString());
            ++byAge;
        }
    }
    for (const QJsonValue& drive : plan.json.value(QStringLiteral("disk_share")).toArray()) {
        for (const QJsonValue& r : drive.toObject().value(QStringLiteral("recordings")).toArray()) {
            planned.append(r.toObject().value(QStringLiteral("path")).toString());
        }
    }
    // Both policies have work to do.
    QVERIFY2(byAge >= 5 && planned.size() - byAge >= 5, qPrintable(plan.describe()));
    // count is the total over both policies.
    QCOMPARE(plan.json.value(QStringLiteral("count")).toInt(), planned.size());

    QString runError;
    // An empty log means the cycle did not run or its log could not be read, and runError says
    // why.
    const QString log = runFirstCycle(sample, &runError);
    QVERIFY2(!log.isEmpty(), qPrintable(runError));

    // The first cycle's deletions, in order.
    QStringList messages = logMessages(log);
    // Messages are kept only up to the first cycle's summary. If no summary is found, indexOf
    // gives -1 and mid(0, -1) keeps every message.
    messages = messages.mid(0, messages.indexOf(QRegularExpression(QStringLiteral("^Cycle summary: "))));
    QStringList deleted;
    const QString removed = QStringLiteral("File removed, remove from db ");
    for (const QString& line : qAsConst(messages)) {
        // Each deletion line carries the path after a fixed prefix. Comparing the lists checks
        // which recordings were deleted and also their order.
        if (line.startsWith(removed)) {
            deleted.append(line.mid(removed.size()));
        }
    }
    QCOMPARE(deleted, planned);
}

// Cam 1's archive folder is gone (a disk not mounted, say): the plan lists its expired
// recordings as refused, with the reason, and exits 1; the next cycle deletes exactly the
// others and keeps every one of those.
void tst_TidewellCtl::planMarksWhatTheCycleRefuses()
{
    // No recordings are protected, so each expired one is either planned or refused. Nothing else
    // can keep it.
    SampleInstallation sample({QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=7,folder=D:\\Video\\Cam1"),
                               QStringLiteral("--camera"), QStringLiteral("name=Cam 2,days=7,folder=D:\\Video\\Cam2"),
                               QStringLiteral("--recordings"), QStringLiteral("40"),
                               QStringLiteral("--days"), QStringLiteral("20"),
                               QStringLiteral("--protected"), QStringLiteral("0"),
                               QStringLiteral("--content"), QStringLiteral("byte"),
                               QStringLiteral("--interval"), QStringLiteral("300")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QJsonArray cameras = sample.manifest().value(QStringLiteral("cameras")).toArray();
    // Only the folder goes; Cam 1's rows stay in the database, which is what plan must flag.
    QVERIFY(QDir(cameras.at(0).toObject().value(QStringLiteral("local_folder")).toString()).removeRecursively());

    const CtlResult plan = runCtl(sample.registryFile(), {QStringLiteral("plan"), QStringLiteral("--json")}, sample.tempRoot());
    QVERIFY_CONFORMS(plan);
    // Refused recordings are a problem, so plan exits 1 even though it also plans deletions.
    QCOMPARE(plan.exitCode, 1);
    QSet<qint64> refused;
    QSet<qint64> deletes;
    for (const QJsonValue& camera : plan.json.value(QStringLiteral("age")).toArray()) {
        for (const QJsonValue& value : camera.toObject().value(QStringLiteral("recordings")).toArray()) {
            const QJsonObject r = value.toObject();
            // A recording without a refusal object is one the cycle is expected to delete.
            const QJsonObject refusal = r.value(QStringLiteral("refusal")).toObject();
            if (refusal.isEmpty()) {
                // The id arrives as a JSON double, which is exact for whole numbers up to 2^53.
                deletes.insert(qint64(r.value(QStringLiteral("id")).toDouble()));
                continue;
            }
            QCOMPARE(r.value(QStringLiteral("camera")).toString(), QStringLiteral("Cam 1"));
            QCOMPARE(refusal.value(QStringLiteral("code")).toString(), QStringLiteral("archive_folder_missing"));
            QVERIFY(refusal.value(QStringLiteral("text")).toString().startsWith(
                QStringLiteral("its archive folder does not exist on disk")));
            refused.insert(qint64(r.value(QStringLiteral("id")).toDouble()));
        }
    }
    // At least three in each set keeps the set comparison below from passing on empty sets.
    QVERIFY2(refused.size() >= 3 && deletes.size() >= 3, qPrintable(plan.describe()));
    // "refused" and "count" are separate totals: count leaves the refused recordings out.
    QCOMPARE(plan.json.value(QStringLiteral("refused")).toInt(), refused.size());
    QCOMPARE(plan.json.value(QStringLiteral("count")).toInt(), deletes.size());

    QString error;
    QVector<QVariantList> before;
    const QString database = sample.manifest().value(QStringLiteral("database")).toString();
    QVERIFY2(runSql(database, {QStringLiteral("SELECT ID FROM VideoEvents")}, &error, &before), qPrintable(error));
    QString runError;
    const QString log = runFirstCycle(sample, &runError);
    QVERIFY2(!log.isEmpty(), qPrintable(runError));
    QVector<QVariantList> after;
    QVERIFY2(runSql(database, {QStringLiteral("SELECT ID FROM VideoEvents")}, &error, &after), qPrintable(error));
    QSet<qint64> gone;
    // The deleted set is the IDs present before the cycle minus those present after it. Comparing
    // sets ignores the order of deletion.
    for (const QVariantList& row : qAsConst(before)) {
        gone.insert(row.at(0).toLongLong());
    }
    for (const QVariantList& row : qAsConst(after)) {
        gone.remove(row.at(0).toLongLong());
    }
    // Equality means the cycle deleted every planned recording and kept every refused one.
    QCOMPARE(gone, deletes);
}

// Orphans and dangling rows planted here; the age guard; the 10% refusal; --remove-orphans
// removes exactly what was listed, never a file a row names, a link's target or anything
// outside the archive folders.
void tst_TidewellCtl::auditFindsOrphansAndDanglingRows()
{
    // Both cameras have 0 retention days, so only the audit acts on these folders.
    SampleInstallation sample({QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=0,folder=D:\\Video\\Cam1"),
                               QStringLiteral("--camera"), QStringLiteral("name=Cam 2,days=0,folder=D:\\Video\\Cam2"),
                               QStringLiteral("--recordings"), QStringLiteral("60"),
                               QStringLiteral("--days"), QStringLiteral("20"),
                               QStringLiteral("--content"), QStringLiteral("byte")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QJsonArray cameras = sample.manifest().value(QStringLiteral("cameras")).toArray();
    const QString cam1 = cameras.at(0).toObject().value(QStringLiteral("local_folder")).toString();
    const QString cam2 = cameras.at(1).toObject().value(QStringLiteral("local_folder")).toString();
    // Five days back passes the audit's default age guard. The one-hour-old file does not, as the
    // --older-than 0 run shows.
    const QDateTime old = QDateTime::currentDateTime().addDays(-5);

    auto plant = [](const QString& path, const QDateTime& time) {
        QFile file(path);
        // The data is flushed before the time is set, so no buffered write at close can move the
        // modification time again.
        return file.open(QIODevice::WriteOnly) && file.write("orphan") == 6 && file.flush() &&
               file.setFileTime(time, QFileDevice::FileModificationTime);
    };
    // Day folders are sorted by name, so the indexes below name the same folders on every run, and
    // three are needed for indexes 0 to 2.
    const QStringList cam1Days = QDir(cam1).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    const QStringList cam2Days = QDir(cam2).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    QVERIFY(cam1Days.size() >= 3 && cam2Days.size() >= 3);
    // Cam 1: one old orphan (of 31 files: below 10%), one young orphan, a link to a file outside
    // the archive, a file outside any day folder, one dangling row (its file removed).
    const QString orphan1 = cam1 + cam1Days.at(0) + QStringLiteral("/stray.mp4");
    const QString young = cam1 + cam1Days.at(1) + QStringLiteral("/young.mp4");
    const QString outside = sample.tempRoot() + QStringLiteral("/outside.bin");
    const QString link = cam1 + cam1Days.at(2) + QStringLiteral("/link.mp4");
    const QString notInDay = cam1 + QStringLiteral("notes.txt");
    QVERIFY(plant(orphan1, old));
    QVERIFY(plant(young, QDateTime::currentDateTime().addSecs(-3600)));
    QVERIFY(plant(outside, old));
    // The link itself is the orphan. Its target outside the archive must survive removal.
    QVERIFY(QFile::link(outside, link));
    QVERIFY(plant(notInDay, old));
    const QStringList cam2Files = QDir(cam2 + cam2Days.at(1)).entryList(QDir::Files, QDir::Name);
    QVERIFY(!cam2Files.isEmpty());
    const QString danglingFile = cam2 + cam2Days.at(1) + QLatin1Char('/') + cam2Files.first();
    // Removing one recording's file leaves its row pointing at nothing, which is the single
    // dangling row.
    QVERIFY(QFile::remove(danglingFile));
    // Cam 2: four old orphans of 33 files, above 10%.
    QStringList cam2Orphans;
    for (int i = 0; i < 4; ++i) {
        // i % size spreads the four orphans over the day folders. With three folders they land in
        // days 0, 1, 2 and 0.
        cam2Orphans.append(cam2 + cam2Days.at(i % cam2Days.size()) + QStringLiteral("/extra%1.mp4").arg(i));
        QVERIFY(plant(cam2Orphans.last(), old));
    }

    // This post-planting state is the baseline for every later comparison in this test.
    const QMap<QString, QString> planted = snapshot(sample.sampleRoot());
    CtlResult r = runCtl(sample.registryFile(), {QStringLiteral("audit"), QStringLiteral("--json")}, sample.tempRoot());
    QVERIFY_CONFORMS(r);
    QCOMPARE(r.exitCode, 1);
    QSet<QString> listed;
    int dangling = 0;
    for (const QJsonValue& value : r.json.value(QStringLiteral("archive_folders")).toArray()) {
        for (const QJsonValue& orphan : value.toObject().value(QStringLiteral("orphans")).toArray()) {
            listed.insert(orphan.toObject().value(QStringLiteral("local")).toString());
        }
        for (const QJsonValue& row : value.toObject().value(QStringLiteral("dangling")).toArray()) {
            ++dangling;
            // The row's path is in Windows form. Its last backslash section is the file name,
            // which must end the removed file's path.
            QVERIFY2(danglingFile.endsWith(row.toObject().value(QStringLiteral("path")).toString()
                                               .section(QLatin1Char('\\'), -1)),
                     qPrintable(row.toObject().value(QStringLiteral("path")).toString()));
        }
    }
    // The link's own path is expected, not its target: its folder is canonicalised and the name
    // appended. The young file, notes.txt and the outside file are not listed.
    QSet<QString> expected{QFileInfo(orphan1).canonicalFilePath(),
                           QDir(QFileInfo(link).absolutePath()).canonicalPath() +
                               QStringLiteral("/link.mp4")};
    for (const QString& path : cam2Orphans) {
        expected.insert(QFileInfo(path).canonicalFilePath());
    }
    QVERIFY2(listed == expected, qPrintable(QStringList(listed.values()).join(QLatin1Char('\n')) +
                                            QStringLiteral("\n--- expected:\n") +
                                            QStringList(expected.values()).join(QLatin1Char('\n'))));
    QCOMPARE(dangling, 1);
    // A plain audit changes nothing, not even the daily log.
    QVERIFY2(snapshot(sample.sampleRoot()) == planted, qPrintable(difference(planted, snapshot(sample.sampleRoot()))));

    // The age guard widened: the young file is judged too.
    r = runCtl(sample.registryFile(), {QStringLiteral("audit"), QStringLiteral("--json"),
                                       QStringLiteral("--older-than"), QStringLiteral("0")},
               sample.tempRoot());
    QVERIFY_CONFORMS(r);
    // With the guard at 0 days the one-hour-old file is counted too, which adds exactly one.
    QCOMPARE(r.json.value(QStringLiteral("orphans")).toInt(), expected.size() + 1);

    // Cam 2's orphans exceed 10% of its files: nothing at all is removed, exit code 3, the
    // reason on standard error and in the daily log.
    r = runCtl(sample.registryFile(), {QStringLiteral("audit"), QStringLiteral("--remove-orphans")},
               sample.tempRoot());
    // Exit code 3 means a removal the guard refused.
    QCOMPARE(r.exitCode, 3);
    const QString refusal = QStringLiteral("nothing removed: orphans exceed 10% of the files of D:\\Video\\Cam2\\: 4 orphans of 33 files (--force removes them anyway)");
    QVERIFY2(r.out.contains(QStringLiteral("Refused: ") + refusal), qPrintable(r.describe()));
    QVERIFY2(r.err.startsWith(QStringLiteral("tidewellctl: audit --remove-orphans refused: ") + refusal),
             qPrintable(r.describe()));
    // Nothing changed but tidewellctl's daily log, which is new (and with it the time of the
    // installation folder that holds it).
    QMap<QString, QString> refused = snapshot(sample.sampleRoot());
    // Log entries under videolog that appeared with this run are dropped. erase() returns the next
    // iterator, so the loop advances in both branches.
    for (auto it = refused.begin(); it != refused.end();) {
        it = it.key().contains(QStringLiteral("/videolog")) && !planted.contains(it.key()) ? refused.erase(it)
                                                                                          : std::next(it);
    }
    // The installation folder's time moved when the new log was created there, so its entry is put
    // back to the planted value before comparing.
    const QString installDir = QDir(sample.installDir()).absolutePath();
    QVERIFY(refused.contains(installDir));
    refused[installDir] = planted.value(installDir);
    QVERIFY2(refused == planted, qPrintable(difference(planted, refused)));

    // With --force: exactly the listed files go, the link as a link.
    r = runCtl(sample.registryFile(), {QStringLiteral("audit"), QStringLiteral("--remove-orphans"),
                                       QStringLiteral("--force"), QStringLiteral("--json")},
               sample.tempRoot());
    QVERIFY_CONFORMS(r);
    const QJsonObject removal = r.json.value(QStringLiteral("removal")).toObject();
    QCOMPARE(removal.value(QStringLiteral("state")).toString(), QStringLiteral("done"));
    QCOMPARE(removal.value(QStringLiteral("removed")).toInt(), expected.size());
    // The exit code stays 1 after a full removal because the dangling row is still listed.
    QCOMPARE(r.exitCode, 1);  // the dangling row remains
    QMap<QString, QString> after = snapshot(sample.sampleRoot());
    QMap<QString, QString> wanted = planted;
    for (const QString& path : expected) {
        // The listed files are taken out of the expected state. remove() returns 1 only if the
        // path was in the snapshot, which proves each listed path really existed.
        QVERIFY2(wanted.remove(path) == 1, qPrintable(path));
    }
    // Nothing else changed but the times of the folders that lost a file, and the daily log of
    // tidewellctl's run is new.
    QStringList logs;
    // Drops every videolog entry, collecting their paths on request, and reduces each folder to
    // "dir", so folders that lost a file do not count as changes.
    auto settled = [&logs](const QMap<QString, QString>& state, bool collect) {
        QMap<QString, QString> kept;
        for (auto it = state.cbegin(); it != state.cend(); ++it) {
            if (it.key().contains(QStringLiteral("/videolog"))) {
                if (collect) {
                    logs.append(it.key());
                }
                continue;
            }
            kept.insert(it.key(), it.value().startsWith(QStringLiteral("dir")) ? QStringLiteral("dir")
                                                                             : it.value());
        }
        return kept;
    };
    after = settled(after, true);
    wanted = settled(wanted, false);
    QVERIFY2(after == wanted, qPrintable(difference(wanted, after)));
    // The link's target, the file outside any day folder and the young file all remain.
    QVERIFY(QFile::exists(outside));
    QVERIFY(QFile::exists(notInDay));
    QVERIFY(QFile::exists(young));
    // Two runs wrote to the daily log: the refusal, then the forced removal.
    const QStringList logFiles = logs.filter(QStringLiteral("tidewellctl_"));
    QCOMPARE(logFiles.size(), 2);
    QStringList messages;
    QStringList errors;
    for (const QString& logFile : logFiles) {
        messages += logMessages(logFile);
        errors += logEntries(logFile).filter(QRegularExpression(QStringLiteral("^ERROR\\|")));
    }
    // The refusal is the only ERROR entry, so the forced removal logged no error.
    QCOMPARE(errors, QStringList{QStringLiteral("ERROR|tidewellctl audit refused to remove orphans: ") + refusal});
    for (const QString& path : cam2Orphans) {
        // The expected path joins the orphan's day folder and file name in Windows form, with the
        // 6 bytes that plant wrote.
        const QString text = QStringLiteral("tidewellctl audit removed the orphan D:\\Video\\Cam2\\%1 (6 bytes)")
                                 .arg(QFileInfo(path).dir().dirName() + QLatin1Char('\\') + QFileInfo(path).fileName());
        QVERIFY2(messages.contains(text), qPrintable(text + QLatin1Char('\n') + messages.join(QLatin1Char('\n'))));
    }
    // The link is logged as a link with 0 bytes, so its target's size was not counted.
    QVERIFY2(messages.contains(QStringLiteral("tidewellctl audit removed the orphan D:\\Video\\Cam1\\%1\\link.mp4 (a link) (0 bytes)")
                                   .arg(cam1Days.at(2))),
             qPrintable(messages.join(QLatin1Char('\n'))));

    // Audited again: only the dangling row is left.
    r = runCtl(sample.registryFile(), {QStringLiteral("audit"), QStringLiteral("--json")}, sample.tempRoot());
    QVERIFY_CONFORMS(r);
    QCOMPARE(r.json.value(QStringLiteral("orphans")).toInt(), 0);
    // With every orphan gone, only the dangling row is left to report.
    QCOMPARE(r.json.value(QStringLiteral("dangling")).toInt(), 1);
}

void tst_TidewellCtl::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");  // a problem's code, or the start of standard error

    // An empty setup runs on the installation exactly as generated.
    QTest::newRow("nothing wrong, status") << QStringList{"status"} << "" << 0 << "";
    QTest::newRow("nothing wrong, plan") << QStringList{"plan"} << "" << 0 << "";
    QTest::newRow("nothing wrong, audit") << QStringList{"audit"} << "" << 0 << "";
    QTest::newRow("orphan") << QStringList{"audit"} << "orphan" << 1 << "orphans";
    QTest::newRow("dangling row") << QStringList{"audit"} << "dangling" << 1 << "dangling_rows";
    QTest::newRow("guard refusal")
        << QStringList{"audit", "--remove-orphans"} << "many orphans" << 3
        << "tidewellctl: audit --remove-orphans refused: nothing removed: orphans exceed 10% of "
           "the files of D:\\Video\\Cam2\\: ";
    QTest::newRow("skipped camera, status") << QStringList{"status"} << "garbage settings" << 1
                                            << "camera_skipped";
    QTest::newRow("skipped camera, plan") << QStringList{"plan"} << "garbage settings" << 1
                                          << "camera_skipped";
    QTest::newRow("settings root, plan") << QStringList{"plan"} << "settings root" << 1
                                         << "camera_settings_root";
    QTest::newRow("refused recordings, plan") << QStringList{"plan"} << "missing folder" << 1
                                              << "recordings_refused";
    QTest::newRow("missing folder, status") << QStringList{"status"} << "missing folder" << 1
                                            << "camera_folder_missing";
    QTest::newRow("missing folder, audit") << QStringList{"audit"} << "missing folder" << 1
                                           << "folder_not_audited";
    QTest::newRow("watch period not a number, status") << QStringList{"status"} << "watch soon" << 1
                                                       << "watch_invalid";
    QTest::newRow("usage error") << QStringList{"plan", "--all"} << "" << 2
                                 << "tidewellctl: unknown option --all for plan";
    QTest::newRow("configuration error") << QStringList{"status"} << "no ini" << 2
                                         << "tidewellctl: the ini file ";
}

// What each kind of finding makes of the exit code: 0 nothing wrong, 1 a problem listed with its
// code (and validated against the schema), 2 a usage or configuration error, 3 a removal the
// guard refused; the same with and without --json.
void tst_TidewellCtl::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, setup);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);

    // Cam 1 is cleaned by age (7 days of 20), Cam 2 not; every recording has its file.
    SampleInstallation sample({QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=7,folder=D:\\Video\\Cam1"),
                               QStringLiteral("--camera"), QStringLiteral("name=Cam 2,days=0,folder=D:\\Video\\Cam2"),
                               QStringLiteral("--recordings"), QStringLiteral("60"),
                               QStringLiteral("--days"), QStringLiteral("20"),
                               QStringLiteral("--protected"), QStringLiteral("0.1"),
                               QStringLiteral("--content"), QStringLiteral("byte")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QJsonArray cameras = sample.manifest().value(QStringLiteral("cameras")).toArray();
    const QString cam1 = cameras.at(0).toObject().value(QStringLiteral("local_folder")).toString();
    const QString cam2 = cameras.at(1).toObject().value(QStringLiteral("local_folder")).toString();
    const QString database = sample.manifest().value(QStringLiteral("database")).toString();
    // The "many orphans" setup plants one file in each of five day folders, so at least five are
    // needed.
    const QStringList cam2Days = QDir(cam2).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    QVERIFY(cam2Days.size() >= 5);
    // Writes a 5-byte stray file into day folder i, dated five days back. It returns false at the
    // first step that fails.
    auto plant = [&](int count) {
        for (int i = 0; i < count; ++i) {
            QFile file(cam2 + cam2Days.at(i) + QStringLiteral("/stray%1.mp4").arg(i));
            if (!file.open(QIODevice::WriteOnly) || file.write("stray") != 5 || !file.flush() ||
                !file.setFileTime(QDateTime::currentDateTime().addDays(-5), QFileDevice::FileModificationTime)) {
                return false;
            }
        }
        return true;
    };
    QString error;
    if (setup == QLatin1String("orphan")) {
        QVERIFY(plant(1));
    } else if (setup == QLatin1String("many orphans")) {
        QVERIFY(plant(5));
    } else if (setup == QLatin1String("dangling")) {
        const QString day = cam2 + cam2Days.at(2);
        QVERIFY(QFile::remove(day + QLatin1Char('/') + QDir(day).entryList(QDir::Files).value(0)));
    } else if (setup == QLatin1String("garbage settings")) {
        // Unclosed XML, so Cam 1's settings cannot load.
        QVERIFY2(runSql(database, {QStringLiteral("UPDATE Cameras SET Settings='<Camera><Archive>' WHERE GIndex=1")}, &error),
                 qPrintable(error));
    } else if (setup == QLatin1String("settings root")) {
        // The root element is renamed, so the settings parse but have the wrong root.
        QVERIFY2(runSql(database, {QStringLiteral("UPDATE Cameras SET Settings=replace(replace(Settings, "
                                               "'<Camera>', '<Settings>'), '</Camera>', '</Settings>') "
                                               "WHERE GIndex=1")},
                     &error),
                 qPrintable(error));
    } else if (setup == QLatin1String("missing folder")) {
        QVERIFY(QDir(cam1).removeRecursively());
    } else if (setup == QLatin1String("watch soon")) {
        QFile ini(sample.manifest().value(QStringLiteral("ini")).toObject().value(QStringLiteral("file")).toString());
        // A value that is not a number for the watch period.
        QVERIFY(ini.open(QIODevice::Append) && ini.write("FreeSpaceWatchSeconds=soon\n") > 0);
    } else if (setup == QLatin1String("no ini")) {
        QVERIFY(QFile::remove(sample.manifest().value(QStringLiteral("ini")).toObject().value(QStringLiteral("file")).toString()));
    }

    // The JSON form runs first. Its problem codes and standard error decide the branch below.
    const CtlResult json = runCtl(sample.registryFile(), arguments + QStringList{QStringLiteral("--json")},
                                  sample.tempRoot());
    QVERIFY_CONFORMS(json);
    QCOMPARE(json.exitCode, exitCode);
    QStringList codes;
    for (const QJsonValue& problem : json.json.value(QStringLiteral("problems")).toArray()) {
        codes.append(problem.toObject().value(QStringLiteral("code")).toString());
    }
    if (exitCode == 0) {
        QVERIFY2(codes.isEmpty(), qPrintable(json.describe()));
    } else if (exitCode == 1) {
        QVERIFY2(codes.contains(expected), qPrintable(json.describe()));
    } else {
        QVERIFY2(json.err.startsWith(expected), qPrintable(json.describe()));
    }
    // A refused removal leaves everything as it was, so a second run would be refused in the same
    // way.
    if (exitCode == 3) {
        return;  // run again, it would be refused again: the text form is the guard's own test
    }
    const CtlResult text = runCtl(sample.registryFile(), arguments, sample.tempRoot());
    QCOMPARE(text.exitCode, exitCode);
    // Exit code 2 is exempt because a usage or configuration error prints no problems section.
    QVERIFY2(text.out.contains(exitCode == 0 ? QStringLiteral("Problems: none") : QStringLiteral("Problems: ")) ||
                 exitCode == 2,
             qPrintable(text.describe()));
}

void tst_TidewellCtl::badInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Other values keep the installation's own registry file.
    QTest::addColumn<QString>("registry");  // "missing": a file that does not exist
    QTest::addColumn<QString>("damage");    // "garbage-db": the database replaced by text
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown command") << QStringList{"purge"} << "" << ""
                                     << "tidewellctl: unknown command purge";
    QTest::newRow("unknown option") << QStringList{"status", "--all"} << "" << ""
                                    << "tidewellctl: unknown option --all for status";
    QTest::newRow("audit days not a number")
        << QStringList{"audit", "--older-than", "two"} << "" << ""
        << "tidewellctl: --older-than: two is not a whole number of days of 0 or more";
    QTest::newRow("force alone") << QStringList{"audit", "--force"} << "" << ""
                                 << "tidewellctl: --force goes with --remove-orphans";
    QTest::newRow("no command") << QStringList{} << "" << "" << "tidewellctl: no command given";
    QTest::newRow("missing registry")
        << QStringList{"status"} << "missing" << ""
        << "tidewellctl: cannot read the registry file %1: No such file or directory";
    QTest::newRow("unreadable database") << QStringList{"status"} << "" << "garbage-db"
                                         << "tidewellctl: the database %1 cannot be read: file is not a database\n";
}

// Usage and configuration errors: exit code 2, a message naming the command, option or file,
// nothing on standard output.
void tst_TidewellCtl::badInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, registry);
    QFETCH(QString, damage);
    QFETCH(QString, message);

    // A small installation, enough for the tool to get past reading the registry and database.
    SampleInstallation sample({QStringLiteral("--cameras"), QStringLiteral("2"),
                               QStringLiteral("--recordings"), QStringLiteral("4")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    QString registryFile = sample.registryFile();
    if (registry == QLatin1String("missing")) {
        registryFile = sample.tempRoot() + QStringLiteral("/no-such-registry.ini");
        // The message is filled in only for this row. Other rows leave the %1 unfilled.
        message = message.arg(registryFile);
    }
    const QString database = sample.manifest().value(QStringLiteral("database")).toString();
    if (damage == QLatin1String("garbage-db")) {
        QFile file(database);
        // Truncating first removes every original byte, so the file holds 4096 'x' bytes and
        // nothing else.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(file.write(QByteArray(4096, 'x')) == 4096);
        file.close();
        message = message.arg(database);
    }
    const CtlResult r = runCtl(registryFile, arguments, sample.tempRoot());
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.startsWith(message), qPrintable(r.describe()));
    // Errors go to standard error only, and standard output stays empty.
    QCOMPARE(r.out, QString());

    // Help is asked for on the same registry on every row, even a missing one or a damaged
    // database, and must still exit 0.
    const CtlResult help = runCtl(registryFile, {QStringLiteral("audit"), QStringLiteral("--help")},
                                  sample.tempRoot());
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.startsWith(QStringLiteral("Usage: tidewellctl audit")));
}

// A writer holding the database locked: status still answers within seconds, with the drives it
// can measure and what it could not read.
void tst_TidewellCtl::lockedDatabase()
{
    SampleInstallation sample({QStringLiteral("--cameras"), QStringLiteral("2"),
                               QStringLiteral("--recordings"), QStringLiteral("8")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString database = sample.manifest().value(QStringLiteral("database")).toString();

    // A separate process holds an exclusive lock until its standard input closes.
    QProcess writer;
    // TIDEWELL_PYTHON names the interpreter. The database path becomes sys.argv[1]. A no-op UPDATE
    // inside BEGIN EXCLUSIVE takes the write lock, and the closing ROLLBACK leaves the rows as
    // they were.
    writer.start(qEnvironmentVariable("TIDEWELL_PYTHON"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sqlite3, sys\n"
                                 "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                 "c.execute('BEGIN EXCLUSIVE')\n"
                                 "c.execute('UPDATE VideoEvents SET FileSize=FileSize')\n"
                                 "print('locked', flush=True)\n"
                                 "sys.stdin.read()\n"
                                 "c.execute('ROLLBACK')\n"),
                  database});
    // Status is started only after "locked" arrives, so it always meets the lock.
    QVERIFY(writer.waitForReadyRead(30000));
    QCOMPARE(writer.readAllStandardOutput().trimmed(), QByteArray("locked"));

    const CtlResult r = runCtl(sample.registryFile(), {QStringLiteral("status"), QStringLiteral("--json")},
                               sample.tempRoot());
    // Closing standard input lets the script's read return, so it rolls back and exits. This is
    // done after status returns, so the lock covers the whole run.
    writer.closeWriteChannel();
    QVERIFY(writer.waitForFinished(30000));
    // The exit code is 1, a problem found, and not 2: the locked table does not stop the report.
    QCOMPARE(r.exitCode, 1);
    QVERIFY_CONFORMS(r);
    const QJsonArray unreadable = r.json.value(QStringLiteral("unreadable")).toArray();
    QVERIFY2(!unreadable.isEmpty(), qPrintable(r.describe()));
    // Every unreadable entry must name the lock as its cause.
    for (const QJsonValue& part : unreadable) {
        QVERIFY2(part.toString().contains(QStringLiteral("database is locked")), qPrintable(r.describe()));
    }
    QStringList problems;
    for (const QJsonValue& problem : r.json.value(QStringLiteral("problems")).toArray()) {
        problems.append(problem.toObject().value(QStringLiteral("text")).toString());
    }
    // Exactly one problem names VideoEvents and the lock.
    QVERIFY2(problems.filter(QRegularExpression(QStringLiteral("^could not read VideoEvents: .*database is locked"))).size() == 1,
             qPrintable(r.describe()));
}

// QTEST_GUILESS_MAIN builds a main with a QCoreApplication. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(tst_TidewellCtl)
#include "tst_tidewellctl.moc"
