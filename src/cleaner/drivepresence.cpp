/*
 * Decides whether a drive's archive is really there by asking three layers in turn and stopping at
 * the first that names a problem: the declared mount, the drive marker, then whether the archive
 * folders hold day folders. check turns a root such as "D:" into its local directory, runs the
 * layers, and puts the first problem into the Verdict as its reason. The last layer reads through
 * m_db: first the VideoArchive rows under the root, then VideoEvents in windows of rowids.
 * errorLine formats an absent verdict for the cycle's log.
 */
#include "cleaner/drivepresence.h"

#include "cleaner/drivemarker.h"
#include "cleaner/recordingchecks.h"
#include "platform/drivemap.h"
#include "platform/fileops.h"
#include "platform/mountpoint.h"
#include "platform/registry.h"

#include <QDate>

#include <limits>

namespace {

// Rows of VideoEvents per statement when asking whether any names a drive's folders.
const qlonglong kWindowRows = 20000;
// Archive folders named in a reason; the rest are counted.
const int kFoldersNamed = 3;

// Names the first three folder paths and counts the rest: five folders give "A, B, C and 2 more".
QString folderList(const QVector<ArchiveFolderRecord>& folders)
{
    QStringList names;
    for (int i = 0; i < folders.size() && i < kFoldersNamed; ++i) {
        names.append(folders.at(i).path);
    }
    QString text = names.join(QStringLiteral(", "));
    if (folders.size() > kFoldersNamed) {
        text += QStringLiteral(" and %1 more").arg(folders.size() - kFoldersNamed);
    }
    return text;
}

}  // namespace

DrivePresence::DrivePresence(VideoArchiveClient& db, const QString& stateFolder)
    : m_db(db), m_stateFolder(stateFolder)
{
}

DrivePresence::Verdict DrivePresence::check(const QString& root)
{
    Verdict verdict;
    verdict.root = root;
    // Only a two-character root ending in a colon is a drive letter; any other root gets no local
    // form.
    const bool letter = root.size() == 2 && root.at(1) == QLatin1Char(':');
    const QString local = letter ? platform::toLocalPath(root) : QString();
    // Without a local form the verdict keeps its NotChecked state, with this reason, and no layer
    // runs.
    if (local.isNull()) {
        verdict.reason = QStringLiteral("it has no local form");
        return verdict;
    }
    verdict.localFolder = local;
    const QChar drive = root.at(0).toUpper();
    // The first layer that finds a problem decides; the later ones are not asked.
    QString problem = declaredMountProblem(drive, local);
    if (problem.isEmpty()) {
        problem = markerProblem(drive, local);
    }
    if (problem.isEmpty()) {
        problem = emptyFoldersProblem(root);
    }
    verdict.state = problem.isEmpty() ? Verdict::State::Present : Verdict::State::Absent;
    verdict.reason = problem;
    return verdict;
}

QString DrivePresence::errorLine(const Verdict& verdict)
{
    return QStringLiteral("Drive %1 (%2) looks absent, nothing of it is deleted this cycle: %3")
        .arg(verdict.root, verdict.localFolder, verdict.reason);
}

QString DrivePresence::declaredMountProblem(QChar letter, const QString& local) const
{
    // A letter with no entry in [Mounts] gives an empty mount, and this layer finds nothing.
    const QString mount = platform::declaredMounts().value(letter);
    if (mount.isEmpty()) {
        return QString();
    }
    QString why;
    switch (platform::mountState(mount, &why)) {
        case platform::MountState::Mounted:
            break;
        case platform::MountState::NotMounted:
            return QStringLiteral("nothing is mounted at %1, its mount point in [Mounts] of %2")
                .arg(mount, platform::registryFilePath());
        case platform::MountState::Missing:
            return QStringLiteral("its mount point %1 ([Mounts] of %2) does not exist")
                .arg(mount, platform::registryFilePath());
        case platform::MountState::Unreadable:
            return QStringLiteral("its mount point %1 ([Mounts] of %2) cannot be examined: %3")
                .arg(mount, platform::registryFilePath(), why);
    }
    // Something mounted there is not enough: the drive's folder must also sit on that device, or
    // the drive counts as absent.
    if (!platform::onSameDevice(local, mount)) {
        return QStringLiteral("its folder is not on the file system mounted at %1 ([Mounts] of %2)")
            .arg(mount, platform::registryFilePath());
    }
    return QString();
}

