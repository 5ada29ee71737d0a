/*
 * Builds the `plan` report: what the next cleaning cycle would delete, found by running the
 * cleaner's own selection and check classes without deleting anything. planReport first probes
 * VideoEvents, then drives a Plan in a fixed order: clock, agePolicy, diskSharePolicy, totals. The
 * age pass records the IDs and on-disk bytes it would remove. The disk-share pass then skips those
 * recordings and counts their space as already freed. Both passes send each recording through the
 * cycle's missing-files guard and the deleter's checks, and count it into group, camera, drive and
 * overall Totals. planText renders that report as tables and lines of text.
 */
#include "ctl/plancommand.h"

#include "cleaner/cleaningselection.h"
#include "cleaner/cyclechecks.h"
#include "cleaner/cyclereport.h"
#include "cleaner/deletefilestointerval.h"
#include "cleaner/deletefilestosize.h"
#include "cleaner/recordingchecks.h"
#include "ctl/cameraassessment.h"
#include "ctl/installation.h"
#include "ctl/report.h"
#include "ctl/texttable.h"
#include "platform/drivemap.h"
#include "platform/volume.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QMap>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <functional>
#include <limits>
#include <optional>

namespace {

// The cleaner works in megabytes of 2^20 bytes. Each figure in the report is converted back to
// bytes with this same factor.
constexpr double kBytesPerMegabyte = 1048576.0;
// The format of each recording's "start" and of each camera's "cutoff" in the report.
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// The cycle's own selection code (cleaner/cleaningselection.h), read page by page. The age
// policy's: the recordings of one camera past its retention.
void ageSelection(CleaningSelection& selection,
                  const std::function<void(const VideoEventRecord&)>& visit)
{
    // Reads every page until nextPage reports no more. The age listing has no early stop, unlike
    // the disk-share one.
    QVector<VideoEventRecord> page;
    while (selection.nextPage(page)) {
        for (const VideoEventRecord& record : qAsConst(page)) {
            visit(record);
        }
    }
}

// The disk-share policy's: the root's unprotected recordings, oldest first, with no limit set
// (the plan decides where the drive's target is covered), for as long as `visit` wants more.
void shareSelection(DeleteFilesToSize& policy, const QString& root,
                    const std::function<bool(const VideoEventRecord&)>& visit)
{
    // The infinite target keeps the selection itself from stopping at any size. Running out of
    // records or `visit` returning false are the only ways the loop ends.
    CleaningSelection selection = CleaningSelection::bySize(policy, root);
    selection.setMegabytesToFree(std::numeric_limits<double>::infinity());
    QVector<VideoEventRecord> page;
    while (selection.nextPage(page)) {
        for (const VideoEventRecord& record : qAsConst(page)) {
            if (!visit(record)) {
                return;
            }
        }
    }
}

QString rootOf(const QString& path, const QStringList& roots)
{
    // The first root that is a case-insensitive prefix wins, so the order of `roots` decides
    // between overlapping roots. An empty root is a prefix of every path and claims any path no
    // earlier root matched. When nothing matches, the result is empty.
    for (const QString& root : roots) {
        if (path.startsWith(root, Qt::CaseInsensitive)) {
            return root;
        }
    }
    return QString();
}

// The bytes the archive walk counts for a recording's file: its size when it is a regular
// file (not a link) where its path leads.
qint64 bytesOnDisk(const QString& windowsPath)
{
    // A path with no local form counts 0 bytes. So do links and anything that is not a regular
    // file, which keeps the freed figure in line with what the archive walk would have counted.
    const QString local = platform::toLocalPath(windowsPath);
    if (local.isNull()) {
        return 0;
    }
    const QFileInfo info(local);
    return info.isFile() && !info.isSymLink() ? info.size() : 0;
}

// Recordings and bytes the cycle deletes, and recordings it will refuse, of one group.
struct Total
{
    int count = 0;
    qint64 bytes = 0;
    int refused = 0;

