/*
 * Turns one CameraSettings into a CameraAssessment. assessCamera gives the camera a state and
 * fills in its retention, its archive folder and that folder's local form, whether a VideoArchive
 * row matches the folder exactly, and whether the folder is a directory on disk. Each finding is
 * also recorded in Problems. retentionText and daysText build the readable wording, and toJson
 * serialises the result, writing null for every settings-derived field when the settings did not
 * load. It reads the installation's folder rows and goes through platform::toLocalPath, so the
 * Installation must have loaded first.
 */
#include "ctl/cameraassessment.h"

#include "camera/camerasettings.h"
#include "ctl/installation.h"
#include "ctl/report.h"
#include "platform/drivemap.h"

#include <QFileInfo>

#include <algorithm>

namespace {

const char kRootElement[] = "Camera";

// The count alone when the settings supplied the retention; otherwise a note saying why the
// default applies. A wrong root element is blamed first, else the settings named none. E.g. 30
// days with root <Cfg> reads "30 days (default: the settings' root element is <Cfg>, not
// <Camera>)".
QString retentionText(const CameraSettings& camera, int days)
{
    if (camera.retentionSource() == CameraSettings::RetentionSource::Settings) {
        return daysText(days);
    }
    if (camera.rootElement() != QLatin1String(kRootElement)) {
        return QStringLiteral("%1 (default: the settings' root element is <%2>, not <%3>)")
            .arg(daysText(days), camera.rootElement(), QLatin1String(kRootElement));
    }
    return QStringLiteral("%1 (default: the settings name none)").arg(daysText(days));
}

}  // namespace

// Singular only for 1 and -1, so a negative retention of -1 reads "-1 day" and 0 reads "0 days".
QString daysText(int days)
{
    return days == 1 || days == -1 ? QStringLiteral("%1 day").arg(days)
                                   : QStringLiteral("%1 days").arg(days);
}

