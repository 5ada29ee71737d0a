// DeleteFilesToInterval on a real archive database and real day folders: which recordings each
// camera's retention takes (to the minute around the cut-off), which it must leave, and the
// cameras it skips.
#include "archivefixture.h"
#include "camera/camerasettings.h"
#include "cleaner/deletefilestointerval.h"
#include "common/logcapture.h"
#include "platform/programdir.h"

#include "archive_db/oledate.h"

#include <QFile>
#include <QScopeGuard>
#include <QtTest>

#include <ctime>

namespace {

CameraSettings camera(const QString& name, int gIndex, int days, const QString& folder)
{
    CameraSettings settings(name, gIndex);
    settings.loadFromXml(QStringLiteral("<Camera><Archive><DaysInArchive>%1</DaysInArchive>"
                                        "<ArchiveFolder>%2</ArchiveFolder></Archive></Camera>")
                             .arg(days)
                             .arg(folder.toHtmlEscaped()));
    return settings;
}

QString recordingName(qint64 id)
{
    return QStringLiteral("rec%1.mp4").arg(id);
}

// A recording row and its file.
bool addRecording(ArchiveFixture& fx, qint64 id, int pathId, int gIndex, const QString& folder,
                  const QDateTime& start, bool protectedRec = false, bool onDisk = true)
{
    return fx.addEvent(id, pathId, gIndex, start, recordingName(id), 1000, protectedRec) == id &&
           (!onDisk ||
            fx.writeFile(ArchiveFixture::recordingPath(folder, start, recordingName(id))));
}

// Sets the process's local time zone for its lifetime.
class LocalZone
{
public:
    explicit LocalZone(const char* zone)
        : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        ::tzset();
    }
    ~LocalZone()
    {
        if (m_had) {
            qputenv("TZ", m_old);
        } else {
            qunsetenv("TZ");
        }
        ::tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    bool m_had;
    QByteArray m_old;
};

}  // namespace

class tst_DeleteFilesToInterval : public QObject
{
    Q_OBJECT

private slots:
    void retention_data();
    void retention();
    void skippedCameras_data();
    void skippedCameras();
    void missingArchiveFolder();
    void defaultFolderOutsideVideoRoot_data();
    void defaultFolderOutsideVideoRoot();
    void cutoffAcrossClockChanges_data();
    void cutoffAcrossClockChanges();
};

void tst_DeleteFilesToInterval::retention_data()
{
    QTest::addColumn<QString>("folder");  // the cameras' folder as their settings give it
    QTest::addColumn<QStringList>("indexes");  // the recorder's, made before the cycle
    // Whether the cameras' recordings are read by scans of the table (no index finds a camera's
    // old recordings in order), not through the index.
    QTest::addColumn<bool>("scanned");
    const QString plain = QStringLiteral("D:\\Video\\Shared");
    const QStringList byCamera{"CREATE INDEX VideoEvents_GIndex_StartTime ON VideoEvents "
                               "(GIndex, StartTime)"};
    const QStringList byTime{"CREATE INDEX VideoEvents_StartTime ON VideoEvents (StartTime)"};
    QTest::newRow("plain folder") << plain << QStringList() << true;
    QTest::newRow("folder holding a quote")
        << QStringLiteral("D:\\Video\\Cam's 50%_off") << QStringList() << true;
    QTest::newRow("plain folder, the recorder's index by camera and time")
        << plain << byCamera << false;
    QTest::newRow("plain folder, the recorder's index by time alone") << plain << byTime << true;
}

