#include "cleaner/filedeleter.h"

#include "archive_db/filenamescan.h"
#include "archive_db/oledate.h"
#include "cleaner/cyclereport.h"
#include "cleaner/deletionjournal.h"
#include "platform/drivemap.h"
#include "platform/fileops.h"
#include "platform/removability.h"
#include "platform/servicenotify.h"
#include "platform/stopsignal.h"
#include "zv_util/log.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const QChar kBackslash = QLatin1Char('\\');
const QString kDayFolderFormat = QStringLiteral("yyyy_MM_dd");
// Rows that name files, camera or not: a row without a camera still names its file. The
// condition follows.
const QString kNamersQuery = QStringLiteral(
    "SELECT VideoEvents.ID AS ID, VideoEvents.StartTime AS StartTime, "
    "VideoEvents.FileName AS FileName, VideoArchive.Path AS Path FROM VideoEvents "
    "LEFT JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.ID");
// Only an unprotected row goes, so a recording protected after it was selected stays.
const QString kDeleteStatement =
    QStringLiteral("DELETE FROM VideoEvents WHERE ID=? AND ProtectedRec IS NULL");
// Bound values per lookup, well below SQLite's smallest limit on bound values.
const int kNamesPerLookup = 400;
// How long the guarded DELETEs of one transaction may take, in ms. The COMMIT comes on top: its
// flushes cost the same for one row as for a thousand, so they do not shrink the batch; the
// recorder waits at most about this plus one COMMIT (and its own retry delay) for an insert.
const qint64 kRowsBudgetMs = 8;
// The least time between a COMMIT and the next BEGIN, in ms: long enough for a writer whose
// busy handler sleeps between tries (SQLite's waits 1, 2, 5, 10 ms…) to find the database free.
const qint64 kGapMs = 5;
// Recordings per transaction: the first transaction's, the fewest and the most.
const int kFirstBatchSize = 32;
const int kMinBatchSize = 8;
const int kMaxBatchSize = 1000;
// Threads removing a batch's files, and the least removals that make one more worth starting.
// A removal mostly waits on the disk (freeing and discarding the file's blocks): eight of them
// in flight removed a batch in 0.6 of the time four took, on two cores.
const int kRemovalThreads = 8;
const int kRemovalsPerThread = 4;
// Rows read per page when the file-name index is built.
const int kIndexPage = 2000;
// File names looked up by scanning VideoEvents (in rowid windows) rather than through the
// index: a lookup of fewer names than this, while the cycle has scanned fewer times than
// kScansAtMost. A scan costs a read of the table; the index costs that once and 8 bytes a row.
const int kScanNamesAtMost = 64;
const int kScansAtMost = 2;
// Rows whose FileName is stored as other than text that the index reads back at every lookup;
// with more, the cycle looks names up by scanning.
const int kOtherNamesAtMost = 400;
// Rows per scanning statement: each is a short read.
const int kScanWindow = 20000;

bool isSeparator(QChar c)
{
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

// A file name that names one entry of its day folder and nothing else.
bool isPlainFileName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char(':')) && !hasControlCharacter(name);
}

// An absolute folder path that ends in a backslash: "X:\..." or a UNC share
// "\\host\share\...", without "." or ".." segments, without a ':' after the drive designator,
// and without control characters.
bool isAbsoluteFolder(const QString& path)
{
    if (!path.endsWith(kBackslash) || hasControlCharacter(path)) {
        return false;
    }
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    QStringList segments;
    if (path.size() >= 3 && path.at(1) == QLatin1Char(':') && isSeparator(path.at(2))) {
        const char16_t letter = path.at(0).toUpper().unicode();
        if (letter < 'A' || letter > 'Z') {
            return false;
        }
        segments = path.mid(3).split(separators);
    } else if (path.size() >= 2 && isSeparator(path.at(0)) && isSeparator(path.at(1))) {
        segments = path.mid(2).split(separators);
        if (segments.size() < 3 || segments.at(0).isEmpty() || segments.at(1).isEmpty()) {
            return false;  // the host and the share must both be there
        }
    } else {
        return false;
    }
    for (const QString& segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String("..") ||
            segment.contains(QLatin1Char(':'))) {
            return false;
        }
    }
    return true;
}

// `parent`/`name` for a real (canonical) local path.
QString childOf(const QString& parent, const QString& name)
{
    return parent.endsWith(QLatin1Char('/')) ? parent + name : parent + QLatin1Char('/') + name;
}

QString buildPath(const VideoEventRecord& record)
{
    return record.path + record.startTime.toString(kDayFolderFormat) + kBackslash + record.fileName;
}

// A folder resolved once per cycle.
struct FolderCheck
{
    QString real;          // canonical local path; null when it has none
    bool missing = false;  // null because it does not exist
    QString obstacle;      // why entries cannot be removed from it (day folders); empty: none
    bool reported = false;  // its refusal was logged this cycle (archive folders)
};

// Where one recording lies on disk, once it has passed every check.
struct Location
{
    bool onDisk = false;  // false: its day folder does not exist
    QString dayFolder;    // real local path of the day folder
    QString file;         // local path of the file inside it
};

// Rows of VideoEvents by file name, for the cycle: the 32-bit hash of each row's FileName
// beside its rowid, sorted (8 bytes a row), read in short pages. Rows added after it was read
// have larger rowids and are looked up at delete time. Rows whose FileName is stored as a
// number or a blob are kept aside and read back at every lookup, as the SQL module reads them.
// An archive whose rowids do not fit in 32 bits, or with many such rows, is looked up by
// scanning instead.
struct NameIndex
{
    bool built = false;
    bool usable = true;
    QVector<quint64> keys;   // hash << 32 | rowid
    QVector<qint64> others;  // rowids of names stored as other than text
    qint64 maxRowid = 0;
    int scans = 0;
};

