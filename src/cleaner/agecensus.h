// AgeCensus: the age policy's candidates for every camera of a cycle, gathered by one scan of
// VideoEvents, for a recorder database without an index that finds a camera's old recordings
// (CleaningSelection reads them by scans then). A scan per camera would read the table once
// per camera; the census reads it once for all of them (again only when the candidates of the
// cameras exceed its budget, or the cycle outlasts the cut-offs it gathered for).
//
// A camera's candidates are its unprotected rows whose StartTime lies before its cut-off as it
// will be a while from now (`horizon` ahead: the cut-off moves with the clock while the cycle
// runs) and whose PathID may be one of its folder's rows: a superset of what its selection holds
// at its turn, which the selection narrows with SQLite's own test when it reads them back.
// Memory: at most `budget` keys in all (KeyChunk); the cameras whose candidates do not fit are
// left to a later scan, made when the cycle reaches them; a first camera that alone exceeds the
// budget keeps its oldest candidates and finds the rest in chunks of its own.
//
// Main thread only (the shared connection of SQLiteClient).
#pragma once

#include "archive_db/keychunk.h"
#include "archive_db/sqliteclient.h"

#include <QHash>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

class AgeCensus
{
public:
    // One camera the age policy cleans, in the cycle's order.
    struct Target
    {
        int gIndex = 0;
        QString archivePath;  // the VideoArchive.Path text, ending in a backslash
        int days = 0;         // its retention, above 0
    };
    // What a camera's selection starts from.
    struct Seed
    {
        KeyChunk chunk;
        std::optional<qint64> scannedTo;
    };

    // Keys the census holds at most, in all.
    static constexpr int kBudget = 131072;
    // Tests make it small to cross its limits.
    static void setBudget(int keys);

    // `upperCutoff(days)`: the cut-off (an OLE date) of a retention of `days` as it will be when
    // the last camera's turn comes, at the latest; a later cut-off makes the census gather again.
    AgeCensus(QVector<Target> targets, std::function<double(int days)> upperCutoff);

    // The position of a camera's target at `from` or after; -1 when it is not one.
    int indexOf(const Target& target, int from) const;

    // Sets `seed` to the candidates of the target at `index` for its cut-off `cutoff` now,
    // gathering them (for it and the targets after it) when the census does not hold them. None
    // when they cannot be given (no such target, a cut-off beyond the one gathered for): the
    // selection then scans for itself. False when a statement failed (logged). Each target's
    // candidates are handed out once.
    bool seed(SQLiteClient& db, int index, double cutoff, std::optional<Seed>* seed);

private:
    struct Folders
    {
        QVector<qint64> ids;  // integer IDs of the rows with the path
        bool any = false;     // a row's ID is not an integer: every PathID may match it
    };

    bool gather(SQLiteClient& db, int from);
    bool foldersOf(SQLiteClient& db, const QString& path, Folders* folders);

    QVector<Target> m_targets;
    std::function<double(int)> m_upperCutoff;
    int m_budget;

    // The last gathering: targets [m_from, m_to) are held.
    int m_from = 0;
    int m_to = 0;
    QVector<double> m_upper;                    // per target from m_from
    QVector<std::optional<KeyChunk>> m_chunks;  // per target from m_from
    std::optional<qint64> m_scannedTo;
};
