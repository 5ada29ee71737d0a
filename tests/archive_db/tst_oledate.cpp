#include "archive_db/oledate.h"

#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QtTest>

#include <cstring>

namespace {

// One table of the OLE reference: its header's column names and its rows.
struct Table
{
    QStringList columns;
    QVector<QStringList> rows;
    QString field(const QStringList& row, const char* column) const
    {
        return row.value(columns.indexOf(QLatin1String(column)));
    }
};

double fromBits(const QString& hex)
{
    bool ok = false;
    const quint64 bits = hex.toULongLong(&ok, 16);
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

// The conversions against tables computed by an independent implementation of the Windows
// functions: data/from_ole.tsv and data/to_ole.tsv are that implementation's output (Wine 8.0's
// oleaut32 VariantTimeToSystemTime and SystemTimeToVariantTime, called from a probe program),
// kept here as they came. from_ole: input_bits (hex IEEE-754), expect "date" with its fields or
// "fail"; rows noted "bisected:" lie within a microsecond of a rounding switch. to_ole: the
// fields, expect "value" with result_bits (right within 1e-9 day) or "fail".
class tst_OleDate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fromOle_data();
    void fromOle();
    void toOle_data();
    void toOle();
    void skippedLocalHour_data();
    void skippedLocalHour();

private:
    bool load(const QString& name, Table& table);

    QString m_referenceDir;
    Table m_from;
    Table m_to;
};

bool tst_OleDate::load(const QString& name, Table& table)
{
    QFile file(QDir(m_referenceDir).filePath(name));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    QTextStream in(&file);
    table.columns = in.readLine().split(QLatin1Char('\t'));
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (!line.isEmpty()) {
            table.rows.append(line.split(QLatin1Char('\t')));
        }
    }
    return !table.rows.isEmpty();
}

void tst_OleDate::initTestCase()
{
    const QString source = qEnvironmentVariable("TIDEWELL_SOURCE_DIR");
    QVERIFY2(!source.isEmpty(), "TIDEWELL_SOURCE_DIR is not set (run the test through ctest)");
    m_referenceDir = QDir::cleanPath(source + QStringLiteral("/tests/archive_db/data"));
    QVERIFY2(
        load(QStringLiteral("from_ole.tsv"), m_from),
        qPrintable("OLE reference table missing or empty: " + m_referenceDir + "/from_ole.tsv"));
    QVERIFY2(load(QStringLiteral("to_ole.tsv"), m_to),
             qPrintable("OLE reference table missing or empty: " + m_referenceDir + "/to_ole.tsv"));
}

void tst_OleDate::fromOle_data()
{
    QTest::addColumn<double>("input");
    QTest::addColumn<QDateTime>("expected");  // invalid: the conversion must fail
    QTest::addColumn<bool>("nearSwitch");

    for (const QStringList& row : qAsConst(m_from.rows)) {
        QDateTime expected;
        if (m_from.field(row, "expect") == QLatin1String("date")) {
            auto n = [&](const char* column) { return m_from.field(row, column).toInt(); };
            expected = QDateTime(QDate(n("year"), n("month"), n("day")),
                                 QTime(n("hour"), n("minute"), n("second")), Qt::LocalTime);
        }
        const QString note = m_from.field(row, "note");
        QTest::newRow(qPrintable(m_from.field(row, "input_g17") + QStringLiteral(" ") + note))
            << fromBits(m_from.field(row, "input_bits")) << expected
            << note.startsWith(QLatin1String("bisected:"));
    }
}

void tst_OleDate::fromOle()
{
    QFETCH(double, input);
    QFETCH(QDateTime, expected);
    QFETCH(bool, nearSwitch);

    const QDateTime result = fromOleDate(input);

    if (!expected.isValid()) {
        QVERIFY2(!result.isValid(), qPrintable(result.toString(Qt::ISODate)));
    } else if (nearSwitch) {
        // Within a microsecond of a rounding switch either neighbouring second is right.
        QVERIFY2(result.isValid() && qAbs(result.secsTo(expected)) <= 1,
                 qPrintable(result.toString(Qt::ISODate)));
    } else {
        QCOMPARE(result, expected);
        QCOMPARE(result.timeSpec(), Qt::LocalTime);
    }
}

void tst_OleDate::toOle_data()
{
    QTest::addColumn<QDateTime>("input");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<double>("expected");

    for (const QStringList& row : qAsConst(m_to.rows)) {
        auto n = [&](const char* column) { return m_to.field(row, column).toInt(); };
        const QDateTime input(QDate(n("year"), n("month"), n("day")),
                              QTime(n("hour"), n("minute"), n("second"), n("msec")), Qt::LocalTime);
        const bool fails = m_to.field(row, "expect") == QLatin1String("fail");
        const QString name =
            input.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")) + m_to.field(row, "note");
        QTest::newRow(qPrintable(name))
            << input << fails << (fails ? 0.0 : fromBits(m_to.field(row, "result_bits")));
    }
    QTest::newRow("null date-time") << QDateTime() << true << 0.0;
}

void tst_OleDate::toOle()
{
    QFETCH(QDateTime, input);
    QFETCH(bool, fails);
    QFETCH(double, expected);

    const double result = toOleDate(input);

    if (fails) {
        QCOMPARE(result, 0.0);
    } else {
        // The reference is not always the nearest double: within 1e-9 day is equally right.
        QVERIFY2(qAbs(result - expected) <= 1e-9,
                 qPrintable(QString::number(result, 'g', 17) + " vs " +
                            QString::number(expected, 'g', 17)));
        // And it names the same second again.
        QCOMPARE(fromOleDate(result), input.addMSecs(-input.time().msec()));
    }
}

// A reading that a spring change skips names the moment the gap moved it to. Needs a zone with
// a gap on 1996-03-31 02:00-03:00 (ctest runs this function again with TZ=Europe/Berlin).
void tst_OleDate::skippedLocalHour_data()
{
    QTest::addColumn<double>("input");
    QTest::addColumn<QTime>("expected");  // on 1996-03-31, local time

    QTest::newRow("02:15") << 35155.09375 << QTime(3, 15);
    QTest::newRow("02:00:00, the gap's first second") << 35155.0 + 2.0 / 24.0 << QTime(3, 0);
    QTest::newRow("02:59:59, its last") << 35155.0 + 10799.0 / 86400.0 << QTime(3, 59, 59);
    QTest::newRow("01:59:59, before it") << 35155.0 + 7199.0 / 86400.0 << QTime(1, 59, 59);
    QTest::newRow("03:00:00, after it") << 35155.125 << QTime(3, 0);
}

void tst_OleDate::skippedLocalHour()
{
    QFETCH(double, input);
    QFETCH(QTime, expected);
    const QDate day(1996, 3, 31);
    if (QDateTime(day, QTime(2, 15), Qt::LocalTime).isValid()) {
        QSKIP(
            "the local zone does not skip 1996-03-31 02:15 (ctest runs it with "
            "TZ=Europe/Berlin)");
    }

    const QDateTime result = fromOleDate(input);

    QVERIFY(result.isValid());
    QCOMPARE(result.timeSpec(), Qt::LocalTime);
    // The same day, so the recording's day folder is the one the recorder wrote.
    QCOMPARE(result.date(), day);
    QCOMPARE(result.time(), expected);
    // The moved reading converts back to itself.
    QCOMPARE(fromOleDate(toOleDate(result)), result);
}

QTEST_GUILESS_MAIN(tst_OleDate)
#include "tst_oledate.moc"
