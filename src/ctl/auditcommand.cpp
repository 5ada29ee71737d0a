/*
 * Builds the JSON report of `tidewellctl audit` and renders it as text. auditReport runs
 * auditArchive, turns each audited folder into an entry, sums those per drive root, optionally
 * removes orphans, and only then derives the problems, because addProblems reads the counts and
 * the removal result already stored in the report. auditText works from that JSON alone, so it
 * renders whatever report it is given.
 */
#include "ctl/auditcommand.h"

#include "ctl/archiveaudit.h"
#include "ctl/installation.h"
#include "ctl/orphanremoval.h"
#include "ctl/report.h"
#include "ctl/texttable.h"

#include <QJsonArray>

namespace {

// The cap on orphan lines and on dangling lines printed for each folder.
constexpr int kListedPerFolder = 20;  // in the text form; the JSON lists all

// Resets and fills `orphanBytes` with the folder's orphan total, which the caller also adds to the
// folder's drive.
QJsonObject folderEntry(const AuditedFolder& folder, qint64* orphanBytes)
{
    QJsonArray orphans;
    *orphanBytes = 0;
    for (const Orphan& orphan : folder.orphans) {
        orphans.append(QJsonObject{{QStringLiteral("path"), orphan.text},
                                   {QStringLiteral("local"), orphan.file},
                                   {QStringLiteral("bytes"), orphan.bytes},
                                   {QStringLiteral("link"), orphan.link}});
        *orphanBytes += orphan.bytes;
    }
    return QJsonObject{
        {QStringLiteral("folders"), QJsonArray::fromStringList(folder.texts)},
        {QStringLiteral("local"), folder.real},
        {QStringLiteral("cameras"), QJsonArray::fromStringList(folder.cameras)},
        {QStringLiteral("drive"), folder.root},
        {QStringLiteral("files"), folder.files},
        {QStringLiteral("young_files_not_judged"), folder.young},
        {QStringLiteral("orphan_count"), folder.orphans.size()},
        {QStringLiteral("orphan_bytes"), *orphanBytes},
        {QStringLiteral("orphans"), orphans},
        {QStringLiteral("dangling_count"), folder.dangling.size()},
        {QStringLiteral("dangling_bytes"), folder.danglingBytes},
        {QStringLiteral("dangling"), folder.dangling},
    };
}

// Reads the number already stored under `key`, adds `amount` and stores the sum, so folders
// sharing a root add up in one drive entry.
void addTo(QJsonObject& drive, const char* key, qint64 amount)
{
    drive[QLatin1String(key)] = jsonInt(drive.value(QLatin1String(key))) + amount;
}

// The problems an audit leaves: what is wrong on disk, and what it could not judge.
void addProblems(const QJsonObject& report, Problems& problems)
{
    // Orphans left are those found minus those removed; with 12 found and 5 removed the problem
    // reads "7 orphans left of 12 found", and with none removed it gives the count found.
    const qint64 orphans = jsonInt(report.value(QStringLiteral("orphans")));
    const qint64 removed = jsonInt(
        report.value(QStringLiteral("removal")).toObject().value(QStringLiteral("removed")));
    if (orphans > removed) {
        problems.add(QStringLiteral("orphans"),
                     removed > 0
                         ? QStringLiteral("%1 left of %2 found")
                               .arg(countText(orphans - removed, QStringLiteral("orphan"),
                                              QStringLiteral("orphans")))
                               .arg(orphans)
                         : QStringLiteral("%1 found: files in day folders that no row names")
                               .arg(countText(orphans, QStringLiteral("orphan"),
                                              QStringLiteral("orphans"))));
    }
    const qint64 dangling = jsonInt(report.value(QStringLiteral("dangling")));
    if (dangling > 0) {
        problems.add(QStringLiteral("dangling_rows"),
                     QStringLiteral("%1 whose file is missing")
                         .arg(countText(dangling, QStringLiteral("dangling row"),
                                        QStringLiteral("dangling rows"))));
    }
    // Each folder row that did not resolve on this machine becomes its own problem, with the
    // folder text as its detail.
    for (const QJsonValue& value : report.value(QStringLiteral("unresolved_folders")).toArray()) {
        const QString path = value.toObject().value(QStringLiteral("path")).toString();
        problems.add(QStringLiteral("folder_not_audited"),
                     QStringLiteral("folder row %1 is not on disk here, not audited").arg(path),
                     QJsonObject{{QStringLiteral("folder"), path}});
    }
    // The singular and plural forms read as a sentence after the count, as in "3 rows name no
    // place on disk here".
    const qint64 placeless = jsonInt(report.value(QStringLiteral("rows_without_a_place")));
    if (placeless > 0) {
        problems.add(QStringLiteral("rows_not_audited"),
                     QStringLiteral("%1 no place on disk here (no folder row, no date, or no local "
                                    "form), not audited")
                         .arg(countText(placeless, QStringLiteral("row names"),
                                        QStringLiteral("rows name"))));
    }
}

}  // namespace

