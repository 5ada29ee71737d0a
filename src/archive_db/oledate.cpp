#include "archive_db/oledate.h"

#include <QDate>
#include <QTime>

#include <cmath>

namespace {

const QDate kEpoch(1899, 12, 30);
constexpr int kFirstYear = 100;
constexpr int kLastYear = 9999;
constexpr qint64 kSecondsPerDay = 86400;
// Exclusive bounds of the numbers that can name a day of years 100 to 9999.
constexpr double kLowest = -657435.0;
constexpr double kHighest = 2958466.0;
// The recorder's Windows conversion rounds the time of day to the nearest second as if the
// fraction were 1e-11 day larger: a number a hair below a half second already rounds up.
// Doing the same keeps both sides agreeing on which second a stored number names.
constexpr double kRoundingSlack = 1e-11;

bool inRange(const QDate& date)
{
    return date.isValid() && date.year() >= kFirstYear && date.year() <= kLastYear;
}

// A reading that the local clock skipped (a spring change): the recorder's clock read it as if
// the change came a moment later, so it stands for the reading moved forward by the gap. Read
// with the offset in force a day before, it is that instant: 02:15 in a gap from 02:00 to 03:00
// becomes 03:15 of the same day.
QDateTime pastSkippedReading(const QDate& date, const QTime& time)
{
    const qint64 asUtc = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    const int offsetBefore =
        QDateTime::fromSecsSinceEpoch(asUtc - kSecondsPerDay, Qt::LocalTime).offsetFromUtc();
    const QDateTime moved = QDateTime::fromSecsSinceEpoch(asUtc - offsetBefore, Qt::LocalTime);
    const QDateTime reading(date, time, Qt::UTC);
    const QDateTime movedReading(moved.date(), moved.time(), Qt::UTC);
    // Only forward: a reading is never moved back, nor does an odd zone make it jump far.
    if (!moved.isValid() || !inRange(moved.date()) || movedReading <= reading ||
        reading.secsTo(movedReading) > kSecondsPerDay) {
        return QDateTime();
    }
    return moved;
}

}  // namespace

double toOleDate(const QDateTime& dateTime)
{
    if (!dateTime.isValid()) {
        return 0.0;
    }
    const QDate date = dateTime.date();
    const QTime time = dateTime.time();
    if (!inRange(date)) {
        return 0.0;
    }
    const double days = double(kEpoch.daysTo(date));
    const double fraction =
        double(time.hour() * 3600 + time.minute() * 60 + time.second()) / double(kSecondsPerDay);
    // Before the epoch the integer part counts back while the time of day still counts forward.
    return days < 0 ? days - fraction : days + fraction;
}

QDateTime fromOleDate(double oleDate)
{
    if (!std::isfinite(oleDate) || oleDate <= kLowest || oleDate >= kHighest) {
        return QDateTime();
    }
    double whole = 0.0;
    const double fraction = std::fabs(std::modf(oleDate, &whole));
    qint64 seconds = qint64(std::floor((fraction + kRoundingSlack) * double(kSecondsPerDay) + 0.5));
    // Rounding may reach midnight: that is the next day, also for negative numbers.
    const qint64 days = qint64(whole) + seconds / kSecondsPerDay;
    seconds %= kSecondsPerDay;

    const QDate date = kEpoch.addDays(days);
    if (!inRange(date)) {
        return QDateTime();
    }
    const QTime time = QTime(0, 0).addSecs(int(seconds));
    const QDateTime local(date, time, Qt::LocalTime);
    if (local.isValid()) {
        return local;
    }
    return pastSkippedReading(date, time);
}
