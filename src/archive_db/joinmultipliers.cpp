#include "archive_db/joinmultipliers.h"

namespace {

// The cast gives the bound integer INTEGER affinity, so it meets each stored value exactly as
// a VideoEvents column of numeric affinity holding it would (affinity rules are symmetric, and
// an integer on the left makes the collation irrelevant).
const QString kCameras =
    QStringLiteral("SELECT COUNT(*) AS Count FROM Cameras WHERE CAST(? AS INTEGER)=Cameras.GIndex");
const QString kFolders = QStringLiteral(
    "SELECT COUNT(*) AS Count FROM VideoArchive WHERE CAST(? AS INTEGER)=VideoArchive.ID");
// Distinct values a cache keeps; a table of hostile values empties it now and then.
const int kCachedValuesAtMost = 65536;

}  // namespace

JoinMultipliers::JoinMultipliers(SQLiteClient& db, const QString& folderCondition,
                                 const QVariantList& folderValues)
    : m_db(db),
      m_folderStatement(folderCondition.trimmed().isEmpty()
                            ? kFolders
                            : kFolders + QStringLiteral(" AND (") + folderCondition +
                                  QLatin1Char(')')),
      m_folderValues(folderValues)
{
}

qint64 JoinMultipliers::lookUp(const QString& statement, QVariantList values)
{
    DataRows rows;
    bool ran = false;
    m_db.select(statement, values, rows, &ran);
    if (!ran || rows.size() != 1) {
        return -1;
    }
    return rows.constFirst().value(QStringLiteral("Count")).toLongLong();
}

std::optional<qint64> JoinMultipliers::of(const StoredValue& gIndex, const StoredValue& pathId)
{
    if (gIndex.type != StoredValue::Type::Integer || pathId.type != StoredValue::Type::Integer) {
        return std::nullopt;
    }
    auto camera = m_cameras.constFind(gIndex.integer);
    if (camera == m_cameras.constEnd()) {
        const qint64 count = lookUp(kCameras, {QVariant(gIndex.integer)});
        if (count < 0) {
            return qint64(-1);
        }
        if (m_cameras.size() >= kCachedValuesAtMost) {
            m_cameras.clear();
        }
        camera = m_cameras.insert(gIndex.integer, count);
    }
    if (*camera == 0) {
        return qint64(0);  // no camera: the folder does not matter
    }
    auto folder = m_folders.constFind(pathId.integer);
    if (folder == m_folders.constEnd()) {
        const qint64 count =
            lookUp(m_folderStatement, QVariantList{QVariant(pathId.integer)} + m_folderValues);
        if (count < 0) {
            return qint64(-1);
        }
        if (m_folders.size() >= kCachedValuesAtMost) {
            m_folders.clear();
        }
        folder = m_folders.insert(pathId.integer, count);
    }
    return *camera * *folder;
}
