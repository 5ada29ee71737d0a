/*
 * Builds the parts every tidewellctl report shares: the format and version header, the ordered
 * problem list, and the exit code a finished report yields. It also holds the helpers the text
 * forms use to turn JSON numbers back into whole counts and byte sizes. clockReport turns a
 * ClockCheck verdict into a state code and text, and adds a problem only when the age policy is
 * held.
 */
#include "ctl/report.h"

#include "cleaner/cyclereport.h"

#include <cmath>

QJsonObject newReport(const QString& command)
{
    // For example, newReport("plan") gives the format "tidewellctl-plan/1".
    return QJsonObject{{QStringLiteral("format"), QStringLiteral("tidewellctl-%1/1").arg(command)},
                       {QStringLiteral("version"), programVersion()}};
}

QString programVersion()
{
    // TIDEWELL_VERSION has to be defined at build time as a string literal, or this line does not
    // compile.
    return QStringLiteral(TIDEWELL_VERSION);
}

void Problems::add(const QString& code, const QString& text, const QJsonObject& about)
{
    // `about` is copied first, so "code" and "text" overwrite any keys of the same name that the
    // caller passed in it.
    QJsonObject problem = about;
    problem[QStringLiteral("code")] = code;
    problem[QStringLiteral("text")] = text;
    m_list.append(problem);
}

int exitCodeOf(const QJsonObject& report)
{
    // A refused removal is checked before the problems, so it gives kExitRefused even when
    // problems are listed too; any state beginning with "refused" counts.
    const QJsonValue removal = report.value(QStringLiteral("removal"));
    if (removal.isObject() && removal.toObject()
                                  .value(QStringLiteral("state"))
                                  .toString()
                                  .startsWith(QLatin1String("refused"))) {
        return kExitRefused;
    }
    // A missing or non-array "problems" reads as empty and gives kExitFine.
    return report.value(QStringLiteral("problems")).toArray().isEmpty() ? kExitFine : kExitProblem;
}

QString problemsText(const QJsonObject& report)
{
    const QJsonArray problems = report.value(QStringLiteral("problems")).toArray();
    if (problems.isEmpty()) {
        return QStringLiteral("Problems: none\n");
    }
    QString text = QStringLiteral("Problems: %1\n").arg(problems.size());
    for (const QJsonValue& problem : problems) {
        text += QStringLiteral("  - ") +
                problem.toObject().value(QStringLiteral("text")).toString() + QLatin1Char('\n');
    }
    return text;
}

qint64 wholeBytes(double bytes)
{
    // NaN and infinities become 0; other values round half away from zero, so 1536.5 becomes 1537.
    return std::isfinite(bytes) ? qint64(std::llround(bytes)) : 0;
}

qint64 jsonInt(const QJsonValue& value)
{
    // Strings, booleans, null and a missing key all give 0.
    return value.isDouble() ? wholeBytes(value.toDouble()) : 0;
}

QString jsonSizeText(const QJsonValue& bytes)
{
    // Negatives are clamped to 0 before the unsigned cast, so -5 shows as zero bytes instead of
    // wrapping to a huge size.
    return byteSizeText(quint64(qMax<qint64>(0, jsonInt(bytes))));
}

QString countText(qint64 count, const QString& one, const QString& many)
{
    // Only exactly 1 takes the singular, so 0 gives "0 recordings".
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}

QJsonObject clockReport(const ClockCheck::Verdict& verdict, const QDateTime& now,
                        Problems* problems)
{
    QString state = QStringLiteral("trusted");
    QString text = verdict.summary.isEmpty() ? QStringLiteral("trusted") : verdict.summary;
    // The order decides the state: "not checked" wins over "held", and "released" applies only
    // when the verdict is checked and not held.
    if (!verdict.checked) {
        state = QStringLiteral("not_checked");
        text = QStringLiteral("not checked, no camera is cleaned by age");
    } else if (verdict.held) {
        state = QStringLiteral("held");
        problems->add(QStringLiteral("age_policy_held"), verdict.error);
    } else if (verdict.released) {
        state = QStringLiteral("released");
    }
    // Invalid times become JSON null, not an empty string.
    const auto time = [](const QDateTime& t) {
        return t.isValid() ? QJsonValue(t.toString(Qt::ISODate)) : QJsonValue();
    };
    return QJsonObject{{QStringLiteral("state"), state},
                       {QStringLiteral("state_text"), text},
                       {QStringLiteral("now"), now.toString(Qt::ISODate)},
                       {QStringLiteral("newest_recording"), time(verdict.newest)},
                       {QStringLiteral("trusted_at"), time(verdict.trustedAt)},
                       {QStringLiteral("threshold_days"), verdict.thresholdDays},
                       {QStringLiteral("error"), verdict.held ? QJsonValue(verdict.error)
                                                              : QJsonValue()}};
}
