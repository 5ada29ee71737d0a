// Reads the service's deletion journal (journal.db in the state folder) without writing it: how
// many recordings have their rows deleted and their files not yet removed. Main thread only.
#pragma once

#include <QJsonObject>
#include <QString>

// {"file", "exists", "entries", "pending", "text"} for the journal in `localStateFolder`;
// "error" when it exists and cannot be read.
QJsonObject readJournal(const QString& localStateFolder);