// Two cameras share one folder, each with its own retention; camera 1 also has recordings in
// a folder it used before. The same whichever indexes the recorder keeps.
void tst_DeleteFilesToInterval::retention()
{
    QFETCH(QString, folder);
    QFETCH(QStringList, indexes);
    QFETCH(bool, scanned);

    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    for (const QString& index : indexes) {
        QVERIFY(fx.exec(index));
    }
    fx.addCamera(1, QStringLiteral("Cam1"));
    fx.addCamera(2, QStringLiteral("Cam2"));
    const QString shared = folder + QLatin1Char('\\');
    const QString old = QStringLiteral("D:\\Video\\Old\\");
    const int a = fx.addFolder(shared);
    const int b = fx.addFolder(old);

    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime cut1 = now.addDays(-10);
    const QDateTime cut2 = now.addDays(-20);
    struct Row
    {
        qint64 id;
        int gIndex;
        int pathId;
        QString folder;
        QDateTime start;
        bool protectedRec;
        bool goes;
    };
    const QVector<Row> rows{
        {1, 1, a, shared, cut1.addSecs(-60), false, true},
        {2, 1, a, shared, cut1.addSecs(60), false, false},
        {3, 1, a, shared, cut1.addDays(-5), true, false},
        {4, 1, b, old, cut1.addDays(-5), false, false},
        {5, 2, a, shared, now.addDays(-15), false, false},
        {6, 2, a, shared, cut2.addSecs(-60), false, true},
        {7, 2, a, shared, cut2.addSecs(60), false, false},
    };
    for (const Row& row : rows) {
        QVERIFY(addRecording(fx, row.id, row.pathId, row.gIndex, row.folder, row.start,
                             row.protectedRec));
    }
    const QVector<CameraSettings> cameras{camera("Cam1", 1, 10, folder),
                                          camera("Cam2", 2, 20, folder)};
    QCOMPARE(cameras.at(0).archiveSettings().archiveFolder, folder);

    // Level 4 for the statements: a scan's rows are read back by rowid "NOT INDEXED".
    LogCapture log(4);
    const QDateTime before = QDateTime::currentDateTime();
    {
        DeleteFilesToInterval policy(ArchiveFixture::databasePath());
        log.clear();
        policy.deleteFilesAndRecordBdOnInterval(cameras);
    }
    const QDateTime after = QDateTime::currentDateTime();
    QStringList statements;

    QStringList expected{"deleteFilesAndRecordBdOnInterval begin"};
    for (const Row& row : {rows.at(0), rows.at(5)}) {
        const QString path =
            ArchiveFixture::recordingPath(row.folder, row.start, recordingName(row.id));
        expected << "Date from"
                 << "Events count 1"
                 << "File removed, remove from db " + path << "File to delete " + path;
    }
    expected << "deleteFilesAndRecordBdOnInterval end";

    // Whether a day folder empties depends on the time of day (a minute either side of the
    // cut-off may straddle midnight): those lines are left out here.
    QStringList lines;
    const int days[] = {10, 20};
    int dateLine = 0;
    for (const QString& line : log.messages()) {
        if (line.startsWith(QLatin1String("SQLiteClient::"))) {
            statements << line;
            continue;
        }
        if (line.startsWith(QLatin1String("Folder has been deleted "))) {
            continue;
        }
        if (line.startsWith(QLatin1String("Date from ")) && dateLine < 2) {
            const QDateTime cutoff = QDateTime::fromString(line.mid(10), "yyyy-MM-dd hh:mm:ss");
            const int d = days[dateLine++];
            QVERIFY2(cutoff.isValid(), qPrintable(line));
            QVERIFY2(cutoff >= before.addDays(-d).addMSecs(-before.time().msec()) &&
                         cutoff <= after.addDays(-d),
                     qPrintable(line));
            lines << QStringLiteral("Date from");
            continue;
        }
        lines << line;
    }
    QCOMPARE(lines, expected);
    QVERIFY(!statements.isEmpty());
    QCOMPARE(!statements.filter(QStringLiteral("NOT INDEXED")).isEmpty(), scanned);

    QCOMPARE(fx.eventIds(), (QVector<qint64>{2, 3, 4, 5, 7}));
    for (const Row& row : rows) {
        const QString file = ArchiveFixture::local(
            ArchiveFixture::recordingPath(row.folder, row.start, recordingName(row.id)));
        QVERIFY2(QFile::exists(file) != row.goes, qPrintable(file));
    }
}

