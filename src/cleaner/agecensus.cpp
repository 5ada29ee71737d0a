/*
 * Gathers the candidate keys of a run of age-policy targets in one RowScan of VideoEvents, filling
 * one KeyChunk per target, then hands each chunk out once through seed. gather resolves each
 * target's folder IDs and groups the targets by camera. It scans the rows before the latest of
 * their upper cut-offs and drops the last targets while the keys held exceed the budget. seed
 * gathers again from a target when the last gathering does not hold it, or when it was made for an
 * earlier cut-off.
 */
#include "cleaner/agecensus.h"

#include "archive_db/rowscan.h"

#include <QSet>

#include <cmath>
#include <limits>
#include <utility>

namespace {

// Each AgeCensus copies this at construction, so setBudget affects only censuses built afterwards.
int g_budget = AgeCensus::kBudget;

const QString kFolderIds = QStringLiteral("SELECT ID FROM VideoArchive WHERE VideoArchive.Path=?");
const QString kCandidates =
    QStringLiteral("VideoEvents.ProtectedRec IS NULL AND VideoEvents.StartTime < ?");

// The camera a GIndex value can equal, as a bound integer equals it in a column of numeric
// affinity: an integer, or a real with an integer's value; others equal no camera.
std::optional<qint64> cameraOf(const StoredValue& gIndex)
{
    if (gIndex.type == StoredValue::Type::Integer) {
        return gIndex.integer;
    }
    // A real in [-2^63, 2^63) converts to qint64 without overflow; the comparison then requires an
    // exact value, so 3.0 gives 3 and 3.5 gives none.
    if (gIndex.type == StoredValue::Type::Real && std::isfinite(gIndex.real) &&
        gIndex.real >= -9223372036854775808.0 && gIndex.real < 9223372036854775808.0 &&
        storedvalue::compareIntegerReal(qint64(gIndex.real), gIndex.real) == 0) {
        return qint64(gIndex.real);
    }
    return std::nullopt;
}

}  // namespace

void AgeCensus::setBudget(int keys)
{
    g_budget = qMax(1, keys);
}

AgeCensus::AgeCensus(QVector<Target> targets, std::function<double(int)> upperCutoff)
    : m_targets(std::move(targets)), m_upperCutoff(std::move(upperCutoff)), m_budget(g_budget)
{
}

int AgeCensus::indexOf(const Target& target, int from) const
{
    for (int i = qMax(0, from); i < m_targets.size(); ++i) {
        const Target& t = m_targets.at(i);
        // All three fields must match: the same camera and path with other days is a different
        // target.
        if (t.gIndex == target.gIndex && t.archivePath == target.archivePath &&
            t.days == target.days) {
            return i;
        }
    }
    return -1;
}

bool AgeCensus::foldersOf(SQLiteClient& db, const QString& path, Folders* folders)
{
    DataRows rows;
    bool ran = false;
    db.select(kFolderIds, {path}, rows, &ran);
    // ran is false only when the statement failed, and gather then fails too.
    if (!ran) {
        return false;
    }
    for (const DataRow& row : qAsConst(rows)) {
        const QVariant id = row.value(QStringLiteral("ID"));
        if (id.isNull()) {
            continue;  // NULL equals nothing
        }
        const int type = id.userType();
        // A text or real ID cannot be listed as an integer, so it marks the path as possibly
        // matching any PathID.
        if (type == QMetaType::LongLong || type == QMetaType::Int) {
            folders->ids.append(id.toLongLong());
        } else {
            folders->any = true;
        }
    }
    return true;
}

