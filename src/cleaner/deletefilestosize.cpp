#include "cleaner/deletefilestosize.h"

#include "cleaner/cyclechecks.h"
#include "cleaner/cyclereport.h"
#include "platform/drivemap.h"
#include "platform/fileops.h"
#include "platform/folderwalk.h"
#include "platform/servicenotify.h"
#include "platform/volume.h"
#include "zv_util/log.h"

#include <QSet>

#include <algorithm>
#include <future>
#include <limits>
#include <utility>

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

// The root binds as a LIKE prefix pattern (likePrefixPattern), so that '%' and '_' in a root
// match only themselves; LIKE still compares ASCII letters without case.
const QString kFoldersCondition = QStringLiteral("WHERE Path LIKE ? ESCAPE '!'");
// What the protected recordings of a root hold, in one window of rowids, and where the next
// window begins.
const QString kProtectedBytesQuery = QStringLiteral(
    "SELECT TOTAL(FileSize) AS Bytes, (SELECT MIN(rowid) FROM VideoEvents WHERE rowid > ?) AS "
    "Next FROM VideoEvents JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE "
    "VideoArchive.Path LIKE ? ESCAPE '!' AND ProtectedRec IS NOT NULL AND VideoEvents.rowid >= ? "
    "AND VideoEvents.rowid <= ?");
// Rows of VideoEvents per window of that query: each statement is a short read.
const qlonglong kProtectedWindowRows = 10000;

double localFolderSize(const QString& localFolder)
{
    return double(platform::folderFileBytes(localFolder));
}

// Whether `path` lies strictly below `folder`; both canonical local paths.
bool isBelow(const QString& path, const QString& folder)
{
    if (folder == QLatin1String("/")) {
        return path != folder;
    }
    return path.startsWith(folder) && path.size() > folder.size() &&
           path.at(folder.size()) == QLatin1Char('/');
}

// A folder row's text for a log line: control characters shown as "?", so that the line
// shows the whole text.
QByteArray printable(const QString& text)
{
    QString shown = text;
    for (QChar& c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            c = QLatin1Char('?');
        }
    }
    return shown.toUtf8();
}

// The archive folders to measure for one root: each folder's real local path once, and none
// that lies inside another of them, so that every file is counted once. Folders that do not
// exist on disk hold nothing and are left out. A folder row whose real path is not the root's
// drive folder or inside it (through "..", a link, or a text with no local form) is left out
// with an error: measuring it would count what lies beside the archive, and the policy would
// delete recordings to make room for it. The errors are kept in `errors`, to be written where
// the archive's size is.
QStringList foldersToMeasure(const QString& root, const QVector<ArchiveFolderRecord>& folders,
                             QVector<QByteArray>* errors)
{
    const QString driveFolder = platform::realPath(platform::toLocalPath(root));
    QStringList real;
    for (const ArchiveFolderRecord& folder : folders) {
        const QString local = platform::toLocalPath(folder.path);
        if (local.isNull()) {
            errors->append("Archive folder " + printable(folder.path) +
                           " has no local path, left out of the archive size");
            continue;
        }
        const QString resolved = platform::realPath(local);
        if (resolved.isNull()) {
            continue;
        }
        if (driveFolder.isNull() || (resolved != driveFolder && !isBelow(resolved, driveFolder))) {
            errors->append("Archive folder " + printable(folder.path) + " lies outside disk " +
                           printable(root) + ", left out of the archive size");
            continue;
        }
        if (!real.contains(resolved)) {
            real.append(resolved);
        }
    }
    QStringList outermost;
    for (const QString& candidate : qAsConst(real)) {
        const bool nested = std::any_of(real.cbegin(), real.cend(), [&](const QString& other) {
            return isBelow(candidate, other);
        });
        if (!nested) {
            outermost.append(candidate);
        }
    }
    return outermost;
}

}  // namespace

// The size of a root's archive, measured on a thread of its own from the moment it is made;
// its error lines wait for take().
class DeleteFilesToSize::ArchiveSize
{
public:
    ArchiveSize(const QStringList& folders, QVector<QByteArray> errors)
        : m_errors(std::move(errors)),
          m_megabytes(std::async(std::launch::async, [folders]() {
              double megabytes = 0.0;
              for (const QString& folder : folders) {
                  megabytes += localFolderSize(folder) / kBytesPerMegabyte;
              }
              return megabytes;
          }))
    {
    }

    double take()
    {
        for (const QByteArray& line : qAsConst(m_errors)) {
            zv_util::logError("%s", line.constData());
        }
        m_errors.clear();
        platform::keepAlive();
        return m_megabytes.get();
    }

private:
    QVector<QByteArray> m_errors;
    std::future<double> m_megabytes;
};

DeleteFilesToSize::DeleteFilesToSize(const QString& path) : FileDeleter(path) {}

