// What the real executable trusts before it deletes, on real volumes.
// - A disk that is not mounted: its mount point is a bare folder on a small file system short
//   of space (a tmpfs standing in for the root file system), the recorder recreated the camera
//   folders there, perhaps with today's recordings, and the database still lists every
//   recording of the disk (a loop-mounted ext4 image, so that it can come back). Whichever
//   layer recognises it - the folders hold no day folder, the marker is gone, the declared
//   mount point holds no mount, most selected files are missing - neither policy deletes a row
//   of it, one ERROR per cycle says why, tidewellctl says so before the cycle, and every file
//   is there once the disk is back. The control: a mounted disk with two of ten expired files
//   removed by hand loses all ten rows, as always.
// - A clock far ahead of the archive (libfaketime): nothing inside its real retention goes;
//   a clock that is right deletes exactly what is past retention; a camera that stopped long
//   ago and a recorder that stopped while the service ran are cleaned as always; the
//   operator's release cleans a recorder that stopped long before the service started.
// - A database that cannot be read (a text file, zero bytes, a column missing): no cycle is
//   reported successful, the ERROR names the file and the database's reason, standard error
//   hears it once, and nothing is written into the file.
// - The drive figures after a disk-share cycle are a fresh measurement of the drive.

#include "e2e/e2esupport.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QtTest>

#include <cmath>

namespace {

const QRegularExpression kSummary(QStringLiteral("^Cycle summary: "));
constexpr double kMiB = 1048576.0;

// The first column of the rows the statements give, through the shared helper.
QStringList column(const QString& database, const QStringList& statements, QString* error)
{
    QVector<QVariantList> rows;
    runSql(database, statements, error, &rows);
    QStringList out;
    for (const QVariantList& row : qAsConst(rows)) {
        out.append(row.value(0).toString());
    }
    return out;
}

int rowCount(const QString& database)
{
    QString error;
    const QStringList rows = column(database, {QStringLiteral("SELECT count(*) FROM VideoEvents")}, &error);
    return rows.isEmpty() ? -1 : rows.first().toInt();
}

// The regular files below a folder, hidden ones left out, as relative path -> size.
QMap<QString, qint64> files(const QString& folder)
{
    QMap<QString, qint64> out;
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isSymLink()) {
            out.insert(it.filePath().mid(folder.size()), it.fileInfo().size());
        }
    }
    return out;
}

bool appendTo(const QString& file, const QByteArray& text)
{
    QFile out(file);
    return out.open(QIODevice::Append) && out.write(text) == text.size();
}

QString iniFile(const SampleInstallation& sample)
{
    return sample.manifest().value(QStringLiteral("ini")).toObject().value(QStringLiteral("file")).toString();
}

QString databaseFile(const SampleInstallation& sample)
{
    return sample.manifest().value(QStringLiteral("database")).toString();
}

QJsonObject readJson(const QString& file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(in.readAll()).object() : QJsonObject();
}

CtlResult runCtl(const SampleInstallation& sample, const QStringList& arguments)
{
    return runCtl(sample.registryFile(), arguments, sample.tempRoot());
}

QJsonObject driveEntry(const QJsonObject& report, const QString& key, const QString& root)
{
    for (const QJsonValue& value : report.value(key).toArray()) {
        if (value.toObject().value(QStringLiteral("root")).toString() == root) {
            return value.toObject();
        }
    }
    return {};
}

// One run of the service until it has finished `cycles` cycles, then stopped; the log file.
QString runCycles(const SampleInstallation& sample, int cycles,
                  const QProcessEnvironment& env = QProcessEnvironment(),
                  const QString& stderrFile = QString(), QString* failure = nullptr)
{
    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot(), env, stderrFile);
    if (!run.waitForStarted()) {
        return QString();
    }
    QString log;
    static_cast<void>(QTest::qWaitFor(
        [&] { return !(log = run.findLogFile(sample.installDir())).isEmpty() || !run.isRunning(); }, 20000));
    static_cast<void>(QTest::qWaitFor(
        [&] { return logMessages(log).filter(kSummary).size() >= cycles || !run.isRunning(); }, 60000));
    const bool done = logMessages(log).filter(kSummary).size() >= cycles;
    if (!run.terminateAndWait() || run.process().exitCode() != 0 || !done) {
        if (failure != nullptr) {
            *failure = run.describe(log);
        }
        return QString();
    }
    return log;
}

