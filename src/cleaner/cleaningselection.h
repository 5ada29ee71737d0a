// CleaningSelection: the recordings a cleaning policy deletes, in the order it deletes them,
// read page by page (archive_db/eventstream.h): memory holds one page, and the database is
// held only for one short statement at a time.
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
// size towards the megabytes to free, as it always has. Main thread only.
#pragma once

#include "archive_db/eventstream.h"

#include <QString>
#include <QVariantList>
#include <QVector>

class CleaningSelection
{
public:
    // The age policy's recordings of one camera: its unprotected recordings stored in its
    // archive folder (`archivePath`, the VideoArchive.Path text, ending in a backslash) that
    // started before `cutoffOleDate`.
    static CleaningSelection byAge(SQLiteClient& db, int gIndex, const QString& archivePath,
                                   double cutoffOleDate);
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
    bool failed() const { return m_stream.failed(); }

private:
    CleaningSelection(SQLiteClient& db, const QString& condition, const QVariantList& values,
                      const QString& narrow, const QVariantList& narrowValues, bool bySize);

    EventStream m_stream;
    bool m_bySize = false;
    double m_toClean = 0.0;  // megabytes, disk share
    bool m_empty = false;    // counted 0
};
