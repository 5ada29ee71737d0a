/*
 * Decides whether the system clock can be believed before the age policy deletes by it. check
 * gathers the facts: the last trusted cycle from the state file, the longest retention, and the
 * operator's release date from the ini file. decide weighs them against a threshold, first against
 * the last trusted cycle and then against the newest recording's start. Reading the newest start
 * is passed in as a function, so decide itself touches no database. The verdict either trusts the
 * clock (trustedAt becomes now), holds the age policy with a summary and an ERROR text, or is
 * released because the release date names today.
 */
#include "cleaner/clockcheck.h"

#include "archive_db/oledate.h"
#include "cleaner/inivalues.h"
#include "cleaner/statefolder.h"
#include "platform/drivemap.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <limits>

namespace {

// Floor of the threshold, so that short retentions still allow a clock that jumps up to 90 days.
constexpr int kLeastThresholdDays = 90;
constexpr qint64 kSecondsPerDay = 86400;
const char kIniFileName[] = "zarelraduzoraz.ini";
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

QString timeText(const QDateTime& time)
{
    return time.toString(kTimeFormat);
}

QString daysText(qint64 seconds)
{
    const qint64 days = seconds / kSecondsPerDay;
    return days == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(days);
}

}  // namespace

// Twice the longest retention, at least 90 days: 30 days gives max(90, 60) = 90, 60 days gives
// 120, and a negative value counts as 0, giving 90.
int ClockCheck::thresholdDays(int longestRetentionDays)
{
    return qMax(kLeastThresholdDays, 2 * qMax(0, longestRetentionDays));
}

ClockCheck::Verdict ClockCheck::decide(const Facts& facts, const NewestReader& newest)
{
    Verdict verdict;
    verdict.trustedAt = facts.lastTrusted;
    // No camera with a positive retention: the verdict stays unchecked and trustedAt keeps the
    // last trusted cycle.
    if (facts.longestRetentionDays <= 0) {
        return verdict;  // the age policy takes nothing whatever the clock says
    }
    verdict.checked = true;
    verdict.thresholdDays = thresholdDays(facts.longestRetentionDays);
    // In seconds, so it compares with secsTo: 90 days is 7,776,000.
    const qint64 limit = qint64(verdict.thresholdDays) * kSecondsPerDay;
    const QDateTime& now = facts.now;

    // The service's own last trusted cycle vouches; a clock behind it only postpones deleting.
    if (facts.lastTrusted.isValid() && facts.lastTrusted.secsTo(now) <= limit) {
        // A clock behind the last trusted cycle gives a negative secsTo, which is within the
        // limit, so it is trusted here too.
        verdict.trustedAt = now;
        return verdict;
    }

    // Without a trusted cycle to compare with, a recording recent enough settles it; with one,
    // the newest is needed to tell a recorder whose clock moved with this one.
    const double enough = facts.lastTrusted.isValid() ? std::numeric_limits<double>::infinity()
                                                      : toOleDate(now.addSecs(-limit));
    // Only starts up to a day past now count, so a recording dated far in the future does not pass
    // for the newest. With a last trusted cycle, `enough` is infinity, because the newest start is
    // then also compared with that cycle.
    const NewestStart read = newest(toOleDate(now.addDays(1)), enough);
    const QString release =
        QStringLiteral(
            "the age policy is held this cycle; if the clock is right, set %1=%2 in "
            "the group [Tidewell] of %3")
            .arg(releaseKey(), now.date().toString(Qt::ISODate), facts.releaseWhere);
    const QString allowed =
        QStringLiteral(
            "more than the %1 days allowed (twice the longest retention, %2 days, and "
            "at least %3)")
            .arg(verdict.thresholdDays)
            .arg(facts.longestRetentionDays)
            .arg(kLeastThresholdDays);
    const QString anchor =
        facts.lastTrusted.isValid()
            ? QStringLiteral(" and %1 after the last cycle that trusted it (%2)")
                  .arg(daysText(facts.lastTrusted.secsTo(now)), timeText(facts.lastTrusted))
            : QString();
    // The operator's word for today stands in for the references.
    const auto hold = [&](const QString& why, const QString& error) {
        // The release counts only on the day it names. A missing or unparsable date is invalid, so
        // the hold stands.
        if (facts.release.isValid() && facts.release == now.date()) {
            verdict.released = true;
            verdict.trustedAt = now;
            verdict.summary = QStringLiteral("clock trusted by %1=%2 although %3")
                                  .arg(releaseKey(), facts.release.toString(Qt::ISODate), why);
            return verdict;
        }
        verdict.held = true;
        verdict.summary = QStringLiteral("age policy held: ") + why;
        verdict.error = error;
        return verdict;
    };
    // A failed read leaves the clock unconfirmed, so it holds unless released.
    if (!read.ok) {
        return hold(QStringLiteral("the newest recording could not be read"),
                    QStringLiteral("The clock reads %1%2 and the newest recording could not be "
                                   "read (%3) to confirm it: %4")
                        .arg(timeText(now),
                             facts.lastTrusted.isValid()
                                 ? QStringLiteral(", %1 after the last cycle that trusted it (%2),")
                                       .arg(daysText(facts.lastTrusted.secsTo(now)),
                                            timeText(facts.lastTrusted))
                                 : QString(),
                             read.error, release));
    }
    // The verdict is checked but neither held nor trusted, and trustedAt stays at the last trusted
    // cycle.
    if (!read.found) {
        return verdict;  // nothing dated: nothing the age policy could take, nothing vouched
    }
    verdict.newest = fromOleDate(read.oleDate);
    // `behind` measures the clock against the newest recording. `ahead` measures the newest
    // recording against the last trusted cycle, and is 0 without one, so only `behind` can fail.
    const qint64 behind = verdict.newest.secsTo(now);
    const qint64 ahead = facts.lastTrusted.isValid() ? facts.lastTrusted.secsTo(verdict.newest) : 0;
    // Example: with a 90-day limit, a newest recording 100 days old holds on `behind`. One 10 days
    // old but 120 days past the last trusted cycle holds on `ahead`.
    if (behind <= limit && ahead <= limit) {
        verdict.trustedAt = now;
        return verdict;
    }
    if (behind > limit) {
        return hold(
            QStringLiteral("the clock is %1 ahead of the newest recording").arg(daysText(behind)),
            QStringLiteral("The clock reads %1, %2 after the newest recording (started "
                           "%3)%4, %5: %6")
                .arg(timeText(now), daysText(behind), timeText(verdict.newest), anchor, allowed,
                     release));
    }
    // Reached only when `behind` is within the limit and `ahead` is not.
    return hold(QStringLiteral("the clock and the newest recording are %1 ahead "
                               "of the last trusted cycle")
                    .arg(daysText(ahead)),
                QStringLiteral("The clock reads %1 and the newest recording started %2, %3 after "
                               "the last cycle that trusted the clock (%4), %5: the recorder's "
                               "clock moved with this one; %6")
                    .arg(timeText(now), timeText(verdict.newest), daysText(ahead),
                         timeText(facts.lastTrusted), allowed, release));
}

