#include "ctl/plancommand.h"

#include "archive_db/oledate.h"
#include "cleaner/cleaningselection.h"
#include "cleaner/cyclechecks.h"
#include "cleaner/deletefilestointerval.h"
#include "cleaner/deletefilestosize.h"
#include "ctl/installation.h"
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

constexpr double kBytesPerMegabyte = 1048576.0;
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// The cycle's own selection code (cleaner/cleaningselection.h), read page by page. The age
// policy's: the recordings of one camera past its retention; false when the camera is not
// cleaned by age.
bool ageSelection(DeleteFilesToInterval& policy, const CameraSettings& camera,
                  const std::function<void(const VideoEventRecord&)>& visit)
{
    std::optional<CleaningSelection> selection = policy.selectionFor(camera);
    if (!selection) {
        return false;
    }
    QVector<VideoEventRecord> page;
    while (selection->nextPage(page)) {
        for (const VideoEventRecord& record : qAsConst(page)) {
            visit(record);
        }
    }
    return true;
}

// The disk-share policy's: the root's unprotected recordings, oldest first, with no limit set
// (the plan decides where the drive's target is covered), for as long as `visit` wants more.
void shareSelection(DeleteFilesToSize& policy, const QString& root,
                    const std::function<bool(const VideoEventRecord&)>& visit)
{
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
    for (const QString& root : roots) {
        if (path.startsWith(root, Qt::CaseInsensitive)) {
            return root;
        }
    }
    return QString();
}

// The bytes the archive walk counts for a recording's file: its size when it is a regular
// file (not a link) where its path leads.
double bytesOnDisk(const QString& windowsPath)
{
    const QString local = platform::toLocalPath(windowsPath);
    if (local.isNull()) {
        return 0.0;
    }
    const QFileInfo info(local);
    return info.isFile() && !info.isSymLink() ? double(info.size()) : 0.0;
}

QJsonObject entry(const VideoEventRecord& record, const QString& path, const QString& why)
{
    return QJsonObject{{QStringLiteral("id"), double(record.id)},
                       {QStringLiteral("camera"), record.cameraName},
                       {QStringLiteral("start"), record.startTime.toString(kTimeFormat)},
                       {QStringLiteral("path"), path},
                       {QStringLiteral("bytes"), double(record.fileSize)},
                       {QStringLiteral("why"), why}};
}

struct Total
{
    int recordings = 0;
    double bytes = 0;
};

}  // namespace