    // A refused recording raises only `refused`. Its size never enters `bytes`, because the cycle
    // will not delete it.
    void add(const VideoEventRecord& record, bool refusedByDeleter)
    {
        if (refusedByDeleter) {
            ++refused;
        } else {
            ++count;
            bytes += qint64(record.fileSize);
        }
    }
    void into(QJsonObject& object) const
    {
        object[QStringLiteral("count")] = count;
        object[QStringLiteral("bytes")] = bytes;
        object[QStringLiteral("refused")] = refused;
    }
};

// Holds the state shared by the two passes. agePolicy fills m_byAgeIds and m_freedByAge, which
// diskSharePolicy reads, so agePolicy must run first. One CycleChecks and its guard serve both
// passes, as in a single cycle. m_byShare must stay declared before m_roots and m_cycleChecks,
// because the constructor builds both of them from it.
class Plan
{
public:
    // The current time is taken once, here, so the clock check and the drive checks see the same
    // moment for the whole plan.
    explicit Plan(Installation& installation)
        : m_installation(installation),
          m_byShare(installation.databasePath()),
          m_roots(m_byShare.archiveDisks()),
          m_cycleChecks(m_byShare, installation.cameras(), installation.installFolder(),
                        QDateTime::currentDateTime(), nullptr)
    {
    }

    QJsonArray agePolicy();
    QJsonArray diskSharePolicy();
    QJsonObject totals() const;
    // The clock as the cycle's check finds it (a held age policy is a problem).
    QJsonObject clock();
    Problems& problems() { return m_problems; }

private:
    // One camera of the age policy's listing: recordings the guard held back join it when
    // they are let go.
    struct AgeEntry
    {
        QJsonObject entry;
        QString why;
        QJsonArray recordings;
        Total group;
        QString firstRefusal;
    };
    // Lists what the cycle's missing-files guard lets through, each under its camera.
    void listByAge(const MissingFilesGuard::Batch& admitted, QVector<AgeEntry>& entries,
                   const QHash<QString, int>& byCamera);

    // The recording as listed, counted into `group` and the totals; whether the deleter's
    // checks will refuse it goes into `refused`.
    QJsonObject listed(const VideoEventRecord& record, const QString& path, const QString& why,
                       const QString& root, Total* group, bool* refused);
    // A problem for the group's refused recordings, if it has any.
    void refusedProblem(const Total& group, const QString& who, const QJsonObject& about);
    // The drive's verdict when it looks absent, and its problem.
    void absentDrive(QJsonObject& drive, const QString& root, const QString& absence);

