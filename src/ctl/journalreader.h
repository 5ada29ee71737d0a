// Reads the service's deletion journal (journal.db in the state folder) without writing it: how
// many recordings have their rows deleted and their files not yet removed. Main thread only.
#pragma once

#include <QJsonObject>
#include <QString>

class JournalIdentity;

// {"file", "exists", "entries", "pending", "text"} for the journal in `localStateFolder`;
// "error" when it exists and cannot be read; "foreign" (why, with no entries counted) when it
// is not `identity`'s journal (cleaner/journalidentity.h), which the service sets aside.
QJsonObject readJournal(const QString& localStateFolder, const JournalIdentity& identity);