void DeleteFilesToSize::deleteFilesAndRecordBdOnSize(double share)
{
    zv_util::logInfo("deleteFilesAndRecordBdOnSize begin");
    CycleChecks* checks = cycleChecks();
    const QStringList roots = archiveDisks();
    if (cycleReport() != nullptr) {
        cycleReport()->setArchiveRoots(roots);
    }
    for (const QString& root : roots) {
        const QByteArray rootText = root.toUtf8();
        zv_util::logInfo("Start disk cleaning - %s", rootText.constData());
        // Measuring a drive that is not there measures the file system under its mount point,
        // and deleting by it would delete rows whose files are intact on the missing disk.
        if (checks != nullptr && checks->blocked(root)) {
            zv_util::logInfo("Disk %s looks absent, disk cleanup skipped", rootText.constData());
            zv_util::logInfo("Stop disk cleaning - %s", rootText.constData());
            continue;
        }

        CleaningSelection selection = selectionFor(share, root);
        const quint64 freedBefore = cycleReport() != nullptr ? cycleReport()->bytesFreed() : 0;
        QVector<VideoEventRecord> page;
        while (selection.nextPage(page)) {
            if (checks != nullptr) {
                checks->deletePage(*this, page);
            } else {
                deleteFiles(buildPaths(page), page, page.size());
            }
            if (haltRequested() || (checks != nullptr && checks->blocked(root))) {
                break;  // a stop request, a database locked for this cycle, or a drive stopped
            }
        }
        if (checks != nullptr && !haltRequested()) {
            checks->endPolicy(*this);
        }
        // Only a selection read to its end says the target cannot be reached.
        const bool unreachable = selection.megabytesLeft() > 0.0 && !selection.failed() &&
                                 !haltRequested() && !(checks != nullptr && checks->blocked(root));
        // The figures the cycle reports describe the drive as it leaves it, with what its
        // protected recordings hold: summed after deleting, not while the drive is measured,
        // where it would take processor time from the walk.
        const bool measured = cycleReport() != nullptr && cycleReport()->measured(root);
        const double protectedMb = unreachable || measured ? protectedMegabytes(root) : 0.0;
        if (unreachable) {
            reportTargetUnreachable(root, selection.megabytesLeft(), protectedMb);
        }
        if (measured) {
            if (cycleReport()->bytesFreed() != freedBefore) {
                remeasure(root);
            }
            cycleReport()->driveProtected(root, protectedMb);
        }

        zv_util::logInfo("Stop disk cleaning - %s", rootText.constData());
        if (haltRequested()) {
            break;  // a stop request, or a database locked for this cycle
        }
    }
    zv_util::logInfo("deleteFilesAndRecordBdOnSize end");
}

CleaningSelection DeleteFilesToSize::selectionFor(double share, const QString& root)
{
    CleaningSelection selection = CleaningSelection::bySize(*this, root);
    // A root without a volume (checked again, with its line, when measuring) is not worth
    // counting the recordings of.
    if (platform::queryVolume(root).valid) {
        // The archive is measured while the recordings are counted: the one waits on the file
        // system, the other on the database.
        ArchiveSize archive = measureArchive(root);
        zv_util::logInfo("Events count %d", selection.count());
        if (m_whileMeasuring) {
            const std::function<void()> work = std::move(m_whileMeasuring);
            m_whileMeasuring = nullptr;
            work();
        }
        selection.setMegabytesToFree(megabytesToFree(share, root, &archive));
    } else {
        selection.setMegabytesToFree(megabytesToFree(share, root));
    }
    return selection;
}

QStringList DeleteFilesToSize::archiveDisks()
{
    QVector<ArchiveFolderRecord> folders;
    selectFolders(folders, QString());
    return archiveDisksOf(folders);
}

QStringList DeleteFilesToSize::archiveDisksOf(const QVector<ArchiveFolderRecord>& folders)
{
    QSet<QString> roots;
    for (const ArchiveFolderRecord& folder : folders) {
        roots.insert(folder.path.section(QLatin1Char('\\'), 0, 0));
    }
    QStringList sorted(roots.cbegin(), roots.cend());
    sorted.sort();
    return sorted;
}

int DeleteFilesToSize::countRecordsToDelete(double share, const QString& root,
                                            const QVector<VideoEventRecord>& records)
{
    double toClean = megabytesToFree(share, root);
    int count = 0;
    for (const VideoEventRecord& record : records) {
        if (!(toClean > 0.0)) {
            break;
        }
        toClean -= double(record.fileSize) / kBytesPerMegabyte;
        ++count;
    }
    return count;
}

double DeleteFilesToSize::megabytesToFree(double share, const QString& root)
{
    return megabytesToFree(share, root, nullptr);
}