    Installation& m_installation;
    // The deleter's own checks, over the whole plan as over a whole cycle.
    RecordingChecks m_checks;
    // Filled from an "archive_folder_missing" refusal. A later silent refusal in the same folder
    // takes its text from here; if a silent one comes first, its text is empty.
    QHash<QString, QString> m_folderRefusals;  // archive folder text -> its refusal's text
    // A scratch slot shared by listed and refusedProblem. Age recordings of different cameras can
    // come back from the guard interleaved, so listByAge swaps each camera's own value in and out
    // around every call.
    QString m_firstRefusal;                    // of the group being listed
    DeleteFilesToSize m_byShare;
    QStringList m_roots;
    // The checks a cycle makes before it deletes, and its missing-files guard over the listing.
    CycleChecks m_cycleChecks;
    Problems m_problems;
    // IDs the age pass lists without refusal. The disk-share pass skips them, because they are
    // gone before it reads.
    QSet<quint64> m_byAgeIds;
    QHash<QString, qint64> m_freedByAge;  // root -> bytes the walk will no longer find
    // QMap keeps the totals sorted by camera name and by root in the report.
    QMap<QString, Total> m_byCamera;
    QMap<QString, Total> m_byDrive;
    Total m_total;
    QJsonArray m_notes;
};

QJsonObject Plan::listed(const VideoEventRecord& record, const QString& path, const QString& why,
                         const QString& root, Total* group, bool* refused)
{
    Location location;
    // Runs the deleter's own checks on the recording. A non-empty code means the deleter will
    // refuse it, and the refusal is listed with the recording.
    const Verdict verdict = m_checks.locate(path, record, &location);
    *refused = !verdict.code.isEmpty();
    QJsonValue refusal;
    if (*refused) {
        // A silent refusal is one the cycle logs once per folder: the folder's text says why.
        QString text = verdict.refusal;
        if (verdict.silent) {
            text = m_folderRefusals.value(record.path);
        } else if (verdict.code == QLatin1String("archive_folder_missing")) {
            m_folderRefusals.insert(record.path, text);
        }
        refusal = QJsonObject{{QStringLiteral("code"), verdict.code}, {QStringLiteral("text"), text}};
        if (m_firstRefusal.isEmpty()) {
            m_firstRefusal = text;
        }
    }
    // The same record goes once into each of four totals: its group, its camera, its drive and the
    // whole plan. A refused one raises only their `refused` counts.
    for (Total* t : {group, &m_byCamera[record.cameraName], &m_byDrive[root], &m_total}) {
        t->add(record, *refused);
    }
    return QJsonObject{{QStringLiteral("id"), qint64(record.id)},
                       {QStringLiteral("camera"), record.cameraName},
                       {QStringLiteral("start"), record.startTime.toString(kTimeFormat)},
                       {QStringLiteral("path"), path},
                       {QStringLiteral("bytes"), qint64(record.fileSize)},
                       {QStringLiteral("why"), why},
                       {QStringLiteral("refusal"), refusal}};
}

void Plan::refusedProblem(const Total& group, const QString& who, const QJsonObject& about)
{
    // Reports the refusal count together with the first refusal text seen in the group. It clears
    // that text either way, so the next group starts fresh.
    if (group.refused > 0) {
        m_problems.add(QStringLiteral("recordings_refused"),
                       QStringLiteral("%1: the deleter's checks will refuse %2 (%3)")
                           .arg(who,
                                countText(group.refused, QStringLiteral("recording"),
                                          QStringLiteral("recordings")),
                                m_firstRefusal),
                       about);
    }
    m_firstRefusal.clear();
}

void Plan::listByAge(const MissingFilesGuard::Batch& admitted, QVector<AgeEntry>& entries,
                     const QHash<QString, int>& byCamera)
{
    // `records` and `paths` are parallel lists. A batch from settle may hold records of several
    // cameras, and each is filed under its own camera's entry.
    for (int i = 0; i < admitted.records.size(); ++i) {
        const VideoEventRecord& record = admitted.records.at(i);
        // A camera with no entry, shown as -1, has nothing listed.
        const int at = byCamera.value(record.cameraName, -1);
        if (at < 0) {
            continue;
        }
        AgeEntry& camera = entries[at];
        const QString& path = admitted.paths.at(i);
        const QString root = rootOf(record.path, m_roots);
        bool refused = false;
        // Brings this camera's first refusal into the shared slot and stores it back after
        // listing. Otherwise a refusal of one camera could be reported under another.
        m_firstRefusal = camera.firstRefusal;
        camera.recordings.append(listed(record, path, camera.why, root, &camera.group, &refused));
        camera.firstRefusal = m_firstRefusal;
        if (!refused) {
            // A refused recording stays: the disk-share policy finds it again.
            m_byAgeIds.insert(record.id);
            // Counted against the record's root. diskSharePolicy adds these bytes to the drive's
            // free space and takes them off its archive size.
            m_freedByAge[root] += bytesOnDisk(path);
        }
    }
}

// The age policy first, camera by camera, as the cycle runs it: held for the clock, a camera
// whose drive looks absent left alone, and the rest through the missing-files guard.
QJsonArray Plan::agePolicy()
{
    DeleteFilesToInterval byAge(m_installation.databasePath());
    // The census gathers for the cameras a cycle would clean by age now.
    QVector<CameraSettings> cleanedByAge;
    // The selection is told only about the cameras a cycle would clean by age now: none while the
    // age policy is held. Otherwise it includes each camera whose settings did not load, or whose
    // archive folder's drive is not blocked.
    for (const CameraSettings& camera : m_installation.cameras()) {
        if (!m_cycleChecks.ageHeld() && (!camera.settingsLoaded() ||
                                         !m_cycleChecks.blocked(camera.archiveSettings().archiveFolder))) {
            cleanedByAge.append(camera);
        }
    }
    byAge.setCameras(cleanedByAge);
    // One guard spans all cameras. It is settled only after the last camera, so recordings it held
    // back are listed at the end under their own cameras.
    MissingFilesGuard& guard = m_cycleChecks.guard();
    QVector<AgeEntry> entries;
    QHash<QString, int> byCamera;
    for (const CameraSettings& camera : m_installation.cameras()) {
        const CameraAssessment assessment = assessCamera(camera, m_installation, &m_problems);
        AgeEntry item;
        item.entry = assessment.toJson();
        item.entry[QStringLiteral("camera")] = camera.name;
        item.entry[QStringLiteral("gindex")] = camera.gIndex();
        item.entry[QStringLiteral("cutoff")] = QJsonValue();
        item.entry[QStringLiteral("blocked")] = QJsonValue();
        QString absence;
        bool cleaned = false;
        // A held clock outranks an absent drive. A camera the assessment does not clean by age
        // never gets a "blocked" object, whatever the clock or drive.
        if (assessment.cleanedByAge() && m_cycleChecks.ageHeld()) {
            item.entry[QStringLiteral("blocked")] = QJsonObject{
                {QStringLiteral("code"), QStringLiteral("age_policy_held")},
                {QStringLiteral("text"), m_cycleChecks.clock().summary}};
        } else if (assessment.cleanedByAge() && m_cycleChecks.blocked(assessment.folder, &absence)) {
            item.entry[QStringLiteral("blocked")] = QJsonObject{
                {QStringLiteral("code"), QStringLiteral("drive_absent")},
                {QStringLiteral("text"),
                 QStringLiteral("its drive %1 looks absent: %2")
                     .arg(assessment.folder.section(QLatin1Char('\\'), 0, 0), absence)}};
        } else {
            cleaned = assessment.cleanedByAge();
        }
        // When no selection comes back, the entry keeps a null cutoff. planText then shows the
        // camera's state text instead of a listing.
        std::optional<CleaningSelection> selection =
            cleaned ? byAge.selectionFor(camera) : std::nullopt;
        // The index is stored rather than a reference, because a later append may move the
        // vector's items. It is stored before the append, so it is the new item's position.
        byCamera.insert(camera.name, int(entries.size()));
        entries.append(item);
        if (selection) {
            const QString cutoff = byAge.cutoffDate(assessment.retentionDays).toString(kTimeFormat);
            entries.last().entry[QStringLiteral("cutoff")] = cutoff;
            entries.last().why = QStringLiteral("past retention (%1, started before %2)")
                                     .arg(daysText(assessment.retentionDays), cutoff);
            ageSelection(*selection, [&](const VideoEventRecord& record) {
                // Each record is offered alone, with its built path. admit returns whatever the
                // guard lets through now, which may include records it held earlier.
                listByAge(m_cycleChecks.admit({{record}, byAge.buildPaths({record})}), entries, byCamera);
            });
        }
    }
    // Lists what the guard still holds once every camera has been read.
    listByAge(guard.settle(), entries, byCamera);

    QJsonArray cameras;
    for (AgeEntry& item : entries) {
        const QString name = item.entry.value(QStringLiteral("camera")).toString();
        const qint64 gIndex = jsonInt(item.entry.value(QStringLiteral("gindex")));
        // The refusal problems are raised only after the settled batch is listed, so each camera's
        // count includes the recordings the guard released late.
        m_firstRefusal = item.firstRefusal;
        refusedProblem(item.group, QStringLiteral("camera %1 (GIndex %2)").arg(name).arg(gIndex),
                       QJsonObject{{QStringLiteral("camera"), name}, {QStringLiteral("gindex"), gIndex}});
        item.group.into(item.entry);
        item.entry[QStringLiteral("recordings")] = item.recordings;
        cameras.append(item.entry);
    }
    return cameras;
}

// Then the disk-share policy, drive by drive, on the drive as the age policy leaves it: the
// files it removes no longer count, and their space is free.
QJsonArray Plan::diskSharePolicy()
{
    QJsonArray drives;
    for (const QString& root : qAsConst(m_roots)) {
        QJsonObject drive{{QStringLiteral("root"), root}};
        // Every figure starts as null, so an absent or unmeasurable drive still carries each key.
        for (const char* key : {"total_bytes", "free_bytes", "allowed_bytes", "archive_bytes",
                                "freed_by_age_bytes", "to_free_bytes", "missing_bytes"}) {
            drive[QLatin1String(key)] = QJsonValue();
        }
        const QJsonObject about{{QStringLiteral("drive"), root}};
        QJsonArray recordings;
        Total group;
        QString absence;
        // A drive that looks absent lists nothing and raises its problem.
        if (m_cycleChecks.blocked(root, &absence)) {
            absentDrive(drive, root, absence);
            group.into(drive);
            drive[QStringLiteral("recordings")] = recordings;
            drives.append(drive);
            continue;
        }
        const platform::VolumeFigures volume = platform::queryVolume(root);
        if (!volume.valid) {
            drive[QStringLiteral("verdict")] = QStringLiteral("not_measurable");
            drive[QStringLiteral("verdict_text")] = QStringLiteral("cannot be measured, skipped");
            m_problems.add(QStringLiteral("drive_not_measurable"),
                           QStringLiteral("drive %1 cannot be measured (no local form or no "
                                          "volume): the disk-share policy skips it")
                               .arg(root.isEmpty() ? QStringLiteral("(network path)") : root),
                           about);
            group.into(drive);
            drive[QStringLiteral("recordings")] = recordings;
            drives.append(drive);
            continue;
        }
        // Works in megabytes. Bytes the age policy frees are added to the free space and taken off
        // the archive size, which is clamped at zero. With 4,000 MB freed by age, an archive
        // measured at 520,000 MB counts as 516,000 MB. deficitMegabytes then gives what must still
        // be freed.
        const qint64 freedBytes = m_freedByAge.value(root);
        const double freed = double(freedBytes) / kBytesPerMegabyte;
        const double totalMb = double(volume.totalBytes) / kBytesPerMegabyte;
        const double freeMb = double(volume.freeBytes) / kBytesPerMegabyte + freed;
        const double allowedMb = totalMb * m_installation.share();
        const double archiveMb = qMax(0.0, m_byShare.archiveMegabytes(root) - freed);
        const double toFree = DeleteFilesToSize::deficitMegabytes(freeMb, allowedMb, archiveMb);
        // Each record offered to the guard takes its size off this copy. Whatever is left above
        // zero after the last unprotected recording is the missing amount.
        double toClean = toFree;
        drive[QStringLiteral("total_bytes")] = qint64(volume.totalBytes);
        drive[QStringLiteral("free_bytes")] = wholeBytes(freeMb * kBytesPerMegabyte);
        drive[QStringLiteral("allowed_bytes")] = wholeBytes(allowedMb * kBytesPerMegabyte);
        drive[QStringLiteral("archive_bytes")] = wholeBytes(archiveMb * kBytesPerMegabyte);
        drive[QStringLiteral("freed_by_age_bytes")] = freedBytes;
        drive[QStringLiteral("to_free_bytes")] = wholeBytes(qMax(0.0, toFree) * kBytesPerMegabyte);
        drive[QStringLiteral("missing_bytes")] = 0;
        if (toClean > 0.0) {
            const QString why =
                QStringLiteral("oldest on %1 until %2 are freed")
                    .arg(root, byteSizeText(quint64(wholeBytes(toFree * kBytesPerMegabyte))));
            const auto list = [&](const MissingFilesGuard::Batch& admitted) {
                for (int i = 0; i < admitted.records.size(); ++i) {
                    bool refused = false;
                    recordings.append(listed(admitted.records.at(i), admitted.paths.at(i), why,
                                             root, &group, &refused));
                }
            };
            MissingFilesGuard& guard = m_cycleChecks.guard();
            shareSelection(m_byShare, root, [&](const VideoEventRecord& record) {
                // Returning true skips the recording and keeps reading.
                if (m_byAgeIds.contains(record.id)) {
                    return true;  // gone by age before the disk-share policy reads
                }
                // Stops once the target is covered, or once the guard has blocked the drive in the
                // middle of the listing.
                if (!(toClean > 0.0) || m_cycleChecks.blocked(root)) {
                    return false;
                }
                toClean -= double(record.fileSize) / kBytesPerMegabyte;
                list(m_cycleChecks.admit({{record}, m_byShare.buildPaths({record})}));
                return true;
            });
            // Lists what the guard still holds for this drive.
            list(guard.settle());
        }
        // The verdicts are tried in order: absent, within limit, target unreachable, over limit.
        // "over_limit" means the listing covers the deficit.
        if (m_cycleChecks.blocked(root, &absence)) {
            // The guard stopped it while the policy read: what went before stays listed.
            absentDrive(drive, root, absence);
        } else if (!(toFree > 0.0)) {
            drive[QStringLiteral("verdict")] = QStringLiteral("within_limit");
            drive[QStringLiteral("verdict_text")] = QStringLiteral("within its limit");
        } else if (toClean > 0.0) {
            // For example, if 3,000 MB must be freed and every unprotected recording adds up to
            // 2,000 MB, 1,000 MB remain. That is 1,048,576,000 bytes.
            const qint64 missing = wholeBytes(toClean * kBytesPerMegabyte);
            drive[QStringLiteral("missing_bytes")] = missing;
            drive[QStringLiteral("verdict")] = QStringLiteral("target_unreachable");
            drive[QStringLiteral("verdict_text")] =
                QStringLiteral(
                    "target unreachable: %1 still missing after every unprotected "
                    "recording")
                    .arg(byteSizeText(quint64(missing)));
            m_problems.add(QStringLiteral("drive_target_unreachable"),
                           QStringLiteral("drive %1 cannot be brought within its limit: %2 still "
                                          "missing after every unprotected recording")
                               .arg(root, byteSizeText(quint64(missing))),
                           about);
        } else {
            drive[QStringLiteral("verdict")] = QStringLiteral("over_limit");
            drive[QStringLiteral("verdict_text")] = QStringLiteral("over its limit");
        }
        refusedProblem(group, QStringLiteral("drive %1").arg(root), about);
        // The note tells the reader that this drive's figures already count the age policy's files
        // as gone and their space as free.
        if (freedBytes > 0) {
            m_notes.append(QStringLiteral("on %1 the disk-share figures count the %2 of files the "
                                          "age policy removes first as gone and free")
                               .arg(root, byteSizeText(quint64(freedBytes))));
        }
        group.into(drive);
        drive[QStringLiteral("recordings")] = recordings;
        drives.append(drive);
    }
    return drives;
}

void Plan::absentDrive(QJsonObject& drive, const QString& root, const QString& absence)
{
    drive[QStringLiteral("verdict")] = QStringLiteral("absent");
    drive[QStringLiteral("verdict_text")] =
        QStringLiteral("looks absent, nothing of it is deleted: %1").arg(absence);
    m_problems.add(QStringLiteral("drive_absent"),
                   QStringLiteral("drive %1 (%2) looks absent: %3; the next cycle deletes nothing "
                                  "of it")
                       .arg(root, platform::toLocalPath(root), absence),
                   QJsonObject{{QStringLiteral("drive"), root}});
}

QJsonObject Plan::clock()
{
    // clockReport also adds the problem raised when the age policy is held.
    return clockReport(m_cycleChecks.clock(), QDateTime::currentDateTime(), &m_problems);
}

// m_total's count, bytes and refused go at the top level next to the lists. planReport copies them
// into the report, where recordingsText reads the grand total.
QJsonObject Plan::totals() const
{
    QJsonArray cameras;
    for (auto it = m_byCamera.cbegin(); it != m_byCamera.cend(); ++it) {
        QJsonObject entry{{QStringLiteral("camera"), it.key()}};
        it.value().into(entry);
        cameras.append(entry);
    }
    QJsonArray drives;
    for (auto it = m_byDrive.cbegin(); it != m_byDrive.cend(); ++it) {
        QJsonObject entry{{QStringLiteral("drive"), it.key()}};
        it.value().into(entry);
        drives.append(entry);
    }
    QJsonObject totals{{QStringLiteral("by_camera"), cameras},
                       {QStringLiteral("by_drive"), drives},
                       {QStringLiteral("notes"), m_notes}};
    m_total.into(totals);
    return totals;
}

QString listingText(const QJsonArray& recordings)
{
    QVector<QStringList> rows{{QStringLiteral("ID"), QStringLiteral("Camera"),
                               QStringLiteral("Start"), QStringLiteral("Size"),
                               QStringLiteral("Path")}};
    QString refusals;
    for (const QJsonValue& value : recordings) {
        const QJsonObject r = value.toObject();
        rows.append({QString::number(jsonInt(r.value(QStringLiteral("id")))),
                     r.value(QStringLiteral("camera")).toString(),
                     r.value(QStringLiteral("start")).toString(),
                     jsonSizeText(r.value(QStringLiteral("bytes"))),
                     r.value(QStringLiteral("path")).toString()});
        const QJsonObject refusal = r.value(QStringLiteral("refusal")).toObject();
        if (!refusal.isEmpty()) {
            // A refusal is shown after the path, in the last column, so the table keeps five
            // columns.
            rows.last()[4] +=
                QStringLiteral("  REFUSED: ") + refusal.value(QStringLiteral("text")).toString();
        }
    }
    return textTable(rows, 4, {0, 3});
}

QString totalsText(const QJsonArray& totals, const QString& key, const QString& heading)
{
    // The Refused column appears only when some group has a refusal. Then every row gets it, so
    // the columns stay aligned.
    bool anyRefused = false;
    for (const QJsonValue& value : totals) {
        anyRefused = anyRefused || jsonInt(value.toObject().value(QStringLiteral("refused"))) > 0;
    }
    QVector<QStringList> rows{{heading, QStringLiteral("Recordings"), QStringLiteral("Size")}};
    if (anyRefused) {
        rows.first().append(QStringLiteral("Refused"));
    }
    for (const QJsonValue& value : totals) {
        const QJsonObject t = value.toObject();
        rows.append({t.value(key).toString(),
                     QString::number(jsonInt(t.value(QStringLiteral("count")))),
                     jsonSizeText(t.value(QStringLiteral("bytes")))});
        if (anyRefused) {
            rows.last().append(QString::number(jsonInt(t.value(QStringLiteral("refused")))));
        }
    }
    return textTable(rows, 2, {1, 2, 3});
}

// Reads count, bytes and refused from any object that carries them: a camera entry, a drive or the
// whole report.
QString recordingsText(const QJsonObject& group)
{
    QString text = countText(jsonInt(group.value(QStringLiteral("count"))),
                             QStringLiteral("recording"), QStringLiteral("recordings")) +
                   QStringLiteral(", ") + jsonSizeText(group.value(QStringLiteral("bytes")));
    const qint64 refused = jsonInt(group.value(QStringLiteral("refused")));
    if (refused > 0) {
        text += QStringLiteral("; the deleter will refuse %1 more").arg(refused);
    }
    return text;
}

}  // namespace

