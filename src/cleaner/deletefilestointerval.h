// DeleteFilesToInterval: the age policy. For each camera it deletes the unprotected recordings
// in the camera's archive folder that started before the camera's retention in days, counted
// back from now. With the cycle's checks (FileDeleter::setCycleChecks) it deletes nothing
// while they hold it for the clock, skips the cameras whose drive looks absent, and deletes
// through the missing-files guard. One object per cleaning cycle; main thread only.
#pragma once

#include "cleaner/agecensus.h"
#include "cleaner/cleaningselection.h"
#include "cleaner/filedeleter.h"

#include <QDateTime>
#include <QString>
#include <QVector>

#include <memory>
#include <optional>

class CameraSettings;

class DeleteFilesToInterval : public FileDeleter
{
public:
    explicit DeleteFilesToInterval(const QString& path);
    ~DeleteFilesToInterval() override;

    // Runs the policy for each camera, in list order. A camera with 0 days is not cleaned by
    // age; one with a negative number of days, or whose settings did not load, is skipped
    // with a log line.
    void deleteFilesAndRecordBdOnInterval(const QVector<CameraSettings>& cameras);

    // The cameras whose selections are asked for next, in this order: where the rows must be
    // scanned, one scan gathers the candidates of all of them (AgeCensus). Without it each
    // camera's selection scans for itself. deleteFilesAndRecordBdOnInterval sets it.
    void setCameras(const QVector<CameraSettings>& cameras);

    // What the policy deletes of `camera` now, or none when the camera is not cleaned by age
    // (0 days) or is skipped; logs as the policy does before it counts ("Date from", the
    // reason for a skip).
    std::optional<CleaningSelection> selectionFor(const CameraSettings& camera);

    // Now, local time, minus `days` calendar days (the time of day unchanged).
    QDateTime cutoffDate(int days) const;
    // The same counted back from `now`, a local date-time. Its date and time are always the
    // wall-clock reading: on a day whose clock skipped that reading, it carries now's offset
    // instead of being moved past the change. Invalid when the day is out of range.
    static QDateTime cutoffFrom(const QDateTime& now, int days);

private:
    // The camera's target when it is cleaned by age; none (with the reason logged when `log`)
    // when it is not or is skipped.
    std::optional<AgeCensus::Target> targetOf(const CameraSettings& camera, bool log) const;

    // Whether the cycle's checks leave the camera's drive alone this cycle (logged).
    bool onAbsentDrive(const CameraSettings& camera);

    std::unique_ptr<AgeCensus> m_census;
    int m_nextTarget = 0;
};