QJsonObject planReport(Installation& installation, int* exitCode)
{
    *exitCode = 0;
    QJsonArray notes;
    {
        QSqlQuery probe(QSqlDatabase::database());
        if (!probe.exec(QStringLiteral("SELECT rowid FROM VideoEvents LIMIT 1"))) {
            *exitCode = 1;
            return QJsonObject{{QStringLiteral("error"),
                                QStringLiteral("VideoEvents could not be read: %1; no plan")
                                    .arg(probe.lastError().text())}};
        }
    }

    QMap<QString, Total> byCamera;
    QMap<QString, Total> byDrive;
    Total total;
    auto count = [&](const VideoEventRecord& record, const QString& root) {
        for (Total* t : {&byCamera[record.cameraName], &byDrive[root], &total}) {
            ++t->recordings;
            t->bytes += double(record.fileSize);
        }
    };

    DeleteFilesToSize byShare(installation.databasePath());
    const QStringList roots = byShare.archiveDisks();
    // The checks a cycle makes before it deletes, and its missing-files guard over the listing.
    CycleChecks checks(byShare, installation.cameras(), installation.installFolder(),
                       QDateTime::currentDateTime(), nullptr);
    MissingFilesGuard& guard = checks.guard();

    // The age policy first, camera by camera, as the cycle runs it.
    DeleteFilesToInterval byAge(installation.databasePath());
    struct CameraPlan
    {
        QJsonObject header;
        QJsonArray recordings;
        Total total;
    };
    QVector<CameraPlan> agePlans;
    QHash<QString, int> planOf;  // camera name -> its entry in agePlans
    QSet<quint64> byAgeIds;
    QHash<QString, double> freedByAge;  // root -> bytes the walk will no longer find
    const auto listByAge = [&](const MissingFilesGuard::Batch& admitted) {
        for (int i = 0; i < admitted.records.size(); ++i) {
            const VideoEventRecord& record = admitted.records.at(i);
            const QString root = rootOf(record.path, roots);
            CameraPlan& camera = agePlans[planOf.value(record.cameraName)];
            camera.recordings.append(
                entry(record, admitted.paths.at(i),
                      camera.header.value(QStringLiteral("why")).toString()));
            byAgeIds.insert(record.id);
            freedByAge[root] += bytesOnDisk(admitted.paths.at(i));
            count(record, root);
            ++camera.total.recordings;
            camera.total.bytes += double(record.fileSize);
        }
    };
    QJsonArray ageSkipped;
    for (const CameraSettings& camera : installation.cameras()) {
        if (checks.ageHeld()) {
            break;
        }
        const int days = camera.settingsLoaded() ? camera.archiveSettings().daysInArchive : 0;
        QString absence;
        if (days > 0 && checks.blocked(camera.archiveSettings().archiveFolder, &absence)) {
            ageSkipped.append(QJsonObject{
                {QStringLiteral("camera"), camera.name},
                {QStringLiteral("gindex"), camera.gIndex()},
                {QStringLiteral("why"),
                 QStringLiteral("its drive %1 looks absent: %2")
                     .arg(camera.archiveSettings().archiveFolder.section(QLatin1Char('\\'), 0, 0),
                          absence)}});
            *exitCode = 1;
            continue;
        }
        const QString cutoff = byAge.cutoffDate(days).toString(kTimeFormat);
        CameraPlan plan;
        plan.header = QJsonObject{
            {QStringLiteral("camera"), camera.name},
            {QStringLiteral("gindex"), camera.gIndex()},
            {QStringLiteral("retention_days"), days},
            {QStringLiteral("cutoff"), cutoff},
            {QStringLiteral("why"),
             QStringLiteral("past retention (%1 days, started before %2)").arg(days).arg(cutoff)}};
        planOf.insert(camera.name, int(agePlans.size()));
        agePlans.append(plan);
        const bool cleaned = ageSelection(byAge, camera, [&](const VideoEventRecord& record) {
            listByAge(guard.admit({{record}, byAge.buildPaths({record})}));
        });
        if (!cleaned) {
            agePlans.removeLast();
            planOf.remove(camera.name);
        }
    }
    listByAge(guard.settle());
    QJsonArray agePlan;
    for (CameraPlan& plan : agePlans) {
        QJsonObject camera = plan.header;
        camera.remove(QStringLiteral("why"));
        camera[QStringLiteral("count")] = plan.total.recordings;
        camera[QStringLiteral("bytes")] = plan.total.bytes;
        camera[QStringLiteral("recordings")] = plan.recordings;
        agePlan.append(camera);
    }

    // Then the disk-share policy, drive by drive, on the drive as the age policy leaves it: the
    // files it removes no longer count, and their space is free.
    QJsonArray sharePlan;
    for (const QString& root : roots) {
        QJsonObject drive{{QStringLiteral("root"), root}};
        QString absence;
        if (checks.blocked(root, &absence)) {
            drive[QStringLiteral("verdict")] =
                QStringLiteral("looks absent, nothing of it is deleted: %1").arg(absence);
            drive[QStringLiteral("absent")] = true;
            *exitCode = 1;
            sharePlan.append(drive);
            continue;
        }
        const platform::VolumeFigures volume = platform::queryVolume(root);
        if (!volume.valid) {
            drive[QStringLiteral("verdict")] = QStringLiteral("cannot be measured, skipped");
            sharePlan.append(drive);
            continue;
        }
        const double freed = freedByAge.value(root) / kBytesPerMegabyte;
        const double totalMb = double(volume.totalBytes) / kBytesPerMegabyte;
        const double freeMb = double(volume.freeBytes) / kBytesPerMegabyte + freed;
        const double allowedMb = totalMb * installation.share();
        const double archiveMb = qMax(0.0, byShare.archiveMegabytes(root) - freed);
        double toClean = DeleteFilesToSize::deficitMegabytes(freeMb, allowedMb, archiveMb);
        drive[QStringLiteral("total_mb")] = totalMb;
        drive[QStringLiteral("free_mb")] = freeMb;
        drive[QStringLiteral("allowed_mb")] = allowedMb;
        drive[QStringLiteral("archive_mb")] = archiveMb;
        drive[QStringLiteral("freed_by_age_mb")] = freed;
        drive[QStringLiteral("to_free_mb")] = qMax(0.0, toClean);
        QJsonArray recordings;
        Total driveTotal;
        const QString why = QStringLiteral("oldest on %1 until %2 MB are freed").arg(root).arg(toClean, 0, 'f', 1);
        const auto listByShare = [&](const MissingFilesGuard::Batch& admitted) {
            for (int i = 0; i < admitted.records.size(); ++i) {
                const VideoEventRecord& record = admitted.records.at(i);
                recordings.append(entry(record, admitted.paths.at(i), why));
                count(record, root);
                ++driveTotal.recordings;
                driveTotal.bytes += double(record.fileSize);
            }
        };
        if (toClean > 0.0) {
            shareSelection(byShare, root, [&](const VideoEventRecord& record) {
                if (byAgeIds.contains(record.id)) {
                    return true;  // gone by age before the disk-share policy reads
                }
                if (!(toClean > 0.0) || checks.blocked(root)) {
                    return false;
                }
                toClean -= double(record.fileSize) / kBytesPerMegabyte;
                listByShare(guard.admit({{record}, byShare.buildPaths({record})}));
                return true;
            });
            listByShare(guard.settle());
        }
        if (checks.blocked(root, &absence)) {
            drive[QStringLiteral("verdict")] =
                QStringLiteral("looks absent, deleting stops there: %1").arg(absence);
            drive[QStringLiteral("absent")] = true;
            *exitCode = 1;
        } else if (drive.value(QStringLiteral("to_free_mb")).toDouble() <= 0.0) {
            drive[QStringLiteral("verdict")] = QStringLiteral("within its limit");
        } else if (toClean > 0.0) {
            drive[QStringLiteral("verdict")] =
                QStringLiteral("target unreachable: %1 MB still missing after every unprotected recording")
                    .arg(toClean, 0, 'f', 1);
            *exitCode = 1;
        } else {
            drive[QStringLiteral("verdict")] = QStringLiteral("over its limit");
        }
        if (freed > 0.0) {
            notes.append(QStringLiteral("on %1 the disk-share figures count the %2 MB of files the age policy "
                                        "removes first as gone and free")
                             .arg(root)
                             .arg(freed, 0, 'f', 1));
        }
        drive[QStringLiteral("count")] = driveTotal.recordings;
        drive[QStringLiteral("bytes")] = driveTotal.bytes;
        drive[QStringLiteral("recordings")] = recordings;
        sharePlan.append(drive);
    }
    // The drives the guard stopped while the age policy read: what the policy listed before
    // stays listed (the cycle deletes it too), nothing after it.
    for (const QString& root : guard.stoppedDrives()) {
        notes.append(QStringLiteral("deleting stops on %1: %2, the drive looks absent")
                         .arg(root, guard.reason(root)));
        *exitCode = 1;
    }

    QJsonArray cameras;
    for (auto it = byCamera.cbegin(); it != byCamera.cend(); ++it) {
        cameras.append(QJsonObject{{QStringLiteral("camera"), it.key()},
                                   {QStringLiteral("recordings"), it.value().recordings},
                                   {QStringLiteral("bytes"), it.value().bytes}});
    }
    QJsonArray drives;
    for (auto it = byDrive.cbegin(); it != byDrive.cend(); ++it) {
        drives.append(QJsonObject{{QStringLiteral("drive"), it.key()},
                                  {QStringLiteral("recordings"), it.value().recordings},
                                  {QStringLiteral("bytes"), it.value().bytes}});
    }
    for (const QString& part : installation.unreadable()) {
        notes.append(QStringLiteral("could not read %1").arg(part));
        *exitCode = 1;
    }
    QJsonObject clock{{QStringLiteral("held"), checks.ageHeld()},
                      {QStringLiteral("summary"), checks.clock().summary}};
    if (checks.ageHeld()) {
        clock[QStringLiteral("error")] = checks.clock().error;
        *exitCode = 1;
    }
    return QJsonObject{{QStringLiteral("age"), agePlan},
                       {QStringLiteral("age_held"), clock},
                       {QStringLiteral("age_skipped"), ageSkipped},
                       {QStringLiteral("disk_share"), sharePlan},
                       {QStringLiteral("by_camera"), cameras},
                       {QStringLiteral("by_drive"), drives},
                       {QStringLiteral("recordings"), total.recordings},
                       {QStringLiteral("bytes"), total.bytes},
                       {QStringLiteral("notes"), notes}};
}

