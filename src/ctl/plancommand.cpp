#include "ctl/plancommand.h"

#include "ctl/installation.h"

QJsonObject planReport(Installation& installation, int* exitCode)
{
    Q_UNUSED(installation);
    *exitCode = 2;
    return QJsonObject{{QStringLiteral("error"), QStringLiteral("plan is not available in this build")}};
}

QString planText(const QJsonObject& report)
{
    return report.value(QStringLiteral("error")).toString() + QLatin1Char('\n');
}