// Whether a failed statement failed because another connection held the database.
bool isLockError(const QSqlError& error)
{
    const QString code = error.nativeErrorCode();
    // SQLITE_BUSY, SQLITE_LOCKED and their extended codes.
    bool ok = false;
    const int number = code.toInt(&ok);
    return ok && ((number & 0xff) == 5 || (number & 0xff) == 6);
}

bool failed(const QSqlQuery& query)
{
    const QSqlError error = query.lastError();
    return error.type() != QSqlError::NoError || !error.nativeErrorCode().isEmpty();
}

}  // namespace

struct DeletionCycle::State
{
    DeletionJournal* journal = nullptr;
    bool journalFailed = false;  // its ERROR was logged: one recording per transaction
    bool lockedOut = false;
    QHash<QString, FolderCheck> archiveFolders;  // archive folder text -> check
    QHash<QString, FolderCheck> dayFolders;      // day folder text -> check
    NameIndex names;
    int batchSize = kFirstBatchSize;
    QElapsedTimer sinceCommit;  // started at each COMMIT
    bool unreachableLogged = false;
};

DeletionCycle::DeletionCycle(DeletionJournal* journal) : d(new State)
{
    d->journal = journal;
}

DeletionCycle::~DeletionCycle() = default;

bool DeletionCycle::lockedOut() const
{
    return d->lockedOut;
}

namespace {

using State = DeletionCycle::State;

// The refusal of one recording: its line, or none when an earlier line said it for the folder.
struct Verdict
{
    QString refusal;  // empty: may be deleted
    bool silent = false;
};

const FolderCheck& archiveCheck(State& state, const QString& archiveText)
{
    auto it = state.archiveFolders.find(archiveText);
    if (it == state.archiveFolders.end()) {
        FolderCheck check;
        check.real = platform::realPath(platform::toLocalPath(archiveText), &check.missing);
        it = state.archiveFolders.insert(archiveText, check);
    }
    return *it;
}

const FolderCheck& dayCheck(State& state, const QString& dayText)
{
    auto it = state.dayFolders.find(dayText);
    if (it == state.dayFolders.end()) {
        FolderCheck check;
        check.real = platform::realPath(platform::toLocalPath(dayText), &check.missing);
        if (!check.real.isNull()) {
            check.obstacle = platform::removalObstacle(check.real);
        }
        it = state.dayFolders.insert(dayText, check);
    }
    return *it;
}

// The real path of a day folder given as a Windows text, through the cycle's checks; null when
// it has no local form or cannot be resolved.
QString realDayFolder(State& state, const QString& dayText)
{
    return dayCheck(state, dayText).real;
}

// Checks the recording at `path` and finds it on disk.
Verdict locate(State& state, const QString& path, const VideoEventRecord& record,
               Location* location)
{
    Verdict verdict;
    if (!record.usable) {
        verdict.refusal = QStringLiteral("its record is not usable");
        return verdict;
    }
    if (!isPlainFileName(record.fileName)) {
        verdict.refusal = QStringLiteral("its file name is not a plain file name");
        return verdict;
    }
    if (!isAbsoluteFolder(record.path)) {
        verdict.refusal = QStringLiteral("its archive folder is not an absolute folder path");
        return verdict;
    }
    if (path != buildPath(record)) {
        verdict.refusal = QStringLiteral("its path does not belong to its record");
        return verdict;
    }
    // Without a local form or without its archive folder on disk, the file may well exist
    // where the recorder sees it: deleting the row would leave it behind for good.
    if (platform::toLocalPath(record.path).isEmpty()) {
        verdict.refusal = QStringLiteral(
            "its path has no local form (a network path, or a drive missing from the drive map)");
        return verdict;
    }
    archiveCheck(state, record.path);
    FolderCheck& archive = state.archiveFolders[record.path];
    if (archive.real.isNull() && archive.missing) {
        if (archive.reported) {
            verdict.silent = true;
        } else {
            archive.reported = true;
            verdict.refusal = QStringLiteral(
                "its archive folder does not exist on disk (a disk not mounted?), the recordings "
                "of that folder are kept this cycle");
        }
        return verdict;
    }

    // The day folder's real path must be exactly the archive folder's real path and the day
    // folder's name: a day folder that is a link, or an archive text whose links lead the day
    // folder elsewhere, never gets a file removed through it.
    const QString dayName = record.startTime.toString(kDayFolderFormat);
    const FolderCheck& day = dayCheck(state, record.path + dayName);
    if (day.real.isNull()) {
        if (day.missing) {
            location->onDisk = false;
            return verdict;
        }
        verdict.refusal = QStringLiteral("its day folder cannot be resolved");
        return verdict;
    }
    if (archive.real.isNull() || day.real != childOf(archive.real, dayName)) {
        verdict.refusal = QStringLiteral("its day folder is not inside its archive folder");
        return verdict;
    }
    if (!day.obstacle.isEmpty()) {
        verdict.refusal = QStringLiteral("the service cannot remove its file, ") + day.obstacle;
        return verdict;
    }
    location->onDisk = true;
    location->dayFolder = day.real;
    location->file = childOf(day.real, record.fileName);
    return verdict;
}

// Which rows of VideoEvents name which real file. Keys are row IDs; a row that no deletion can
// take away (an ID not stored as an integer of at least 1) gets a key of its own below 0.
class FileNamers
{
public:
    void add(State& state, const DataRow& row);

