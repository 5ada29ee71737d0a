// What tidewellctl says about one camera, the same in `status` and `plan`: whether the age
// policy cleans it (or why not), its retention and where that came from, its archive folder,
// whether a VideoArchive row is exactly that folder and whether it exists on disk, and the
// problems that follow. Main thread only (it reads the installation's folder rows and the
// drive map).
#pragma once

#include <QJsonObject>
#include <QString>

class CameraSettings;
class Installation;
class Problems;

struct CameraAssessment
{
    // The camera's state code (documented in the schema):
    //   "cleaned"                        the age policy cleans it (retention above 0)
    //   "age_off"                        retention 0: not cleaned by age
    //   "skipped_settings_not_loaded"    the cycle skips it: its settings did not load
    //   "skipped_negative_retention"     ... DaysInArchive is negative
    //   "skipped_default_folder_outside" ... its default folder is not inside <install>\Video
    QString state;
    QString stateText;  // "7 days", "30 days (default: the settings name none)", ...
    bool settingsLoaded = false;
    int retentionDays = 0;  // meaningful when settingsLoaded
    bool retentionFromSettings = false;
    QString folder;       // its archive folder text, ending in '\'; empty when not loaded
    QString localFolder;  // its local form; null when it has none
    bool folderRow = false;
    bool folderOnDisk = false;

    bool cleanedByAge() const { return state == QLatin1String("cleaned"); }
    bool skipped() const { return state.startsWith(QLatin1String("skipped")); }

    // "settings_loaded", "state", "state_text", "retention_days", "retention_source",
    // "archive_folder", "folder_row", "folder_on_disk" (null where the settings did not load).
    QJsonObject toJson() const;
};

// Assesses `camera`; adds its problems (a skip, no folder row, a missing folder, a settings
// document whose numbers are not read) to `problems` when given.
CameraAssessment assessCamera(const CameraSettings& camera, const Installation& installation,
                              Problems* problems);

// "1 day", "7 days".
QString daysText(int days);
