// CleaningSelection: the recordings a cleaning policy deletes, in the order it deletes them,
// read page by page: memory holds a page (and, without the recorder's indexes, a bounded chunk
// of keys), and the database is held only for one short statement at a time.
//
// It is the one place that decides what a cycle deletes, so it serves both the cycle and
// anything that must tell what the next cycle would delete without deleting (tidewellctl
// plan). The policies make their selections:
//   DeleteFilesToInterval::selectionFor(camera)      the age policy, one camera
//   DeleteFilesToSize::selectionFor(share, root)     the disk-share policy, one drive root
// and read them the same way:
//
//   CleaningSelection selection = ...;               // logs what the policy logs up to here
//   QVector<VideoEventRecord> page;
//   while (selection.nextPage(page)) {
//       deleter.deleteFiles(deleter.buildPaths(page), page, page.size());  // the cycle
//       // or: list the page (a plan)
//   }
//
// Pages follow (StartTime, ID) by value, so the stream is the same whether the caller deleted
// the previous page's rows (the cycle) or left them (a plan). A recording the deleter then
// refuses (logged) is still part of the selection: the disk-share policy counts its recorded
// size towards the megabytes to free, as it always has.
//
// How the rows are read is SQLite's to tell, not ours to assume: where an index of the
// recorder gives the selection's order (its plan says so), windows in that order
// (archive_db/eventstream.h); where none does, scans of the table in rowid windows
// (archive_db/keyedselection.h), the age policy's cameras sharing one (AgeCensus). Either way
// the same recordings come in the same order. The disk-share policy's count is taken by a scan
// wherever the schema lets a scan decide as SQL does, without joining every row. Main thread
// only.
#pragma once

#include "archive_db/eventstream.h"
#include "archive_db/keyedselection.h"
#include "cleaner/agecensus.h"

#include <QString>
#include <QVariantList>
#include <QVector>

#include <memory>

class CleaningSelection
{
public:
    // The age policy's recordings of one camera: its unprotected recordings stored in its
    // archive folder (`archivePath`, the VideoArchive.Path text, ending in a backslash) that
    // started before `cutoffOleDate`. `census` (optional, kept by the caller): where the
    // cycle's cameras gather their candidates when the rows are scanned, this camera's at
    // `target`.
    static CleaningSelection byAge(SQLiteClient& db, int gIndex, const QString& archivePath,
                                   double cutoffOleDate, AgeCensus* census = nullptr,
                                   int target = -1);
    // The disk-share policy's recordings of one drive root: its unprotected recordings,
    // oldest first, until their recorded sizes cover the megabytes set with
    // setMegabytesToFree (none before).
    static CleaningSelection bySize(SQLiteClient& db, const QString& root);

    // The number of recordings the selection holds now, in short statements: the "Events
    // count" figure. A failed count gives 0 (the failure is logged). Once counted, a selection
    // of 0 yields nothing.
    int count();

    // Disk share: the megabytes the recordings' recorded sizes must cover; 0 or less yields
    // nothing.
    void setMegabytesToFree(double megabytes);

    // The next recordings to delete, in order; false (page empty) when there are no more. A
    // page holds at least one recording.
    bool nextPage(QVector<VideoEventRecord>& page);

    // Disk share: the megabytes the recordings yielded so far leave uncovered. Above 0 once
    // nextPage returned false (and nothing failed): every unprotected recording of the root was
    // selected and the target is still not reached.
    double megabytesLeft() const { return m_bySize ? m_toClean : 0.0; }

    // Whether reading stopped because a statement failed (logged).
    bool failed() const;

private:
    CleaningSelection() = default;

    std::unique_ptr<EventStream> m_stream;     // pages (and count) in an index's order
    std::unique_ptr<KeyedSelection> m_keyed;   // pages by scans, or the count alone
    bool m_failed = false;                     // the census could not be read
    bool m_bySize = false;
    double m_toClean = 0.0;  // megabytes, disk share
    bool m_empty = false;    // counted 0
};
