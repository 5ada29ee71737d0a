// The text form of `tidewellctl status`, made from its JSON report alone (statuscommand.h).

#include "ctl/statuscommand.h"

#include "ctl/report.h"
#include "ctl/servicestate.h"
#include "ctl/texttable.h"

#include <QJsonArray>

namespace {

// Shows '-' when the total is null or zero, since a null value reads as 0.0; for example, part 250
// of total 1000 gives "25.0%".
QString percent(const QJsonValue& part, const QJsonValue& total)
{
    const double whole = total.toDouble();
    return whole > 0.0 ? QString::number(part.toDouble() * 100.0 / whole, 'f', 1) + QLatin1Char('%')
                       : QStringLiteral("-");
}

QString camerasText(const QJsonArray& cameras)
{
    QVector<QStringList> rows{{QStringLiteral("Camera"), QStringLiteral("GIndex"),
                               QStringLiteral("Retention"), QStringLiteral("Recordings"),
                               QStringLiteral("Protected"), QStringLiteral("Size"),
                               QStringLiteral("Oldest"), QStringLiteral("Newest"),
                               QStringLiteral("Past retention"), QStringLiteral("Keeps"),
                               QStringLiteral("Archive folder")}};
    for (const QJsonValue& value : cameras) {
        const QJsonObject c = value.toObject();
        QString folder = c.value(QStringLiteral("archive_folder")).toString();
        // The folder is annotated only when folder_row is a bool; otherwise it is shown bare.
        // Upper case marks the failing case so it stands out.
        if (c.value(QStringLiteral("folder_row")).isBool()) {
            folder += QStringLiteral(" (%1, %2)")
                          .arg(c.value(QStringLiteral("folder_row")).toBool()
                                   ? QStringLiteral("row matches")
                                   : QStringLiteral("NO ROW MATCHES"),
                               c.value(QStringLiteral("folder_on_disk")).toBool()
                                   ? QStringLiteral("on disk")
                                   : QStringLiteral("MISSING ON DISK"));
        }
        QString keeps = c.value(QStringLiteral("keeps_text")).toString();
        // SHORT is added only for the "short" code, not for no_recordings or no_retention.
        if (c.value(QStringLiteral("keeps")).toString() == QLatin1String("short")) {
            keeps += QStringLiteral(" SHORT");
        }
        rows.append({c.value(QStringLiteral("name")).toString(),
                     QString::number(jsonInt(c.value(QStringLiteral("gindex")))),
                     c.value(QStringLiteral("state_text")).toString(),
                     QString::number(jsonInt(c.value(QStringLiteral("recordings")))),
                     QString::number(jsonInt(c.value(QStringLiteral("protected")))),
                     jsonSizeText(c.value(QStringLiteral("bytes"))),
                     c.value(QStringLiteral("oldest")).toString(),
                     c.value(QStringLiteral("newest")).toString(),
                     QString::number(jsonInt(c.value(QStringLiteral("past_retention")))), keeps,
                     folder});
    }
    // Right-aligned columns are the numbers: GIndex, Recordings, Protected, Size and Past
    // retention.
    return textTable(rows, 2, {1, 3, 4, 5, 8});
}

QString drivesText(const QJsonArray& drives)
{
    QVector<QStringList> rows{{QStringLiteral("Drive"), QStringLiteral("Total"),
                               QStringLiteral("Free"), QStringLiteral("Archive"),
                               QStringLiteral("Allowed"), QStringLiteral("Protected"),
                               QStringLiteral("To free"), QStringLiteral("Verdict")}};
    QString bars;
    for (const QJsonValue& value : drives) {
        const QJsonObject d = value.toObject();
        const QString root = d.value(QStringLiteral("root")).toString();
        // Null sizes, those of absent or unmeasurable drives, show as '-' instead of a zero size.
        auto size = [&d](const char* key) {
            const QJsonValue v = d.value(QLatin1String(key));
            return v.isNull() ? QStringLiteral("-") : jsonSizeText(v);
        };
        rows.append({root, size("total_bytes"), size("free_bytes"), size("archive_bytes"),
                     size("allowed_bytes"), size("protected_bytes"), size("to_free_bytes"),
                     d.value(QStringLiteral("verdict_text")).toString()});
        // Only measured drives carry a bar string, so absent and unmeasurable drives get a table
        // row but no bar line.
        if (d.value(QStringLiteral("bar")).isString()) {
            const QJsonValue total = d.value(QStringLiteral("total_bytes"));
            bars += QStringLiteral("  %1 %2 archive %3, allowed %4, free %5\n")
                        .arg(root.leftJustified(3), d.value(QStringLiteral("bar")).toString(),
                             percent(d.value(QStringLiteral("archive_bytes")), total),
                             percent(d.value(QStringLiteral("allowed_bytes")), total),
                             percent(d.value(QStringLiteral("free_bytes")), total));
        }
    }
    // The bar lines follow the table rather than sitting in a column, since a bar is wider than
    // the other cells.
    return textTable(rows, 2, {1, 2, 3, 4, 5, 6}) + bars;
}

}  // namespace

QString statusText(const QJsonObject& report)
{
    const QJsonObject where = report.value(QStringLiteral("installation")).toObject();
    QString text = QStringLiteral("Installation %1 (%2)\n")
                       .arg(where.value(QStringLiteral("install_folder")).toString(),
                            where.value(QStringLiteral("local_install_folder")).toString());
    text += QStringLiteral("Database     %1 (read-only)\n")
                .arg(where.value(QStringLiteral("database")).toString());
    // The share is printed as the raw number stored in the report, not as a percentage.
    text += QStringLiteral("Disk share   %1 of each drive, free-space floor %2\n")
                .arg(where.value(QStringLiteral("share")).toDouble())
                .arg(jsonSizeText(where.value(QStringLiteral("floor_bytes"))));
    const qint64 watch = jsonInt(where.value(QStringLiteral("watch_seconds")));
    // A zero or negative interval, or a missing one that reads as 0, is shown as off.
    text += watch > 0 ? QStringLiteral("Watch        free space every %1 s between cycles\n").arg(watch)
                      : QStringLiteral("Watch        off: the floor waits for the cycle timer\n");
    const QJsonObject clock = report.value(QStringLiteral("clock")).toObject();
    text += QStringLiteral("Clock        %1, %2\n")
                .arg(clock.value(QStringLiteral("now")).toString(),
                     clock.value(QStringLiteral("state")).toString() == QLatin1String("held")
                         ? QStringLiteral("the age policy is HELD (%1)")
                               .arg(clock.value(QStringLiteral("state_text")).toString())
                         : clock.value(QStringLiteral("state_text")).toString());

    text += QStringLiteral("\nCameras\n") +
            camerasText(report.value(QStringLiteral("cameras")).toArray());
    text += QStringLiteral(
                "\nDrives  (bar: # archive, = other data, . free, | end of the allowed share)\n") +
            drivesText(report.value(QStringLiteral("drives")).toArray());

    text += QStringLiteral("\nService\n") +
            serviceStateText(report.value(QStringLiteral("service")).toObject());
    text += QStringLiteral("  Journal: %1\n")
                .arg(report.value(QStringLiteral("journal"))
                         .toObject()
                         .value(QStringLiteral("state_text"))
                         .toString());

    // The problems list comes last, after a blank line, and is made from the report alone.
    return text + QLatin1Char('\n') + problemsText(report);
}