// The error key is set to null first, so a good report still carries it; when VideoEvents cannot
// be read, the report returns with only the error and its problem, and no folder or drive lists.
QJsonObject auditReport(Installation& installation, const AuditOptions& options)
{
    QJsonObject report = newReport(QStringLiteral("audit"));
    report[QStringLiteral("error")] = QJsonValue();
    report[QStringLiteral("older_than_days")] = options.olderThanDays;
    const ArchiveAudit audit =
        auditArchive(installation, options.olderThanDays, QDateTime::currentDateTime());
    Problems problems;
    if (!audit.error.isEmpty()) {
        const QString error =
            QStringLiteral("VideoEvents could not be read: %1; nothing is judged").arg(audit.error);
        report[QStringLiteral("error")] = error;
        problems.add(QStringLiteral("database_unreadable"), error);
        report[QStringLiteral("problems")] = problems.toJson();
        return report;
    }

    QJsonArray folderList;
    // A map keyed by root, so the drive list comes out sorted by root.
    QMap<QString, QJsonObject> drives;
    int orphanCount = 0;
    int danglingCount = 0;
    for (const AuditedFolder& folder : audit.folders) {
        qint64 orphanBytes = 0;
        folderList.append(folderEntry(folder, &orphanBytes));
        orphanCount += folder.orphans.size();
        danglingCount += folder.dangling.size();
        QJsonObject& drive = drives[folder.root];
        drive[QStringLiteral("drive")] = folder.root;
        addTo(drive, "orphans", folder.orphans.size());
        addTo(drive, "orphan_bytes", orphanBytes);
        addTo(drive, "dangling", folder.dangling.size());
        addTo(drive, "dangling_bytes", folder.danglingBytes);
    }
    QJsonArray driveList;
    for (const QJsonObject& drive : qAsConst(drives)) {
        driveList.append(drive);
    }
    report[QStringLiteral("archive_folders")] = folderList;
    report[QStringLiteral("drives")] = driveList;
    report[QStringLiteral("unresolved_folders")] = audit.unresolved;
    report[QStringLiteral("rows_without_a_place")] = audit.rowsWithoutPlace;
    report[QStringLiteral("orphans")] = orphanCount;
    report[QStringLiteral("dangling")] = danglingCount;
    report[QStringLiteral("over_10_percent")] =
        QJsonArray::fromStringList(foldersOverShare(audit.folders));
    // Removal runs only when asked for; otherwise the key is null, which auditText reads as an
    // empty object and prints no removal lines.
    report[QStringLiteral("removal")] =
        options.removeOrphans ? QJsonValue(removeOrphans(installation, audit.folders,
                                                         options.olderThanDays, options.force))
                              : QJsonValue();
    // This comes after the removal so that the orphan problem counts only what is left.
    addProblems(report, problems);
    report[QStringLiteral("problems")] = problems.toJson();
    return report;
}

