/*
 * Removes the orphan files an audit found, behind an all-or-nothing guard. foldersOverShare finds
 * the archive folders whose orphans exceed the share the guard allows. removeOrphans opens a daily
 * log for the length of the call and returns a refusal, removing nothing, when a folder is over
 * that share without force or when the lookup of row names fails. Otherwise it checks each orphan
 * again with refusalOf, against the names namesInUse found in VideoEvents, and removes or keeps
 * it. Every outcome is built by removal() into the report's "removal" object. The lookups run on
 * the default database connection, so it must already be open.
 */
#include "ctl/orphanremoval.h"

#include "ctl/archiveaudit.h"
#include "ctl/installation.h"
#include "ctl/report.h"
#include "platform/fileops.h"
#include "zv_util/log.h"
#include "zv_util/zarellog.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// A folder is over the share when its orphans outnumber this fraction of its files. With 50 files
// the limit is 5.0, so 6 orphans refuse the whole removal and 5 do not.
constexpr double kRefusalShare = 0.10;
// Caps the number of bound parameters in one IN list. For example, 1000 names run as three queries
// of 400, 400 and 200 names.
constexpr int kNamesPerLookup = 400;

// Which of `names` any row of VideoEvents names (in any folder): such a file is kept.
QSet<QString> namesInUse(const QStringList& names, QString* error)
{
    // Matches on exact FileName only, whatever the row's folder. A row naming the same file name
    // anywhere keeps this orphan. On a failed chunk it sets `error` and returns what earlier
    // chunks found; the caller refuses the whole removal on any error, so that partial set is
    // never used.
    QSet<QString> used;
    for (int from = 0; from < names.size(); from += kNamesPerLookup) {
        const QStringList chunk = names.mid(from, kNamesPerLookup);
        QStringList marks;
        for (int i = 0; i < chunk.size(); ++i) {
            // One placeholder per name, so the names are always bound and never pasted into the
            // SQL.
            marks.append(QStringLiteral("?"));
        }
        QSqlQuery query(QSqlDatabase::database());
        query.setForwardOnly(true);
        query.prepare(
            QStringLiteral("SELECT DISTINCT FileName FROM VideoEvents WHERE FileName IN (") +
            marks.join(QLatin1Char(',')) + QLatin1Char(')'));
        for (const QString& name : chunk) {
            query.addBindValue(name);
        }
        if (!query.exec()) {
            *error = query.lastError().text();
            return used;
        }
        while (query.next()) {
            used.insert(query.value(0).toString());
        }
        // Releases the statement's results before the next chunk prepares a new query on the same
        // connection.
        query.finish();
    }
    return used;
}

// Why `orphan` of `folder` must stay, or empty when it may go.
QString refusalOf(const Orphan& orphan, const AuditedFolder& folder, const QSet<QString>& inUse)
{
    // The checks run in order: the shape of the name, then the rows, then the real path. The first
    // one that fails gives the reason recorded in the notes and the log.
    const QString name = QFileInfo(orphan.file).fileName();
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..") ||
        name == QLatin1String(".")) {
        return QStringLiteral("its name is not a plain file name");
    }
    if (inUse.contains(name)) {
        return QStringLiteral("a row names a file of that name");
    }
    // Both sides are resolved to real paths before the compare. A day folder that is a link
    // leading elsewhere, or whose path climbs out through "..", does not equal the archive
    // folder's real path joined with the day's name, so it is refused.
    if (platform::realPath(orphan.dayFolder) !=
        childPath(platform::realPath(folder.real), orphan.day)) {
        return QStringLiteral("its day folder is not inside its archive folder");
    }
    return QString();
}

// The refusal states use the defaults: 0 removed, 0 kept and no notes. That way every state
// carries the same five fields.
QJsonObject removal(const QString& state, const QString& text, int removed = 0, int kept = 0,
                    const QJsonArray& notes = {})
{
    return QJsonObject{{QStringLiteral("state"), state},
                       {QStringLiteral("state_text"), text},
                       {QStringLiteral("removed"), removed},
                       {QStringLiteral("kept"), kept},
                       {QStringLiteral("notes"), notes}};
}

}  // namespace