QString DrivePresence::markerProblem(QChar letter, const QString& local) const
{
    // With no state folder the marker has no record path, so its state is NotRecorded and this
    // layer passes.
    const DriveMarker marker(letter, local, m_stateFolder);
    QString detail;
    switch (marker.state(&detail)) {
        // Never recorded, or matching: this layer finds nothing, and the empty-folders layer
        // decides.
        case DriveMarker::State::NotRecorded:
        case DriveMarker::State::Matches:
            return QString();
        case DriveMarker::State::Missing:
            return QStringLiteral(
                       "its marker %1, written %2 when the drive held its recordings, is "
                       "missing: this is not the disk they were written to (if the "
                       "disk was replaced on purpose, remove %3)")
                .arg(marker.markerFile(), detail, marker.recordFile());
        case DriveMarker::State::Different:
            return QStringLiteral(
                       "its marker %1 holds another disk's identity than the one "
                       "recorded %2 in %3: this is not the disk its recordings were "
                       "written to (if the disk was replaced on purpose, remove %3)")
                .arg(marker.markerFile(), detail, marker.recordFile());
        // detail already says which file cannot be read and why.
        case DriveMarker::State::Unreadable:
            return QStringLiteral("%1 (remove %2 to accept the disk as it is)")
                .arg(detail, marker.recordFile());
    }
    // Reached only for a State value outside the cases listed.
    return QString();
}

QString DrivePresence::emptyFoldersProblem(const QString& root)
{
    QVector<ArchiveFolderRecord> folders;
    // Archive folders whose Path matches the root's prefix pattern, with '!' as the LIKE escape
    // character.
    m_db.selectFolders(folders, QStringLiteral("WHERE Path LIKE ? ESCAPE '!'"),
                       {likePrefixPattern(root)});
    for (const ArchiveFolderRecord& folder : qAsConst(folders)) {
        const QString local = platform::toLocalPath(folder.path);
        // A folder without a local form is skipped, the same as one holding no day folder.
        if (local.isNull()) {
            continue;
        }
        for (const platform::FolderEntry& entry : platform::listFolder(local)) {
            // One day folder in any archive folder is enough for the drive to count as present.
            if (entry.isDirectory && isDayFolderName(entry.name)) {
                return QString();
            }
        }
    }
    // No archive folder is on the drive, so the database lists nothing there and the drive counts
    // as present.
    if (folders.isEmpty()) {
        return QString();
    }

    // Not one day folder: absent when the database lists recordings there. Windows of rowids,
    // each a short read, until one names a folder of the drive.
    const QString empty = QStringLiteral("none of its archive folders (%1) holds a day folder")
                              .arg(folderList(folders));
    DataRows first;
    bool ran = false;
    // MIN(rowid) of an empty table is NULL, so the loop below does not run and the drive counts as
    // present.
    m_db.select(QStringLiteral("SELECT MIN(rowid) AS First FROM VideoEvents"), {}, first, &ran);
    if (!ran || first.size() != 1) {
        return empty + QStringLiteral(
                           ", and the database could not be asked whether it lists "
                           "recordings there (%1)")
                           .arg(m_db.lastErrorText());
    }
    QVariant next = first.constFirst().value(QStringLiteral("First"));
    while (!next.isNull()) {
        const qlonglong low = next.toLongLong();
        // The window runs from low to high inclusive, kWindowRows rowids wide; low 1 gives high
        // 20000. Near the largest qlonglong, high is clamped there instead of overflowing.
        const qlonglong high = low > std::numeric_limits<qlonglong>::max() - (kWindowRows - 1)
                                   ? std::numeric_limits<qlonglong>::max()
                                   : low + (kWindowRows - 1);
        DataRows rows;
        // One statement answers both whether a row in this window names a folder under the root
        // and which rowid starts the next window, so a gap in the rowids costs no empty windows.
        m_db.select(QStringLiteral("SELECT EXISTS (SELECT 1 FROM VideoEvents JOIN VideoArchive ON "
                                   "VideoEvents.PathID=VideoArchive.ID WHERE VideoArchive.Path "
                                   "LIKE ? ESCAPE '!' AND VideoEvents.rowid >= ? AND "
                                   "VideoEvents.rowid <= ?) AS Found, (SELECT MIN(rowid) FROM "
                                   "VideoEvents WHERE rowid > ?) AS Next"),
                    {likePrefixPattern(root), low, high, high}, rows, &ran);
        if (!ran || rows.size() != 1) {
            return empty + QStringLiteral(
                               ", and the database could not be asked whether it "
                               "lists recordings there (%1)")
                               .arg(m_db.lastErrorText());
        }
        // Any match ends the search: the folders hold no day folder while rows still name them.
        if (rows.constFirst().value(QStringLiteral("Found")).toInt() != 0) {
            return empty + QStringLiteral(" while the database lists recordings in them");
        }
        // A window ending at the largest qlonglong has nothing after it; otherwise a NULL Next, no
        // rowid beyond high, ends the loop and the drive counts as present.
        next = high == std::numeric_limits<qlonglong>::max()
                   ? QVariant()
                   : rows.constFirst().value(QStringLiteral("Next"));
    }
    return QString();
}