QStringList errors(const QString& log)
{
    QStringList out;
    for (const QString& entry : logEntries(log)) {
        if (entry.startsWith(QLatin1String("ERROR|"))) {
            out.append(entry.mid(6));
        }
    }
    return out;
}

// The environment of a run under libfaketime, `offset` ahead ("+3650d"); the monotonic clock
// stays real, so the cycle timer runs as it does anywhere.
QProcessEnvironment fakeClock(const QString& offset)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("LD_PRELOAD"), qEnvironmentVariable("TIDEWELL_FAKETIME_LIB"));
    env.insert(QStringLiteral("FAKETIME"), offset);
    env.insert(QStringLiteral("DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    // Under AddressSanitizer its runtime must come first; libfaketime only wraps the clock.
    QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                   QStringLiteral("verify_asan_link_order=0"));
    return env;
}

}  // namespace

class tst_TrustChecks : public QObject
{
    Q_OBJECT

private slots:
    void driveNotMounted_data();
    void driveNotMounted();
    void debrisOnAMountedDrive();
    void clock_data();
    void clock();
    void unreadableDatabase_data();
    void unreadableDatabase();
    void figuresAfterADiskShareCycle();
};

void tst_TrustChecks::driveNotMounted_data()
{
    QTest::addColumn<QString>("policy");     // which policy would delete: "age" or "share"
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("reason");     // what the ERROR line says
    QTest::addColumn<bool>("statusSees");    // tidewellctl status tells before the cycle

    const QString empty = QStringLiteral("looks absent, nothing of it is deleted this cycle: none of "
                                         "its archive folders (D:\\Video\\Cam1\\) holds a day folder");
    const QString marker = QStringLiteral("looks absent, nothing of it is deleted this cycle: its marker ");
    const QString declared = QStringLiteral("looks absent, nothing of it is deleted this cycle: nothing is mounted at ");
    const QString guard = QStringLiteral(": the files of ");
    for (const QString& policy : {QStringLiteral("age"), QStringLiteral("share")}) {
        const QByteArray p = policy.toUtf8();
        QTest::newRow(p + ", camera folders recreated empty") << policy << "recreated" << empty << true;
        QTest::newRow(p + ", today's recordings on the mount point, marker written before")
            << policy << "today, marker" << marker << true;
        QTest::newRow(p + ", today's recordings on the mount point, no marker yet")
            << policy << "today" << guard << (policy == QLatin1String("age"));
        QTest::newRow(p + ", declared mount point") << policy << "today, declared" << declared << true;
    }
}

