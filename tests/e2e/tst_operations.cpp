// What the running service tells operators: the live state file (read while a long cycle runs
// and after it), the Prometheus metrics file (read by a strict reader of the text format, its
// figures checked against the cycle's log), the summary line that ends each cycle, and the
// ERROR line for a drive whose limit cannot be reached, on a real tmpfs filled with protected
// recordings, which `tidewellctl status` announces before the cycle runs.

#include "e2e/e2esupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>

namespace {

const QString kSummaryPattern = QStringLiteral(
    "^Cycle summary: by age (\\d+) recordings (\\d+\\.\\d) MB, by disk share (\\d+) recordings "
    "(\\d+\\.\\d) MB, refused (\\d+), failed (\\d+), pending in the journal (\\d+), duration "
    "(\\d+\\.\\d{3}) s$");

QString stateFile(const SampleInstallation& sample)
{
    return sample.installDir() + QStringLiteral("/videolog/Tidewell/state/state.json");
}

bool appendToIni(const SampleInstallation& sample, const QByteArray& line)
{
    QFile ini(sample.manifest().value(QStringLiteral("ini")).toObject().value(QStringLiteral("file")).toString());
    return ini.open(QIODevice::Append) && ini.write(line + '\n') == line.size() + 1;
}

// The last figure the log gives after `prefix`, as a number.
double lastFigure(const QStringList& messages, const QString& prefix)
{
    const QStringList lines =
        messages.filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(prefix)));
    return lines.isEmpty() ? std::nan("") : lines.last().mid(prefix.size()).toDouble();
}

}  // namespace

class tst_Operations : public QObject
{
    Q_OBJECT

private slots:
    void stateFileAndMetricsOfALongCycle();
    void unreachableTargetOnARealVolume();
};

