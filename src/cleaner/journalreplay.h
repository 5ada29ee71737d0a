// replayJournal: finishes what the deletion journal holds from an earlier run or an earlier
// cycle, at the start of a cycle (FileDeleter::finishJournal). For each entry, in parts of a
// few hundred:
//   - its row is still there: the entry is dropped, nothing touched (its transaction did not
//     commit);
//   - its row went: its file is removed, then its day folder if empty, unless another row names
//     the file, or the day folder no longer resolves to itself, or the file is not a plain
//     name in it; an entry whose file cannot be removed stays pending for the next cycle, as
//     does every entry whose namers could not be looked up;
//   - its file does not lie, by real path, in a day folder ("yyyy_MM_dd") directly inside one
//     of this installation's archive folders (the VideoArchive rows, each checked as the
//     deleter checks a recording's archive folder): the entry is dropped with an ERROR naming
//     it, nothing touched. Nothing outside the archive is ever removed through the journal.
// Each step is logged with its recording. Nothing happens without an open database (the rows
// and the archive folders cannot be asked about); a stop request ends the replay between two
// parts.
// Main thread only.
#pragma once

#include <QSqlDatabase>

class DeletionJournal;
class NameIndex;
class RecordingChecks;

// REQUIRES: `journal` is open.
void replayJournal(QSqlDatabase& db, DeletionJournal& journal, RecordingChecks& checks,
                   NameIndex& names);
