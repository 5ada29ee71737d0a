/*
 * Reads the service's ini values: iniText gives back the written text, joining the list QSettings
 * makes of an unquoted comma, and the number readers, the watch period and the metrics path all
 * parse that text, falling back to 0, a default or a null QString.
 */
#include "cleaner/inivalues.h"

#include "platform/drivemap.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QVariant>

namespace {

const char kIniFileName[] = "zarelraduzoraz.ini";

}  // namespace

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
    // Base 10: "010" reads as 10, while "0x10" fails and reads as 0.
    const int value = iniText(settings, key).trimmed().toInt(&ok, 10);
    return ok ? value : 0;
}

int freeSpaceWatchSeconds(const QSettings& settings, QString* problem)
{
    const QString key = QStringLiteral("FreeSpaceWatchSeconds");
    const QString text = iniText(settings, key).trimmed();
    // A missing or blank key is no problem: the default comes back with `problem` untouched.
    if (text.isEmpty()) {
        return kDefaultWatchSeconds;
    }
    bool ok = false;
    const int seconds = text.toInt(&ok, 10);
    // Example: "86400" is taken as written, while "86401" or "-1" give 5 and a problem text.
    if (ok && seconds >= 0 && seconds <= kMaxWatchSeconds) {
        return seconds;
    }
    if (problem != nullptr) {
        *problem = QStringLiteral("%1 %2 is not a whole number of seconds from 0 to %3")
                       .arg(key, text)
                       .arg(kMaxWatchSeconds);
    }
    return kDefaultWatchSeconds;
}

QString metricsFileFromIni(const QString& installFolder, QString* problem)
{
    // The ini name is appended to installFolder as it stands, so that text must end in its
    // separator.
    const QString ini = platform::toLocalPath(installFolder + QLatin1String(kIniFileName));
    if (ini.isNull() || !QFile::exists(ini)) {
        return QString();
    }
    QSettings settings(ini, QSettings::IniFormat);
    const QString text = iniText(settings, QStringLiteral("Tidewell/MetricsFile")).trimmed();
    if (text.isEmpty()) {
        return QString();
    }
    const QString local = platform::toLocalPath(text);
    if (local.isNull() || QDir::isRelativePath(local)) {
        if (problem != nullptr) {
            *problem = QStringLiteral("MetricsFile %1 in %2 is not an absolute path with a local "
                                      "form")
                           .arg(text, ini);
        }
        return QString();
    }
    return local;
}
