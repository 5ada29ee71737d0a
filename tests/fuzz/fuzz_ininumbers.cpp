// The service's ini numbers. The input is written as the value of the share and interval keys
// of a real ini file and read back through QSettings. A number is read strictly: a value that
// reads as a number other than 0 is exactly a number in the C locale (no decimal comma, no
// group separator, no trailing text), and an integer reads back as the same digits.
#include "cleaner/inivalues.h"
#include "fuzzsupport.h"

#include <QFile>
#include <QSettings>

#include <cmath>

namespace {

// The text without a leading '+' and without leading zeros of the digits.
QString canonicalInteger(QString text)
{
    QString sign;
    if (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'))) {
        sign = text.at(0) == QLatin1Char('-') ? QStringLiteral("-") : QString();
        text.remove(0, 1);
    }
    while (text.size() > 1 && text.startsWith(QLatin1Char('0'))) {
        text.remove(0, 1);
    }
    return sign + text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray value(reinterpret_cast<const char*>(data), int(size));
    const QString file = fuzz::scratchFolder() + QStringLiteral("/zarelraduzoraz.ini");
    {
        QFile out(file);
        FUZZ_CHECK(out.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the ini");
        out.write("[Tidewell]\nPercentageVideoArchiveOnDisk=" + value +
                  "\nTimeAfterStartsDeletingFiles=" + value + "\n");
    }
    QSettings settings(file, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Tidewell"));
    const QString shareText = iniText(settings, QStringLiteral("PercentageVideoArchiveOnDisk"));
    const double share = iniDouble(settings, QStringLiteral("PercentageVideoArchiveOnDisk"));
    const QString intervalText = iniText(settings, QStringLiteral("TimeAfterStartsDeletingFiles"));
    const int interval = iniInt(settings, QStringLiteral("TimeAfterStartsDeletingFiles"));
    settings.endGroup();

    if (share != 0.0) {
        const QString t = shareText.trimmed();
        FUZZ_CHECK(!t.contains(QLatin1Char(',')), "%s read as %.17g", fuzz::show(t).constData(),
                   share);
        bool ok = false;
        const double again = t.toDouble(&ok);
        FUZZ_CHECK(ok && (again == share || (std::isnan(again) && std::isnan(share))),
                   "%s read as %.17g", fuzz::show(t).constData(), share);
        for (const QChar c : t) {
            // Digits, sign, point, exponent, and the words inf and nan: nothing else.
            FUZZ_CHECK(c.isDigit() || QStringLiteral("+-.eEinfaINFA").contains(c),
                       "%s read as %.17g", fuzz::show(t).constData(), share);
        }
    }
    if (interval != 0) {
        const QString t = intervalText.trimmed();
        FUZZ_CHECK(QString::number(interval) == canonicalInteger(t), "%s read as %d",
                   fuzz::show(t).constData(), interval);
    }
    return 0;
}
