// A foreground run ("-e") of the real executable on a generated installation with a short
// interval: the cycles delete exactly the recordings past each camera's retention (rows, files,
// emptied day folders), keep protected and in-retention ones, and SIGTERM ends the run cleanly.

#include "e2e/e2esupport.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QtTest>

#include <algorithm>
#include <cmath>

namespace {

const QString kPassphrase = QStringLiteral("Harbour-Lights-9");
const QString kCameraPassword = QStringLiteral("Gate-Pass-77");

struct Recording
{
    qint64 id = 0;
    int gIndex = 0;
    double start = 0;  // OLE date, local time
    bool isProtected = false;
    QString windowsPath;  // as the service names it in the log
    QString dayFolderText;
    QString localFile;
};

// Today's local wall-clock time as a date number: days since 1899-12-30 plus the time of day.
double oleNow()
{
    const QDateTime now = QDateTime::currentDateTime();
    return QDate(1899, 12, 30).daysTo(now.date()) + now.time().msecsSinceStartOfDay() / 86400000.0;
}

// Every recording in the database with the path of its file, found on disk by its file name.
bool readRecordings(const SampleInstallation& sample, QVector<Recording>* out, QString* error)
{
    QHash<QString, QString> localFolders;  // VideoArchive.Path -> local folder
    for (const QJsonValue& folder : sample.manifest().value(QStringLiteral("folders")).toArray()) {
        localFolders.insert(folder[QStringLiteral("path")].toString(),
                            folder[QStringLiteral("local")].toString());
    }
    QHash<QString, QString> dayOfFile;  // file name -> day folder name
    for (const QString& local : qAsConst(localFolders)) {
        QDirIterator it(local, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            dayOfFile.insert(it.fileName(), it.fileInfo().dir().dirName());
        }
    }

    const QString connection = QStringLiteral("e2e-reader");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(sample.installDir() + QStringLiteral("/VideoArchive.db"));
        QSqlQuery query(db);
        if (!db.open() ||
            !query.exec(QStringLiteral(
                "SELECT e.ID, e.GIndex, e.StartTime, e.ProtectedRec, e.FileName, a.Path "
                "FROM VideoEvents e JOIN VideoArchive a ON a.ID = e.PathID ORDER BY e.ID"))) {
            *error = db.lastError().text() + query.lastError().text();
            ok = false;
        }
        out->clear();
        while (ok && query.next()) {
            Recording r;
            r.id = query.value(0).toLongLong();
            r.gIndex = query.value(1).toInt();
            r.start = query.value(2).toDouble();
            r.isProtected = !query.value(3).isNull();
            const QString fileName = query.value(4).toString();
            const QString path = query.value(5).toString();
            const QString day = dayOfFile.value(fileName);
            r.dayFolderText = path + day;
            r.windowsPath = path + day + QLatin1Char('\\') + fileName;
            r.localFile = localFolders.value(path) + day + QLatin1Char('/') + fileName;
            out->append(r);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

// The position of `text` in `messages` at or after `from`, or -1.
int find(const QStringList& messages, const QString& text, int from)
{
    return from < 0 ? -1 : messages.indexOf(text, from);
}

}  // namespace

class tst_ForegroundRun : public QObject
{
    Q_OBJECT

private slots:
    void cleansByAgeAndStopsOnSigterm();
};

void tst_ForegroundRun::cleansByAgeAndStopsOnSigterm()
{
    // Nine recordings per camera spread over 20 days keep every recording at least eight hours
    // away from its camera's cut-off; a quarter of them protected, the oldest included. Two
    // cameras keep their recordings in the default folder below the installation folder, and
    // two have encrypted settings.
    SampleInstallation sample({QStringLiteral("--camera"),
                               QStringLiteral("name=Cam 1,days=7,folder=D:\\Video\\Cam1"),
                               QStringLiteral("--camera"),
                               QStringLiteral("name=Cam 2,days=14,folder=D:\\Archive\\cam2,"
                                              "settings=encrypted"),
                               QStringLiteral("--camera"),
                               QStringLiteral("name=Entrance,days=0"),
                               QStringLiteral("--camera"),
                               QStringLiteral("name=Yard,days=10,settings=encrypted"),
                               QStringLiteral("--recordings"),
                               QStringLiteral("36"),
                               QStringLiteral("--days"),
                               QStringLiteral("20"),
                               QStringLiteral("--protected"),
                               QStringLiteral("0.25"),
                               QStringLiteral("--interval"),
                               QStringLiteral("400"),
                               QStringLiteral("--passphrase"),
                               kPassphrase,
                               QStringLiteral("--camera-password"),
                               kCameraPassword});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    // Below 1000 free megabytes the disk-share policy would delete as well.
    if (QStorageInfo(sample.tempRoot()).bytesAvailable() < 2LL * 1024 * 1024 * 1024) {
        QSKIP("less than 2 GiB free where the sample lies; the disk-share policy would clean too");
    }

    QVector<Recording> before;
    QString error;
    QVERIFY2(readRecordings(sample, &before, &error), qPrintable(error));
    QCOMPARE(before.size(), 36);

    QHash<int, int> retention;  // GIndex -> days; all four cameras' settings load
    for (const QJsonValue& camera : sample.manifest().value(QStringLiteral("cameras")).toArray()) {
        retention.insert(camera[QStringLiteral("gindex")].toInt(),
                         camera[QStringLiteral("retention_days")].toInt());
    }

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(log = run.findLogFile(sample.installDir())).isEmpty() || !run.isRunning(), 20000);
    const QString cycleEnd = QStringLiteral("deleteFilesAndRecordBdOnSize end");
    QTRY_VERIFY_WITH_TIMEOUT(countMessage(log, cycleEnd) >= 2 || !run.isRunning(), 30000);
    QVERIFY2(run.isRunning() && countMessage(log, cycleEnd) >= 2, qPrintable(run.describe(log)));
    const double now = oleNow();
    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process().exitCode(), 0);