double DeleteFilesToSize::megabytesToFree(double share, const QString& root, ArchiveSize* measured)
{
    const QByteArray rootText = root.toLocal8Bit();
    // An invalid volume reports sizes of 0, which the free-space rule below would read as a
    // full drive and answer with deletions on every cycle.
    const platform::VolumeFigures volume = platform::queryVolume(root);
    if (!volume.valid) {
        zv_util::logError("Disk %s cannot be measured, disk cleanup skipped", rootText.constData());
        return 0.0;
    }
    const double total = double(volume.totalBytes) / kBytesPerMegabyte;
    const double free = double(volume.freeBytes) / kBytesPerMegabyte;
    const double allowed = total * share;

    const double archive = measured != nullptr ? measured->take() : archiveMegabytes(root);

    zv_util::logInfo("Disk %s has a size %f", rootText.constData(), total);
    zv_util::logInfo("Disk %s has a free size %f", rootText.constData(), free);
    zv_util::logInfo("Size for Video Archive %f", allowed);
    zv_util::logInfo("Video Archive size %f", archive);
    if (cycleReport() != nullptr) {
        cycleReport()->driveMeasured(root, total, free, allowed, archive);
    }

    const double toClean = deficitMegabytes(free, allowed, archive);
    if (!(toClean > 0.0)) {
        zv_util::logInfo("Disk cleanup not performed, video archive size is valid");
        return 0.0;
    }
    zv_util::logInfo("Megabytes to cleaning %f", toClean);
    return toClean;
}

double DeleteFilesToSize::deficitMegabytes(double freeMb, double allowedMb, double archiveMb)
{
    // Short of space, free only what brings the drive back to the floor: this replaces the
    // share figure rather than adding to it.
    if (freeMb < kFloorMegabytes) {
        return kFloorMegabytes - freeMb;
    }
    return archiveMb - allowedMb;
}

double DeleteFilesToSize::archiveMegabytes(const QString& root)
{
    return measureArchive(root).take();
}

DeleteFilesToSize::ArchiveSize DeleteFilesToSize::measureArchive(const QString& root)
{
    QVector<ArchiveFolderRecord> folders;
    selectFolders(folders, kFoldersCondition, {likePrefixPattern(root)});
    QVector<QByteArray> errors;
    const QStringList measured = foldersToMeasure(root, folders, &errors);
    return ArchiveSize(measured, std::move(errors));
}

double DeleteFilesToSize::folderSize(const QString& folder)
{
    const QString local = platform::toLocalPath(folder);
    return local.isEmpty() ? 0.0 : localFolderSize(local);
}

// A drive whose every unprotected recording was selected and that is still over its share or
// under the floor: deleting cannot mend it, an operator must. One line per drive and cycle,
// naming what the protected recordings hold there, which is usually why.
void DeleteFilesToSize::reportTargetUnreachable(const QString& root, double missingMb,
                                                double protectedMb)
{
    zv_util::logError(
        "Disk %s cannot be brought within its limit: %.1f megabytes are still missing after "
        "every unprotected recording, protected recordings hold %.1f megabytes",
        root.toLocal8Bit().constData(), missingMb, protectedMb);
    if (cycleReport() != nullptr) {
        cycleReport()->targetUnreachable(root, missingMb, protectedMb);
    }
}

double DeleteFilesToSize::protectedMegabytes(const QString& root)
{
    DataRows first;
    bool ran = false;
    select(QStringLiteral("SELECT MIN(rowid) AS First FROM VideoEvents"), {}, first, &ran);
    double bytes = 0.0;
    QVariant next = ran && first.size() == 1 ? first.constFirst().value(QStringLiteral("First"))
                                             : QVariant();
    while (!next.isNull()) {
        const qlonglong low = next.toLongLong();
        const qlonglong high =
            low > std::numeric_limits<qlonglong>::max() - (kProtectedWindowRows - 1)
                ? std::numeric_limits<qlonglong>::max()
                : low + (kProtectedWindowRows - 1);
        DataRows rows;
        select(kProtectedBytesQuery, {high, likePrefixPattern(root), low, high}, rows, &ran);
        if (!ran || rows.size() != 1) {
            break;  // logged; what was summed so far stands
        }
        bytes += rows.constFirst().value(QStringLiteral("Bytes")).toDouble();
        next = high == std::numeric_limits<qlonglong>::max()
                   ? QVariant()
                   : rows.constFirst().value(QStringLiteral("Next"));
    }
    return bytes / kBytesPerMegabyte;
}

void DeleteFilesToSize::remeasure(const QString& root)
{
    const platform::VolumeFigures volume = platform::queryVolume(root);
    if (!volume.valid) {
        return;  // the figures measured before stay
    }
    QVector<ArchiveFolderRecord> folders;
    selectFolders(folders, kFoldersCondition, {likePrefixPattern(root)});
    QVector<QByteArray> errors;  // said when the drive was measured
    double archive = 0.0;
    for (const QString& folder : foldersToMeasure(root, folders, &errors)) {
        archive += localFolderSize(folder) / kBytesPerMegabyte;
    }
    cycleReport()->driveRemeasured(root, double(volume.totalBytes) / kBytesPerMegabyte,
                                   double(volume.freeBytes) / kBytesPerMegabyte, archive);
}