QJsonObject planReport(Installation& installation)
{
    QJsonObject report = newReport(QStringLiteral("plan"));
    report[QStringLiteral("error")] = QJsonValue();
    {
        // When VideoEvents cannot be read, the report holds only the error and one problem. No
        // Plan is built.
        QSqlQuery probe(QSqlDatabase::database());
        if (!probe.exec(QStringLiteral("SELECT rowid FROM VideoEvents LIMIT 1"))) {
            const QString error = QStringLiteral("VideoEvents could not be read: %1; no plan")
                                      .arg(probe.lastError().text());
            Problems problems;
            problems.add(QStringLiteral("database_unreadable"), error);
            report[QStringLiteral("error")] = error;
            report[QStringLiteral("problems")] = problems.toJson();
            return report;
        }
    }

    // The order matters: the clock first, then the age policy, whose IDs and freed bytes the
    // disk-share policy needs, then the totals both of them filled.
    Plan plan(installation);
    report[QStringLiteral("age_held")] = plan.clock();
    report[QStringLiteral("age")] = plan.agePolicy();
    report[QStringLiteral("disk_share")] = plan.diskSharePolicy();
    const QJsonObject totals = plan.totals();
    for (auto it = totals.constBegin(); it != totals.constEnd(); ++it) {
        report[it.key()] = it.value();
    }
    // The share and unreadable-part problems are added after the plan's own problems, so they come
    // last in the list.
    if (!installation.shareProblem().isEmpty()) {
        plan.problems().add(QStringLiteral("share_invalid"), installation.shareProblem());
    }
    for (const QString& part : installation.unreadable()) {
        plan.problems().add(QStringLiteral("database_unreadable"),
                            QStringLiteral("could not read %1").arg(part));
    }
    report[QStringLiteral("problems")] = plan.problems().toJson();
    return report;
}