    // What had to go: unprotected, with a retention, started before now minus the retention.
    QVector<Recording> gone;
    QVector<Recording> kept;
    for (const Recording& r : qAsConst(before)) {
        const int days = retention.value(r.gIndex);
        const double age = now - r.start;
        QVERIFY2(days == 0 || std::fabs(age - days) > 1.0 / 24,
                 qPrintable(
                     QStringLiteral("recording %1 lies within an hour of its cut-off").arg(r.id)));
        (!r.isProtected && days > 0 && age > days ? gone : kept).append(r);
    }
    // The sample exercises every kind: deletions on an own folder, an encrypted camera's own
    // folder and an encrypted camera's default folder; protected recordings past a retention.
    QVERIFY(gone.size() >= 5);
    for (int gIndex : {1, 2, 4}) {
        QVERIFY2(std::any_of(gone.cbegin(), gone.cend(),
                             [gIndex](const Recording& r) { return r.gIndex == gIndex; }),
                 qPrintable(QString::number(gIndex)));
    }
    QVERIFY(std::any_of(kept.cbegin(), kept.cend(), [&](const Recording& r) {
        return r.isProtected && retention.value(r.gIndex) > 0 &&
               now - r.start > retention.value(r.gIndex);
    }));

    QVector<Recording> after;
    QVERIFY2(readRecordings(sample, &after, &error), qPrintable(error));
    QSet<qint64> remaining;
    for (const Recording& r : qAsConst(after)) {
        remaining.insert(r.id);
    }
    QSet<qint64> expectedRemaining;
    QSet<QString> keptDayFolders;
    for (const Recording& r : qAsConst(kept)) {
        expectedRemaining.insert(r.id);
        keptDayFolders.insert(QFileInfo(r.localFile).path());
        QVERIFY2(QFileInfo::exists(r.localFile), qPrintable(r.localFile));
    }
    QCOMPARE(remaining, expectedRemaining);
    for (const Recording& r : qAsConst(gone)) {
        QVERIFY2(!QFileInfo::exists(r.localFile), qPrintable(r.localFile));
        const QString day = QFileInfo(r.localFile).path();
        QCOMPARE(QFileInfo::exists(day), keptDayFolders.contains(day));
    }

    // The log: start, the first cycle's reconnection and its deletions in order, a second cycle
    // that deletes nothing, then the stop and the closing entry.
    const QStringList messages = logMessages(log);
    int at = find(messages, QStringLiteral("Service is start"), 0);
    at = find(messages, QStringLiteral("CameraLoader loadCameras 4"), at);
    at = find(messages, QStringLiteral("Close database: C:\\Recorder\\VideoArchive.db"), at);
    at = find(messages, QStringLiteral("Open database: C:\\Recorder\\\\VideoArchive.db"), at);
    at = find(messages, QStringLiteral("deleteFilesAndRecordBdOnInterval begin"), at);
    for (const Recording& r : qAsConst(gone)) {
        const int removed =
            find(messages, QStringLiteral("File removed, remove from db ") + r.windowsPath, at);
        const int deleted =
            find(messages, QStringLiteral("File to delete ") + r.windowsPath, removed);
        const int folder =
            keptDayFolders.contains(QFileInfo(r.localFile).path())
                ? deleted
                : find(messages, QStringLiteral("Folder has been deleted ") + r.dayFolderText,
                       deleted);
        QVERIFY2(folder > at, qPrintable(r.windowsPath));
        QCOMPARE(messages.count(QStringLiteral("File to delete ") + r.windowsPath), 1);
    }
    at = find(messages, QStringLiteral("deleteFilesAndRecordBdOnInterval end"), at);
    at = find(messages, QStringLiteral("deleteFilesAndRecordBdOnSize begin"), at);
    at = find(messages, QStringLiteral("deleteFilesAndRecordBdOnSize end"), at);
    at = find(messages, QStringLiteral("deleteFilesAndRecordBdOnInterval begin"), at);
    at = find(messages, QStringLiteral("deleteFilesAndRecordBdOnSize end"), at);
    QVERIFY2(at >= 0, qPrintable(messages.join(QLatin1Char('\n'))));
    QCOMPARE(messages.filter(QRegularExpression(QStringLiteral("^File to delete "))).size(),
             gone.size());
    QCOMPARE(messages.count(QStringLiteral("Open database: C:\\Recorder\\\\VideoArchive.db")), 1);

    QVERIFY(messages.size() >= 2);
    QCOMPARE(messages.at(messages.size() - 2), QStringLiteral("Service is stopped"));
    QVERIFY(messages.last().startsWith(QLatin1String("Close log file: ")));

    const QStringList errors =
        logEntries(log).filter(QRegularExpression(QStringLiteral("^ERROR\\|")));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));

    // The credentials from the ini file reached the loader (Cam 2's encrypted settings gave its
    // retention) without ever being written to the log.
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray raw = file.readAll();
    QVERIFY(!raw.contains(kPassphrase.toUtf8()));
    QVERIFY(!raw.contains(kCameraPassword.toUtf8()));
}

QTEST_GUILESS_MAIN(tst_ForegroundRun)
#include "tst_foregroundrun.moc"
