// Reads the service's deletion journal (journal.db in the state folder) without writing it: how
// many recordings have their rows deleted and their files not yet removed. Main thread only.
#pragma once

#include <QJsonObject>
#include <QString>

// The "journal" part of the status report for the journal in `localStateFolder`: "file",
// "state" (a code: "none", "empty", "pending", "unreadable"), "state_text", "entries" (rows
// deleted, files not yet handled) and "pending" (of those, files that could not be removed
// yet); both counts 0 when the journal cannot be read.
QJsonObject readJournal(const QString& localStateFolder);
