// Reads the service's deletion journal (journal.db in the state folder) without writing it: how
// many recordings have their rows deleted and their files not yet removed. Main thread only.
#pragma once

#include <QJsonObject>
#include <QString>

class JournalIdentity;

// The "journal" part of the status report for the journal in `localStateFolder`: "file",
// "state" (a code: "none", "empty", "pending", "unreadable", "not_ours"), "state_text",
// "entries" (rows deleted, files not yet handled) and "pending" (of those, files that could not
// be removed yet); both counts 0 when the journal cannot be read or is not `identity`'s
// (cleaner/journalidentity.h: the service sets such a journal aside, replaying none of it).
QJsonObject readJournal(const QString& localStateFolder, const JournalIdentity& identity);
