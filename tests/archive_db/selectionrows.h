// The rows the selection tests read (tst_eventstream, tst_keyedselection): the recorder's three
// tables with rows a recorder never writes but a database may hold (no start time, text,
// undecodable and blob start times, text IDs, twins, ties on an integer and a real ID, a camera
// and a folder listed twice, a camera and a folder keyed by reals, a row of no camera), the
// one-shot query of selectEvents as the reference, and the changes made between two pages.
#pragma once

#include "archive_db/videoarchiveclient.h"
#include "common/logcapture.h"
#include "sqlfixture.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <memory>

namespace selectionrows {

const QStringList kSchema{
    "CREATE TABLE VideoArchive (ID INTEGER, Path TEXT, ObjType INTEGER, GIndex INTEGER, "
    "CreateTime REAL, Param INTEGER)",
    "CREATE TABLE Cameras (GIndex INTEGER, Name TEXT, Settings TEXT)",
    "CREATE TABLE VideoEvents (ID INTEGER, StartTime REAL, EndTime REAL, FileName TEXT, "
    "FileSize INTEGER, GIndex INTEGER, PathID INTEGER, ProtectedRec INTEGER)",
    "INSERT INTO VideoArchive (ID, Path) VALUES (1, 'D:\\Video\\Cam1\\'), (2, 'E:\\Cam2\\'), "
    "(2, 'E:\\Cam2\\'), (3, 'E:\\Other\\')",
    "INSERT INTO Cameras (GIndex, Name) VALUES (1, 'Cam 1'), (2, 'Cam 2'), (2, 'Cam 2b')"};

const QStringList kRows{
    "INSERT INTO Cameras (GIndex, Name) VALUES (2.5, 'Cam 2.5')",
    "INSERT INTO VideoArchive (ID, Path) VALUES (3.5, 'E:\\Half\\')",
    "INSERT INTO VideoEvents (ID, StartTime, FileName, GIndex, PathID) VALUES "
    "(20, 45000.5, 'a', 1, 1), (10, 45000.5, 'b', 1, 1), (15, 45000.5, 'c', 1, 1), "
    "(NULL, 45000.5, 'd', 1, 1), ('x7', 45000.5, 'e', 1, 1), (3, NULL, 'f', 1, 1), "
    "(NULL, NULL, 'g', 1, 1), (1, NULL, 'h', 1, 1), (4, 44000, 'i', 1, 1), "
    "(5, 'not a date', 'j', 1, 1), (6, CAST(X'41FF42' AS TEXT), 'k', 1, 1), "
    "(7, '', 'l', 1, 1), (8, X'00', 'm', 1, 1), (9, 44999.25, 'n', 2, 2), "
    "(9, 44999.25, 'o', 2, 2), (11, 46000, 'p', 2, 2), (12, 43000, 'q', 2, 2), "
    "(13, 45000.5, 'r', 2, 2), (14, 47000, 's', 1, 1), (16, 42000, 't', 1, 1), "
    "(21, 45000.5, 'u', 1, 1), (23.5, 45000.5, 'v', 1, 1), (23, 45000.5, 'w', 1, 1), "
    "(24, 44000, 'x', 2.5, 3), (25, 44000, 'y', 2, 3.5), (26, 44000, 'z', 9, 1), "
    "(27, 44000, 'aa', 2, 3), (23, 45000.5, 'ab', 1, 1)",
    "INSERT INTO VideoEvents (ID, StartTime, FileName, GIndex, PathID, ProtectedRec) VALUES "
    "(17, 41000, 'protected', 1, 1, 1)"};

// The one-shot query of selectEvents with the order completed: the reference.
const QString kReference = QStringLiteral(
    "SELECT FileName || '/' || IFNULL(Cameras.Name, '') FROM VideoEvents LEFT JOIN Cameras, "
    "VideoArchive ON VideoEvents.GIndex=Cameras.GIndex AND VideoEvents.PathID=VideoArchive.ID "
    "WHERE %1 ORDER BY VideoEvents.StartTime, VideoEvents.ID, VideoEvents.rowid, Cameras.rowid, "
    "VideoArchive.rowid");

// A test's database: the rows below in a temporary file, the shared connection of SQLiteClient
// open on it, the log captured from then on (level 3).
struct Fixture
{
    QTemporaryDir dir;
    QString file = dir.path() + QStringLiteral("/VideoArchive.db");
    std::unique_ptr<LogCapture> log;
    SQLiteClient db;