// A cycle that deletes a few thousand recordings: the state file, read over and over while it
// runs, is always whole JSON, shows the cycle's progress and is renewed at least every 2 s;
// afterwards it holds the cycle's summary, which is the log's summary line. The metrics file
// then passes the strict reader and its figures are the log's.
void tst_Operations::stateFileAndMetricsOfALongCycle()
{
    SampleInstallation sample({QStringLiteral("--uniform"), QStringLiteral("3"),
                               QStringLiteral("--cameras"), QStringLiteral("2"),
                               QStringLiteral("--recordings"), QStringLiteral("3000"),
                               QStringLiteral("--days"), QStringLiteral("30"),
                               QStringLiteral("--protected"), QStringLiteral("0.05"),
                               QStringLiteral("--content"), QStringLiteral("byte"),
                               QStringLiteral("--interval"), QStringLiteral("300")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString metricsFile = sample.tempRoot() + QStringLiteral("/metrics/tidewell.prom");
    QVERIFY(QDir().mkpath(sample.tempRoot() + QStringLiteral("/metrics")));
    QVERIFY(appendToIni(sample, "MetricsFile=" + metricsFile.toUtf8()));

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));

    // Read while the first cycle runs, every few milliseconds.
    const QString state = stateFile(sample);
    QElapsedTimer clock;
    clock.start();
    int reads = 0;
    int cleaningReads = 0;
    int deletingReads = 0;
    QString firstStart;
    int lastDeleted = -1;
    QDateTime lastUpdate;
    qint64 longestGapMs = 0;
    QJsonObject finished;
    while (clock.elapsed() < 240000 && run.isRunning()) {
        QFile file(state);
        if (file.open(QIODevice::ReadOnly)) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
            QVERIFY2(document.isObject(), qPrintable(error.errorString()));
            ++reads;
            const QJsonObject object = document.object();
            QCOMPARE(object.value(QStringLiteral("format")).toString(), QStringLiteral("tidewell-state/1"));
            QCOMPARE(qint64(object.value(QStringLiteral("pid")).toDouble()), run.pid());
            const QJsonObject cycle = object.value(QStringLiteral("cycle")).toObject();
            // The next cycle may follow at once (the timer fired during the long one): a new
            // start ends the first cycle as surely as the waiting phase.
            if (object.value(QStringLiteral("phase")).toString() == QLatin1String("waiting") ||
                (!firstStart.isEmpty() && cycle.value(QStringLiteral("start")).toString() != firstStart)) {
                finished = object;
                break;
            }
            QCOMPARE(object.value(QStringLiteral("phase")).toString(), QStringLiteral("cleaning"));
            firstStart = cycle.value(QStringLiteral("start")).toString();
            ++cleaningReads;
            const int deleted = cycle.value(QStringLiteral("deleted")).toInt();
            QVERIFY2(deleted >= lastDeleted, "the progress went backwards");
            QVERIFY(deleted <= cycle.value(QStringLiteral("selected")).toInt());
            if (deleted > 0 && cycle.value(QStringLiteral("policy")).toString() == QLatin1String("age")) {
                QVERIFY2(cycle.value(QStringLiteral("target")).toString().startsWith(QStringLiteral("Cam ")),
                         qPrintable(cycle.value(QStringLiteral("target")).toString()));
                ++deletingReads;
            }
            lastDeleted = deleted;
            const QDateTime updated = QDateTime::fromString(
                object.value(QStringLiteral("updated")).toString(), Qt::ISODateWithMs);
            QVERIFY(updated.isValid());
            if (lastUpdate.isValid() && updated != lastUpdate) {
                longestGapMs = qMax(longestGapMs, lastUpdate.msecsTo(updated));
            }
            lastUpdate = updated;
        }
        QTest::qWait(5);
    }
    QVERIFY2(!finished.isEmpty(), qPrintable(QStringLiteral("no finished cycle after %1 reads").arg(reads)));
    QVERIFY2(cleaningReads > 0 && deletingReads > 0, "the running cycle was never seen deleting");
    QVERIFY2(longestGapMs <= 2000, qPrintable(QString::number(longestGapMs)));

    // Two more cycles, then the service stops between cycles.
    QString log = run.findLogFile(sample.installDir());
    const QRegularExpression summary(kSummaryPattern);
    QTRY_VERIFY_WITH_TIMEOUT(logMessages(log).filter(summary).size() >= 3 || !run.isRunning(), 60000);
    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitCode(), 0);

    const QStringList messages = logMessages(log);
    const QStringList summaries = messages.filter(summary);
    QVERIFY2(summaries.size() >= 3, qPrintable(run.describe(log)));
    // Once stopped, the state file says so (not "waiting" for a cycle that never comes) and
    // keeps the last cycle's summary.
    QFile stoppedFile(state);
    QVERIFY(stoppedFile.open(QIODevice::ReadOnly));
    const QJsonObject stopped = QJsonDocument::fromJson(stoppedFile.readAll()).object();
    QCOMPARE(stopped.value(QStringLiteral("phase")).toString(), QStringLiteral("stopped"));
    QCOMPARE(stopped.value(QStringLiteral("last_cycle")).toObject().value(QStringLiteral("summary")).toString(),
             summaries.last());
    // Each cycle's summary follows its last line.
    for (const QString& line : summaries) {
        QCOMPARE(messages.at(messages.indexOf(line) - 1), QStringLiteral("deleteFilesAndRecordBdOnSize end"));
    }
    const QRegularExpressionMatch first = summary.match(summaries.first());
    const int removedLines = messages.filter(QRegularExpression(QStringLiteral("^File removed, remove from db "))).size();
    int deletedByAge = 0;
    for (const QString& line : summaries) {
        deletedByAge += summary.match(line).captured(1).toInt();
    }
    QCOMPARE(deletedByAge, removedLines);
    QVERIFY(first.captured(1).toInt() > 2000);
    // The state read after the first cycle holds that cycle's summary, or, when the reads
    // missed the moments between two cycles, a later cycle's one: it is one of the log's.
    const QJsonObject lastCycle = finished.value(QStringLiteral("last_cycle")).toObject();
    const QString stateSummary = lastCycle.value(QStringLiteral("summary")).toString();
    QVERIFY2(summaries.contains(stateSummary), qPrintable(stateSummary));
    QCOMPARE(lastCycle.value(QStringLiteral("deleted")).toInt(),
             summary.match(stateSummary).captured(1).toInt());

    // The metrics of the last cycle written, against the log.
    QString error;
    const QJsonObject metrics = readMetrics(metricsFile, &error);
    QVERIFY2(!metrics.isEmpty(), qPrintable(error));
    QCOMPARE(metrics.value(QStringLiteral("tidewell_cycles_total")).toDouble(), double(summaries.size()));
    QCOMPARE(metrics.value(QStringLiteral("tidewell_deleted_recordings_total{policy=\"age\"}")).toDouble(),
             double(deletedByAge));
    QCOMPARE(metrics.value(QStringLiteral("tidewell_deleted_recordings_total{policy=\"disk_share\"}")).toDouble(), 0.0);
    QCOMPARE(metrics.value(QStringLiteral("tidewell_refused_recordings_total")).toDouble(), 0.0);
    QCOMPARE(metrics.value(QStringLiteral("tidewell_errors_total")).toDouble(),
             double(logEntries(log).filter(QRegularExpression(QStringLiteral("^ERROR\\|"))).size()));
    QCOMPARE(metrics.value(QStringLiteral("tidewell_journal_pending_entries")).toDouble(),
             double(summary.match(summaries.last()).captured(7).toInt()));
    QCOMPARE(metrics.value(QStringLiteral("tidewell_cycle_duration_seconds")).toDouble(),
             summary.match(summaries.last()).captured(8).toDouble());
    const double end = metrics.value(QStringLiteral("tidewell_last_cycle_end_timestamp_seconds")).toDouble();
    QVERIFY(std::fabs(end - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 120);
    QCOMPARE(metrics.value(QStringLiteral("tidewell_last_successful_cycle_end_timestamp_seconds")).toDouble(), end);
    // The drive's figures are the last ones the log gives, in bytes.
    const QString drive = QStringLiteral("{drive=\"D:\"}");
    const double mb = 1048576.0;
    QCOMPARE(metrics.value(QStringLiteral("tidewell_drive_total_bytes") + drive).toDouble(),
             std::round(lastFigure(messages, QStringLiteral("Disk D: has a size ")) * mb));
    QVERIFY(std::fabs(metrics.value(QStringLiteral("tidewell_drive_free_bytes") + drive).toDouble() -
                      lastFigure(messages, QStringLiteral("Disk D: has a free size ")) * mb) < 1.0);
    QVERIFY(std::fabs(metrics.value(QStringLiteral("tidewell_drive_archive_bytes") + drive).toDouble() -
                      lastFigure(messages, QStringLiteral("Video Archive size ")) * mb) < 1.0);
    QVERIFY(std::fabs(metrics.value(QStringLiteral("tidewell_drive_allowed_bytes") + drive).toDouble() -
                      lastFigure(messages, QStringLiteral("Size for Video Archive ")) * mb) < 1.0);
    QCOMPARE(metrics.value(QStringLiteral("tidewell_drive_target_unreachable") + drive).toDouble(), 0.0);
}