    // Whether the row `id` was found naming `file` (a local path below a real day folder).
    bool names(qint64 id, const QString& file) const { return m_rows.value(file).contains(id); }
    // The rows left naming `file`.
    int rowsNaming(const QString& file) const { return m_rows.value(file).size(); }
    // Takes a deleted row out of every file it named.
    void forget(qint64 id);

private:
    QHash<QString, QSet<qint64>> m_rows;  // real file -> rows naming it
    QHash<qint64, QStringList> m_files;   // row -> the real files it names
    qint64 m_nextUndeletable = -1;
};

void FileNamers::add(State& state, const DataRow& row)
{
    const QVariant idValue = row.value(QStringLiteral("ID"));
    const QVariant startValue = row.value(QStringLiteral("StartTime"));
    const QVariant pathValue = row.value(QStringLiteral("Path"));
    const QString fileName = row.value(QStringLiteral("FileName")).toString();
    bool ok = false;
    const QDateTime start =
        startValue.isNull() ? QDateTime() : fromOleDate(startValue.toDouble(&ok));
    if (!ok || !start.isValid() || pathValue.isNull() || fileName.isEmpty()) {
        return;  // no place on disk can be worked out: it names no existing file
    }
    const QString realDay =
        realDayFolder(state, pathValue.toString() + start.toString(kDayFolderFormat));
    if (realDay.isNull()) {
        return;
    }

    // A deletion binds the ID as an integer and deletes only when no other row matches it,
    // so a row whose ID is not stored as such an integer outlives every deletion of the batch.
    const int type = idValue.isNull() ? QMetaType::UnknownType : idValue.userType();
    const bool integer = type == QMetaType::LongLong || type == QMetaType::ULongLong ||
                         type == QMetaType::Int || type == QMetaType::UInt;
    const qint64 id =
        integer && idValue.toLongLong() >= 1 ? idValue.toLongLong() : m_nextUndeletable--;
    const QString file = childOf(realDay, fileName);
    if (m_rows[file].contains(id) && id > 0) {
        return;
    }
    m_rows[file].insert(id);
    m_files[id].append(file);
}

void FileNamers::forget(qint64 id)
{
    const QStringList files = m_files.take(id);
    for (const QString& file : files) {
        m_rows[file].remove(id);
    }
}

// Runs one read of VideoEvents rows for FileNamers and appends them; false when it failed.
bool readNamers(QSqlDatabase& db, const QString& condition, const QVariantList& values,
                DataRows& rows)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(kNamersQuery + condition)) {
        return false;
    }
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        return false;
    }
    while (query.next()) {
        DataRow row;
        row.insert(QStringLiteral("ID"), query.value(0));
        row.insert(QStringLiteral("StartTime"), query.value(1));
        row.insert(QStringLiteral("FileName"), query.value(2));
        row.insert(QStringLiteral("Path"), query.value(3));
        rows.append(row);
    }
    const bool ok = !failed(query);
    query.finish();
    return ok;
}

QString placeholders(int count)
{
    QString text;
    text.reserve(count * 2);
    for (int i = 0; i < count; ++i) {
        text += i == 0 ? QStringLiteral("?") : QStringLiteral(",?");
    }
    return text;
}

qint64 maxRowid(QSqlDatabase& db, bool* ok)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    *ok = query.exec(QStringLiteral("SELECT max(rowid) FROM VideoEvents")) && query.next() &&
          !failed(query);
    const qint64 value = *ok ? query.value(0).toLongLong() : 0;
    query.finish();
    return value;
}

// The rowids ending the windows of a scan up to `top`, kScanWindow rows each: windows by rows,
// not by rowid values, so that rowids far apart cost no statements over empty ranges.
bool scanWindows(QSqlDatabase& db, qint64 top, QVector<qint64>* ends)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT rowid FROM VideoEvents WHERE rowid >= ? "
                                      "ORDER BY rowid LIMIT 1 OFFSET ") +
                       QString::number(kScanWindow - 1))) {
        return false;
    }
    for (qint64 from = std::numeric_limits<qint64>::min();;) {
        platform::keepAlive();
        query.addBindValue(from);
        if (!query.exec()) {
            return false;
        }
        const qint64 high = query.next() ? qMin(top, query.value(0).toLongLong()) : top;
        if (failed(query)) {
            return false;
        }
        query.finish();
        ends->append(high);
        if (high >= top) {
            return true;
        }
        from = high + 1;
    }
}

// Reads the rowids and file names of VideoEvents into the cycle's index, page by page.
bool buildIndex(QSqlDatabase& db, NameIndex& index)
{
    index.keys.clear();
    index.others.clear();
    qint64 last = 0;
    bool usable = true;
    const bool read = scanFileNames(
        db, kIndexPage,
        [&](qint64 rowid, FileNameKind kind, QStringView name) {
            last = rowid;
            if (rowid < 1 || rowid > qint64(0xffffffffLL)) {
                usable = false;
            }
            if (kind == FileNameKind::Text) {
                index.keys.append(quint64(qHash(name)) << 32 | (quint64(rowid) & 0xffffffffULL));
            } else if (kind == FileNameKind::Other) {
                index.others.append(rowid);
            }
        },
        [] { platform::keepAlive(); });
    if (!read) {
        return false;
    }
    std::sort(index.keys.begin(), index.keys.end());
    index.keys.squeeze();
    index.maxRowid = last;
    index.usable = usable && index.others.size() <= kOtherNamesAtMost;
    index.built = true;
    if (!index.usable) {
        index.keys = QVector<quint64>();
        index.others = QVector<qint64>();
    }
    return true;
}

