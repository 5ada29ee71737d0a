#include "ctl/statuscommand.h"

#include "archive_db/oledate.h"
#include "cleaner/cyclechecks.h"
#include "cleaner/deletefilestointerval.h"
#include "cleaner/deletefilestosize.h"
#include "cleaner/statefolder.h"
#include "ctl/eventscan.h"
#include "ctl/installation.h"
#include "ctl/journalreader.h"
#include "ctl/texttable.h"
#include "platform/drivemap.h"
#include "platform/volume.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;
constexpr double kFloorMegabytes = 1000.0;
constexpr int kBarWidth = 40;

struct CameraFigures
{
    int recordings = 0;
    int protectedRecordings = 0;
    double bytes = 0;
    double oldest = 0;
    double newest = 0;
    int pastRetention = 0;
};

struct DriveFigures
{
    int unprotected = 0;
    double unprotectedBytes = 0;
    int protectedRecordings = 0;
    double protectedBytes = 0;
};

bool isNumber(const QVariant& value)
{
    switch (value.userType()) {
        case QMetaType::Double:
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::ULongLong:
        case QMetaType::UInt:
            return true;
        default:
            return false;
    }
}

QString timeText(double oleDate)
{
    const QDateTime time = fromOleDate(oleDate);
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

// One line a person reads at a glance: the drive from left to right, '#' the archive, '='
// what else is stored, '.' free space, and '|' where the archive's allowed share ends.
QString driveBar(double total, double free, double archive, double allowed)
{
    if (!(total > 0.0)) {
        return QString();
    }
    auto cells = [total](double mb) {
        return qBound(0, int(std::lround(mb / total * kBarWidth)), kBarWidth);
    };
    const int archiveCells = cells(archive);
    const int usedCells = qMax(archiveCells, kBarWidth - cells(free));
    QString bar;
    for (int i = 0; i < kBarWidth; ++i) {
        bar += i < archiveCells ? QLatin1Char('#') : i < usedCells ? QLatin1Char('=') : QLatin1Char('.');
    }
    const int mark = qBound(0, cells(allowed), kBarWidth);
    if (mark < kBarWidth) {
        bar[mark] = QLatin1Char('|');
    } else {
        bar += QLatin1Char('|');
    }
    return QLatin1Char('[') + bar + (mark < kBarWidth ? QStringLiteral("]") : QStringLiteral("]"));
}

QString percent(double part, double total)
{
    return total > 0.0 ? QString::number(part * 100.0 / total, 'f', 1) + QLatin1Char('%')
                       : QStringLiteral("-");
}

QJsonObject readStateFile(const QString& path, QString* note)
{
    QFile file(path);
    if (!file.exists()) {
        *note = QStringLiteral("no state file yet (%1): the service has not finished or begun a "
                               "cycle since it was installed")
                    .arg(path);
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *note = QStringLiteral("the state file %1 cannot be read: %2").arg(path, file.errorString());
        return {};
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isObject()) {
        *note = QStringLiteral("the state file %1 is not valid JSON: %2").arg(path, error.errorString());
        return {};
    }
    return document.object();
}

}  // namespace

