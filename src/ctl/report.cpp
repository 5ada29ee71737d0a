#include "ctl/report.h"

#include "cleaner/cyclereport.h"

#include <cmath>

QJsonObject newReport(const QString& command)
{
    return QJsonObject{{QStringLiteral("format"), QStringLiteral("tidewellctl-%1/1").arg(command)},
                       {QStringLiteral("version"), programVersion()}};
}

QString programVersion()
{
    return QStringLiteral(TIDEWELL_VERSION);
}

void Problems::add(const QString& code, const QString& text, const QJsonObject& about)
{
    QJsonObject problem = about;
    problem[QStringLiteral("code")] = code;
    problem[QStringLiteral("text")] = text;
    m_list.append(problem);
}

int exitCodeOf(const QJsonObject& report)
{
    const QJsonValue removal = report.value(QStringLiteral("removal"));
    if (removal.isObject() && removal.toObject()
                                  .value(QStringLiteral("state"))
                                  .toString()
                                  .startsWith(QLatin1String("refused"))) {
        return kExitRefused;
    }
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
    return std::isfinite(bytes) ? qint64(std::llround(bytes)) : 0;
}

qint64 jsonInt(const QJsonValue& value)
{
    return value.isDouble() ? wholeBytes(value.toDouble()) : 0;
}

QString jsonSizeText(const QJsonValue& bytes)
{
    return byteSizeText(quint64(qMax<qint64>(0, jsonInt(bytes))));
}

QString countText(qint64 count, const QString& one, const QString& many)
{
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}