// Renders the report: an error report yields only its error line; otherwise a table of folders, a
// table of drives, the listed orphans and dangling rows, the totals, the removal result and the
// problems.
QString auditText(const QJsonObject& report)
{
    if (report.value(QStringLiteral("error")).isString()) {
        return report.value(QStringLiteral("error")).toString() + QLatin1Char('\n');
    }
    QString text =
        QStringLiteral(
            "Audit of the archive folders (files modified in the last %1 are not judged)\n\n")
            .arg(countText(jsonInt(report.value(QStringLiteral("older_than_days"))),
                           QStringLiteral("day"), QStringLiteral("days")));
    QVector<QStringList> rows{{QStringLiteral("Archive folder"), QStringLiteral("Cameras"),
                               QStringLiteral("Files"), QStringLiteral("Young"),
                               QStringLiteral("Orphans"), QStringLiteral("Orphan size"),
                               QStringLiteral("Dangling rows"), QStringLiteral("Dangling size")}};
    QString details;
    for (const QJsonValue& value : report.value(QStringLiteral("archive_folders")).toArray()) {
        const QJsonObject f = value.toObject();
        const QJsonArray orphans = f.value(QStringLiteral("orphans")).toArray();
        const QJsonArray dangling = f.value(QStringLiteral("dangling")).toArray();
        rows.append({f.value(QStringLiteral("folders"))
                         .toVariant()
                         .toStringList()
                         .join(QStringLiteral(", ")),
                     f.value(QStringLiteral("cameras"))
                         .toVariant()
                         .toStringList()
                         .join(QStringLiteral(", ")),
                     QString::number(jsonInt(f.value(QStringLiteral("files")))),
                     QString::number(jsonInt(f.value(QStringLiteral("young_files_not_judged")))),
                     QString::number(orphans.size()),
                     jsonSizeText(f.value(QStringLiteral("orphan_bytes"))),
                     QString::number(dangling.size()),
                     jsonSizeText(f.value(QStringLiteral("dangling_bytes")))});
        // With 27 orphans in a folder, 20 lines are listed, then "... 7 more orphans"; the JSON
        // keeps all 27.
        for (int i = 0; i < orphans.size(); ++i) {
            if (i == kListedPerFolder) {
                details += QStringLiteral("  ... %1 more\n")
                               .arg(countText(orphans.size() - i, QStringLiteral("orphan"),
                                              QStringLiteral("orphans")));
                break;
            }
            const QJsonObject orphan = orphans.at(i).toObject();
            details +=
                QStringLiteral("  orphan    %1 (%2%3)\n")
                    .arg(orphan.value(QStringLiteral("path")).toString(),
                         jsonSizeText(orphan.value(QStringLiteral("bytes"))),
                         orphan.value(QStringLiteral("link")).toBool() ? QStringLiteral(", a link")
                                                                       : QString());
        }
        for (int i = 0; i < dangling.size(); ++i) {
            if (i == kListedPerFolder) {
                details += QStringLiteral("  ... %1 more\n")
                               .arg(countText(dangling.size() - i, QStringLiteral("dangling row"),
                                              QStringLiteral("dangling rows")));
                break;
            }
            const QJsonObject row = dangling.at(i).toObject();
            // A numeric ID is printed as a number; a null ID takes the stored text beside it
            // instead.
            const QJsonValue id = row.value(QStringLiteral("id"));
            details += QStringLiteral("  dangling  ID %1 %2 (%3)\n")
                           .arg(id.isDouble() ? QString::number(jsonInt(id))
                                              : row.value(QStringLiteral("id_text")).toString(),
                                row.value(QStringLiteral("path")).toString(),
                                jsonSizeText(row.value(QStringLiteral("bytes"))));
        }
    }
    text += textTable(rows, 2, {2, 3, 4, 5, 6, 7});
    text += QStringLiteral("\nPer drive\n");
    rows = {{QStringLiteral("Drive"), QStringLiteral("Orphans"), QStringLiteral("Orphan size"),
             QStringLiteral("Dangling rows"), QStringLiteral("Dangling size")}};
    for (const QJsonValue& value : report.value(QStringLiteral("drives")).toArray()) {
        const QJsonObject d = value.toObject();
        rows.append({d.value(QStringLiteral("drive")).toString(),
                     QString::number(jsonInt(d.value(QStringLiteral("orphans")))),
                     jsonSizeText(d.value(QStringLiteral("orphan_bytes"))),
                     QString::number(jsonInt(d.value(QStringLiteral("dangling")))),
                     jsonSizeText(d.value(QStringLiteral("dangling_bytes")))});
    }
    text += textTable(rows, 2, {1, 2, 3, 4});
    if (!details.isEmpty()) {
        text += QLatin1Char('\n') + details;
    }
    text += QStringLiteral("\nOrphans: %1, dangling rows: %2\n")
                .arg(jsonInt(report.value(QStringLiteral("orphans"))))
                .arg(jsonInt(report.value(QStringLiteral("dangling"))));
    // Any removal state other than "done" is printed with a "Refused: " prefix before its state
    // text and notes.
    const QJsonObject removal = report.value(QStringLiteral("removal")).toObject();
    if (!removal.isEmpty()) {
        const bool refused =
            removal.value(QStringLiteral("state")).toString() != QLatin1String("done");
        text += (refused ? QStringLiteral("Refused: ") : QString()) +
                removal.value(QStringLiteral("state_text")).toString() + QLatin1Char('\n');
        for (const QJsonValue& note : removal.value(QStringLiteral("notes")).toArray()) {
            text += QStringLiteral("  ") + note.toString() + QLatin1Char('\n');
        }
    }
    // The problems come last, after a blank line.
    return text + QLatin1Char('\n') + problemsText(report);
}