QJsonObject statusReport(Installation& installation)
{
    QJsonArray problems;
    const QDateTime now = QDateTime::currentDateTime();

    // Which rows the age policy would take, per camera: its folder row, its cut-off.
    const QVector<CameraSettings>& cameras = installation.cameras();
    QVector<CameraFigures> cameraFigures(cameras.size());
    QVector<double> cutoffs(cameras.size(), 0.0);  // 0: not cleaned by age
    QVector<QString> folders(cameras.size());
    QHash<int, QVector<int>> camerasByIndex;
    for (int i = 0; i < cameras.size(); ++i) {
        const CameraSettings& camera = cameras.at(i);
        camerasByIndex[camera.gIndex()].append(i);
        if (!camera.settingsLoaded()) {
            continue;
        }
        const CameraArchiveSettings archive = camera.archiveSettings();
        folders[i] = archive.archiveFolder + QLatin1Char('\\');
        if (archive.daysInArchive > 0) {
            const QDateTime cutoff = DeleteFilesToInterval::cutoffFrom(now, archive.daysInArchive);
            if (cutoff.isValid() && cutoff.date().year() >= 100) {
                cutoffs[i] = toOleDate(cutoff);
            }
        }
    }

    DeleteFilesToSize share(installation.databasePath());
    const QStringList roots = share.archiveDisks();
    QHash<QString, DriveFigures> driveFigures;
    // The checks a cycle makes before it deletes; the missing-files guard looks at the
    // recordings past retention as the scan reads them.
    CycleChecks checks(share, cameras, installation.installFolder(), now, nullptr);

    const QHash<qint32, QString>& folderPaths = installation.folderPaths();
    const QSet<int>& cameraRows = installation.cameraRows();
    QString scanError;
    const bool scanned = scanEvents(
        [&](const EventRow& row) {
            const bool numeric = isNumber(row.startTime);
            const double start = numeric ? row.startTime.toDouble() : 0.0;
            const auto path = folderPaths.constFind(row.pathId);
            for (int i : camerasByIndex.value(row.gIndex)) {
                CameraFigures& figures = cameraFigures[i];
                ++figures.recordings;
                figures.bytes += double(qMax<qint64>(0, row.fileSize));
                if (row.isProtected) {
                    ++figures.protectedRecordings;
                }
                if (numeric) {
                    if (figures.recordings == 1 || start < figures.oldest) {
                        figures.oldest = start;
                    }
                    if (figures.recordings == 1 || start > figures.newest) {
                        figures.newest = start;
                    }
                }
                if (cutoffs.at(i) != 0.0 && !row.isProtected && numeric && start < cutoffs.at(i) &&
                    path != folderPaths.constEnd() && *path == folders.at(i) &&
                    cameraRows.contains(row.gIndex)) {
                    ++figures.pastRetention;
                    VideoEventRecord record;
                    record.id = quint64(qMax<qint64>(0, row.id.toLongLong()));
                    record.startTime = fromOleDate(start);
                    record.fileName = row.fileName;
                    record.path = *path;
                    record.usable = record.id != 0 && record.startTime.isValid();
                    checks.guard().admit({{record}, share.buildPaths({record})});
                }
            }
            if (path == folderPaths.constEnd() || !cameraRows.contains(row.gIndex)) {
                return;  // the disk-share policy's selection never sees it
            }
            for (const QString& root : roots) {
                if (path->startsWith(root, Qt::CaseInsensitive)) {
                    DriveFigures& figures = driveFigures[root];
                    if (row.isProtected) {
                        ++figures.protectedRecordings;
                        figures.protectedBytes += double(qMax<qint64>(0, row.fileSize));
                    } else {
                        ++figures.unprotected;
                        figures.unprotectedBytes += double(qMax<qint64>(0, row.fileSize));
                    }
                }
            }
        },
        &scanError);
    if (!scanned) {
        installation.addUnreadable(QStringLiteral("VideoEvents: %1").arg(scanError));
    }
    checks.guard().settle();

    QJsonArray cameraList;
    for (int i = 0; i < cameras.size(); ++i) {
        const CameraSettings& camera = cameras.at(i);
        const CameraFigures& figures = cameraFigures.at(i);
        QJsonObject entry;
        entry[QStringLiteral("name")] = camera.name;
        entry[QStringLiteral("gindex")] = camera.gIndex();
        entry[QStringLiteral("settings_loaded")] = camera.settingsLoaded();
        QString cleaning;
        if (!camera.settingsLoaded()) {
            cleaning = QStringLiteral("skipped: its settings did not load");
            entry[QStringLiteral("retention_days")] = QJsonValue();
        } else {
            const CameraArchiveSettings archive = camera.archiveSettings();
            entry[QStringLiteral("retention_days")] = archive.daysInArchive;
            if (archive.daysInArchive < 0) {
                cleaning = QStringLiteral("skipped: DaysInArchive %1 is negative")
                               .arg(archive.daysInArchive);
            } else if (archive.daysInArchive == 0) {
                cleaning = QStringLiteral("off (retention 0)");
            } else {
                cleaning = QStringLiteral("%1 days").arg(archive.daysInArchive);
            }
            const QString folder = folders.at(i);
            const bool row = std::any_of(installation.folders().cbegin(), installation.folders().cend(),
                                         [&](const ArchiveFolderRecord& r) { return r.path == folder; });
            const QString local = platform::toLocalPath(folder);
            const bool onDisk = !local.isNull() && QFileInfo(local).isDir();
            entry[QStringLiteral("archive_folder")] = folder;
            entry[QStringLiteral("folder_row")] = row;
            entry[QStringLiteral("folder_on_disk")] = onDisk;
            if (archive.daysInArchive > 0 && !row) {
                problems.append(QStringLiteral("camera %1 (GIndex %2): no VideoArchive row is "
                                               "exactly %3, so it is never cleaned by age")
                                    .arg(camera.name)
                                    .arg(camera.gIndex())
                                    .arg(folder));
            }
            if (archive.daysInArchive > 0 && !onDisk) {
                problems.append(QStringLiteral("camera %1 (GIndex %2): its archive folder %3 does "
                                               "not exist on disk%4")
                                    .arg(camera.name)
                                    .arg(camera.gIndex())
                                    .arg(folder, local.isNull() ? QStringLiteral(" (no local form)")
                                                                : QStringLiteral(" (") + local +
                                                                      QLatin1Char(')')));
            }
        }
        if (cleaning.startsWith(QLatin1String("skipped"))) {
            problems.append(QStringLiteral("camera %1 (GIndex %2) is %3")
                                .arg(camera.name)
                                .arg(camera.gIndex())
                                .arg(cleaning));
        }
        entry[QStringLiteral("age_cleaning")] = cleaning;
        entry[QStringLiteral("recordings")] = figures.recordings;
        entry[QStringLiteral("protected")] = figures.protectedRecordings;
        entry[QStringLiteral("bytes")] = figures.bytes;
        entry[QStringLiteral("oldest")] = figures.recordings > 0 ? timeText(figures.oldest) : QString();
        entry[QStringLiteral("newest")] = figures.recordings > 0 ? timeText(figures.newest) : QString();
        entry[QStringLiteral("past_retention")] = figures.pastRetention;
        cameraList.append(entry);
    }

    QJsonArray driveList;
    for (const QString& root : roots) {
        QJsonObject entry;
        entry[QStringLiteral("root")] = root;
        QString absence;
        const bool absent = checks.blocked(root, &absence);
        entry[QStringLiteral("present")] = !absent;
        if (absent) {
            entry[QStringLiteral("absence")] = absence;
            problems.append(QStringLiteral("drive %1 (%2) looks absent: %3; the service deletes "
                                           "nothing of it")
                                .arg(root, platform::toLocalPath(root), absence));
        }
        const platform::VolumeFigures volume = platform::queryVolume(root);
        const DriveFigures& figures = driveFigures[root];
        entry[QStringLiteral("unprotected_recordings")] = figures.unprotected;
        entry[QStringLiteral("unprotected_bytes")] = figures.unprotectedBytes;
        entry[QStringLiteral("protected_recordings")] = figures.protectedRecordings;
        entry[QStringLiteral("protected_bytes")] = figures.protectedBytes;
        if (!volume.valid) {
            entry[QStringLiteral("verdict")] = QStringLiteral("not measurable");
            problems.append(QStringLiteral("drive %1 cannot be measured (no local form or no "
                                           "volume): the disk-share policy skips it")
                                .arg(root.isEmpty() ? QStringLiteral("(network path)") : root));
            driveList.append(entry);
            continue;
        }
        const double total = double(volume.totalBytes) / kBytesPerMegabyte;
        const double free = double(volume.freeBytes) / kBytesPerMegabyte;
        const double allowed = total * installation.share();
        const double archive = share.archiveMegabytes(root);
        const double toFree = DeleteFilesToSize::deficitMegabytes(free, allowed, archive);
        const double available = figures.unprotectedBytes / kBytesPerMegabyte;
        entry[QStringLiteral("total_bytes")] = double(volume.totalBytes);
        entry[QStringLiteral("free_bytes")] = double(volume.freeBytes);
        entry[QStringLiteral("archive_bytes")] = archive * kBytesPerMegabyte;
        entry[QStringLiteral("allowed_bytes")] = allowed * kBytesPerMegabyte;
        entry[QStringLiteral("floor_bytes")] = kFloorMegabytes * kBytesPerMegabyte;
        entry[QStringLiteral("to_free_bytes")] = qMax(0.0, toFree) * kBytesPerMegabyte;
        entry[QStringLiteral("bar")] = driveBar(total, free, archive, allowed);
        QString verdict;
        if (!(toFree > 0.0)) {
            verdict = QStringLiteral("within its limit");
        } else if (available < toFree) {
            verdict = QStringLiteral("target unreachable");
            entry[QStringLiteral("missing_bytes")] = (toFree - available) * kBytesPerMegabyte;
            problems.append(QStringLiteral("drive %1 cannot be brought within its limit: %2 MB "
                                           "still missing after every unprotected recording, "
                                           "protected recordings hold %3 MB")
                                .arg(root)
                                .arg(toFree - available, 0, 'f', 1)
                                .arg(figures.protectedBytes / kBytesPerMegabyte, 0, 'f', 1));
        } else {
            verdict = QStringLiteral("over its limit, the next cycle frees %1 MB")
                          .arg(toFree, 0, 'f', 1);
        }
        entry[QStringLiteral("verdict")] = absent ? QStringLiteral("looks absent, not cleaned") : verdict;
        driveList.append(entry);
    }

    QJsonObject service;
    const QString stateFolder = localStateFolder(installation.installFolder());
    const QString statePath = localStateFile(installation.installFolder());
    QString stateNote;
    const QJsonObject state = readStateFile(statePath, &stateNote);
    service[QStringLiteral("state_file")] = statePath;
    if (!state.isEmpty()) {
        service[QStringLiteral("state")] = state;
        const QDateTime updated =
            QDateTime::fromString(state.value(QStringLiteral("updated")).toString(), Qt::ISODateWithMs);
        if (updated.isValid()) {
            service[QStringLiteral("seconds_since_update")] = double(updated.secsTo(now));
        }
    } else {
        service[QStringLiteral("note")] = stateNote;
    }

    QJsonObject journal = readJournal(stateFolder);

    QJsonObject report;
    QJsonObject where;
    where[QStringLiteral("registry")] = installation.registryFile();
    where[QStringLiteral("install_folder")] = installation.installFolder();
    where[QStringLiteral("local_install_folder")] = installation.localInstallFolder();
    where[QStringLiteral("ini")] = installation.iniFile();
    where[QStringLiteral("database")] = installation.localDatabase();
    where[QStringLiteral("share")] = installation.share();
    where[QStringLiteral("floor_mb")] = kFloorMegabytes;
    where[QStringLiteral("interval_ms")] = installation.intervalMs();
    where[QStringLiteral("metrics_file")] = installation.metricsFile();
    if (!installation.shareProblem().isEmpty()) {
        problems.append(installation.shareProblem());
    }
    for (const QString& part : installation.unreadable()) {
        problems.append(QStringLiteral("could not read %1").arg(part));
    }
    report[QStringLiteral("installation")] = where;
    report[QStringLiteral("cameras")] = cameraList;
    report[QStringLiteral("drives")] = driveList;
    report[QStringLiteral("service")] = service;
    const ClockCheck::Verdict& clock = checks.clock();
    QJsonObject clockEntry{{QStringLiteral("now"), now.toString(Qt::ISODate)},
                           {QStringLiteral("checked"), clock.checked},
                           {QStringLiteral("held"), clock.held},
                           {QStringLiteral("threshold_days"), clock.thresholdDays},
                           {QStringLiteral("summary"), clock.summary}};
    if (clock.newest.isValid()) {
        clockEntry[QStringLiteral("newest_recording")] = clock.newest.toString(Qt::ISODate);
    }
    if (clock.trustedAt.isValid()) {
        clockEntry[QStringLiteral("trusted_at")] = clock.trustedAt.toString(Qt::ISODate);
    }
    if (clock.held) {
        clockEntry[QStringLiteral("error")] = clock.error;
        problems.append(clock.error);
    }
    report[QStringLiteral("clock")] = clockEntry;
    report[QStringLiteral("journal")] = journal;
    report[QStringLiteral("unreadable")] = QJsonArray::fromStringList(installation.unreadable());
    report[QStringLiteral("problems")] = problems;
    return report;
}

