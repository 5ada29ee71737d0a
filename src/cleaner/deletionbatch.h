// DeletionBatch: the recordings that one transaction deletes, and what became of each, as the
// deleter's parts fill it in turn: the checks (chosen), the transaction (tried, deleted), the
// removal (what became of the file and its day folder). The deleter logs it in order at the
// end. Records of the caller's page, pointed to, never copied. Main thread only, except that the
// removal threads write the removal fields of their own steps.
#pragma once

#include "archive_db/videoarchiveclient.h"
#include "cleaner/recordingchecks.h"

#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

// One recording of a batch.
struct BatchStep
{
    int index = 0;  // in the caller's page
    const QString* path = nullptr;
    const VideoEventRecord* record = nullptr;
    Verdict verdict;
    Location location;
    bool candidate = false;  // its row is to be deleted in the transaction
    bool tried = false;      // the transaction reached it
    bool deleted = false;    // its row went
    QStringList rowErrors;   // lines about a row that stayed

    // Decided once the transaction is over, before any file is touched.
    enum class Action { None, KeptUnknown, KeptShared, NotOnDisk, Remove } action = Action::None;
    int otherNamers = 0;         // KeptShared: rows still naming the file
    bool removed = false;        // Remove: the file went
    bool missing = false;        // Remove: it was not there
    QString failure;             // Remove: the system's reason it stayed
    bool removesFolder = false;  // the batch's last removal in its day folder
    bool folderRemoved = false;  // removesFolder: the folder was empty and went

    // Its row went while its file is still to be removed: who else names the file could not be
    // looked up, or the removal failed (not because the file was gone).
    bool fileOutstanding() const
    {
        return deleted && (action == Action::KeptUnknown ||
                           (action == Action::Remove && !removed && !missing));
    }
};

struct DeletionBatch
{
    QVector<BatchStep> steps;
    int candidates = 0;         // steps whose rows are to be deleted
    QStringList names;          // the candidates' file names on disk, each once
    QStringList files;          // the candidates' files on disk, in order
    QVector<qint64> journaled;  // IDs of the entries written to the journal for it

    // Chooses the recordings from `from` on (below `end`), checked in order, until `limit` of
    // them have rows to delete; refused ones come along, to be logged in their place.
    static DeletionBatch choose(RecordingChecks& checks, const QStringList& paths,
                                const QVector<VideoEventRecord>& records, int from, int end,
                                int limit);

    // The first step whose row is to be deleted; nullptr when none.
    const BatchStep* firstCandidate() const;
    // Where the next batch starts in the page ending at `end`.
    int next(int end) const { return steps.isEmpty() ? end : steps.last().index + 1; }
};
