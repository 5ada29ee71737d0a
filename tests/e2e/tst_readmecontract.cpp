// The README's integration contract, run as it is written there: a database built from its
// schema block, a camera whose settings are its example document encrypted by its `openssl`
// command block, and the service cleaning that camera by the retention the document names.
// The blocks are read from README.md itself, so the manual and this test cannot drift apart.

#include "e2e/e2esupport.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <cmath>

namespace {

// The first fenced block of `language` in README.md whose text contains `marker`; empty when
// there is none.
QString readmeBlock(const QString& language, const QString& marker)
{
    QFile file(qEnvironmentVariable("TIDEWELL_SOURCE_DIR") + QStringLiteral("/README.md"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    const QString text = QString::fromUtf8(file.readAll());
    const QRegularExpression block(QStringLiteral("^```") + language + QStringLiteral("\\n(.*?)^```$"),
                                   QRegularExpression::MultilineOption |
                                       QRegularExpression::DotMatchesEverythingOption);
    auto it = block.globalMatch(text);
    while (it.hasNext()) {
        const QString body = it.next().captured(1);
        if (body.contains(marker)) {
            return body;
        }
    }
    return QString();
}

}  // namespace

class tst_ReadmeContract : public QObject
{
    Q_OBJECT

private slots:
    void documentedDatabaseAndEncryptedSettings();
};

// The sample's camera (30 days by its own settings) gets the README's example document, which
// names 3 days and its folder, encrypted by the README's commands under the ini file's
// passphrase, in a database that has exactly the README's schema. tidewellctl reads 3 days from
// the settings; the service's first cycle deletes exactly the recordings older than 3 days.
void tst_ReadmeContract::documentedDatabaseAndEncryptedSettings()
{
    const QString schema = readmeBlock(QStringLiteral("sql"), QStringLiteral("CREATE TABLE VideoEvents"));
    const QString document = readmeBlock(QStringLiteral("xml"), QStringLiteral("<DaysInArchive>"));
    const QString recipe = readmeBlock(QStringLiteral("sh"), QStringLiteral("openssl enc"));
    QVERIFY2(!schema.isEmpty() && !document.isEmpty() && !recipe.isEmpty(),
             "README.md lacks the schema, the example document or the openssl block");
    QVERIFY2(document.contains(QStringLiteral("<DaysInArchive>3</DaysInArchive>")) &&
                 document.contains(QStringLiteral("<ArchiveFolder>D:\\Video\\Cam1</ArchiveFolder>")),
             "the README's example document no longer names 3 days in D:\\Video\\Cam1");

    // 31 recordings over 10 days, none within an hour of the 3-day cut-off.
    SampleInstallation sample({QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=30,folder=D:\\Video\\Cam1"),
                               QStringLiteral("--recordings"), QStringLiteral("31"),
                               QStringLiteral("--days"), QStringLiteral("10"),
                               QStringLiteral("--protected"), QStringLiteral("0"),
                               QStringLiteral("--interval"), QStringLiteral("300")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString database = sample.manifest().value(QStringLiteral("database")).toString();
    const QString install = sample.installDir();

    // The database rebuilt from the README's schema, holding the sample's rows.
    const QString generated = sample.tempRoot() + QStringLiteral("/generated.db");
    QVERIFY(QFile::rename(database, generated));
    QString error;
    QStringList statements = schema.split(QLatin1Char(';'));
    statements << QStringLiteral("ATTACH '%1' AS g").arg(generated)
               << QStringLiteral("INSERT INTO Cameras SELECT GIndex, Name, Settings FROM g.Cameras")
               << QStringLiteral("INSERT INTO VideoArchive SELECT ID, Path, ObjType, GIndex, CreateTime, Param "
                                 "FROM g.VideoArchive")
               << QStringLiteral("INSERT INTO VideoEvents SELECT ID, StartTime, EndTime, FileName, FileSize, "
                                 "GIndex, PathID, ProtectedRec FROM g.VideoEvents");
    QVERIFY2(runSql(database, statements, &error), qPrintable(error));

    // The README's commands, as written, in the installation folder.
    QFile xml(install + QStringLiteral("/camera.xml"));
    QVERIFY(xml.open(QIODevice::WriteOnly) && xml.write(document.toUtf8()) == document.toUtf8().size());
    xml.close();
    QProcess shell;
    shell.setWorkingDirectory(install);
    shell.start(QStringLiteral("bash"), {QStringLiteral("-euo"), QStringLiteral("pipefail"),
                                         QStringLiteral("-c"), recipe});
    QVERIFY(shell.waitForFinished(60000));
    QVERIFY2(shell.exitCode() == 0, qPrintable(QString::fromLocal8Bit(shell.readAllStandardError())));
    QVector<QVariantList> rows;
    QVERIFY2(runSql(database, {QStringLiteral("SELECT Settings, GIndex FROM Cameras")}, &error, &rows),
             qPrintable(error));
    QCOMPARE(rows.size(), 1);
    QVERIFY2(!rows.at(0).at(0).toString().contains(QLatin1Char('<')), "the settings are not encrypted");

    // What the age policy must take: the rows that started more than 3 days ago.
    const QDateTime now = QDateTime::currentDateTime();
    const double cutoff = double(QDate(1899, 12, 30).daysTo(now.date()) - 3) +
                          now.time().msecsSinceStartOfDay() / 86400000.0;
    rows.clear();
    QVERIFY2(runSql(database, {QStringLiteral("SELECT ID, StartTime FROM VideoEvents")}, &error, &rows),
             qPrintable(error));
    QSet<qint64> expired;
    QSet<qint64> kept;
    for (const QVariantList& row : qAsConst(rows)) {
        const double start = row.at(1).toDouble();
        QVERIFY2(std::abs(start - cutoff) > 1.0 / 24, "a recording lies within an hour of the cut-off");
        (start < cutoff ? expired : kept).insert(row.at(0).toLongLong());
    }
    QVERIFY(expired.size() >= 15 && kept.size() >= 5);

    const CtlResult status =
        runCtl(sample.registryFile(), {QStringLiteral("status"), QStringLiteral("--json")}, sample.tempRoot());
    QVERIFY2(status.violations.isEmpty(), qPrintable(status.describe()));
    QCOMPARE(status.exitCode, 0);
    const QJsonObject camera = status.json.value(QStringLiteral("cameras")).toArray().at(0).toObject();
    QCOMPARE(camera.value(QStringLiteral("retention_days")).toInt(), 3);
    QCOMPARE(camera.value(QStringLiteral("retention_source")).toString(), QStringLiteral("settings"));
    QCOMPARE(camera.value(QStringLiteral("archive_folder")).toString(), QStringLiteral("D:\\Video\\Cam1\\"));
    QCOMPARE(camera.value(QStringLiteral("past_retention")).toInt(), expired.size());

    QString runError;
    const QString log = runFirstCycle(sample, &runError);
    QVERIFY2(!log.isEmpty(), qPrintable(runError));

    rows.clear();
    QVERIFY2(runSql(database, {QStringLiteral("SELECT ID, StartTime FROM VideoEvents")}, &error, &rows),
             qPrintable(error));
    QSet<qint64> left;
    for (const QVariantList& row : qAsConst(rows)) {
        left.insert(row.at(0).toLongLong());
    }
    QVERIFY2(left == kept, qPrintable(logEntries(log).join(QLatin1Char('\n'))));
    QVERIFY2(logEntries(log).filter(QRegularExpression(QStringLiteral("^ERROR\\|"))).isEmpty(),
             qPrintable(logEntries(log).join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_ReadmeContract)
#include "tst_readmecontract.moc"