QString statusText(const QJsonObject& report)
{
    QString text;
    const QJsonObject where = report.value(QStringLiteral("installation")).toObject();
    text += QStringLiteral("Installation %1 (%2)\n")
                .arg(where.value(QStringLiteral("install_folder")).toString(),
                     where.value(QStringLiteral("local_install_folder")).toString());
    text += QStringLiteral("Database     %1 (read-only)\n")
                .arg(where.value(QStringLiteral("database")).toString());
    text += QStringLiteral("Disk share   %1 of each drive, free-space floor %2 MB\n")
                .arg(where.value(QStringLiteral("share")).toDouble())
                .arg(where.value(QStringLiteral("floor_mb")).toDouble());
    const QJsonObject clock = report.value(QStringLiteral("clock")).toObject();
    QString clockState = QStringLiteral("not checked, no camera is cleaned by age");
    if (clock.value(QStringLiteral("held")).toBool()) {
        clockState = QStringLiteral("the age policy is HELD (%1)")
                         .arg(clock.value(QStringLiteral("summary")).toString());
    } else if (clock.value(QStringLiteral("checked")).toBool()) {
        clockState = clock.value(QStringLiteral("summary")).toString().isEmpty()
                         ? QStringLiteral("trusted")
                         : clock.value(QStringLiteral("summary")).toString();
    }
    text += QStringLiteral("Clock        %1, %2\n")
                .arg(clock.value(QStringLiteral("now")).toString(), clockState);

    text += QStringLiteral("\nCameras\n");
    QVector<QStringList> rows{{QStringLiteral("Camera"), QStringLiteral("GIndex"),
                               QStringLiteral("Retention"), QStringLiteral("Recordings"),
                               QStringLiteral("Protected"), QStringLiteral("Size"),
                               QStringLiteral("Oldest"), QStringLiteral("Newest"),
                               QStringLiteral("Past retention"), QStringLiteral("Archive folder")}};
    for (const QJsonValue& value : report.value(QStringLiteral("cameras")).toArray()) {
        const QJsonObject c = value.toObject();
        QString folder = c.value(QStringLiteral("archive_folder")).toString();
        if (c.contains(QStringLiteral("folder_row"))) {
            folder += QStringLiteral(" (%1, %2)")
                          .arg(c.value(QStringLiteral("folder_row")).toBool()
                                   ? QStringLiteral("row matches")
                                   : QStringLiteral("NO ROW MATCHES"),
                               c.value(QStringLiteral("folder_on_disk")).toBool()
                                   ? QStringLiteral("on disk")
                                   : QStringLiteral("MISSING ON DISK"));
        }
        rows.append({c.value(QStringLiteral("name")).toString(),
                     QString::number(c.value(QStringLiteral("gindex")).toInt()),
                     c.value(QStringLiteral("age_cleaning")).toString(),
                     QString::number(c.value(QStringLiteral("recordings")).toInt()),
                     QString::number(c.value(QStringLiteral("protected")).toInt()),
                     sizeText(c.value(QStringLiteral("bytes")).toDouble()),
                     c.value(QStringLiteral("oldest")).toString(),
                     c.value(QStringLiteral("newest")).toString(),
                     QString::number(c.value(QStringLiteral("past_retention")).toInt()), folder});
    }
    text += textTable(rows, 2, {1, 3, 4, 5, 8});

    text += QStringLiteral("\nDrives  (bar: # archive, = other data, . free, | end of the allowed share)\n");
    rows = {{QStringLiteral("Drive"), QStringLiteral("Total"), QStringLiteral("Free"),
             QStringLiteral("Archive"), QStringLiteral("Allowed"), QStringLiteral("Protected"),
             QStringLiteral("To free"), QStringLiteral("Verdict")}};
    QStringList bars;
    for (const QJsonValue& value : report.value(QStringLiteral("drives")).toArray()) {
        const QJsonObject d = value.toObject();
        const QString root = d.value(QStringLiteral("root")).toString();
        if (!d.contains(QStringLiteral("total_bytes"))) {
            rows.append({root, QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("-"),
                         QStringLiteral("-"), sizeText(d.value(QStringLiteral("protected_bytes")).toDouble()),
                         QStringLiteral("-"), d.value(QStringLiteral("verdict")).toString()});
            continue;
        }
        const double total = d.value(QStringLiteral("total_bytes")).toDouble();
        QString verdict = d.value(QStringLiteral("verdict")).toString();
        if (d.contains(QStringLiteral("missing_bytes"))) {
            verdict += QStringLiteral(": %1 missing")
                           .arg(sizeText(d.value(QStringLiteral("missing_bytes")).toDouble()));
        }
        rows.append({root, sizeText(total), sizeText(d.value(QStringLiteral("free_bytes")).toDouble()),
                     sizeText(d.value(QStringLiteral("archive_bytes")).toDouble()),
                     sizeText(d.value(QStringLiteral("allowed_bytes")).toDouble()),
                     sizeText(d.value(QStringLiteral("protected_bytes")).toDouble()),
                     sizeText(d.value(QStringLiteral("to_free_bytes")).toDouble()), verdict});
        bars.append(QStringLiteral("  %1 %2 archive %3, allowed %4, free %5")
                        .arg(root.leftJustified(3), d.value(QStringLiteral("bar")).toString(),
                             percent(d.value(QStringLiteral("archive_bytes")).toDouble(), total),
                             percent(d.value(QStringLiteral("allowed_bytes")).toDouble(), total),
                             percent(d.value(QStringLiteral("free_bytes")).toDouble(), total)));
    }
    text += textTable(rows, 2, {1, 2, 3, 4, 5, 6});
    for (const QString& bar : qAsConst(bars)) {
        text += bar + QLatin1Char('\n');
    }

    text += QStringLiteral("\nService\n");
    const QJsonObject service = report.value(QStringLiteral("service")).toObject();
    if (service.contains(QStringLiteral("note"))) {
        text += QStringLiteral("  ") + service.value(QStringLiteral("note")).toString() + QLatin1Char('\n');
    } else {
        const QJsonObject state = service.value(QStringLiteral("state")).toObject();
        const QString phase = state.value(QStringLiteral("phase")).toString();
        const double age = service.value(QStringLiteral("seconds_since_update")).toDouble();
        text += QStringLiteral("  State file %1, written by process %2, %3 s ago\n")
                    .arg(service.value(QStringLiteral("state_file")).toString())
                    .arg(qint64(state.value(QStringLiteral("pid")).toDouble()))
                    .arg(qint64(age));
        if (phase == QLatin1String("cleaning")) {
            const QJsonObject cycle = state.value(QStringLiteral("cycle")).toObject();
            text += QStringLiteral("  Cleaning since %1: policy %2, %3, %4 of %5 selected deleted, %6 freed\n")
                        .arg(cycle.value(QStringLiteral("start")).toString(),
                             cycle.value(QStringLiteral("policy")).toString(),
                             cycle.value(QStringLiteral("target")).toString().isEmpty()
                                 ? QStringLiteral("-")
                                 : cycle.value(QStringLiteral("target")).toString())
                        .arg(cycle.value(QStringLiteral("deleted")).toInt())
                        .arg(cycle.value(QStringLiteral("selected")).toInt())
                        .arg(sizeText(cycle.value(QStringLiteral("bytes_freed")).toDouble()));
            if (age > 10) {
                text += QStringLiteral("  (no update for %1 s: the service may have stopped during the cycle)\n")
                            .arg(qint64(age));
            }
        } else if (phase == QLatin1String("stopped")) {
            text += QStringLiteral("  Stopped at %1\n")
                        .arg(state.value(QStringLiteral("updated")).toString());
        } else {
            text += QStringLiteral("  Waiting; next cycle at %1\n")
                        .arg(state.value(QStringLiteral("next_cycle")).toString(QStringLiteral("-")));
        }
        const QJsonObject last = state.value(QStringLiteral("last_cycle")).toObject();
        if (!last.isEmpty()) {
            text += QStringLiteral("  Last cycle %1 .. %2: %3\n")
                        .arg(last.value(QStringLiteral("start")).toString(),
                             last.value(QStringLiteral("end")).toString(),
                             last.value(QStringLiteral("summary")).toString());
        }
    }
    const QJsonObject journal = report.value(QStringLiteral("journal")).toObject();
    text += QStringLiteral("  Journal: %1\n").arg(journal.value(QStringLiteral("text")).toString());

    const QJsonArray problems = report.value(QStringLiteral("problems")).toArray();
    text += QStringLiteral("\nProblems: %1\n").arg(problems.isEmpty() ? QStringLiteral("none")
                                                                      : QString::number(problems.size()));
    for (const QJsonValue& problem : problems) {
        text += QStringLiteral("  - ") + problem.toString() + QLatin1Char('\n');
    }
    return text;
}