void tst_DeleteFilesToInterval::skippedCameras_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QStringList>("lines");  // between the begin and end lines

    const QString xml = QStringLiteral(
        "<Camera><Archive><DaysInArchive>%1</DaysInArchive>"
        "<ArchiveFolder>D:\\Video\\Cam1</ArchiveFolder>"
        "</Archive></Camera>");
    QTest::newRow("zero days") << xml.arg(0) << QStringList{};
    QTest::newRow("negative days")
        << xml.arg(-5)
        << QStringList{"The camera Cam1 (GIndex 1) is skipped, DaysInArchive -5 is negative"};
    QTest::newRow("settings did not load")
        << QStringLiteral("<Camera><Archive>")
        << QStringList{"The camera Cam1 (GIndex 1) is skipped, its settings did not load"};
}

void tst_DeleteFilesToInterval::skippedCameras()
{
    QFETCH(QString, xml);
    QFETCH(QStringList, lines);

    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const QString folder = QStringLiteral("D:\\Video\\Cam1\\");
    const int pathId = fx.addFolder(folder);
    const QDateTime old = QDateTime::currentDateTime().addDays(-400);
    QVERIFY(addRecording(fx, 1, pathId, 1, folder, old));
    CameraSettings settings(QStringLiteral("Cam1"), 1);
    settings.loadFromXml(xml);

    LogCapture log(3);
    {
        DeleteFilesToInterval policy(ArchiveFixture::databasePath());
        log.clear();
        policy.deleteFilesAndRecordBdOnInterval({settings});
    }
    lines.prepend("deleteFilesAndRecordBdOnInterval begin");
    lines.append("deleteFilesAndRecordBdOnInterval end");
    QCOMPARE(log.messages(), lines);
    QCOMPARE(fx.eventIds(), QVector<qint64>{1});
}

void tst_DeleteFilesToInterval::defaultFolderOutsideVideoRoot_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("error");  // empty: no error
    QTest::addColumn<QVector<qint64>>("kept");

    // Recording 1 lies in C:\Recorder\, 2 in C:\Recorder\Video\, 3 in C:\Recorder\Video\Gate\.
    const QString skipped = QStringLiteral(
        "ERROR|The camera %1 (GIndex 1) is skipped, its default archive folder %2 is not inside "
        "C:\\Recorder\\Video");
    QTest::newRow("..") << ".." << 30 << skipped.arg("..", "C:\\Recorder")
                        << QVector<qint64>{1, 2, 3};
    QTest::newRow(".<.") << ".<." << 30 << skipped.arg(".<.", "C:\\Recorder")
                         << QVector<qint64>{1, 2, 3};
    QTest::newRow("?") << "?" << 30 << skipped.arg("?", "C:\\Recorder\\Video")
                       << QVector<qint64>{1, 2, 3};
    // A camera not cleaned by age has nothing to be warned about.
    QTest::newRow(".., 0 days") << ".." << 0 << QString() << QVector<qint64>{1, 2, 3};
    // Cleaned after the removal, the folder has no trailing separator and its rows are found.
    QTest::newRow("Gate/?") << "Gate/?" << 30 << QString() << QVector<qint64>{1, 2};
}

// A camera without a folder of its own whose name would put its default folder outside
// <program directory>\Video (or on it) is not cleaned by age: that folder belongs to others.
void tst_DeleteFilesToInterval::defaultFolderOutsideVideoRoot()
{
    QFETCH(QString, name);
    QFETCH(int, days);
    QFETCH(QString, error);
    QFETCH(QVector<qint64>, kept);

    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    platform::setProgramDirectory(QStringLiteral("C:\\Recorder"));
    const auto reset = qScopeGuard([] { platform::setProgramDirectory(QString()); });
    fx.addCamera(1, name);
    const QDateTime old = QDateTime::currentDateTime().addDays(-400);
    const QStringList folders{"C:\\Recorder\\", "C:\\Recorder\\Video\\",
                              "C:\\Recorder\\Video\\Gate\\"};
    for (int i = 0; i < folders.size(); ++i) {
        QVERIFY(addRecording(fx, i + 1, fx.addFolder(folders.at(i)), 1, folders.at(i), old));
    }
    CameraSettings settings(name, 1);
    settings.loadFromXml(
        QStringLiteral("<Camera><Archive><DaysInArchive>%1</DaysInArchive></Archive></Camera>")
            .arg(days));
    QVERIFY(settings.settingsLoaded());

    LogCapture log(3);
    {
        DeleteFilesToInterval policy(ArchiveFixture::databasePath());
        log.clear();
        policy.deleteFilesAndRecordBdOnInterval({settings});
    }
    const QStringList errors = log.entries().filter(QRegularExpression("^ERROR\\|"));
    QCOMPARE(errors, error.isEmpty() ? QStringList() : QStringList{error});
    QCOMPARE(fx.eventIds(), kept);
}

