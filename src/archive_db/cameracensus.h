// CameraCensus: per camera index (VideoEvents.GIndex), the recordings the archive database
// holds, the sum of their recorded sizes and the start of the oldest unprotected one: what a
// camera keeps, for the cycle's retention line and the per-camera metrics.
//
// One pass over VideoEvents in windows of rowids: each window is one short statement over at
// most kWindowRows rows, finished before the next, so the recorder commits between two of them;
// a gap in the rowids costs one look-up, not a window. Nothing needs an index of the recorder.
// Rows and sizes count as the cycle reads them: a camera's rows are those "GIndex = <its
// index>" finds, a size is what recordedSize() makes of it (a window's group holding a size
// not stored as a whole number is read again, size by size, in one more short statement).
// Rows added or deleted while the pass runs are seen or not, as with any read in pages.
//
// Main thread only (the shared connection of SQLiteClient).
#pragma once

#include "archive_db/sqliteclient.h"

#include <QHash>
#include <QtGlobal>

class CameraCensus
{
public:
    struct Figures
    {
        qint64 recordings = 0;
        quint64 bytes = 0;  // recorded sizes, each counted as recordedSize() counts it
        // The smallest StartTime (an OLE date) of the unprotected recordings whose StartTime
        // is a number; hasOldest false when there is none.
        bool hasOldest = false;
        double oldest = 0.0;
    };

    // Rows of VideoEvents a window covers at most.
    static constexpr qint64 kWindowRows = 10000;

    // Reads the figures of every camera index anew. False when the database is not open or a
    // statement failed (logged by SQLiteClient): the figures read so far are then incomplete
    // and isRead() stays false.
    bool read(SQLiteClient& db, qint64 windowRows = kWindowRows);

    bool isRead() const { return m_read; }
    // The figures of `gIndex` (rows whose GIndex is that whole number, as an integer or a real);
    // all zero when it has no recordings.
    Figures of(qint64 gIndex) const { return m_figures.value(gIndex); }

private:
    QHash<qint64, Figures> m_figures;
    bool m_read = false;
};