bool AgeCensus::gather(SQLiteClient& db, int from)
{
    m_from = from;
    m_to = int(m_targets.size());
    m_chunks.clear();
    m_upper.clear();
    m_scannedTo.reset();

    const int count = m_to - m_from;
    QVector<Folders> folders(count);
    QHash<QString, int> folderOf;  // path -> first target with it
    QHash<qint64, QVector<int>> byCamera;
    for (int t = 0; t < count; ++t) {
        const Target& target = m_targets.at(m_from + t);
        m_upper.append(m_upperCutoff(target.days));
        // A path already queried copies the first target's folders, so each path costs one query
        // per gathering.
        const auto known = folderOf.constFind(target.archivePath);
        if (known != folderOf.constEnd()) {
            folders[t] = folders.at(*known);
        } else if (!foldersOf(db, target.archivePath, &folders[t])) {
            return false;
        } else {
            folderOf.insert(target.archivePath, t);
        }
        // A camera can have several targets, and each row is offered to all of them.
        byCamera[target.gIndex].append(t);
        m_chunks.append(KeyChunk(m_budget));
    }

    int covered = count;  // targets [0, covered) of this gathering are held
    qint64 held = 0;
    // SQLite reads past every row that no camera's cut-off can take.
    double latest = -std::numeric_limits<double>::infinity();
    // The scan is bounded by the latest cut-off, and each target then applies its own m_upper.
    for (const double upper : qAsConst(m_upper)) {
        latest = qMax(latest, upper);
    }
    RowScan scan(kCandidates, {latest});
    const bool read = scan.run(std::nullopt, [&](const ScannedRow& row) {
        // A NULL PathID equals no folder ID, so such a row is never a candidate.
        if (row.pathId.type == StoredValue::Type::Null) {
            return;
        }
        const std::optional<qint64> camera = cameraOf(row.gIndex);
        if (!camera) {
            return;
        }
        const auto targets = byCamera.constFind(*camera);
        if (targets == byCamera.constEnd()) {
            return;
        }
        for (const int t : *targets) {
            // A target at or past covered was dropped for the budget; a row must also start before
            // that target's own upper cut-off.
            if (t >= covered || !storedvalue::lessThan(row.start, m_upper.at(t))) {
                continue;
            }
            const Folders& f = folders.at(t);
            // Only integer PathIDs are checked against the folder list; other types stay
            // candidates and are narrowed later by the selection.
            if (row.pathId.type == StoredValue::Type::Integer && !f.any &&
                !f.ids.contains(row.pathId.integer)) {
                continue;
            }
            KeyChunk& chunk = *m_chunks[t];
            const int before = chunk.size();
            chunk.offer(row);
            // Adds however much the offer changed the chunk's size.
            held += chunk.size() - before;
            // Over the budget: the last cameras are left to a later gathering, down to the
            // first, which keeps what its own limit lets it.
            while (held > m_budget && covered > 1) {
                --covered;
                held -= m_chunks[covered]->size();
                m_chunks[covered].reset();
            }
        }
    });
    if (!read) {
        return false;
    }
    // Targets past covered are left for a later gathering, made when seed reaches them.
    m_to = m_from + covered;
    m_chunks.resize(covered);
    for (std::optional<KeyChunk>& chunk : m_chunks) {
        chunk->finish();
    }
    m_scannedTo = scan.highest();
    return true;
}

bool AgeCensus::seed(SQLiteClient& db, int index, double cutoff, std::optional<Seed>* seed)
{
    seed->reset();
    // The target's chunk must lie in the last gathering, must not have been handed out yet, and
    // must have been gathered for a cut-off at least as late as cutoff.
    const auto held = [&]() {
        return index >= m_from && index < m_to && m_chunks.at(index - m_from).has_value() &&
               !(cutoff > m_upper.at(index - m_from));
    };
    if (!held()) {
        // An index out of range returns true with no seed; a failed gathering returns false.
        if (index < 0 || index >= m_targets.size() || !gather(db, index)) {
            return index < 0 || index >= m_targets.size();
        }
        // After a fresh gathering this fails only when cutoff exceeds the upper cut-off just
        // computed.
        if (!held()) {
            return true;  // a cut-off beyond what the clock promised: the selection scans itself
        }
    }
    // Moving the chunk out and then resetting it ensures each target's candidates are handed out
    // only once.
    seed->emplace(Seed{std::move(*m_chunks[index - m_from]), m_scannedTo});
    m_chunks[index - m_from].reset();
    return true;
}
