// OLE dates both ways, in a zone with clock changes (Europe/Berlin). From a number: a valid
// result names the number's reading to within half a second, or, for a reading the local clock
// skipped, that reading moved forward by less than a day; and it converts back to itself.
// From a date-time of the format's years: the number converts back to the same reading.
#include "archive_db/oledate.h"
#include "fuzzsupport.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cmath>
#include <cstring>
#include <ctime>

namespace {

const QDate kEpoch(1899, 12, 30);

// The reading an OLE number names, in seconds from the epoch's midnight, counted as a
// wall clock: the integer part (toward zero) is the day, the absolute fraction the time.
double readingSeconds(double ole)
{
    double whole = 0.0;
    const double fraction = std::fabs(std::modf(ole, &whole));
    return whole * 86400.0 + fraction * 86400.0;
}

double readingSeconds(const QDateTime& dt)
{
    return double(kEpoch.daysTo(dt.date())) * 86400.0 +
           double(dt.time().msecsSinceStartOfDay()) / 1000.0;
}

void fromNumber(double ole)
{
    const QDateTime result = fromOleDate(ole);
    if (!result.isValid()) {
        return;
    }
    FUZZ_CHECK(std::isfinite(ole) && ole > -657435.0 && ole < 2958466.0, "%.17g", ole);
    FUZZ_CHECK(result.timeSpec() == Qt::LocalTime, "%.17g", ole);
    FUZZ_CHECK(result.time().msec() == 0, "%.17g", ole);
    const double moved = readingSeconds(result) - readingSeconds(ole);
    if (std::fabs(moved) > 0.5 + 1e-3) {
        // Only a reading the clock skipped may move, and only forward, by less than a day.
        const qint64 rounded = qint64(std::floor(readingSeconds(ole) + 0.5));
        const qint64 days = rounded >= 0 ? rounded / 86400 : -((-rounded + 86399) / 86400);
        const QDateTime asRead(kEpoch.addDays(days),
                               QTime(0, 0).addSecs(int(rounded - days * 86400)), Qt::LocalTime);
        FUZZ_CHECK(!asRead.isValid() && moved > 0 && moved < 86400.0, "%.17g -> %s moved by %f s",
                   ole, qPrintable(result.toString(Qt::ISODate)), moved);
    }
    const double back = toOleDate(result);
    FUZZ_CHECK(fromOleDate(back) == result, "%.17g -> %s -> %.17g", ole,
               qPrintable(result.toString(Qt::ISODate)), back);
}

void fromDateTime(qint64 msecs)
{
    // Years 100 to 9999 and a little beyond on both sides.
    const qint64 span = qint64(3200000) * 86400 * 1000 * 2;
    const qint64 ms = (msecs % span + span) % span - span / 2;
    const QDateTime dt = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    if (!dt.isValid()) {
        return;
    }
    const double ole = toOleDate(dt);
    const int year = dt.date().year();
    if (year < 100 || year > 9999) {
        FUZZ_CHECK(ole == 0.0, "%s -> %.17g", qPrintable(dt.toString(Qt::ISODate)), ole);
        return;
    }
    const QDateTime back = fromOleDate(ole);
    FUZZ_CHECK(back.isValid() && back.date() == dt.date() &&
                   back.time() == QTime(0, 0).addSecs(dt.time().msecsSinceStartOfDay() / 1000),
               "%s -> %.17g -> %s", qPrintable(dt.toString(Qt::ISODateWithMs)), ole,
               qPrintable(back.toString(Qt::ISODate)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= sizeof(double)) {
        double ole = 0.0;
        std::memcpy(&ole, data, sizeof ole);
        fromNumber(ole);
        // The same bits scaled into the format's range, where most numbers name a date.
        if (std::isfinite(ole)) {
            fromNumber(std::fmod(ole, 2958466.0));
        }
    }
    if (size >= 2 * sizeof(qint64)) {
        qint64 msecs = 0;
        std::memcpy(&msecs, data + sizeof(qint64), sizeof msecs);
        fromDateTime(msecs);
    }
    // Text as the database may hold it.
    bool ok = false;
    const double parsed =
        QString::fromUtf8(reinterpret_cast<const char*>(data), int(size)).toDouble(&ok);
    if (ok) {
        fromNumber(parsed);
    }
    return 0;
}
