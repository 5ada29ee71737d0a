// Hostile and corrupt rows in a real installation's database, run through the real executable
// ("-e", short interval): a settings text nested 30000 deep, a folder row with a zero after
// "..", cameras whose names put their default folder outside the video folder, a recording
// in the hour a spring clock change skips. Each run must keep running, stop cleanly, and
// delete exactly what the cameras' retention asks for, nothing that should stay.

#include "camera/opensslcli.h"
#include "e2e/e2esupport.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QtTest>

namespace {

const QString kCycleEnd = QStringLiteral("deleteFilesAndRecordBdOnSize end");

// Today's local wall-clock time as a date number.
double oleNow()
{
    const QDateTime now = QDateTime::currentDateTime();
    return QDate(1899, 12, 30).daysTo(now.date()) + now.time().msecsSinceStartOfDay() / 86400000.0;
}

// Runs statements on the sample's database through a connection of its own, closed after.
bool execAll(const SampleInstallation& sample, const QVector<QPair<QString, QVariantList>>& steps,
             QString* error)
{
    const QString connection = QStringLiteral("e2e-hostile");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(sample.installDir() + QStringLiteral("/VideoArchive.db"));
        ok = db.open();
        QSqlQuery query(db);
        for (const auto& step : steps) {
            ok = ok && query.prepare(step.first);
            for (const QVariant& value : step.second) {
                query.addBindValue(value);
            }
            ok = ok && query.exec();
        }
        if (!ok) {
            *error = db.lastError().text() + query.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

// GIndex and StartTime of every recording, by ID.
QMap<qint64, QPair<int, double>> recordings(const SampleInstallation& sample)
{
    QMap<qint64, QPair<int, double>> out;
    const QString connection = QStringLiteral("e2e-hostile-read");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(sample.installDir() + QStringLiteral("/VideoArchive.db"));
        QSqlQuery query(db);
        if (db.open() &&
            query.exec(QStringLiteral("SELECT ID, GIndex, StartTime FROM VideoEvents"))) {
            while (query.next()) {
                out.insert(query.value(0).toLongLong(),
                           {query.value(1).toInt(), query.value(2).toDouble()});
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return out;
}

// The IDs of `all` that a retention of `days` takes from camera `gIndex` at `now`.
QSet<qint64> pastRetention(const QMap<qint64, QPair<int, double>>& all, int gIndex, int days,
                           double now)
{
    QSet<qint64> ids;
    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
        if (it->first == gIndex && now - it->second > days) {
            ids.insert(it.key());
        }
    }
    return ids;
}

QSet<qint64> keys(const QMap<qint64, QPair<int, double>>& all)
{
    const QList<qint64> list = all.keys();
    return QSet<qint64>(list.cbegin(), list.cend());
}

}  // namespace

class tst_HostileInput : public QObject
{
    Q_OBJECT

private slots:
    void deeplyNestedSettings_data();
    void deeplyNestedSettings();
    void zeroInFolderRow();
    void defaultFoldersOutsideVideoFolder();
    void recordingInSkippedHour();

private:
    // Runs the service until it has finished `cycles` cleaning cycles, stops it with SIGTERM and
    // checks that it ran all along and ended cleanly. Returns the log's entries.
    QStringList runCycles(const SampleInstallation& sample, int cycles,
                          const QProcessEnvironment& env = QProcessEnvironment());
};

QStringList tst_HostileInput::runCycles(const SampleInstallation& sample, int cycles,
                                        const QProcessEnvironment& env)
{
    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot(), env);
    if (!run.waitForStarted()) {
        QTest::qFail(qPrintable(run.process().errorString()), __FILE__, __LINE__);
        return {};
    }
    QString log;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000 && run.isRunning() &&
           ((log = run.findLogFile(sample.installDir())).isEmpty() ||
            countMessage(log, kCycleEnd) < cycles)) {
        QTest::qWait(100);
    }
    if (!run.isRunning() || log.isEmpty() || countMessage(log, kCycleEnd) < cycles) {
        QTest::qFail(qPrintable(QStringLiteral("no %1 cycles: ").arg(cycles) + run.describe(log)),
                     __FILE__, __LINE__);
        return {};
    }
    if (!run.terminateAndWait() || run.process().exitStatus() != QProcess::NormalExit ||
        run.process().exitCode() != 0) {
        QTest::qFail(qPrintable(run.describe(log)), __FILE__, __LINE__);
        return {};
    }
    return logEntries(log);
}

void tst_HostileInput::deeplyNestedSettings_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

// Once a SIGSEGV at every start: the service never cleaned. Now the camera is skipped and the
// others are cleaned as usual.
void tst_HostileInput::deeplyNestedSettings()
{
    QFETCH(bool, encrypted);
    SampleInstallation sample({"--camera", "name=Cam 1,days=7,folder=D:\\Video\\Cam1", "--camera",
                               "name=Deep,days=7,folder=D:\\Video\\Deep", "--recordings", "12",
                               "--expired", "6", "--days", "3", "--protected", "0", "--interval",
                               "400"});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    if (QStorageInfo(sample.tempRoot()).bytesAvailable() < 2LL * 1024 * 1024 * 1024) {
        QSKIP("less than 2 GiB free where the sample lies; the disk-share policy would clean too");
    }
    QString deep = QStringLiteral("<Camera>") + QStringLiteral("<a>").repeated(30000) +
                   QStringLiteral("</a>").repeated(30000) + QStringLiteral("</Camera>");
    QString error;
    if (encrypted) {
        const QString passphrase = sample.manifest()
                                       .value(QStringLiteral("ini"))
                                       .toObject()
                                       .value(QStringLiteral("SettingsPassphrase"))
                                       .toString(QStringLiteral("Pelto47"));
        QVERIFY2(opensslcli::encryptSettings(deep, passphrase, deep, error), qPrintable(error));
    }
    QVERIFY2(execAll(sample, {{"UPDATE Cameras SET Settings=? WHERE Name='Deep'", {deep}}}, &error),
             qPrintable(error));
    const auto before = recordings(sample);
    const QSet<qint64> gone = pastRetention(before, 1, 7, oleNow());
    QVERIFY(gone.size() >= 2);
    QVERIFY(!pastRetention(before, 2, 7, oleNow()).isEmpty());

    const QStringList entries = runCycles(sample, 1);
    QVERIFY(!entries.isEmpty());

    QCOMPARE(entries.count(QStringLiteral("ERROR|Load xml failed")), 1);
    QVERIFY(entries.contains(
        QStringLiteral("ERROR|The camera Deep (GIndex 2) is skipped, its settings did not load")));
    QVERIFY(entries.contains(QStringLiteral("|CameraLoader loadCameras 2")));
    QCOMPARE(keys(recordings(sample)), keys(before) - gone);
}

// A folder row "D:\.." + U+0000 + "x\" once made the disk-share policy measure the drive
// folders' parent (20 GB beside them here) and delete every unprotected recording on D:.
void tst_HostileInput::zeroInFolderRow()
{
    SampleInstallation sample({"--camera", "name=Cam 1,days=0,folder=D:\\Video\\Cam1",
                               "--recordings", "8", "--days", "3", "--protected", "0", "--share",
                               "0.01", "--interval", "400"});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QStorageInfo volume(sample.tempRoot());
    if (volume.bytesAvailable() < 2LL * 1024 * 1024 * 1024) {
        QSKIP("less than 2 GiB free where the sample lies; the disk-share policy would clean too");
    }
    // Beside the drive folders: a sparse file far above 1 % of the volume.
    QFile beside(sample.sampleRoot() + QStringLiteral("/drives/beside.bin"));
    QVERIFY(beside.open(QIODevice::WriteOnly));
    QVERIFY2(beside.resize(qMax(20LL << 30, volume.bytesTotal() / 20)),
             qPrintable(beside.errorString()));
    beside.close();
    QString error;
    const QString hostile = QStringLiteral("D:\\..") + QChar(0) + QStringLiteral("x\\");
    QVERIFY2(execAll(sample,
                     {{"INSERT INTO VideoArchive (ID, Path, ObjType, GIndex, CreateTime, Param) "
                       "VALUES (99, ?, 0, 1, 0, 0)",
                       {hostile}}},
                     &error),
             qPrintable(error));
    const auto before = recordings(sample);
    QCOMPARE(before.size(), 8);

    const QStringList entries = runCycles(sample, 2);
    QVERIFY(!entries.isEmpty());

    QCOMPARE(keys(recordings(sample)), keys(before));
    QVERIFY2(entries.contains(QStringLiteral("ERROR|Archive folder D:\\..?x\\ has no local path, "
                                             "left out of the archive size")),
             qPrintable(entries.join('\n')));
    QVERIFY(
        entries.contains(QStringLiteral("|Disk cleanup not performed, video archive size is "
                                        "valid")));
    QVERIFY(entries.filter(QRegularExpression(QStringLiteral("^\\|File to delete "))).isEmpty());
}

// "..", ".<." and "?" put a camera's default folder on the installation folder or on the video
// folder itself, which belong to no camera; "Gate/?" once got a trailing separator and was never
// cleaned by age.
void tst_HostileInput::defaultFoldersOutsideVideoFolder()
{
    SampleInstallation sample({"--camera",     "name=Cam 1,days=7,folder=D:\\Video\\Cam1",
                               "--camera",     "name=..,days=7",
                               "--camera",     "name=.<.,days=7",
                               "--camera",     "name=?,days=7",
                               "--camera",     "name=Gate/?,days=7",
                               "--recordings", "30",
                               "--expired",    "15",
                               "--days",       "3",
                               "--protected",  "0",
                               "--interval",   "400"});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    if (QStorageInfo(sample.tempRoot()).bytesAvailable() < 2LL * 1024 * 1024 * 1024) {
        QSKIP("less than 2 GiB free where the sample lies; the disk-share policy would clean too");
    }
    const auto before = recordings(sample);
    const double now = oleNow();
    const QSet<qint64> gone = pastRetention(before, 1, 7, now) + pastRetention(before, 5, 7, now);
    for (int gIndex = 1; gIndex <= 5; ++gIndex) {
        QVERIFY2(!pastRetention(before, gIndex, 7, now).isEmpty(),
                 qPrintable(QString::number(gIndex)));
    }

    const QStringList entries = runCycles(sample, 1);
    QVERIFY(!entries.isEmpty());

    QCOMPARE(keys(recordings(sample)), keys(before) - gone);
    const QString skipped = QStringLiteral(
        "ERROR|The camera %1 (GIndex %2) is skipped, its default archive folder %3 is not inside "
        "C:\\Recorder\\Video");
    const QStringList errors = entries.filter(QRegularExpression(QStringLiteral("^ERROR\\|")));
    QCOMPARE(errors, (QStringList{skipped.arg("..", "2", "C:\\Recorder"),
                                  skipped.arg(".<.", "3", "C:\\Recorder"),
                                  skipped.arg("?", "4", "C:\\Recorder\\Video")}));
    QVERIFY(QFileInfo::exists(sample.installDir() + QStringLiteral("/VideoArchive.db")));
}

// 35155.09375 is 1996-03-31 02:15, an hour Europe/Berlin skips. Such a recording was never
// deleted (its date-time was invalid); now it is, from its day folder 1996_03_31.
void tst_HostileInput::recordingInSkippedHour()
{
    SampleInstallation sample({"--camera", "name=Cam 1,days=7,folder=D:\\Video\\Cam1",
                               "--recordings", "4", "--days", "3", "--protected", "0", "--interval",
                               "400"});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    if (QStorageInfo(sample.tempRoot()).bytesAvailable() < 2LL * 1024 * 1024 * 1024) {
        QSKIP("less than 2 GiB free where the sample lies; the disk-share policy would clean too");
    }
    const QString dayFolder =
        sample.sampleRoot() + QStringLiteral("/drives/D/Video/Cam1/1996_03_31");
    QVERIFY(QDir().mkpath(dayFolder));
    QFile file(dayFolder + QStringLiteral("/gap.mp4"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("recording") == 9);
    file.close();
    QString error;
    QVERIFY2(execAll(sample,
                     {{"INSERT INTO VideoEvents (ID, StartTime, EndTime, FileName, FileSize, "
                       "GIndex, PathID) VALUES (1000, 35155.09375, 35155.09375, 'gap.mp4', 9, 1, "
                       "(SELECT ID FROM VideoArchive WHERE Path='D:\\Video\\Cam1\\'))",
                       {}}},
                     &error),
             qPrintable(error));
    const auto before = recordings(sample);
    QVERIFY(before.contains(1000));

    QProcessEnvironment env;
    env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
    const QStringList entries = runCycles(sample, 1, env);
    QVERIFY(!entries.isEmpty());

    QCOMPARE(keys(recordings(sample)), keys(before) - QSet<qint64>{1000});
    QVERIFY(!QFileInfo::exists(dayFolder));
    QVERIFY2(
        entries.contains(QStringLiteral("|File to delete D:\\Video\\Cam1\\1996_03_31\\gap.mp4")),
        qPrintable(entries.join('\n')));
}

QTEST_GUILESS_MAIN(tst_HostileInput)
#include "tst_hostileinput.moc"