QStringList foldersOverShare(const QMap<QString, AuditedFolder>& folders)
{
    QStringList over;
    for (const AuditedFolder& folder : folders) {
        // Compares the count against a fractional limit, so a folder of 0 files is over the share
        // with a single orphan.
        if (!folder.orphans.isEmpty() && folder.orphans.size() > kRefusalShare * folder.files) {
            // One line per folder over the share: its texts joined by commas, its orphan count and
            // its file count. These lines are joined into the refusal text.
            over.append(QStringLiteral("%1: %2 of %3 files")
                            .arg(folder.texts.join(QStringLiteral(", ")),
                                 countText(folder.orphans.size(), QStringLiteral("orphan"),
                                           QStringLiteral("orphans")))
                            .arg(folder.files));
        }
    }
    return over;
}

QJsonObject removeOrphans(const Installation& installation,
                          const QMap<QString, AuditedFolder>& folders, int olderThanDays,
                          bool force)
{
    // The log lives only for this call. The scope guard below resets it on every return, including
    // the two refusals, so a refused run is logged too.
    zv_util::globalLog.reset(new zv_util::ZarelLog(
        L"Tidewell", installation.localInstallFolder().toStdWString(), L"tidewellctl", 3, true));
    const auto closeLog = qScopeGuard([] { zv_util::globalLog.reset(); });
    zv_util::logInfo("tidewellctl audit --remove-orphans%s, files older than %d days",
                     force ? " --force" : "", olderThanDays);

    QJsonObject result;
    const QStringList overShare = foldersOverShare(folders);
    // Gathers the names of the orphans of every folder into one list, so a single lookup covers
    // all folders.
    QStringList names;
    for (const AuditedFolder& folder : folders) {
        for (const Orphan& orphan : folder.orphans) {
            names.append(QFileInfo(orphan.file).fileName());
        }
    }
    QString lookupError;
    // The lookup runs only when removal may go ahead. A share refusal without --force queries
    // nothing, and its empty set is never read.
    const QSet<QString> inUse =
        overShare.isEmpty() || force ? namesInUse(names, &lookupError) : QSet<QString>();
    // The share refusal is checked before the lookup error. When both could apply, the share is
    // the reason reported.
    if (!overShare.isEmpty() && !force) {
        result = removal(QStringLiteral("refused_share"),
                         QStringLiteral("nothing removed: orphans exceed 10% of the files of %1 "
                                        "(--force removes them anyway)")
                             .arg(overShare.join(QStringLiteral("; "))));
    } else if (!lookupError.isEmpty()) {
        result = removal(QStringLiteral("refused_lookup"),
                         QStringLiteral("nothing removed: the rows naming the orphans' names could "
                                        "not be looked up: %1")
                             .arg(lookupError));
    }
    if (!result.isEmpty()) {
        zv_util::logError(
            "tidewellctl audit refused to remove orphans: %s",
            result.value(QStringLiteral("state_text")).toString().toUtf8().constData());
        return result;
    }

    int removed = 0;
    int kept = 0;
    QJsonArray notes;
    // Each orphan is decided on its own; a refusal or a failed removal does not stop the loop.
    // `kept` counts both of those cases, and each of them adds one note.
    for (const AuditedFolder& folder : folders) {
        for (const Orphan& orphan : folder.orphans) {
            const QString refusal = refusalOf(orphan, folder, inUse);
            const QByteArray text = orphan.text.toUtf8();
            if (!refusal.isEmpty()) {
                ++kept;
                zv_util::logError("tidewellctl audit kept the orphan %s, %s", text.constData(),
                                  refusal.toUtf8().constData());
                notes.append(orphan.text + QStringLiteral(" kept: ") + refusal);
            } else if (platform::removeFileOrLink(orphan.file)) {
                ++removed;
                zv_util::logInfo("tidewellctl audit removed the orphan %s%s (%lld bytes)",
                                 text.constData(), orphan.link ? " (a link)" : "",
                                 static_cast<long long>(orphan.bytes));
            } else {
                ++kept;
                zv_util::logError("tidewellctl audit could not remove the orphan %s",
                                  text.constData());
                notes.append(orphan.text + QStringLiteral(" could not be removed"));
            }
        }
    }
    zv_util::logInfo("tidewellctl audit removed %s, kept %d",
                     countText(removed, QStringLiteral("orphan"), QStringLiteral("orphans"))
                         .toUtf8()
                         .constData(),
                     kept);
    // Reaching this point always gives the "done" state, even when every orphan was kept. The
    // callers see kept orphans in `kept` and `notes`.
    return removal(QStringLiteral("done"),
                   QStringLiteral("Removed %1, kept %2 (each removal is in the daily log)")
                       .arg(countText(removed, QStringLiteral("orphan"), QStringLiteral("orphans")))
                       .arg(kept),
                   removed, kept, notes);
}