// A camera whose folder is not on disk (a disk not mounted): its rows stay, since their files
// may still exist where the recorder sees them; one line says so for the folder.
void tst_DeleteFilesToInterval::missingArchiveFolder()
{
    ArchiveFixture fx;
    QVERIFY2(fx.isValid(), qPrintable(fx.errorString()));
    fx.addCamera(1, QStringLiteral("Cam1"));
    const QString folder = QStringLiteral("D:\\Video\\Gone\\");
    const int pathId = fx.addFolder(folder);
    const QDateTime old = QDateTime::currentDateTime().addDays(-40);
    QVERIFY(addRecording(fx, 1, pathId, 1, folder, old, false, false));
    QVERIFY(addRecording(fx, 2, pathId, 1, folder, old.addDays(1), false, false));

    LogCapture log(3);
    {
        DeleteFilesToInterval policy(ArchiveFixture::databasePath());
        log.clear();
        policy.deleteFilesAndRecordBdOnInterval({camera("Cam1", 1, 30, "D:\\Video\\Gone")});
    }
    const QStringList lines = log.messages();
    const QString path = ArchiveFixture::recordingPath(folder, old, recordingName(1));
    QCOMPARE(lines.mid(3),
             (QStringList{"The recording 1 is not deleted, its archive folder does not exist on "
                          "disk (a disk not mounted?), the recordings of that folder are kept "
                          "this cycle: " +
                              path,
                          "deleteFilesAndRecordBdOnInterval end"}));
    QCOMPARE(fx.eventIds(), (QVector<qint64>{1, 2}));
}

// The recorder's date numbers are wall-clock readings, so the cut-off is the wall-clock reading
// of now on the day `days` back, also where the local zone skips or repeats that reading.
void tst_DeleteFilesToInterval::cutoffAcrossClockChanges_data()
{
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("text");   // the "Date from" reading
    QTest::addColumn<double>("number");  // its date number

    QTest::newRow("ordinary day") << QDate(2024, 3, 31) << QTime(10, 0) << 30
                                  << "2024-03-01 10:00:00" << 45352.0 + 10.0 / 24;
    // 02:00 to 03:00 on 31 March 2024 does not exist in Berlin: a recording at 03:10 that day
    // is inside a 30-day retention counted from 02:30 on 30 April.
    QTest::newRow("reading skipped by the clock")
        << QDate(2024, 4, 30) << QTime(2, 30) << 30 << "2024-03-31 02:30:00" << 45382.0 + 2.5 / 24;
    QTest::newRow("reading repeated by the clock")
        << QDate(2024, 11, 26) << QTime(2, 30) << 30 << "2024-10-27 02:30:00" << 45592.0 + 2.5 / 24;
    QTest::newRow("across the change, ordinary reading")
        << QDate(2024, 4, 2) << QTime(1, 15) << 3 << "2024-03-30 01:15:00" << 45381.0 + 1.25 / 24;
}

void tst_DeleteFilesToInterval::cutoffAcrossClockChanges()
{
    QFETCH(QDate, today);
    QFETCH(QTime, time);
    QFETCH(int, days);
    QFETCH(QString, text);
    QFETCH(double, number);

    LocalZone berlin("Europe/Berlin");
    // The zone took: its spring change skips this reading.
    QVERIFY(!QDateTime(QDate(2024, 3, 31), QTime(2, 30), Qt::LocalTime).isValid());
    const QDateTime now(today, time, Qt::LocalTime);
    QVERIFY(now.isValid());

    const QDateTime cutoff = DeleteFilesToInterval::cutoffFrom(now, days);
    QCOMPARE(cutoff.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")), text);
    QCOMPARE(toOleDate(cutoff), number);
}

QTEST_GUILESS_MAIN(tst_DeleteFilesToInterval)
#include "tst_deletefilestointerval.moc"
