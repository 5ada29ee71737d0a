#include "cleaner/cyclereport.h"

#include <QLocale>
#include <QStringList>

#include <cmath>

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

// A percentage with at most one decimal, without a trailing ".0": "80", "75.5".
QString percentText(double value)
{
    const double rounded = std::round(value * 10.0) / 10.0;
    return QString::number(rounded, 'f', std::fmod(rounded, 1.0) == 0.0 ? 0 : 1);
}

}  // namespace

CycleReport::CycleReport(const QDateTime& start) : m_start(start) {}

void CycleReport::fileRemoved(const QString& archiveFolder, quint64 bytes)
{
    m_bytesFreed += bytes;
    const QString root = archiveFolder.section(QLatin1Char('\\'), 0, 0);
    for (Drive& drive : m_drives) {
        if (drive.root == root) {
            drive.freedSinceMeasured += bytes;
        }
    }
}

void CycleReport::driveMeasured(const QString& root, double totalMb, double allowedMb,
                                double archiveMb)
{
    Drive drive;
    drive.root = root;
    drive.totalMb = totalMb;
    drive.allowedMb = allowedMb;
    drive.archiveMb = archiveMb;
    m_drives.append(drive);
}

QString CycleReport::statusText() const
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    QString text = QStringLiteral("Last cycle %1: ").arg(m_start.toString(QStringLiteral("HH:mm")));
    if (m_rowsDeleted == 0) {
        text += QStringLiteral("nothing deleted");
    } else {
        text += QStringLiteral("%1 %2 deleted, %3 freed")
                    .arg(english.toString(m_rowsDeleted),
                         m_rowsDeleted == 1 ? QStringLiteral("recording")
                                            : QStringLiteral("recordings"),
                         byteSizeText(m_bytesFreed));
    }
    QStringList drives;
    for (const Drive& drive : m_drives) {
        if (!(drive.totalMb > 0.0) || drive.root.isEmpty()) {
            continue;
        }
        const double archive =
            qMax(0.0, drive.archiveMb - double(drive.freedSinceMeasured) / kBytesPerMegabyte);
        drives.append(QStringLiteral("%1 %2% of %3% allowed")
                          .arg(drive.root, percentText(archive * 100.0 / drive.totalMb),
                               percentText(drive.allowedMb * 100.0 / drive.totalMb)));
    }
    if (!drives.isEmpty()) {
        text += QStringLiteral("; ") + drives.join(QStringLiteral(", "));
    }
    return text;
}

QString byteSizeText(quint64 bytes)
{
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    double value = double(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit + 1 < int(sizeof units / sizeof *units)) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}