void tst_TrustChecks::driveNotMounted()
{
    QFETCH(QString, policy);
    QFETCH(QString, situation);
    QFETCH(QString, reason);
    QFETCH(bool, statusSees);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // A small root file system, short of space, and the archive disk mounted on it.
    const QString root = dir.filePath(QStringLiteral("root"));
    const QString mountPoint = root + QStringLiteral("/mnt/archive");
    const QString image = dir.filePath(QStringLiteral("archive.img"));
    Mounts mounts;
    QString error;
    if (!mounts.tmpfs(root, QStringLiteral("16m"), &error) || !mounts.ext4(image, mountPoint, &error)) {
        QSKIP(qPrintable("mounting was refused: " + error.trimmed()));
    }
    const bool byAge = policy == QLatin1String("age");
    SampleInstallation sample({QStringLiteral("--drive"), QStringLiteral("D=") + mountPoint,
                               QStringLiteral("--camera"),
                               QStringLiteral("name=Cam 1,days=%1,folder=D:\\Video\\Cam1").arg(byAge ? 7 : 0),
                               QStringLiteral("--recordings"), QStringLiteral("40"),
                               QStringLiteral("--days"), QStringLiteral("21"),
                               QStringLiteral("--content"), QStringLiteral("byte"),
                               QStringLiteral("--interval"), QStringLiteral("400")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString database = databaseFile(sample);
    const QString metricsFile = sample.tempRoot() + QStringLiteral("/tidewell.prom");
    QVERIFY(appendTo(iniFile(sample), "MetricsFile=" + metricsFile.toUtf8() + '\n'));

    if (situation.contains(QLatin1String("marker"))) {
        // A cycle on the mounted disk that deletes three recordings writes the drive's marker;
        // the others are protected for it, then released again.
        const QStringList kept = column(database, {QStringLiteral("SELECT ID FROM VideoEvents WHERE "
                                                               "ProtectedRec IS NULL ORDER BY StartTime LIMIT -1 OFFSET 3")},
                                     &error);
        QVERIFY2(!kept.isEmpty(), qPrintable(error));
        const QString ids = kept.join(QLatin1Char(','));
        QVERIFY(runSql(database, {QStringLiteral("UPDATE VideoEvents SET ProtectedRec = 7 WHERE ID IN (%1)").arg(ids)}, &error));
        QString failure;
        const QString first = runCycles(sample, 1, {}, {}, &failure);
        QVERIFY2(!first.isEmpty(), qPrintable(failure));
        QCOMPARE(logMessages(first).filter(QRegularExpression(QStringLiteral("^File to delete "))).size(), 3);
        QVERIFY(QFile::exists(mountPoint + QStringLiteral("/.tidewell-drive-D")));
        QVERIFY(runSql(database, {QStringLiteral("UPDATE VideoEvents SET ProtectedRec = NULL WHERE ProtectedRec = 7")}, &error));
    }
    const int rowsBefore = rowCount(database);
    const QMap<QString, qint64> filesBefore = files(mountPoint);
    QVERIFY(rowsBefore >= 30);
    QCOMPARE(filesBefore.size(), rowsBefore);

    // The disk does not mount; the recorder makes its camera folder again, and may go on
    // writing today's recordings there.
    QVERIFY(mounts.unmount(mountPoint, &error));
    QVERIFY(QDir().mkpath(mountPoint + QStringLiteral("/Video/Cam1")));
    if (situation.startsWith(QLatin1String("today"))) {
        const QString today = mountPoint + QStringLiteral("/Video/Cam1/") +
                              QDate::currentDate().toString(QStringLiteral("yyyy_MM_dd"));
        QVERIFY(QDir().mkpath(today));
        QVERIFY(appendTo(today + QStringLiteral("/ch01_today.mp4"), "x"));
    }
    if (situation.contains(QLatin1String("declared"))) {
        QVERIFY(appendTo(sample.registryFile(), "\n[Mounts]\nD=" + mountPoint.toUtf8() + '\n'));
    }

    const CtlResult status = runCtl(sample, {QStringLiteral("status"), QStringLiteral("--json")});
    QVERIFY2(status.violations.isEmpty(), qPrintable(status.describe()));
    const QJsonObject statusDrive = driveEntry(status.json, QStringLiteral("drives"), QStringLiteral("D:"));
    QVERIFY2(!statusDrive.isEmpty(), qPrintable(status.describe()));
    QCOMPARE(statusDrive.value(QStringLiteral("present")).toBool(), !statusSees);
    if (statusSees) {
        QCOMPARE(status.exitCode, 1);
    }
    const CtlResult plan = runCtl(sample, {QStringLiteral("plan"), QStringLiteral("--json")});
    QVERIFY2(plan.violations.isEmpty(), qPrintable(plan.describe()));
    QCOMPARE(plan.exitCode, 1);
    QCOMPARE(plan.json.value(QStringLiteral("count")).toInt(), 0);
    QVERIFY2(plan.json.value(QStringLiteral("by_drive")).toArray().isEmpty(), qPrintable(plan.out));

    QString failure;
    const QString log = runCycles(sample, 2, {}, {}, &failure);
    QVERIFY2(!log.isEmpty(), qPrintable(failure));
    QCOMPARE(rowCount(database), rowsBefore);
    const QStringList messages = logMessages(log);
    QVERIFY2(messages.filter(QStringLiteral("The file is not on the disk")).isEmpty(), qPrintable(messages.join('\n')));
    // One ERROR per cycle, naming the drive, its folder and why.
    const QStringList driveErrors = errors(log).filter(QRegularExpression(QStringLiteral("^Drive D: ")));
    QCOMPARE(driveErrors.size(), messages.filter(kSummary).size());
    for (const QString& line : driveErrors) {
        QVERIFY2(line.startsWith(QStringLiteral("Drive D: (") + mountPoint + QLatin1Char(')')), qPrintable(line));
        QVERIFY2(line.contains(reason), qPrintable(line));
    }
    const QJsonObject metrics = readMetrics(metricsFile, &error);
    QVERIFY2(!metrics.isEmpty(), qPrintable(error));
    QCOMPARE(metrics.value(QStringLiteral("tidewell_drive_present{drive=\"D:\"}")).toDouble(), 0.0);
    QCOMPARE(metrics.value(QStringLiteral("tidewell_last_successful_cycle_end_timestamp_seconds")).toDouble(),
             0.0);
    const QJsonObject state = readJson(sample.installDir() + QStringLiteral("/videolog/Tidewell/state/state.json"));
    QVERIFY2(state.value(QStringLiteral("last_cycle")).toObject().value(QStringLiteral("status")).toString()
                 .contains(QStringLiteral("D: looks absent, not cleaned")),
             qPrintable(QJsonDocument(state).toJson()));

    // The disk is back: every file the rows name is still on it.
    QVERIFY(QDir(mountPoint).removeRecursively());
    QVERIFY2(mounts.ext4(image, mountPoint, &error), qPrintable(error));
    QCOMPARE(files(mountPoint), filesBefore);
}

// The control: on a disk that is there, expired recordings whose files were removed by hand are
// debris, and their rows go with the others.
void tst_TrustChecks::debrisOnAMountedDrive()
{
    SampleInstallation sample({QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=7,folder=D:\\Video\\Cam1"),
                               QStringLiteral("--recordings"), QStringLiteral("40"),
                               QStringLiteral("--expired"), QStringLiteral("10"),
                               QStringLiteral("--days"), QStringLiteral("5"),
                               QStringLiteral("--content"), QStringLiteral("byte"),
                               QStringLiteral("--interval"), QStringLiteral("400")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString database = databaseFile(sample);
    QString error;
    const QStringList expired = column(database, {QStringLiteral("SELECT ID FROM VideoEvents ORDER BY StartTime LIMIT 10")}, &error);
    QCOMPARE(expired.size(), 10);
    const QString folder = sample.manifest().value(QStringLiteral("cameras")).toArray().at(0).toObject()
                               .value(QStringLiteral("local_folder")).toString();
    const QStringList names = column(database, {QStringLiteral("SELECT FileName FROM VideoEvents ORDER BY StartTime LIMIT 10")}, &error);
    int removed = 0;
    for (const QString& name : {names.at(2), names.at(6)}) {
        QDirIterator it(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            removed += QFile::remove(it.next()) ? 1 : 0;
        }
    }
    QCOMPARE(removed, 2);

    QString failure;
    const QString log = runCycles(sample, 1, {}, {}, &failure);
    QVERIFY2(!log.isEmpty(), qPrintable(failure));
    QVERIFY(column(database, {QStringLiteral("SELECT ID FROM VideoEvents WHERE ID IN (%1)").arg(expired.join(','))}, &error)
                .isEmpty());
    QCOMPARE(rowCount(database), 30);
    const QStringList messages = logMessages(log);
    QCOMPARE(messages.filter(QRegularExpression(QStringLiteral("^File to delete "))).size(), 8);
    QCOMPARE(messages.filter(QRegularExpression(QStringLiteral("^The file is not on the disk"))).size(), 2);
    QVERIFY2(errors(log).isEmpty(), qPrintable(errors(log).join('\n')));
}

void tst_TrustChecks::clock_data()
{
    QTest::addColumn<QString>("offset");        // libfaketime's, from the real clock
    QTest::addColumn<QStringList>("generate");  // samplearchive.py options
    QTest::addColumn<QString>("state");         // "": no state file; "running": a service ran until minutes ago
    QTest::addColumn<bool>("release");          // ReleaseClockHold set for the faked day
    QTest::addColumn<bool>("held");

    const QStringList sample{"--cameras", "3", "--recordings", "90", "--days", "6", "--expired", "9",
                             "--content", "byte", "--interval", "400"};
    QTest::newRow("10 years ahead") << "+3650d" << sample << "" << false << true;
    QTest::newRow("10 years ahead of a running service") << "+3650d" << sample << "running" << false << true;
    QTest::newRow("1 year ahead") << "+365d" << sample << "" << false << true;
    QTest::newRow("right") << "+0d" << sample << "" << false << false;
    // Recordings over the last 60 days with retentions of 7, 14, 0 and 30 days; the camera with
    // 30 days (Yard) stopped 40 days ago (its newer recordings are removed below).
    QTest::newRow("a camera stopped 40 days ago")
        << "+0d" << QStringList{"--cameras", "4", "--recordings", "180", "--days", "60", "--content", "byte",
                                "--interval", "400"}
        << "stopped camera" << false << false;
    const QString longAgo = QDateTime::currentDateTime().addDays(-100).toString(Qt::ISODate);
    const QStringList stopped{"--cameras", "3", "--recordings", "90", "--days", "20", "--now", longAgo,
                              "--content", "byte", "--interval", "400"};
    QTest::newRow("recorder stopped 100 days ago, the service ran") << "+0d" << stopped << "running" << false << false;
    QTest::newRow("recorder stopped 100 days ago, first start") << "+0d" << stopped << "" << false << true;
    QTest::newRow("the same, released") << "+0d" << stopped << "" << true << false;
}

void tst_TrustChecks::clock()
{
    QFETCH(QString, offset);
    QFETCH(QStringList, generate);
    QFETCH(QString, state);
    QFETCH(bool, release);
    QFETCH(bool, held);

    const QString library = qEnvironmentVariable("TIDEWELL_FAKETIME_LIB");
    if (library.isEmpty() || !QFile::exists(library)) {
        QSKIP("libfaketime is not installed (Debian's faketime package; scripts/install-deps.sh)");
    }
    SampleInstallation sample(generate);
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString database = databaseFile(sample);
    QString error;
    const QJsonArray cameras = sample.manifest().value(QStringLiteral("cameras")).toArray();
    if (state == QLatin1String("stopped camera")) {
        const QJsonObject camera = cameras.at(3).toObject();
        QCOMPARE(camera.value(QStringLiteral("retention_days")).toInt(), 30);
        const QString cutoff = QString::number(QDate(1899, 12, 30).daysTo(QDate::currentDate()) - 40);
        const QStringList newer = column(database, {QStringLiteral("SELECT FileName FROM VideoEvents WHERE GIndex = %1 AND "
                                                               "StartTime > %2").arg(camera.value(QStringLiteral("gindex")).toInt()).arg(cutoff)},
                                      &error);
        QVERIFY(newer.size() > 10);
        for (const QString& name : newer) {
            QDirIterator it(camera.value(QStringLiteral("local_folder")).toString(), {name}, QDir::Files,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QVERIFY(QFile::remove(it.next()));
            }
        }
        QVERIFY(runSql(database, {QStringLiteral("DELETE FROM VideoEvents WHERE GIndex = %1 AND StartTime > %2")
                           .arg(camera.value(QStringLiteral("gindex")).toInt()).arg(cutoff)},
                    &error));
    }
    if (state == QLatin1String("running")) {
        // What a service that ran until ten minutes ago leaves in its state file.
        const QString folder = sample.installDir() + QStringLiteral("/videolog/Tidewell/state");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(appendTo(folder + QStringLiteral("/state.json"),
                         QJsonDocument(QJsonObject{{QStringLiteral("format"), QStringLiteral("tidewell-state/1")},
                                                   {QStringLiteral("phase"), QStringLiteral("stopped")},
                                                   {QStringLiteral("clock_trusted_at"),
                                                    QDateTime::currentDateTime().addSecs(-600).toString(Qt::ISODateWithMs)}})
                             .toJson()));
    }
    const QDateTime faked = QDateTime::currentDateTime().addDays(offset.mid(1, offset.size() - 2).toInt());
    if (release) {
        QVERIFY(appendTo(iniFile(sample), "ReleaseClockHold=" + faked.date().toString(Qt::ISODate).toUtf8() + '\n'));
    }
    // What the age policy may take by the real clock: unprotected recordings past their
    // camera's retention.
    QStringList conditions;
    for (const QJsonValue& value : cameras) {
        const QJsonObject camera = value.toObject();
        const int days = camera.value(QStringLiteral("retention_days")).toInt();
        if (days > 0) {
            const QDateTime cutoff = QDateTime::currentDateTime().addDays(-days);
            conditions.append(QStringLiteral("(GIndex = %1 AND StartTime < %2)")
                                  .arg(camera.value(QStringLiteral("gindex")).toInt())
                                  .arg(QDate(1899, 12, 30).daysTo(cutoff.date()) +
                                           cutoff.time().msecsSinceStartOfDay() / 86400000.0,
                                       0, 'f', 6));
        }
    }
    const QStringList pastRetention =
        column(database, {QStringLiteral("SELECT ID FROM VideoEvents WHERE ProtectedRec IS NULL AND (%1) ORDER BY ID")
                           .arg(conditions.join(QStringLiteral(" OR ")))},
            &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(pastRetention.size() >= 9);
    const int rowsBefore = rowCount(database);

    QString failure;
    const QString log = runCycles(sample, 1, fakeClock(offset), {}, &failure);
    QVERIFY2(!log.isEmpty(), qPrintable(failure));
    const QStringList clockErrors = errors(log).filter(QRegularExpression(QStringLiteral("^The clock reads ")));
    if (held) {
        QCOMPARE(rowCount(database), rowsBefore);
        QCOMPARE(clockErrors.size(), 1);
        QVERIFY2(clockErrors.first().startsWith(QStringLiteral("The clock reads ") +
                                                faked.date().toString(Qt::ISODate)),
                 qPrintable(clockErrors.first()));
        QVERIFY2(clockErrors.first().endsWith(QStringLiteral("set ReleaseClockHold=%1 in the group [Tidewell] of %2")
                                                  .arg(faked.date().toString(Qt::ISODate), iniFile(sample))),
                 qPrintable(clockErrors.first()));
    } else {
        QVERIFY2(clockErrors.isEmpty(), qPrintable(clockErrors.join('\n')));
        // Exactly what is past retention by the real clock went.
        QCOMPARE(rowCount(database), rowsBefore - int(pastRetention.size()));
        QVERIFY(column(database, {QStringLiteral("SELECT ID FROM VideoEvents WHERE ID IN (%1)").arg(pastRetention.join(','))},
                    &error)
                    .isEmpty());
    }
    // The state file keeps the last cycle that trusted the clock for the next one.
    const QJsonObject stateFile = readJson(sample.installDir() + QStringLiteral("/videolog/Tidewell/state/state.json"));
    const QDateTime trusted =
        QDateTime::fromString(stateFile.value(QStringLiteral("clock_trusted_at")).toString(), Qt::ISODateWithMs);
    if (held) {
        QVERIFY(!trusted.isValid() || trusted < QDateTime::currentDateTime());
    } else {
        QVERIFY2(trusted.isValid() && std::abs(trusted.secsTo(faked)) < 300, qPrintable(trusted.toString()));
    }
}

void tst_TrustChecks::unreadableDatabase_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason");  // the database's own text
    QTest::newRow("a text file") << "text" << "file is not a database";
    QTest::newRow("zero bytes") << "zero" << "no such table: VideoEvents";
    QTest::newRow("no ObjType") << "no ObjType" << "no such column: ObjType";
    QTest::newRow("ObjType dropped after a good cycle") << "no ObjType later" << "no such column: ObjType";
}

void tst_TrustChecks::unreadableDatabase()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);

    SampleInstallation sample({QStringLiteral("--recordings"), QStringLiteral("40"),
                               QStringLiteral("--expired"), QStringLiteral("4"),
                               QStringLiteral("--days"), QStringLiteral("5"),
                               QStringLiteral("--interval"), QStringLiteral("300")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString database = databaseFile(sample);
    const QString metricsFile = sample.tempRoot() + QStringLiteral("/tidewell.prom");
    QVERIFY(appendTo(iniFile(sample), "MetricsFile=" + metricsFile.toUtf8() + '\n'));
    const QString dropObjType = QStringLiteral("ALTER TABLE VideoArchive DROP COLUMN ObjType");
    QString error;
    if (damage == QLatin1String("text") || damage == QLatin1String("zero")) {
        QFile file(database);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (damage == QLatin1String("text")) {
            QVERIFY(file.write("This is not the recorder's database.\n") > 0);
        }
    } else if (damage == QLatin1String("no ObjType")) {
        QVERIFY2(runSql(database, {dropObjType}, &error), qPrintable(error));
    }
    const bool later = damage.endsWith(QLatin1String("later"));
    QByteArray bytes;
    QDateTime modified;
    const auto remember = [&] {
        QFile file(database);
        QVERIFY(file.open(QIODevice::ReadOnly));
        bytes = file.readAll();
        modified = QFileInfo(database).lastModified();
    };
    if (!later) {
        remember();
    }

    const QString stderrFile = sample.tempRoot() + QStringLiteral("/stderr.txt");
    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot(), {}, stderrFile);
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT(!(log = run.findLogFile(sample.installDir())).isEmpty() || !run.isRunning(), 20000);
    const QString line = QStringLiteral("The archive database %1 cannot be read (%2), nothing is cleaned this cycle")
                             .arg(database, reason);
    const auto summaries = [&] { return logMessages(log).filter(kSummary).size(); };
    double goodCycleEnd = 0.0;
    if (later) {
        // A good cycle first, then the recorder's schema loses the column in place.
        QTRY_VERIFY_WITH_TIMEOUT(summaries() >= 1 || !run.isRunning(), 60000);
        QVERIFY2(runSql(database, {dropObjType}, &error), qPrintable(error));
        remember();
        // Once a cycle has failed and the next one has begun, the metrics hold the failed one.
        QTRY_VERIFY_WITH_TIMEOUT(errors(log).count(line) >= 2 || !run.isRunning(), 60000);
        goodCycleEnd = readMetrics(metricsFile, &error)
                           .value(QStringLiteral("tidewell_last_successful_cycle_end_timestamp_seconds"))
                           .toDouble();
        QVERIFY2(goodCycleEnd > 0.0, qPrintable(error));
    }
    const int before = summaries();
    QTRY_VERIFY_WITH_TIMEOUT(summaries() >= before + 3 || !run.isRunning(), 60000);
    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitCode(), 0);

    // One ERROR per cycle that could not read it, naming the file and the database's reason.
    if (later) {
        QVERIFY2(errors(log).count(line) >= 4, qPrintable(run.describe(log)));
    } else {
        QVERIFY2(errors(log).count(line) == summaries(), qPrintable(run.describe(log)));
    }
    // Standard error hears the first of them once.
    QFile stderrText(stderrFile);
    QVERIFY(stderrText.open(QIODevice::ReadOnly));
    const QStringList stderrLines = QString::fromLocal8Bit(stderrText.readAll())
                                        .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                        .filter(QStringLiteral("Not cleaning"));
    QCOMPARE(stderrLines, QStringList{QStringLiteral("tidewell: Not cleaning: the archive database %1 cannot be "
                                                     "read: %2; the service keeps trying every cycle")
                                          .arg(database, reason)});
    // No cycle since counts as successful.
    const QJsonObject metrics = readMetrics(metricsFile, &error);
    QVERIFY2(!metrics.isEmpty(), qPrintable(error));
    QCOMPARE(metrics.value(QStringLiteral("tidewell_last_successful_cycle_end_timestamp_seconds")).toDouble(),
             goodCycleEnd);
    QVERIFY(metrics.value(QStringLiteral("tidewell_last_cycle_end_timestamp_seconds")).toDouble() > goodCycleEnd);
    const QJsonObject lastCycle =
        readJson(sample.installDir() + QStringLiteral("/videolog/Tidewell/state/state.json"))
            .value(QStringLiteral("last_cycle"))
            .toObject();
    QCOMPARE(lastCycle.value(QStringLiteral("status")).toString(),
             QStringLiteral("Not cleaning: the archive database %1 cannot be read: %2").arg(database, reason));
    QCOMPARE(lastCycle.value(QStringLiteral("succeeded")).toBool(), false);
    // Nothing was written into it.
    QFile after(database);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QVERIFY(after.readAll() == bytes);
    QCOMPARE(QFileInfo(database).lastModified(), modified);
    QVERIFY(!QFile::exists(database + QStringLiteral("-journal")));

    // tidewellctl gives the database's reason too.
    const CtlResult status = runCtl(sample, {QStringLiteral("status")});
    QVERIFY2(status.exitCode == 1 || status.exitCode == 2, qPrintable(status.out + status.err));
    QVERIFY2((status.out + status.err).contains(reason), qPrintable(status.out + status.err));
}

// A disk-share cycle on a tmpfs below the free-space floor, a quarter of its recordings
// protected: afterwards the metrics, the state file and tidewellctl status give the drive as
// a fresh measurement finds it, protected recordings included.
void tst_TrustChecks::figuresAfterADiskShareCycle()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString mountPoint = dir.filePath(QStringLiteral("volume"));
    Mounts mounts;
    QString error;
    if (!mounts.tmpfs(mountPoint, QStringLiteral("64m"), &error)) {
        QSKIP(qPrintable("mounting a tmpfs was refused: " + error.trimmed()));
    }
    SampleInstallation sample({QStringLiteral("--drive"), QStringLiteral("D=") + mountPoint,
                               QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=0,folder=D:\\Video\\Cam1"),
                               QStringLiteral("--recordings"), QStringLiteral("40"),
                               QStringLiteral("--days"), QStringLiteral("10"),
                               QStringLiteral("--protected"), QStringLiteral("0.25"),
                               QStringLiteral("--size-spread"), QStringLiteral("0"),
                               QStringLiteral("--content"), QStringLiteral("full"),
                               QStringLiteral("--interval"), QStringLiteral("1500")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString metricsFile = sample.tempRoot() + QStringLiteral("/tidewell.prom");
    QVERIFY(appendTo(iniFile(sample), "MetricsFile=" + metricsFile.toUtf8() + '\n'));

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT(!(log = run.findLogFile(sample.installDir())).isEmpty() || !run.isRunning(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(logMessages(log).filter(kSummary).size() >= 1 || !run.isRunning(), 60000);
    QVERIFY(run.terminateAndWait());
    // Every unprotected recording went (the free-space floor asks for more than the tmpfs
    // holds); a later cycle, had one begun, found nothing more to delete.
    QVERIFY2(logMessages(log).filter(QRegularExpression(QStringLiteral("^File to delete "))).size() == 30,
             qPrintable(run.describe(log)));

    // A fresh measurement: the archive's files, the volume's figures, the protected rows.
    qint64 archiveBytes = 0;
    for (const qint64 size : files(mountPoint + QStringLiteral("/Video"))) {
        archiveBytes += size;
    }
    QStorageInfo volume(mountPoint);
    volume.refresh();
    const QStringList protectedBytes =
        column(databaseFile(sample), {QStringLiteral("SELECT TOTAL(FileSize) FROM VideoEvents WHERE ProtectedRec IS NOT NULL")},
            &error);
    QVERIFY2(!protectedBytes.isEmpty(), qPrintable(error));
    QCOMPARE(protectedBytes.first().toDouble(), 10 * 1048576.0);
    QCOMPARE(archiveBytes, qint64(10 * 1048576));

    const QJsonObject metrics = readMetrics(metricsFile, &error);
    QVERIFY2(!metrics.isEmpty(), qPrintable(error));
    const QString drive = QStringLiteral("{drive=\"D:\"}");
    QCOMPARE(metrics.value(QStringLiteral("tidewell_drive_archive_bytes") + drive).toDouble(), double(archiveBytes));
    QCOMPARE(metrics.value(QStringLiteral("tidewell_drive_free_bytes") + drive).toDouble(), double(volume.bytesAvailable()));
    QCOMPARE(metrics.value(QStringLiteral("tidewell_drive_protected_bytes") + drive).toDouble(),
             protectedBytes.first().toDouble());
    QCOMPARE(metrics.value(QStringLiteral("tidewell_drive_present") + drive).toDouble(), 1.0);

    const QJsonArray drives = readJson(sample.installDir() + QStringLiteral("/videolog/Tidewell/state/state.json"))
                                  .value(QStringLiteral("last_cycle")).toObject()
                                  .value(QStringLiteral("drives")).toArray();
    QCOMPARE(drives.size(), 1);
    const QJsonObject figures = drives.at(0).toObject();
    QCOMPARE(std::llround(figures.value(QStringLiteral("archive_mb")).toDouble() * kMiB), archiveBytes);
    QCOMPARE(std::llround(figures.value(QStringLiteral("free_mb")).toDouble() * kMiB), volume.bytesAvailable());
    QCOMPARE(figures.value(QStringLiteral("protected_mb")).toDouble(), 10.0);

    const CtlResult status = runCtl(sample, {QStringLiteral("status"), QStringLiteral("--json")});
    QVERIFY2(status.violations.isEmpty(), qPrintable(status.describe()));
    const QJsonObject statusDrive = driveEntry(status.json, QStringLiteral("drives"), QStringLiteral("D:"));
    QCOMPARE(statusDrive.value(QStringLiteral("archive_bytes")).toDouble(), double(archiveBytes));
    QCOMPARE(statusDrive.value(QStringLiteral("protected_bytes")).toDouble(), protectedBytes.first().toDouble());
}

QTEST_GUILESS_MAIN(tst_TrustChecks)
#include "tst_trustchecks.moc"