// A tmpfs of 64 MB holding 48 recordings of 1 MB, three quarters of them protected: below the
// free-space floor, and deleting every unprotected recording cannot mend it. status says so
// before the cycle; each cycle writes one ERROR line naming the drive, the megabytes still
// missing and those held by protected recordings; the metrics carry the gauge.
void tst_Operations::unreachableTargetOnARealVolume()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString mountPoint = dir.filePath(QStringLiteral("volume"));
    Mounts mounts;
    QString mountError;
    if (!mounts.tmpfs(mountPoint, QStringLiteral("64m"), &mountError)) {
        QSKIP(qPrintable("mounting a tmpfs was refused: " + mountError.trimmed()));
    }

    SampleInstallation sample({QStringLiteral("--drive"), QStringLiteral("D=") + mountPoint,
                               QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=0,folder=D:\\Video\\Cam1"),
                               QStringLiteral("--recordings"), QStringLiteral("48"),
                               QStringLiteral("--days"), QStringLiteral("10"),
                               QStringLiteral("--protected"), QStringLiteral("0.75"),
                               QStringLiteral("--size-spread"), QStringLiteral("0"),
                               QStringLiteral("--content"), QStringLiteral("full"),
                               QStringLiteral("--interval"), QStringLiteral("300")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString metricsFile = sample.tempRoot() + QStringLiteral("/tidewell.prom");
    QVERIFY(appendToIni(sample, "MetricsFile=" + metricsFile.toUtf8()));
    const QJsonObject camera = sample.manifest().value(QStringLiteral("cameras")).toArray().at(0).toObject();
    const int protectedCount = camera.value(QStringLiteral("protected")).toInt();
    QCOMPARE(protectedCount, 36);
    const double protectedMb = protectedCount * 1048576.0 / 1048576.0;

    const CtlResult before =
        runCtl(sample.registryFile(), {QStringLiteral("status"), QStringLiteral("--json")}, sample.tempRoot());
    QCOMPARE(before.exitCode, 1);
    QVERIFY2(before.violations.isEmpty(), qPrintable(before.describe()));
    const QJsonObject drive = before.json.value(QStringLiteral("drives")).toArray().at(0).toObject();
    QCOMPARE(drive.value(QStringLiteral("root")).toString(), QStringLiteral("D:"));
    QCOMPARE(drive.value(QStringLiteral("verdict")).toString(), QStringLiteral("target_unreachable"));
    QCOMPARE(drive.value(QStringLiteral("protected_bytes")).toDouble(), protectedCount * 1048576.0);
    const double missingBefore = drive.value(QStringLiteral("missing_bytes")).toDouble() / 1048576.0;

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT(!(log = run.findLogFile(sample.installDir())).isEmpty() || !run.isRunning(), 20000);
    const QRegularExpression summary(kSummaryPattern);
    QTRY_VERIFY_WITH_TIMEOUT(logMessages(log).filter(summary).size() >= 2 || !run.isRunning(), 60000);
    QVERIFY(run.terminateAndWait());

    const QStringList messages = logMessages(log);
    const QRegularExpression unreachable(QStringLiteral(
        "^Disk D: cannot be brought within its limit: (\\d+\\.\\d) megabytes are still missing after "
        "every unprotected recording, protected recordings hold (\\d+\\.\\d) megabytes$"));
    const QStringList lines = messages.filter(unreachable);
    const int cycles = messages.filter(summary).size();
    QCOMPARE(lines.size(), cycles);
    // One per cycle, between the cycle's measuring and its end, as an ERROR.
    QCOMPARE(logEntries(log).filter(QRegularExpression(QStringLiteral("^ERROR\\|Disk D: cannot be brought"))).size(), cycles);
    int at = 0;
    for (const QString& line : lines) {
        const int found = messages.indexOf(line, at);
        QVERIFY(found > messages.indexOf(QStringLiteral("deleteFilesAndRecordBdOnSize begin"), at));
        at = messages.indexOf(QStringLiteral("deleteFilesAndRecordBdOnSize end"), found);
        QVERIFY(at > found);
    }
    // The first cycle deleted every unprotected recording and missed what status said.
    const QRegularExpressionMatch firstLine = unreachable.match(lines.first());
    QCOMPARE(firstLine.captured(2), QString::number(protectedMb, 'f', 1));
    QVERIFY2(std::fabs(firstLine.captured(1).toDouble() - missingBefore) <= 0.11,
             qPrintable(QStringLiteral("%1 against %2").arg(firstLine.captured(1)).arg(missingBefore)));
    const QRegularExpressionMatch firstSummary = summary.match(messages.filter(summary).first());
    QCOMPARE(firstSummary.captured(3).toInt(), 48 - protectedCount);

    QString error;
    const QJsonObject metrics = readMetrics(metricsFile, &error);
    QVERIFY2(!metrics.isEmpty(), qPrintable(error));
    QCOMPARE(metrics.value(QStringLiteral("tidewell_drive_target_unreachable{drive=\"D:\"}")).toDouble(), 1.0);
    QCOMPARE(metrics.value(QStringLiteral("tidewell_deleted_recordings_total{policy=\"disk_share\"}")).toDouble(),
             double(48 - protectedCount));
}

QTEST_GUILESS_MAIN(tst_Operations)
#include "tst_operations.moc"
