/*
 * Finishes the deletion journal's entries at the start of a cycle, in parts of kNamesPerLookup.
 * For each part, presentRows finds which rows are still in VideoEvents, and FileNamers looks up
 * and resolves the other rows naming the files of the rows that went. Each entry is then dropped,
 * left as it is, marked pending or finished by finishEntry, which removes the file and, through
 * removeJournaledFolder, an emptied day folder. A file is removed only when its day folder
 * resolves to itself directly inside a real archive folder from archiveFolders. After each part
 * the journal is updated; a failed read ends the replay.
 */
#include "cleaner/journalreplay.h"

#include "cleaner/deletionjournal.h"
#include "cleaner/filenamers.h"
#include "cleaner/recordingchecks.h"
#include "cleaner/sqlsupport.h"
#include "platform/fileops.h"
#include "platform/removability.h"
#include "platform/servicenotify.h"
#include "platform/stopsignal.h"
#include "zv_util/log.h"

#include <QSet>
#include <QSqlQuery>
#include <QVariant>

namespace {

// The day folder of a journal entry whose file is gone, when nothing else is left in it.
void removeJournaledFolder(RecordingChecks& checks, const JournalEntry& entry)
{
    if (platform::removeEmptyDirectory(entry.dayFolder)) {
        QString folder = entry.pathText;
        // qMax keeps a text without a backslash from passing -1, so it becomes empty. Example:
        // "A:\Rec\D\f.avi" is logged as "A:\Rec\D".
        folder.truncate(qMax(0, int(folder.lastIndexOf(QLatin1Char('\\')))));
        zv_util::logInfo("Journal: folder has been deleted %s", folder.toUtf8().constData());
        // The checks drop what they know of day folders, since one of them has just gone from
        // disk.
        checks.forgetDayFolders();
    }
}

// The entries of `part` whose rows are still in VideoEvents; false when that cannot be known.
bool presentRows(QSqlDatabase& db, const QVector<JournalEntry>& part, QSet<qint64>* present)
{
    QVariantList ids;
    for (const JournalEntry& entry : part) {
        ids.append(entry.id);
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // One placeholder per entry of the part, bound in the same order.
    bool known = query.prepare(QStringLiteral("SELECT ID FROM VideoEvents WHERE ID IN (") +
                               placeholders(int(ids.size())) + QLatin1Char(')'));
    for (const QVariant& id : ids) {
        query.addBindValue(id);
    }
    known = known && query.exec();
    while (known && query.next()) {
        present->insert(query.value(0).toLongLong());
    }
    // A read that stopped on an error is not taken for the full set of present rows.
    return known && !failed(query);
}

// The real paths of this installation's archive folders: each VideoArchive row's Path as the
// deleter checks a recording's archive folder. False when the rows cannot be read.
bool archiveFolders(QSqlDatabase& db, RecordingChecks& checks, QSet<QString>* real)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    bool read = query.exec(QStringLiteral("SELECT Path FROM VideoArchive"));
    while (read && query.next()) {
        const QVariant path = query.value(0);
        // Only text paths count: a NULL or numeric Path, or one the checks cannot resolve, adds no
        // folder.
        if (path.type() == QVariant::String) {
            const QString folder = checks.realArchiveFolder(path.toString());
            if (!folder.isNull()) {
                real->insert(folder);
            }
        }
    }
    return read && !failed(query);
}

// Whether `dayFolder` (a real path) is a day folder directly inside one of `archives`.
bool insideArchive(const QString& dayFolder, const QSet<QString>& archives)
{
    // Example: for "/a/b/D", with D a day folder name, the cut is at 4 and "/a/b" must be among
    // the archives; "/D" needs "/".
    const int cut = dayFolder.lastIndexOf(QLatin1Char('/'));
    return cut >= 0 && isDayFolderName(dayFolder.mid(cut + 1)) &&
           archives.contains(cut == 0 ? QStringLiteral("/") : dayFolder.left(cut));
}

// Finishes one entry whose row went: the entry is done (true) or stays pending (false).
bool finishEntry(const JournalEntry& entry, const FileNamers& namers, RecordingChecks& checks)
{
    const QByteArray text = entry.pathText.toUtf8();
    const unsigned long long id = static_cast<unsigned long long>(entry.id);
    // While another row still names the file, the file stays and the entry is done, not pending.
    if (namers.rowsNaming(entry.file) > 0) {
        zv_util::logInfo("Journal: the recording %llu was deleted, its file is kept, %d "
                         "other records still name it %s",
                         id, namers.rowsNaming(entry.file), text.constData());
        return true;
    }
    if (!platform::removeFileOrLink(entry.file)) {
        // A file already gone counts as finished, and its folder is still tried.
        if (platform::lastFailureWasMissing()) {
            zv_util::logInfo("Journal: the recording %llu was deleted, its file is no "
                             "longer on the disk %s",
                             id, text.constData());
            // The stop may have come after the file went and before its folder.
            removeJournaledFolder(checks, entry);
            return true;
        }
        zv_util::logError("Journal: the recording %llu was deleted, its file could "
                          "not be removed (%s), it is tried again at the next cycle "
                          "%s",
                          id, platform::lastFailureText().toLocal8Bit().constData(),
                          text.constData());
        // False makes the caller mark the entry pending, so it stays in the journal.
        return false;
    }
    zv_util::logInfo("Journal: the recording %llu was deleted, its file is removed %s", id,
                     text.constData());
    removeJournaledFolder(checks, entry);
    return true;
}

}  // namespace

