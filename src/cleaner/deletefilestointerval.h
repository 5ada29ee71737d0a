// DeleteFilesToInterval: the age policy. For each camera it deletes the unprotected recordings
// in the camera's archive folder that started before the camera's retention in days, counted
// back from now. One object per cleaning cycle; main thread only.
#pragma once

#include "cleaner/filedeleter.h"

#include <QDateTime>
#include <QString>
#include <QVector>

class CameraSettings;

class DeleteFilesToInterval : public FileDeleter
{
public:
    explicit DeleteFilesToInterval(const QString& path);

    // Runs the policy for each camera, in list order. A camera with 0 days is not cleaned by
    // age; one with a negative number of days, or whose settings did not load, is skipped
    // with a log line.
    void deleteFilesAndRecordBdOnInterval(const QVector<CameraSettings>& cameras);

    // Now, local time, minus `days` calendar days (the time of day unchanged).
    QDateTime cutoffDate(int days) const;
};