CameraAssessment assessCamera(const CameraSettings& camera, const Installation& installation,
                              Problems* problems)
{
    CameraAssessment a;
    Problems ignored;
    // A null `problems` still runs the same path; the findings go to a local sink and are dropped
    // on return.
    Problems& found = problems != nullptr ? *problems : ignored;
    const QJsonObject about{{QStringLiteral("camera"), camera.name},
                            {QStringLiteral("gindex"), camera.gIndex()}};
    const QString who =
        QStringLiteral("camera %1 (GIndex %2)").arg(camera.name).arg(camera.gIndex());

    a.settingsLoaded = camera.settingsLoaded();
    // Without loaded settings nothing else can be read, so the remaining fields keep their
    // defaults (empty folder, false flags), which toJson turns into nulls.
    if (!a.settingsLoaded) {
        a.state = QStringLiteral("skipped_settings_not_loaded");
        a.stateText = QStringLiteral("skipped: its settings did not load");
        found.add(QStringLiteral("camera_skipped"),
                  QStringLiteral("%1 is %2").arg(who, a.stateText), about);
        return a;
    }
    const CameraArchiveSettings archive = camera.archiveSettings();
    a.retentionDays = archive.daysInArchive;
    a.retentionFromSettings = camera.retentionSource() == CameraSettings::RetentionSource::Settings;
    // The folder-row test below compares text exactly, so a row that differs only in case or in
    // the trailing backslash does not count as this folder.
    a.folder = archive.archiveFolder + QLatin1Char('\\');
    a.localFolder = platform::toLocalPath(a.folder);
    a.folderRow = std::any_of(installation.folders().cbegin(), installation.folders().cend(),
                              [&](const ArchiveFolderRecord& row) { return row.path == a.folder; });
    // A null local form counts as not on disk without touching the filesystem.
    a.folderOnDisk = !a.localFolder.isNull() && QFileInfo(a.localFolder).isDir();

    // Reported for every loaded camera whatever its state, because a wrong root element means
    // DaysInArchive and every other number came from defaults.
    if (camera.rootElement() != QLatin1String(kRootElement)) {
        found.add(QStringLiteral("camera_settings_root"),
                  QStringLiteral("%1: its settings document's root element is <%2>, not <%3>, so "
                                 "no number or flag in it is read (DaysInArchive among them)")
                      .arg(who, camera.rootElement(), QLatin1String(kRootElement)),
                  about);
    }
    // Order decides the state: negative retention first, then 0, then the default-folder test. So
    // retention 0 with an outside default folder is "age_off", not skipped. The folder test reads
    // the camera's own archive setting, not the resolved `archive`, so it applies only when no
    // folder was configured.
    if (archive.daysInArchive < 0) {
        a.state = QStringLiteral("skipped_negative_retention");
        a.stateText =
            QStringLiteral("skipped: DaysInArchive %1 is negative").arg(archive.daysInArchive);
    } else if (archive.daysInArchive == 0) {
        a.state = QStringLiteral("age_off");
        a.stateText = QStringLiteral("off (retention 0)");
    } else if (camera.archive.archiveFolder.isEmpty() &&
               !camera.defaultArchiveFolderInsideVideoRoot()) {
        a.state = QStringLiteral("skipped_default_folder_outside");
        a.stateText = QStringLiteral("skipped: its default archive folder %1 is not inside %2")
                          .arg(camera.defaultArchiveFolder(), CameraSettings::videoRoot());
    } else {
        a.state = QStringLiteral("cleaned");
        a.stateText = retentionText(camera, archive.daysInArchive);
    }
    // A skipped camera returns before the folder checks, so it yields exactly one skip problem.
    // "age_off" passes on, but both checks below require cleanedByAge, so it adds nothing more.
    if (a.skipped()) {
        found.add(QStringLiteral("camera_skipped"),
                  QStringLiteral("%1 is %2").arg(who, a.stateText), about);
        return a;
    }
    if (a.cleanedByAge() && !a.folderRow) {
        found.add(QStringLiteral("camera_no_folder_row"),
                  QStringLiteral("%1: no VideoArchive row is exactly %2, so it is never cleaned "
                                 "by age")
                      .arg(who, a.folder),
                  about);
    }
    // The local form is added in parentheses when one exists, or " (no local form)" when the drive
    // map gives none.
    if (a.cleanedByAge() && !a.folderOnDisk) {
        found.add(QStringLiteral("camera_folder_missing"),
                  QStringLiteral("%1: its archive folder %2 does not exist on disk%3")
                      .arg(who, a.folder,
                           a.localFolder.isNull() ? QStringLiteral(" (no local form)")
                                                  : QStringLiteral(" (%1)").arg(a.localFolder)),
                  about);
    }
    return a;
}

QJsonObject CameraAssessment::toJson() const
{
    QJsonObject entry;
    entry[QStringLiteral("settings_loaded")] = settingsLoaded;
    entry[QStringLiteral("state")] = state;
    entry[QStringLiteral("state_text")] = stateText;
    // Each settings-derived field becomes JSON null when the settings did not load, so readers can
    // tell "not known" from false or 0.
    entry[QStringLiteral("retention_days")] =
        settingsLoaded ? QJsonValue(retentionDays) : QJsonValue();
    entry[QStringLiteral("retention_source")] =
        !settingsLoaded ? QJsonValue()
                        : QJsonValue(retentionFromSettings ? QStringLiteral("settings")
                                                           : QStringLiteral("default"));
    entry[QStringLiteral("archive_folder")] = settingsLoaded ? QJsonValue(folder) : QJsonValue();
    entry[QStringLiteral("folder_row")] = settingsLoaded ? QJsonValue(folderRow) : QJsonValue();
    entry[QStringLiteral("folder_on_disk")] =
        settingsLoaded ? QJsonValue(folderOnDisk) : QJsonValue();
    return entry;
}
