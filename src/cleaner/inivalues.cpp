#include "cleaner/inivalues.h"

#include <QStringList>
#include <QVariant>

QString iniText(const QSettings& settings, const QString& key)
{
    const QVariant value = settings.value(key);
    if (value.type() == QVariant::StringList) {
        return value.toStringList().join(QLatin1Char(','));
    }
    return value.toString();
}

double iniDouble(const QSettings& settings, const QString& key)
{
    bool ok = false;
    const double value = iniText(settings, key).trimmed().toDouble(&ok);
    return ok ? value : 0.0;
}

int iniInt(const QSettings& settings, const QString& key)
{
    bool ok = false;
    const int value = iniText(settings, key).trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}
