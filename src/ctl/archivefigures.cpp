/*
 * Fills the figures `tidewellctl status` shows in one pass over VideoEvents. countArchive first
 * clears whatever the figures held, then maps each gIndex to the positions of the keys that carry
 * it, and lets scanEvents hand it every row. Each row adds to every key with its gIndex; a row
 * whose folder row and camera row both exist also adds to each drive root its folder text begins
 * with. Rows past a camera's retention are also sampled per root by samplePastRetention, at most
 * MissingFilesGuard::kSample of them, in scan order.
 */
#include "ctl/archivefigures.h"

#include "archive_db/oledate.h"
#include "cleaner/missingfilesguard.h"
#include "ctl/eventscan.h"
#include "ctl/installation.h"

namespace {

// Only the first root the folder begins with, compared without letter case, gets the row; once
// that root's sample is full, later rows are counted elsewhere but not sampled.
void samplePastRetention(const EventRow& row, const QString& folder, double start,
                         const QStringList& roots, ArchiveFigures* figures)
{
    for (const QString& root : roots) {
        if (!folder.startsWith(root, Qt::CaseInsensitive)) {
            continue;
        }
        QVector<VideoEventRecord>& sample = figures->pastRetention[root];
        if (sample.size() < MissingFilesGuard::kSample) {
            VideoEventRecord record;
            // A negative ID is clamped to 0, and an ID that is not a number converts to 0; either
            // way the record is marked unusable, as is one whose start is not a valid date.
            record.id = quint64(qMax<qint64>(0, row.id.toLongLong()));
            record.startTime = fromOleDate(start);
            record.fileName = row.fileName;
            record.path = folder;
            record.usable = record.id != 0 && record.startTime.isValid();
            sample.append(record);
        }
        return;
    }
}

}  // namespace

bool countArchive(const Installation& installation, const QVector<CameraKey>& cameras,
                  const QStringList& roots, ArchiveFigures* figures, QString* error)
{
    // The vector is rebuilt at the keys' size and the hashes emptied, so a reused ArchiveFigures
    // starts from zero.
    figures->cameras = QVector<CameraFigures>(cameras.size());
    figures->drives.clear();
    figures->pastRetention.clear();
    // Two keys may share a gIndex; each of them then counts the same row.
    QHash<int, QVector<int>> camerasByIndex;
    for (int i = 0; i < cameras.size(); ++i) {
        camerasByIndex[cameras.at(i).gIndex].append(i);
    }
    const QHash<qint32, QString>& folderPaths = installation.folderPaths();
    const QSet<int>& cameraRows = installation.cameraRows();
    return scanEvents(
        [&](const EventRow& row) {
            const bool numeric = isNumber(row.startTime);
            // A start that is not a number leaves the date fields untouched, though the row still
            // counts in recordings and bytes.
            const double start = numeric ? row.startTime.toDouble() : 0.0;
            const qint64 bytes = qMax<qint64>(0, row.fileSize);
            const auto path = folderPaths.constFind(row.pathId);
            // The policies' selections join a row's camera row and folder row: without both
            // no policy ever sees it.
            const bool selectable =
                path != folderPaths.constEnd() && cameraRows.contains(row.gIndex);
            for (int i : camerasByIndex.value(row.gIndex)) {
                CameraFigures& camera = figures->cameras[i];
                const CameraKey& key = cameras.at(i);
                ++camera.recordings;
                camera.bytes += bytes;
                if (row.isProtected) {
                    ++camera.protectedRecordings;
                }
                if (numeric) {
                    // The first numeric start sets both oldest and newest, since datesSeen is
                    // still false then.
                    if (!camera.datesSeen || start < camera.oldest) {
                        camera.oldest = start;
                    }
                    if (!camera.datesSeen || start > camera.newest) {
                        camera.newest = start;
                    }
                    camera.datesSeen = true;
                    if (!row.isProtected &&
                        (!camera.unprotectedDatesSeen || start < camera.oldestUnprotected)) {
                        camera.oldestUnprotected = start;
                        camera.unprotectedDatesSeen = true;
                    }
                }
                // Past retention needs a cutoff, an unprotected row with a numeric start before
                // it, and a folder text exactly equal to the key's; for example a cutoff of
                // 45000.5 takes a row starting at 45000.2 but not one at 45000.7.
                if (key.cutoff != 0.0 && !row.isProtected && numeric && start < key.cutoff &&
                    selectable && *path == key.folder) {
                    ++camera.pastRetention;
                    samplePastRetention(row, *path, start, roots, figures);
                }
            }
            if (!selectable) {
                return;
            }
            // A folder text that begins with two of the roots counts on both drives.
            for (const QString& root : roots) {
                if (path->startsWith(root, Qt::CaseInsensitive)) {
                    DriveFigures& drive = figures->drives[root];
                    if (row.isProtected) {
                        ++drive.protectedRecordings;
                        drive.protectedBytes += bytes;
                    } else {
                        ++drive.unprotected;
                        drive.unprotectedBytes += bytes;
                    }
                }
            }
        },
        error);
}