// Every row that names one of `names`, read before the transaction. Sets `seenUpTo` to the
// rowid up to which rows were considered; rows above it are read in the transaction.
bool lookUpNamers(QSqlDatabase& db, State& state, const QStringList& names, DataRows& rows,
                  qint64* seenUpTo)
{
    NameIndex& index = state.names;
    const bool scan = !index.built && names.size() < kScanNamesAtMost && index.scans < kScansAtMost;
    if (!scan && !index.built && !buildIndex(db, index)) {
        index = NameIndex();
        index.scans = kScansAtMost;
        return false;
    }
    if (scan || !index.usable) {
        ++index.scans;
        bool ok = false;
        const qint64 top = maxRowid(db, &ok);
        if (!ok) {
            return false;
        }
        *seenUpTo = top;
        QVector<qint64> ends;
        if (!scanWindows(db, top, &ends)) {
            return false;
        }
        for (int from = 0; from < names.size(); from += kNamesPerLookup) {
            const QStringList part = names.mid(from, kNamesPerLookup);
            const QString condition = QStringLiteral(" WHERE VideoEvents.rowid >= ? AND "
                                                     "VideoEvents.rowid <= ? AND FileName IN (") +
                                      placeholders(int(part.size())) + QLatin1Char(')');
            for (int w = 0; w < ends.size(); ++w) {
                platform::keepAlive();
                // Every end but the last is below `top`: the next rowid exists.
                const qint64 from =
                    w == 0 ? std::numeric_limits<qint64>::min() : ends.at(w - 1) + 1;
                QVariantList values{from, ends.at(w)};
                for (const QString& name : part) {
                    values.append(name);
                }
                if (!readNamers(db, condition, values, rows)) {
                    return false;
                }
            }
        }
        return true;
    }

    *seenUpTo = index.maxRowid;
    QVariantList rowids;
    for (const QString& name : names) {
        const quint64 hash = quint64(qHash(QStringView(name))) << 32;
        auto it = std::lower_bound(index.keys.cbegin(), index.keys.cend(), hash);
        for (; it != index.keys.cend() && (*it & ~0xffffffffULL) == hash; ++it) {
            rowids.append(qint64(*it & 0xffffffffULL));
        }
    }
    for (const qint64 rowid : index.others) {
        rowids.append(rowid);
    }
    QSet<QString> wanted(names.cbegin(), names.cend());
    for (int from = 0; from < rowids.size(); from += kNamesPerLookup) {
        const QVariantList part = rowids.mid(from, kNamesPerLookup);
        DataRows found;
        if (!readNamers(db,
                        QStringLiteral(" WHERE VideoEvents.rowid IN (") +
                            placeholders(int(part.size())) + QLatin1Char(')'),
                        part, found)) {
            return false;
        }
        // A hash is not a name: only rows that really name one of them count.
        for (const DataRow& row : found) {
            if (wanted.contains(row.value(QStringLiteral("FileName")).toString())) {
                rows.append(row);
            }
        }
    }
    return true;
}

// The rows above `seenUpTo` that name one of `names`: those the recorder added since.
bool lookUpNewerNamers(QSqlDatabase& db, const QStringList& names, qint64 seenUpTo,
                       DataRows& rows)
{
    for (int from = 0; from < names.size(); from += kNamesPerLookup) {
        const QStringList part = names.mid(from, kNamesPerLookup);
        QVariantList values{seenUpTo};
        for (const QString& name : part) {
            values.append(name);
        }
        if (!readNamers(db,
                        QStringLiteral(" WHERE VideoEvents.rowid > ? AND FileName IN (") +
                            placeholders(int(part.size())) + QLatin1Char(')'),
                        values, rows)) {
            return false;
        }
    }
    return true;
}

// What happened to one recording of a batch, logged once its transaction is over.
struct Step
{
    int index = 0;
    Verdict verdict;
    Location location;
    bool candidate = false;  // its row is to be deleted in the transaction
    bool tried = false;      // the transaction reached it
    bool deleted = false;    // its row went
    QStringList rowErrors;   // lines about a row that stayed

    // Decided once the transaction is over, before any file is touched.
    enum class Action { None, KeptUnknown, KeptShared, NotOnDisk, Remove } action = Action::None;
    int otherNamers = 0;        // KeptShared: rows still naming the file
    bool removed = false;       // Remove: the file went
    bool missing = false;       // Remove: it was not there
    QString failure;            // Remove: the system's reason it stayed
    bool removesFolder = false;  // the batch's last removal in its day folder
};

