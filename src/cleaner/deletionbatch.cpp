/*
 * Runs each recording of a page slice through the cycle's checks in order, counts those whose rows
 * are to go up to the limit, and gathers their files on disk and their distinct file names.
 */
#include "cleaner/deletionbatch.h"

#include <QSet>

DeletionBatch DeletionBatch::choose(RecordingChecks& checks, const QStringList& paths,
                                    const QVector<VideoEventRecord>& records, int from, int end,
                                    int limit)
{
    DeletionBatch batch;
    QSet<QString> nameSet;
    // Stops once `limit` candidates are counted. With limit 2 and checks giving pass, refuse,
    // pass, refuse, steps 0 to 2 are kept and next() returns 3, so the last refusal waits for the
    // next batch.
    for (int i = from; i < end && batch.candidates < limit; ++i) {
        BatchStep step;
        step.index = i;
        step.path = &paths.at(i);
        step.record = &records.at(i);
        step.verdict = checks.locate(paths.at(i), records.at(i), &step.location);
        step.candidate = step.verdict.refusal.isEmpty() && !step.verdict.silent;
        if (step.candidate) {
            ++batch.candidates;
            if (step.location.onDisk) {
                batch.files.append(step.location.file);
                const QString& name = step.record->fileName;
                if (!nameSet.contains(name)) {
                    nameSet.insert(name);
                    batch.names.append(name);
                }
            }
        }
        batch.steps.append(step);
    }
    return batch;
}

const BatchStep* DeletionBatch::firstCandidate() const
{
    for (const BatchStep& step : steps) {
        if (step.candidate) {
            return &step;
        }
    }
    return nullptr;
}