ClockCheck::Verdict ClockCheck::check(SQLiteClient& db, const QVector<CameraSettings>& cameras,
                                      const QString& installFolder, const QDateTime& now)
{
    Facts facts;
    facts.now = now;
    facts.lastTrusted = lastTrusted(installFolder);
    facts.longestRetentionDays = longestRetentionDays(cameras);
    // Without a local path the ini is not read, and the message names the install-folder text
    // instead.
    const QString ini = platform::toLocalPath(installFolder + QLatin1String(kIniFileName));
    facts.releaseWhere = ini.isNull() ? installFolder + QLatin1String(kIniFileName) : ini;
    if (!ini.isNull() && QFile::exists(ini)) {
        QSettings settings(ini, QSettings::IniFormat);
        facts.release = QDate::fromString(
            iniText(settings, QStringLiteral("Tidewell/") + releaseKey()).trimmed(), Qt::ISODate);
    }
    return decide(facts, [&db](double notAfter, double enough) {
        return newestStartTime(db, notAfter, enough);
    });
}

int ClockCheck::longestRetentionDays(const QVector<CameraSettings>& cameras)
{
    // Starts at 0, so cameras with no loaded settings leave 0, and decide skips the check.
    int longest = 0;
    for (const CameraSettings& camera : cameras) {
        if (camera.settingsLoaded()) {
            longest = qMax(longest, camera.archiveSettings().daysInArchive);
        }
    }
    return longest;
}

QDateTime ClockCheck::lastTrusted(const QString& installFolder)
{
    const QString stateFile = localStateFile(installFolder);
    // No state folder, an unreadable file, or a value that does not parse all give an invalid
    // time, which is treated as no trusted cycle.
    if (stateFile.isNull()) {
        return QDateTime();
    }
    QFile file(stateFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return QDateTime();
    }
    const QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();
    return QDateTime::fromString(state.value(stateKey()).toString(), Qt::ISODateWithMs);
}
