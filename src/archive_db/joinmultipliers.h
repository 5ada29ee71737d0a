// JoinMultipliers: how many rows of the recordings' join (VideoEvents with Cameras on GIndex
// and with VideoArchive on PathID = ID, as VideoArchiveClient::selectEvents joins them) one
// VideoEvents row stands for, from its GIndex and PathID alone: the Cameras rows its GIndex
// matches times the VideoArchive rows its PathID matches that meet a condition on the folder.
// So a selection can be counted from a scan of VideoEvents without joining every row.
//
// Exact for values stored as integers in columns of numeric affinity (SchemaProbe): each
// value is compared by SQLite itself, as a bound integer cast to INTEGER (which then compares
// like the column it stands for), once per distinct value. A row whose GIndex or PathID is
// stored as anything else has no multiplier here; its caller has SQLite join it.
//
// Main thread only (the shared connection of SQLiteClient).
#pragma once

#include "archive_db/sqliteclient.h"
#include "archive_db/storedvalue.h"

#include <QHash>
#include <QString>
#include <QVariantList>

#include <optional>

class JoinMultipliers
{
public:
    // `folderCondition`: an expression over VideoArchive alone (such as "VideoArchive.Path=?"),
    // with `folderValues` bound to its placeholders; empty: every folder row.
    JoinMultipliers(SQLiteClient& db, const QString& folderCondition,
                    const QVariantList& folderValues);

    // The join rows a row with these values stands for; none when either value is not stored
    // as an integer. -1 when a statement failed (logged).
    std::optional<qint64> of(const StoredValue& gIndex, const StoredValue& pathId);

private:
    qint64 lookUp(const QString& statement, QVariantList values);

    SQLiteClient& m_db;
    QString m_folderStatement;
    QVariantList m_folderValues;
    QHash<qint64, qint64> m_cameras;
    QHash<qint64, qint64> m_folders;
};
