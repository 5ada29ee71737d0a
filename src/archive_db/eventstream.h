// EventStream: the recordings of one selection over VideoEvents (joined with Cameras and
// VideoArchive as VideoArchiveClient::selectEvents joins them), read forward only in pages
// ordered by (StartTime, ID), ties broken by the row's rowid, so that memory never holds more
// than a page and the database is never held longer than one short statement.
//
// The order is SQLite's own: rows without a StartTime first, then numbers, texts and blobs.
// A page covers the next window of VideoEvents rows in that order (a fixed number of rows of
// VideoEvents looked at per statement, whatever the selection keeps of them) and is read
// by its own statement, finished before the page is handed on: no read lock is held between
// pages, so the recorder commits between two of them, and rows deleted, added or changed
// between pages neither stop nor repeat the stream (each page starts after the last row the
// previous window covered, by value). count() reads in windows as well.
//
// Main thread only (it reads through the shared connection of SQLiteClient).
#pragma once

#include "archive_db/videoarchiveclient.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVector>

class EventStream
{
public:
    // `condition`: an SQL expression over the joined row (VideoEvents, Cameras, VideoArchive)
    // that the selected recordings meet, with `values` bound to its "?" placeholders in order.
    // `narrow` (optional): an expression over VideoEvents alone, its columns qualified, that
    // every selected recording also meets and that an index of the recorder can answer (for
    // example "VideoEvents.GIndex=? AND VideoEvents.StartTime<?"); it only lets a window skip
    // rows the condition would drop, so a window of a narrowed stream covers rows that meet
    // it, and the count goes by windows of the same order. Without it, the count goes by
    // windows of rowids.
    EventStream(SQLiteClient& db, const QString& condition, const QVariantList& values,
                const QString& narrow = QString(), const QVariantList& narrowValues = {});

    // Rows of VideoEvents a page's window and a counting window cover: each statement then
    // takes a few milliseconds.
    static constexpr int kPageRows = 2000;
    static constexpr int kCountRows = 10000;
    // The windows of streams made from now on (kPageRows and kCountRows unless changed;
    // tests make them small to cross many boundaries).
    static void setDefaultWindows(int pageRows, int countRows);
    // The rows of a page of streams made from now on.
    static int defaultPageRows();

    // The number of rows the selection holds now (join rows, as selectEvents would return),
    // counted window by window; -1 when a statement failed (logged by SQLiteClient).
    int count();

    // Replaces `page` with the next recordings of the selection, in order; false, with an
    // empty page, once the selection is exhausted or a statement failed (then failed() is
    // true). A page holds at least one recording.
    bool nextPage(QVector<VideoEventRecord>& page);

    bool failed() const { return m_failed; }

    // SQLite's plan for the statement that finds the end of the stream's first window of
    // dated rows: whether an index gives the stream's order (schemaprobe::usesIndex).
    QStringList windowPlan() const;

    // Tells that every row of the selection belongs to one camera (its condition and narrow
    // pin the GIndex): the statements then read the camera's row first, once, not for every
    // recording. The rows and their order stay the same.
    void setOneCamera(bool oneCamera) { m_oneCamera = oneCamera; }

    // One value of a row's key as stored: its SQLite storage class and, for text, its bytes,
    // so that it is compared again exactly as stored.
    struct KeyValue
    {
        enum class Type { Null, Integer, Real, Text, Blob };
        Type type = Type::Null;
        QVariant value;  // qlonglong, double, or the bytes of a text or blob
    };
    // The position of one VideoEvents row in the stream's order.
    struct Key
    {
        KeyValue start;
        KeyValue id;
        qlonglong rowId = 0;
    };

private:
    const QString& join() const;

    // The statement finding the end of a window (see windowEnd); its values appended to
    // `binds`.
    QString windowStatement(int segment, bool from, const Key& start, int rows,
                            QVariantList& binds) const;
    // The key of the last row of the window of `rows` rows of `segment` that starts after
    // `start` (after nothing unless `from`); *found false when the rest of the segment fits
    // in the window. False when the statement failed.
    bool windowEnd(int segment, bool from, const Key& start, int rows, bool* found, Key* end);
    // The rest of a WHERE clause that begins with "... AND (": the condition, the segment,
    // the narrowing and the window (start, end]; its values appended to `binds`.
    QString rangeWhere(int segment, bool from, const Key& start, bool to, const Key& end,
                       QVariantList& binds) const;

    SQLiteClient& m_db;
    QString m_condition;
    QVariantList m_values;
    QString m_narrow;
    QVariantList m_narrowValues;
    bool m_oneCamera = false;
    int m_pageSize;
    int m_countWindow;

    int m_segment = 0;       // rows without a StartTime first, then the others
    bool m_started = false;  // m_position holds the last key covered in m_segment
    bool m_done = false;
    bool m_failed = false;
    Key m_position;
};