// Runs `one(i)` for every i below `count` on up to `threads` threads, the calling one
// included, and returns when all are done. A thread that cannot be created leaves its share
// to the others.
void spread(int count, int threads, const std::function<void(int)>& one)
{
    if (threads <= 1) {
        for (int i = 0; i < count; ++i) {
            one(i);
        }
        return;
    }
    std::atomic<int> next{0};
    const auto work = [&]() {
        for (int i = next++; i < count; i = next++) {
            one(i);
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(std::size_t(threads - 1));
    for (int t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones there do the rest
        }
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// Clears the read-only mark of a batch's files (owner read and write added) on a thread of its
// own while the batch is journaled and its rows are deleted; the result does not matter, a
// failure shows in the removal. Waited for before any file is removed, and at the latest when
// it goes out of scope.
class ModeWidening
{
public:
    explicit ModeWidening(QStringList files) : m_files(std::move(files))
    {
        if (m_files.isEmpty()) {
            return;
        }
        try {
            m_thread = std::thread([this] { widen(); });
        } catch (const std::system_error&) {
            widen();  // no thread to be had: done here, before the batch goes on
        }
    }
    ~ModeWidening() { wait(); }
    ModeWidening(const ModeWidening&) = delete;
    ModeWidening& operator=(const ModeWidening&) = delete;

    void wait()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    void widen() const
    {
        for (const QString& file : m_files) {
            platform::addOwnerReadWrite(file);
        }
    }

    const QStringList m_files;
    std::thread m_thread;
};

// Removes the files of the steps at `indexes` (distinct paths), on a few threads: each removal
// waits on the disk (this one discards freed blocks as it goes), and these overlap. Only the
// files are touched here; the day folders and every line stay with the caller, in order.
void removeFiles(QVector<Step>& steps, const QVector<int>& indexes)
{
    // Detached here, once: the threads only write their own steps through this.
    Step* const data = steps.data();
    const auto removeOne = [data](int s) {
        Step& step = data[s];
        step.removed = platform::removeFileOrLink(step.location.file);
        if (!step.removed) {
            step.missing = platform::lastFailureWasMissing();
            if (!step.missing) {
                step.failure = platform::lastFailureText();
            }
        }
    };
    const auto workers = int(qMin<qsizetype>(kRemovalThreads, indexes.size() / kRemovalsPerThread));
    spread(int(indexes.size()), workers, [&](int i) { removeOne(indexes.at(i)); });
}

// The guarded deletion of one row inside the open transaction: the row goes only when it is
// the only row with its ID and unprotected. `lockError` tells a failure from a held lock.
enum class RowResult { Deleted, Kept, Failed };

RowResult deleteRow(QSqlQuery& count, QSqlQuery& remove, const VideoEventRecord& record,
                    QStringList* lines, QSqlError* error)
{
    if (record.id == 0 || record.id > quint64(std::numeric_limits<qint64>::max())) {
        lines->append(QStringLiteral("VideoArchiveClient deleteEvent ID %1 names no row, nothing "
                                     "deleted")
                          .arg(record.id));
        return RowResult::Kept;
    }
    const qlonglong id = qlonglong(record.id);
    count.addBindValue(id);
    if (!count.exec() || !count.next()) {
        *error = count.lastError();
        count.finish();
        return RowResult::Failed;
    }
    const int total = count.value(0).toInt();
    const int unprotected = count.value(1).toInt();
    count.finish();
    // As a DELETE of the unprotected rows followed by a count of those left would see them: a
    // protected row sharing the ID is a twin that names the same file.
    if (unprotected != 1 || total != 1) {
        lines->append(
            QStringLiteral("VideoArchiveClient deleteEvent ID %1: %2 rows matched, nothing deleted")
                .arg(record.id)
                .arg(unprotected == 1 ? total : unprotected));
        return RowResult::Kept;
    }
    remove.addBindValue(id);
    if (!remove.exec()) {
        *error = remove.lastError();
        return RowResult::Failed;
    }
    if (remove.numRowsAffected() != 1) {
        return RowResult::Kept;
    }
    return RowResult::Deleted;
}

// The day folder of a journal entry whose file is gone, when nothing else is left in it.
void removeJournaledFolder(State& cycle, const JournalEntry& entry)
{
    if (platform::removeEmptyDirectory(entry.dayFolder)) {
        QString folder = entry.pathText;
        folder.truncate(qMax(0, int(folder.lastIndexOf(kBackslash))));
        zv_util::logInfo("Journal: folder has been deleted %s", folder.toUtf8().constData());
        cycle.dayFolders.clear();
    }
}

}  // namespace

FileDeleter::FileDeleter(const QString& path) : VideoArchiveClient(path) {}

FileDeleter::~FileDeleter() = default;

DeletionCycle::State& FileDeleter::state() const
{
    if (m_cycle != nullptr) {
        return *m_cycle->d;
    }
    if (!m_ownCycle) {
        m_ownCycle = std::make_unique<DeletionCycle>();
    }
    return *m_ownCycle->d;
}

bool FileDeleter::haltRequested() const
{
    return platform::stopRequested() || state().lockedOut;
}

QStringList FileDeleter::buildPaths(const QVector<VideoEventRecord>& records) const
{
    QStringList paths;
    paths.reserve(records.size());
    for (const VideoEventRecord& record : records) {
        paths.append(buildPath(record));
    }
    return paths;
}

void FileDeleter::deleteFiles(const QStringList& paths, const QVector<VideoEventRecord>& records,
                              int count)
{
    Q_ASSERT(count <= paths.size() && count <= records.size());
    const int n = qMin(count, qMin(int(paths.size()), int(records.size())));
    if (n <= 0) {
        return;
    }
    if (m_report != nullptr) {
        m_report->beginBatch(records.at(0).cameraName,
                             records.at(0).path.section(kBackslash, 0, 0), n);
    }
    State& cycle = state();
    QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);

    int next = 0;
    while (next < n && !haltRequested()) {
        // A long run of deletions is progress: the service manager's watchdog stays fed.
        platform::keepAlive();
        DeletionJournal* journal = cycle.journal;
        bool journaled = journal != nullptr && !cycle.journalFailed;
        if (journaled && !journal->isOpen()) {
            cycle.journalFailed = true;
            journaled = false;
            zv_util::logError("The deletion journal %s cannot be used (%s), recordings are "
                              "deleted one per transaction this cycle",
                              journal->fileName().toLocal8Bit().constData(),
                              journal->errorString().toLocal8Bit().constData());
        }
        const int limit = (journal != nullptr && !journaled) ? 1
                          : m_fixedBatch > 0                   ? m_fixedBatch
                                                               : cycle.batchSize;

        // The batch: recordings from `next` on, until `limit` of them have rows to delete.
        QVector<Step> steps;
        QStringList names;
        QSet<QString> nameSet;
        QVector<JournalEntry> entries;
        QStringList toWiden;
        int candidates = 0;
        for (int i = next; i < n && candidates < limit; ++i) {
            Step step;
            step.index = i;
            step.verdict = locate(cycle, paths.at(i), records.at(i), &step.location);
            step.candidate = step.verdict.refusal.isEmpty() && !step.verdict.silent;
            if (step.candidate) {
                ++candidates;
                const VideoEventRecord& record = records.at(i);
                if (step.location.onDisk) {
                    toWiden.append(step.location.file);
                    if (!nameSet.contains(record.fileName)) {
                        nameSet.insert(record.fileName);
                        names.append(record.fileName);
                    }
                    if (journaled) {
                        JournalEntry entry;
                        entry.id = qint64(record.id);
                        entry.file = step.location.file;
                        entry.dayFolder = step.location.dayFolder;
                        entry.pathText = paths.at(i);
                        entries.append(entry);
                    }
                }
            }
            steps.append(step);
        }
        ModeWidening widening(std::move(toWiden));

        // The journal first, on disk before any of these rows can go.
        if (journaled && !entries.isEmpty() && !journal->write(entries)) {
            cycle.journalFailed = true;
            zv_util::logError("The deletion journal %s cannot be written (%s), recordings are "
                              "deleted one per transaction this cycle",
                              journal->fileName().toLocal8Bit().constData(),
                              journal->errorString().toLocal8Bit().constData());
            continue;  // the same recordings again, one per transaction
        }

        // Rows elsewhere in the table may name the same files (archive folder rows that differ
        // only in letter case or repeat one path, links): each such file stays while any of
        // them remains.
        FileNamers namers;
        DataRows namerRows;
        qint64 seenUpTo = 0;
        bool namersKnown = names.isEmpty() || !db.isOpen() ||
                           lookUpNamers(db, cycle, names, namerRows, &seenUpTo);

        // The transaction.
        QElapsedTimer rowsTime;
        bool open = db.isOpen();
        bool lockedOut = false;
        QString failure;
        int tried = 0;
        double rowsMs = 0.0;
        if (candidates > 0 && open) {
            if (cycle.sinceCommit.isValid() && cycle.sinceCommit.elapsed() < kGapMs) {
                QThread::msleep(static_cast<unsigned long>(kGapMs - cycle.sinceCommit.elapsed()));
            }
            QSqlQuery begin(db);
            if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
                lockedOut = isLockError(begin.lastError());
                failure = begin.lastError().text();
                open = lockedOut ? true : db.isOpen();
                if (!lockedOut && failure.isEmpty()) {
                    failure = QStringLiteral("the transaction did not begin");
                }
            } else {
                if (namersKnown && !names.isEmpty() &&
                    !lookUpNewerNamers(db, names, seenUpTo, namerRows)) {
                    namersKnown = false;
                }
                QSqlQuery countQuery(db);
                QSqlQuery removeQuery(db);
                countQuery.setForwardOnly(true);
                bool prepared =
                    countQuery.prepare(QStringLiteral(
                        "SELECT COUNT(*), COUNT(CASE WHEN ProtectedRec IS NULL THEN 1 END) "
                        "FROM VideoEvents WHERE ID=?")) &&
                    removeQuery.prepare(kDeleteStatement);
                if (!prepared) {
                    failure = countQuery.lastError().text() + removeQuery.lastError().text();
                }
                rowsTime.start();
                for (int s = 0; prepared && s < steps.size(); ++s) {
                    Step& step = steps[s];
                    if (!step.candidate) {
                        continue;
                    }
                    // A transaction that has held the database for its share of time ends
                    // here; the rest of the batch waits for the next one.
                    if (m_fixedBatch == 0 && tried > 0 && rowsTime.elapsed() >= kRowsBudgetMs) {
                        steps.resize(s);
                        break;
                    }
                    QSqlError error;
                    const RowResult result =
                        deleteRow(countQuery, removeQuery, records.at(step.index), &step.rowErrors,
                                  &error);
                    step.tried = true;
                    ++tried;
                    if (result == RowResult::Failed) {
                        lockedOut = isLockError(error);
                        failure = error.text();
                        break;
                    }
                    step.deleted = result == RowResult::Deleted;
                }
                rowsMs = rowsTime.nsecsElapsed() / 1000000.0;
                countQuery.finish();
                removeQuery.finish();
                QSqlQuery end(db);
                if (failure.isEmpty() && !end.exec(QStringLiteral("COMMIT"))) {
                    lockedOut = isLockError(end.lastError());
                    failure = end.lastError().text();
                    if (failure.isEmpty()) {
                        failure = QStringLiteral("the commit failed");
                    }
                }
                if (!failure.isEmpty()) {
                    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
                }
                cycle.sinceCommit.start();
            }
        }

        if (!failure.isEmpty()) {
            // Nothing of this batch happened: its rows stay, its files are not touched.
            for (Step& step : steps) {
                step.deleted = false;
                step.rowErrors.clear();
            }
        }
        if (lockedOut) {
            cycle.lockedOut = true;
            const Step* first = nullptr;
            for (const Step& step : steps) {
                if (step.candidate) {
                    first = &step;
                    break;
                }
            }
            zv_util::logError(
                "The archive database stayed locked beyond the busy timeout (%s), deleting ends "
                "for this cycle; the recording %llu and those after it wait for the next cycle: "
                "%s",
                failure.toLocal8Bit().constData(),
                static_cast<unsigned long long>(first != nullptr ? records.at(first->index).id : 0),
                first != nullptr ? paths.at(first->index).toUtf8().constData() : "");
            if (journaled && !entries.isEmpty()) {
                QVector<qint64> ids;
                for (const JournalEntry& entry : entries) {
                    ids.append(entry.id);
                }
                journal->remove(ids);
            }
            return;
        }
        if (!failure.isEmpty() && open) {
            zv_util::logError("The deletion of %d recordings was not committed (%s), their rows "
                              "stay for the next cycle",
                              candidates, failure.toLocal8Bit().constData());
        }
        if (failure.isEmpty() && tried > 0) {
            // The next transaction's size from this one's time: as many rows as fit in the
            // budget at this one's pace, growing at most twofold.
            const double perRow = qMax(0.001, rowsMs / tried);
            const int fit = int(double(kRowsBudgetMs) * 0.8 / perRow);
            cycle.batchSize = qBound(kMinBatchSize, qMin(fit, cycle.batchSize * 2), kMaxBatchSize);
        }
        if (!namersKnown) {
            namerRows.clear();
        }
        for (const DataRow& row : namerRows) {
            namers.add(cycle, row);
        }

        // What becomes of each recording's file, decided in order before any file is touched
        // (who else names a file changes as the batch's own rows are passed).
        QVector<int> toRemove;
        QSet<QString> removing;
        QVector<int> again;  // a file already removed by an earlier recording of the batch
        for (int s = 0; s < steps.size(); ++s) {
            Step& step = steps[s];
            if (!step.verdict.refusal.isEmpty() || !step.candidate || !step.deleted) {
                continue;
            }
            const qint64 id = qint64(records.at(step.index).id);  // deleteRow deletes no ID beyond qint64
            const Location& location = step.location;
            const bool foundNaming = location.onDisk && namers.names(id, location.file);
            namers.forget(id);
            if (location.onDisk && !foundNaming) {
                step.action = Step::Action::KeptUnknown;
            } else if (location.onDisk && namers.rowsNaming(location.file) > 0) {
                step.action = Step::Action::KeptShared;
                step.otherNamers = namers.rowsNaming(location.file);
            } else if (!location.onDisk) {
                step.action = Step::Action::NotOnDisk;
            } else {
                step.action = Step::Action::Remove;
                if (removing.contains(location.file)) {
                    again.append(s);
                } else {
                    removing.insert(location.file);
                    toRemove.append(s);
                }
            }
        }
        widening.wait();
        removeFiles(steps, toRemove);
        // After the first removal of their file: each finds it gone, or fails as the first did.
        removeFiles(steps, again);
        // A day folder can only be empty after the batch's last removal in it: only that one
        // tries to remove the folder, as it would have found the folder holding the later files.
        QSet<QString> folderSeen;
        for (int s = steps.size() - 1; s >= 0; --s) {
            Step& step = steps[s];
            if (step.action == Step::Action::Remove && step.removed &&
                !folderSeen.contains(step.location.dayFolder)) {
                folderSeen.insert(step.location.dayFolder);
                step.removesFolder = true;
            }
        }

        // The recordings, in order, each with its lines.
        QVector<qint64> pending;
        for (const Step& step : steps) {
            platform::keepAlive();
            const int i = step.index;
            const QString& path = paths.at(i);
            const QByteArray pathText = path.toUtf8();
            const VideoEventRecord& record = records.at(i);
            const Location& location = step.location;
            if (!step.verdict.refusal.isEmpty()) {
                zv_util::logError("The recording %llu is not deleted, %s: %s",
                                  static_cast<unsigned long long>(record.id),
                                  step.verdict.refusal.toUtf8().constData(), pathText.constData());
                if (m_report != nullptr) {
                    m_report->recordingRefused();
                }
                continue;
            }
            if (!step.candidate) {
                continue;
            }
            if (!step.deleted) {
                for (const QString& line : step.rowErrors) {
                    zv_util::logError("%s", line.toUtf8().constData());
                }
                zv_util::logInfo("Remove from db is error, go to next record");
                if (m_report != nullptr) {
                    m_report->deletionFailed();
                }
                continue;
            }
            zv_util::logInfo("File removed, remove from db %s", pathText.constData());
            if (m_report != nullptr) {
                m_report->rowDeleted(record.fileSize);
            }

            const qint64 id = qint64(record.id);
            switch (step.action) {
            case Step::Action::KeptUnknown:
                // The lookup did not see this row name its file (it failed, or the row changed
                // since it was selected): who else names the file is unknown, so it stays for
                // now. Its journal entry stays too: the next cycle looks again and removes the
                // file if no row names it then.
                zv_util::logError("File kept, the records naming it could not be looked up %s",
                                  pathText.constData());
                if (journaled) {
                    pending.append(id);
                }
                continue;
            case Step::Action::KeptShared:
                zv_util::logInfo("File kept, %d other records still name it %s", step.otherNamers,
                                 pathText.constData());
                continue;
            case Step::Action::NotOnDisk:
                zv_util::logInfo("The file is not on the disk, the service could not delete it  %s",
                                 pathText.constData());
                continue;
            case Step::Action::Remove:
            case Step::Action::None:
                break;
            }
            if (!step.removed) {
                if (step.missing) {
                    zv_util::logInfo(
                        "The file is not on the disk, the service could not delete it  %s",
                        pathText.constData());
                    continue;
                }
                if (journaled) {
                    pending.append(id);
                    zv_util::logError("The file could not be removed (%s), it stays in the "
                                      "deletion journal and is tried again at the next cycle %s",
                                      step.failure.toLocal8Bit().constData(), pathText.constData());
                } else {
                    zv_util::logError("The file could not be removed (%s) %s",
                                      step.failure.toLocal8Bit().constData(), pathText.constData());
                }
                continue;
            }
            zv_util::logInfo("File to delete %s", pathText.constData());
            if (m_report != nullptr) {
                m_report->fileRemoved(record.path, record.fileSize);
            }
            if (!step.removesFolder) {
                continue;  // later files of the batch were still in its day folder
            }

            QString folder = path;
            try {
                folder.chop(1);
                const int lastSeparator = folder.lastIndexOf(kBackslash);
                if (lastSeparator >= 0) {
                    folder.truncate(lastSeparator);
                }
            } catch (const std::exception&) {
                zv_util::logError("Could not adjust the path to the folder");
            }
            if (platform::removeEmptyDirectory(location.dayFolder)) {
                // Resolved again should a later recording name it.
                cycle.dayFolders.remove(record.path +
                                        record.startTime.toString(kDayFolderFormat));
                zv_util::logInfo("Folder has been deleted %s", folder.toUtf8().constData());
            }
        }
        if (journaled) {
            // Entries written for recordings the transaction did not reach go too: their rows
            // are still there.
            QVector<qint64> done;
            QSet<qint64> pendingSet(pending.cbegin(), pending.cend());
            for (const JournalEntry& entry : entries) {
                if (!pendingSet.contains(entry.id)) {
                    done.append(entry.id);
                }
            }
            if (!pending.isEmpty()) {
                journal->markPending(pending);
            }
            if (!done.isEmpty() && !journal->remove(done, false)) {
                zv_util::logError("The deletion journal %s could not be cleared (%s), its entries "
                                  "are finished at the next cycle",
                                  journal->fileName().toLocal8Bit().constData(),
                                  journal->errorString().toLocal8Bit().constData());
            }
        }
        next = steps.isEmpty() ? n : steps.last().index + 1;
    }
}