void replayJournal(QSqlDatabase& db, DeletionJournal& journal, RecordingChecks& checks,
                   NameIndex& names)
{
    bool ok = false;
    const QVector<JournalEntry> entries = journal.entries(&ok);
    if (!ok) {
        zv_util::logError("The deletion journal %s cannot be read (%s)",
                          journal.fileName().toLocal8Bit().constData(),
                          journal.errorString().toLocal8Bit().constData());
        return;
    }
    if (entries.isEmpty()) {
        return;
    }
    // With a closed database the entries stay as they are, and nothing is logged.
    if (!db.isOpen()) {
        return;  // the rows cannot be asked about: the entries wait
    }
    zv_util::logInfo("The deletion journal holds %d recordings to finish",
                     int(entries.size()));

    // An entry's file is removed only inside this installation's archive.
    QSet<QString> archives;
    // The archive folders are read once, before any part, and a failure finishes nothing.
    if (!archiveFolders(db, checks, &archives)) {
        zv_util::logError(
            "The archive folders cannot be read from the database, the deletion "
            "journal's recordings are finished at the next cycle");
        return;
    }
    // A stop request is checked only between parts; mid takes at most kNamesPerLookup entries, and
    // fewer for the last part.
    for (int from = 0; from < entries.size() && !platform::stopRequested();
         from += kNamesPerLookup) {
        const QVector<JournalEntry> part = entries.mid(from, kNamesPerLookup);
        // Which rows are still there, and who names the files of those that went.
        QSet<qint64> present;
        if (!presentRows(db, part, &present)) {
            zv_util::logError("The deletion journal's recordings cannot be looked up in the "
                              "database, they are finished at the next cycle");
            return;
        }
        QStringList fileNames;
        for (const JournalEntry& entry : part) {
            const QString name = entry.file.section(QLatin1Char('/'), -1);
            // Names are gathered only for entries whose row went, each name once, as FileNamers
            // requires.
            if (!present.contains(entry.id) && !fileNames.contains(name)) {
                fileNames.append(name);
            }
        }
        FileNamers namers(fileNames);
        // lookUp's result is not needed here: known() reports a failure of either lookup, and
        // lookUpNewer does nothing after a failed lookUp.
        namers.lookUp(db, names);
        namers.lookUpNewer(db);
        const bool namersKnown = namers.known();
        // Resolved even after a failed lookup; those results are then never consulted, because
        // such entries are skipped below.
        namers.resolve(checks);

        QVector<qint64> done;
        QVector<qint64> pending;
        for (const JournalEntry& entry : part) {
            platform::keepAlive();
            const QByteArray text = entry.pathText.toUtf8();
            const unsigned long long id = static_cast<unsigned long long>(entry.id);
            // A row still present means the transaction deleting it never committed, so its file
            // must stay.
            if (present.contains(entry.id)) {
                zv_util::logInfo("Journal: the row of the recording %llu is still there, its "
                                 "entry is dropped and nothing is touched %s",
                                 id, text.constData());
                done.append(entry.id);
                continue;
            }
            const QString name = entry.file.section(QLatin1Char('/'), -1);
            // The file is touched only with a plain name, a file path that is exactly that name in
            // the day folder, and a day folder whose real path is itself; failing any of these
            // ends the entry with nothing removed.
            if (!isPlainFileName(name) || entry.file != childOf(entry.dayFolder, name) ||
                platform::realPath(entry.dayFolder) != entry.dayFolder) {
                bool missing = false;
                // realPath is asked again only to tell a day folder that has gone, taking its file
                // with it, from one that now resolves elsewhere.
                platform::realPath(entry.dayFolder, &missing);
                if (missing) {
                    zv_util::logInfo("Journal: the recording %llu was deleted, its file is no "
                                     "longer on the disk %s",
                                     id, text.constData());
                } else {
                    zv_util::logError("Journal: the recording %llu was deleted, its day folder "
                                      "no longer resolves to itself, the file is left %s",
                                      id, text.constData());
                }
                done.append(entry.id);
                continue;
            }
            // dayFolder is known to be real by now, so it is compared with the real archive
            // folders.
            if (!insideArchive(entry.dayFolder, archives)) {
                zv_util::logError(
                    "Journal: the entry of the recording %llu names a file outside "
                    "every archive folder of this installation, it is dropped and "
                    "nothing is touched: %s, %s",
                    id, text.constData(), entry.file.toLocal8Bit().constData());
                done.append(entry.id);
                continue;
            }
            if (!namersKnown) {
                zv_util::logError("Journal: the recording %llu was deleted, the records naming its "
                                  "file could not be looked up, it is tried again at the next "
                                  "cycle %s",
                                  id, text.constData());
                // Neither done nor pending: the entry stays in the journal as it was.
                continue;
            }
            if (finishEntry(entry, namers, checks)) {
                done.append(entry.id);
            } else {
                pending.append(entry.id);
            }
        }
        if (!pending.isEmpty()) {
            // Pending entries are recorded before the finished ones are removed from the journal.
            journal.markPending(pending);
        }
        // A failure to clear is only logged; those entries stay and are replayed at the next
        // cycle.
        if (!done.isEmpty() && !journal.remove(done)) {
            zv_util::logError("The deletion journal %s could not be cleared (%s)",
                              journal.fileName().toLocal8Bit().constData(),
                              journal.errorString().toLocal8Bit().constData());
        }
    }
}
