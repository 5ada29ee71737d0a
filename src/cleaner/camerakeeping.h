// CameraKeeping: what each camera keeps once a cycle's deleting is done - its recordings, their
// recorded sizes, and how many days back its oldest unprotected recording goes against its
// retention - and the line that tells the operator when the disk share had to delete inside a
// camera's retention, one per camera and cycle:
//   "Camera Gate keeps 12.4 of 30 days: the disk share deletes inside its retention"
// The days kept are the age of the camera's oldest unprotected recording (protected ones stay
// whatever the retention says); in the line, no more than the age of the newest recording the
// disk share took from it, which an older leftover (a recording the deleter refused) would
// otherwise hide.
//
// The figures come from one CameraCensus pass (archive_db/cameracensus.h), taken while the
// disk-share policy waits for its first drive's walk (DeleteFilesToSize::setWhileMeasuring),
// and taken again at the end only when the disk share deleted after it. The pass reads every
// row of VideoEvents, so it is taken only for someone who reads its figures: when the report
// wants them (CycleReport::cameraFiguresWanted, the per-camera metrics), and otherwise once at
// the end of a cycle whose disk share deleted inside a retention, for its line alone. One
// object per cycle; main thread only.
#pragma once

#include "archive_db/cameracensus.h"
#include "camera/camerasettings.h"

#include <QDateTime>
#include <QVector>

class CycleReport;
class SQLiteClient;

class CameraKeeping
{
public:
    // Tells `report` where each camera's retention begins at `now`, so that it counts the disk
    // share's deletions inside a retention.
    CameraKeeping(const QVector<CameraSettings>& cameras, const QDateTime& now,
                  CycleReport* report);

    // Takes the census now when the report wants the cameras' figures (its read failures are
    // logged by the client).
    void count(SQLiteClient& db);

    // The cycle's deleting is done: takes the census again if the disk share deleted since
    // count() (or count() never ran), logs the retention lines and hands every camera's
    // figures to the report when it wants them. Without wanted figures the census is taken
    // only when there is a line to log. Nothing when the census cannot be read.
    void finish(SQLiteClient& db);

    // Days from the OLE date `oldest` to `now`, cut (not rounded) to one decimal, so that a
    // camera inside its retention never reads as keeping all of it; never below 0.
    static double keptDays(double oldest, const QDateTime& now);

private:
    void takeCensus(SQLiteClient& db);
    // Whether the disk share deleted inside the retention of any camera of the cycle.
    bool deletedInsideARetention() const;

    QVector<CameraSettings> m_cameras;
    CycleReport* m_report;
    CameraCensus m_census;
    int m_shareDeletedAtCount = 0;
};