QString planText(const QJsonObject& report)
{
    // A report that carries an error prints only that error.
    if (report.value(QStringLiteral("error")).isString()) {
        return report.value(QStringLiteral("error")).toString() + QLatin1Char('\n');
    }
    QString text = QStringLiteral("Age policy\n");
    const QJsonObject clock = report.value(QStringLiteral("age_held")).toObject();
    if (clock.value(QStringLiteral("state")).toString() == QLatin1String("held")) {
        text += QStringLiteral("  held this cycle, nothing is deleted by age: %1\n")
                    .arg(clock.value(QStringLiteral("error")).toString());
    }
    for (const QJsonValue& value : report.value(QStringLiteral("age")).toArray()) {
        const QJsonObject c = value.toObject();
        text += QStringLiteral("  %1 (GIndex %2)")
                    .arg(c.value(QStringLiteral("camera")).toString())
                    .arg(jsonInt(c.value(QStringLiteral("gindex"))));
        // A blocked camera shows its reason. A camera with no cutoff was not cleaned by age and
        // shows its state text instead.
        if (c.value(QStringLiteral("blocked")).isObject()) {
            text += QStringLiteral(": not cleaned this cycle, ") +
                    c.value(QStringLiteral("blocked")).toObject().value(QStringLiteral("text")).toString() +
                    QLatin1Char('\n');
            continue;
        }
        if (!c.value(QStringLiteral("cutoff")).isString()) {
            text += QStringLiteral(": ") + c.value(QStringLiteral("state_text")).toString() +
                    QLatin1Char('\n');
            continue;
        }
        text += QStringLiteral(", retention %1: %2, started before %3\n")
                    .arg(c.value(QStringLiteral("state_text")).toString(), recordingsText(c),
                         c.value(QStringLiteral("cutoff")).toString());
        if (!c.value(QStringLiteral("recordings")).toArray().isEmpty()) {
            text += listingText(c.value(QStringLiteral("recordings")).toArray());
        }
    }
    text += QStringLiteral("\nDisk-share policy\n");
    for (const QJsonValue& value : report.value(QStringLiteral("disk_share")).toArray()) {
        const QJsonObject d = value.toObject();
        text += QStringLiteral("  %1 %2").arg(d.value(QStringLiteral("root")).toString(),
                                              d.value(QStringLiteral("verdict_text")).toString());
        // archive_bytes is a number only for a measured drive. An absent or unmeasurable drive
        // shows its verdict alone.
        if (d.value(QStringLiteral("archive_bytes")).isDouble()) {
            text +=
                QStringLiteral(" (archive %1, allowed %2, free %3; to free %4): %5")
                    .arg(jsonSizeText(d.value(QStringLiteral("archive_bytes"))),
                         jsonSizeText(d.value(QStringLiteral("allowed_bytes"))),
                         jsonSizeText(d.value(QStringLiteral("free_bytes"))),
                         jsonSizeText(d.value(QStringLiteral("to_free_bytes"))), recordingsText(d));
        }
        text += QLatin1Char('\n');
        if (!d.value(QStringLiteral("recordings")).toArray().isEmpty()) {
            text += listingText(d.value(QStringLiteral("recordings")).toArray());
        }
    }
    text += QStringLiteral("\nTotals per camera\n") +
            totalsText(report.value(QStringLiteral("by_camera")).toArray(),
                       QStringLiteral("camera"), QStringLiteral("Camera"));
    text += QStringLiteral("Totals per drive\n") +
            totalsText(report.value(QStringLiteral("by_drive")).toArray(), QStringLiteral("drive"),
                       QStringLiteral("Drive"));
    for (const QJsonValue& note : report.value(QStringLiteral("notes")).toArray()) {
        text += QStringLiteral("Note: ") + note.toString() + QLatin1Char('\n');
    }
    // Reads the top-level count, bytes and refused merged in from totals().
    text += QStringLiteral("\nThe next cycle would delete %1.\n").arg(recordingsText(report));
    return text + QLatin1Char('\n') + problemsText(report);
}
