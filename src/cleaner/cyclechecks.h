// CycleChecks: what one cleaning cycle verifies before it deletes, and holds while it does:
// that each drive's archive is there (drivepresence.h; the missing-files guard,
// missingfilesguard.h, while deleting) and that the clock may set the age policy's cut-off
// (clockcheck.h). Made once per cycle after the database was found readable; its constructor
// runs the checks and logs one ERROR per absent drive and one for a held age policy. The
// policies ask it which drives to leave alone and hand their pages to the deleter through it;
// at each policy's end it writes the markers of drives seen holding their recordings.
// tidewellctl makes one the same way to show the same verdicts (its log goes nowhere).
// Main thread only.
#pragma once

#include "cleaner/clockcheck.h"
#include "cleaner/drivepresence.h"
#include "cleaner/missingfilesguard.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVector>

class CycleReport;
class FileDeleter;

class CycleChecks
{
public:
    // Checks every drive root of the archive folders of `db` and the clock at `now`, for the
    // installation `installFolder` (Windows text ending in a backslash); tells `report` (may
    // be null) each verdict.
    CycleChecks(VideoArchiveClient& db, const QVector<CameraSettings>& cameras,
                const QString& installFolder, const QDateTime& now, CycleReport* report);

    const ClockCheck::Verdict& clock() const { return m_clock; }
    bool ageHeld() const { return m_clock.held; }

    // The presence verdicts, by drive root in upper case ("D:").
    const QMap<QString, DrivePresence::Verdict>& drives() const { return m_drives; }

    // Whether nothing more of the drive `root` (or of the drive a Windows path begins with) may
    // be deleted this cycle: it looks absent, or the guard stopped it. `reason` receives why.
    bool blocked(const QString& rootOrPath, QString* reason = nullptr) const;

    MissingFilesGuard& guard() { return m_guard; }

    // The recordings of `batch` that may be deleted now: those of a drive that looks absent
    // stay, whichever camera's selection holds them (its archive folder may have moved); the
    // rest pass the missing-files guard (MissingFilesGuard::admit).
    MissingFilesGuard::Batch admit(const MissingFilesGuard::Batch& batch);
    // Deletes what admit lets through of `page` through `deleter`.
    void deletePage(FileDeleter& deleter, const QVector<VideoEventRecord>& page);
    // A policy ends: the recordings the guard held back go now, or stay with their drive, and
    // the drives seen holding their recordings get their marker (drivemarker.h), once.
    void endPolicy(FileDeleter& deleter);

private:
    // Drives the guard stopped are absent for the report.
    void reportStops();
    void writeMarkers();

    QString m_installFolder;
    QString m_stateFolder;
    CycleReport* m_report = nullptr;
    ClockCheck::Verdict m_clock;
    QMap<QString, DrivePresence::Verdict> m_drives;
    MissingFilesGuard m_guard;
};