    // Empty, or what went wrong.
    QString open(const QStringList& rows)
    {
        const QString failure = sqlfixture::run(file, rows);
        if (!failure.isEmpty()) {
            return failure;
        }
        log = std::make_unique<LogCapture>(3);
        if (db.connectToDb(file) != 0) {
            return QStringLiteral("the database did not open");
        }
        log->clear();
        return QString();
    }
    ~Fixture() { db.close(); }
};

// Each recording of a page as the reference lists it: "file/camera".
inline QStringList names(const QVector<VideoEventRecord>& page)
{
    QStringList out;
    for (const VideoEventRecord& r : page) {
        out.append(r.fileName + QLatin1Char('/') + r.cameraName);
    }
    return out;
}

// Changes made after the first page of camera 1's unprotected rows of all start times, by
// (StartTime, ID): NULL start times first (NULL ID first), numbers (IDs: NULL, integers and a
// real by value, twins by rowid, the text), texts, the blob; pages of 2 rows, the first g, h.
struct Change
{
    const char* tag;
    QStringList between;   // run after the first page
    QStringList expected;  // all pages, in order
};

inline QVector<Change> changesBetweenPages()
{
    const QStringList all{"g", "h",  "f", "t", "i", "d", "b", "c", "a", "u",
                          "w", "ab", "v", "e", "s", "l", "k", "j", "m"};
    return {
        {"nothing changes", {}, all},
        {"the first page deleted, as a cycle does",
         {"DELETE FROM VideoEvents WHERE FileName IN ('g', 'h')"},
         all},
        {"rows ahead deleted",
         {"DELETE FROM VideoEvents WHERE FileName IN ('t', 'b', 'c')"},
         {"g", "h", "f", "i", "d", "a", "u", "w", "ab", "v", "e", "s", "l", "k", "j", "m"}},
        {"rows ahead protected",
         {"UPDATE VideoEvents SET ProtectedRec=1 WHERE FileName IN ('f', 'a')"},
         {"g", "h", "t", "i", "d", "b", "c", "u", "w", "ab", "v", "e", "s", "l", "k", "j", "m"}},
        // A recorder adds rows: one before the page boundary (already passed), one tied on a
        // start time ahead, one after the last number.
        {"rows added by another writer",
         {"INSERT INTO VideoEvents (ID, StartTime, FileName, GIndex, PathID) VALUES "
          "(0, 45000.5, 'new tie', 1, 1), (99, 48000, 'new last', 1, 1), "
          "(0, NULL, 'new passed', 1, 1)"},
         {"g", "h",  "f", "t", "i", "d",        "new tie", "b", "c", "a", "u",
          "w", "ab", "v", "e", "s", "new last", "l",       "k", "j", "m"}},
    };
}

// The file names of a selection's pages, with `between` run on `file` after the first page; a
// failure of the change or a first page missing shows as a name.
template <class Selection>
QStringList pagedAcross(Selection& selection, const QString& file, const QStringList& between)
{
    QStringList streamed;
    QVector<VideoEventRecord> page;
    if (!selection.nextPage(page)) {
        return {QStringLiteral("<no first page>")};
    }
    for (const VideoEventRecord& r : qAsConst(page)) {
        streamed.append(r.fileName);
    }
    const QString failure = sqlfixture::run(file, between);
    if (!failure.isEmpty()) {
        return {failure};
    }
    while (selection.nextPage(page)) {
        for (const VideoEventRecord& r : qAsConst(page)) {
            streamed.append(r.fileName);
        }
    }
    return streamed;
}

}  // namespace selectionrows