QString planText(const QJsonObject& report)
{
    if (report.contains(QStringLiteral("error"))) {
        return report.value(QStringLiteral("error")).toString() + QLatin1Char('\n');
    }
    auto listing = [](const QJsonArray& recordings) {
        QVector<QStringList> rows{{QStringLiteral("ID"), QStringLiteral("Camera"), QStringLiteral("Start"),
                                   QStringLiteral("Size"), QStringLiteral("Path")}};
        for (const QJsonValue& value : recordings) {
            const QJsonObject r = value.toObject();
            rows.append({QString::number(qint64(r.value(QStringLiteral("id")).toDouble())),
                         r.value(QStringLiteral("camera")).toString(), r.value(QStringLiteral("start")).toString(),
                         sizeText(r.value(QStringLiteral("bytes")).toDouble()),
                         r.value(QStringLiteral("path")).toString()});
        }
        return textTable(rows, 4, {0, 3});
    };
    QString text = QStringLiteral("Age policy\n");
    const QJsonArray age = report.value(QStringLiteral("age")).toArray();
    const QJsonObject held = report.value(QStringLiteral("age_held")).toObject();
    if (held.value(QStringLiteral("held")).toBool()) {
        text += QStringLiteral("  held this cycle, nothing is deleted by age: %1\n")
                    .arg(held.value(QStringLiteral("error")).toString());
    } else if (age.isEmpty() && report.value(QStringLiteral("age_skipped")).toArray().isEmpty()) {
        text += QStringLiteral("  no camera is cleaned by age\n");
    }
    for (const QJsonValue& value : report.value(QStringLiteral("age_skipped")).toArray()) {
        const QJsonObject c = value.toObject();
        text += QStringLiteral("  %1 (GIndex %2): not cleaned this cycle, %3\n")
                    .arg(c.value(QStringLiteral("camera")).toString())
                    .arg(c.value(QStringLiteral("gindex")).toInt())
                    .arg(c.value(QStringLiteral("why")).toString());
    }
    for (const QJsonValue& value : age) {
        const QJsonObject c = value.toObject();
        text += QStringLiteral("  %1 (GIndex %2): %3 recordings, %4, past retention (%5 days, started before %6)\n")
                    .arg(c.value(QStringLiteral("camera")).toString())
                    .arg(c.value(QStringLiteral("gindex")).toInt())
                    .arg(c.value(QStringLiteral("count")).toInt())
                    .arg(sizeText(c.value(QStringLiteral("bytes")).toDouble()))
                    .arg(c.value(QStringLiteral("retention_days")).toInt())
                    .arg(c.value(QStringLiteral("cutoff")).toString());
        if (c.value(QStringLiteral("count")).toInt() > 0) {
            text += listing(c.value(QStringLiteral("recordings")).toArray());
        }
    }
    text += QStringLiteral("\nDisk-share policy\n");
    for (const QJsonValue& value : report.value(QStringLiteral("disk_share")).toArray()) {
        const QJsonObject d = value.toObject();
        text += QStringLiteral("  %1 %2").arg(d.value(QStringLiteral("root")).toString(),
                                              d.value(QStringLiteral("verdict")).toString());
        if (d.contains(QStringLiteral("archive_mb"))) {
            text += QStringLiteral(" (archive %1 MB, allowed %2 MB, free %3 MB; to free %4 MB): %5 recordings, %6")
                        .arg(d.value(QStringLiteral("archive_mb")).toDouble(), 0, 'f', 1)
                        .arg(d.value(QStringLiteral("allowed_mb")).toDouble(), 0, 'f', 1)
                        .arg(d.value(QStringLiteral("free_mb")).toDouble(), 0, 'f', 1)
                        .arg(d.value(QStringLiteral("to_free_mb")).toDouble(), 0, 'f', 1)
                        .arg(d.value(QStringLiteral("count")).toInt())
                        .arg(sizeText(d.value(QStringLiteral("bytes")).toDouble()));
        }
        text += QLatin1Char('\n');
        if (d.value(QStringLiteral("count")).toInt() > 0) {
            text += listing(d.value(QStringLiteral("recordings")).toArray());
        }
    }
    text += QStringLiteral("\nTotals per camera\n");
    QVector<QStringList> rows{{QStringLiteral("Camera"), QStringLiteral("Recordings"), QStringLiteral("Size")}};
    for (const QJsonValue& value : report.value(QStringLiteral("by_camera")).toArray()) {
        const QJsonObject t = value.toObject();
        rows.append({t.value(QStringLiteral("camera")).toString(),
                     QString::number(t.value(QStringLiteral("recordings")).toInt()),
                     sizeText(t.value(QStringLiteral("bytes")).toDouble())});
    }
    text += textTable(rows, 2, {1, 2});
    text += QStringLiteral("Totals per drive\n");
    rows = {{QStringLiteral("Drive"), QStringLiteral("Recordings"), QStringLiteral("Size")}};
    for (const QJsonValue& value : report.value(QStringLiteral("by_drive")).toArray()) {
        const QJsonObject t = value.toObject();
        rows.append({t.value(QStringLiteral("drive")).toString(),
                     QString::number(t.value(QStringLiteral("recordings")).toInt()),
                     sizeText(t.value(QStringLiteral("bytes")).toDouble())});
    }
    text += textTable(rows, 2, {1, 2});
    for (const QJsonValue& note : report.value(QStringLiteral("notes")).toArray()) {
        text += QStringLiteral("Note: ") + note.toString() + QLatin1Char('\n');
    }
    text += QStringLiteral("\nThe next cycle would delete %1 recordings, %2.\n")
                .arg(report.value(QStringLiteral("recordings")).toInt())
                .arg(sizeText(report.value(QStringLiteral("bytes")).toDouble()));
    return text;
}