void FileDeleter::finishJournal()
{
    State& cycle = state();
    DeletionJournal* journal = cycle.journal;
    if (journal == nullptr || !journal->isOpen()) {
        return;
    }
    bool ok = false;
    const QVector<JournalEntry> entries = journal->entries(&ok);
    if (!ok) {
        zv_util::logError("The deletion journal %s cannot be read (%s)",
                          journal->fileName().toLocal8Bit().constData(),
                          journal->errorString().toLocal8Bit().constData());
        return;
    }
    if (entries.isEmpty()) {
        return;
    }
    QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
    if (!db.isOpen()) {
        return;  // the rows cannot be asked about: the entries wait
    }
    zv_util::logInfo("The deletion journal holds %d recordings to finish",
                     int(entries.size()));

    for (int from = 0; from < entries.size() && !platform::stopRequested();
         from += kNamesPerLookup) {
        const QVector<JournalEntry> part = entries.mid(from, kNamesPerLookup);
        // Which rows are still there, and who names the files of those that went.
        QSet<qint64> present;
        bool known = true;
        {
            QVariantList ids;
            for (const JournalEntry& entry : part) {
                ids.append(entry.id);
            }
            QSqlQuery query(db);
            query.setForwardOnly(true);
            known = query.prepare(QStringLiteral("SELECT ID FROM VideoEvents WHERE ID IN (") +
                                  placeholders(int(ids.size())) + QLatin1Char(')'));
            for (const QVariant& id : ids) {
                query.addBindValue(id);
            }
            known = known && query.exec();
            while (known && query.next()) {
                present.insert(query.value(0).toLongLong());
            }
            known = known && !failed(query);
        }
        if (!known) {
            zv_util::logError("The deletion journal's recordings cannot be looked up in the "
                              "database, they are finished at the next cycle");
            return;
        }
        QStringList names;
        for (const JournalEntry& entry : part) {
            const QString name = entry.file.section(QLatin1Char('/'), -1);
            if (!present.contains(entry.id) && !names.contains(name)) {
                names.append(name);
            }
        }
        FileNamers namers;
        DataRows rows;
        qint64 seenUpTo = 0;
        const bool namersKnown =
            names.isEmpty() || (lookUpNamers(db, cycle, names, rows, &seenUpTo) &&
                                lookUpNewerNamers(db, names, seenUpTo, rows));
        for (const DataRow& row : rows) {
            namers.add(cycle, row);
        }

        QVector<qint64> done;
        QVector<qint64> pending;
        for (const JournalEntry& entry : part) {
            platform::keepAlive();
            const QByteArray text = entry.pathText.toUtf8();
            const unsigned long long id = static_cast<unsigned long long>(entry.id);
            if (present.contains(entry.id)) {
                zv_util::logInfo("Journal: the row of the recording %llu is still there, its "
                                 "entry is dropped and nothing is touched %s",
                                 id, text.constData());
                done.append(entry.id);
                continue;
            }
            const QString name = entry.file.section(QLatin1Char('/'), -1);
            if (!isPlainFileName(name) || entry.file != childOf(entry.dayFolder, name) ||
                platform::realPath(entry.dayFolder) != entry.dayFolder) {
                bool missing = false;
                platform::realPath(entry.dayFolder, &missing);
                if (missing) {
                    zv_util::logInfo("Journal: the recording %llu was deleted, its file is no "
                                     "longer on the disk %s",
                                     id, text.constData());
                } else {
                    zv_util::logError("Journal: the recording %llu was deleted, its day folder "
                                      "no longer resolves to itself, the file is left %s",
                                      id, text.constData());
                }
                done.append(entry.id);
                continue;
            }
            if (!namersKnown) {
                zv_util::logError("Journal: the recording %llu was deleted, the records naming its "
                                  "file could not be looked up, it is tried again at the next "
                                  "cycle %s",
                                  id, text.constData());
                continue;
            }
            if (namers.rowsNaming(entry.file) > 0) {
                zv_util::logInfo("Journal: the recording %llu was deleted, its file is kept, %d "
                                 "other records still name it %s",
                                 id, namers.rowsNaming(entry.file), text.constData());
                done.append(entry.id);
                continue;
            }
            if (!platform::removeFileOrLink(entry.file)) {
                if (platform::lastFailureWasMissing()) {
                    zv_util::logInfo("Journal: the recording %llu was deleted, its file is no "
                                     "longer on the disk %s",
                                     id, text.constData());
                    done.append(entry.id);
                    // The stop may have come after the file went and before its folder.
                    removeJournaledFolder(cycle, entry);
                } else {
                    zv_util::logError("Journal: the recording %llu was deleted, its file could "
                                      "not be removed (%s), it is tried again at the next cycle "
                                      "%s",
                                      id, platform::lastFailureText().toLocal8Bit().constData(),
                                      text.constData());
                    pending.append(entry.id);
                }
                continue;
            }
            zv_util::logInfo("Journal: the recording %llu was deleted, its file is removed %s", id,
                             text.constData());
            done.append(entry.id);
            removeJournaledFolder(cycle, entry);
        }
        if (!pending.isEmpty()) {
            journal->markPending(pending);
        }
        if (!done.isEmpty() && !journal->remove(done)) {
            zv_util::logError("The deletion journal %s could not be cleared (%s)",
                              journal->fileName().toLocal8Bit().constData(),
                              journal->errorString().toLocal8Bit().constData());
        }
    }
}
