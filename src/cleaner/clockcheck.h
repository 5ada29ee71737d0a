// ClockCheck: whether the local clock may set the age policy's cut-off. The cut-off is "now"
// minus a camera's retention, so a clock set years ahead takes every recording for expired.
// The archive keeps a clock of its own: the recorder stamps each recording's start as it
// writes it, and the service's state file keeps the time of the last cycle whose clock was
// trusted. The clock is trusted when one of them vouches for it:
//   - the last cycle that trusted the clock lies at most T before now (a service that keeps
//     running vouches for itself, whatever the recorder does), or behind it (a clock set back
//     only postpones deleting);
//   - the newest recording (dated no later than a day ahead) started at most T before now, and,
//     when a last trusted cycle is known, at most T after it (otherwise the recorder's clock
//     moved with this one);
//   - the operator released the hold for today: ReleaseClockHold=<today's date, yyyy-MM-dd> in
//     the group [Tidewell] of the ini file, read at every cycle.
// T is max(2 x the longest retention of the cameras cleaned by age, 90 days). An archive
// without any dated recording vouches for nothing and holds nothing: the age policy has
// nothing to take. Otherwise the age policy is held for the cycle (the disk-share policy, which
// deletes oldest first whatever the clock says, is not).
// Main thread only (the newest recording is read through the shared database connection).
#pragma once

#include "archive_db/newestrecording.h"
#include "camera/camerasettings.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVector>

#include <functional>

class ClockCheck
{
public:
    // What the verdict rests on besides the recordings.
    struct Facts
    {
        QDateTime now;                 // the local clock
        QDateTime lastTrusted;         // the last cycle that trusted the clock; invalid: none known
        int longestRetentionDays = 0;  // of the cameras cleaned by age; 0 or less: none is
        QDate release;                 // ReleaseClockHold's date; invalid: none
        QString releaseWhere;          // where ReleaseClockHold is set, for the ERROR line
    };

    // Reads the newest recording (see newestStartTime); called only when the verdict needs it.
    using NewestReader = std::function<NewestStart(double notAfterOleDate, double enoughOleDate)>;

    struct Verdict
    {
        bool checked = false;   // false: no camera is cleaned by age, nothing was checked
        bool held = false;      // the age policy is held this cycle
        bool released = false;  // trusted only through ReleaseClockHold
        QDateTime trustedAt;    // the last cycle that trusted the clock, this one when it did
        QDateTime newest;       // the newest recording's start, when it was read
        int thresholdDays = 0;  // T
        QString error;          // held: the ERROR line
        QString summary;        // a short text for status lines, e.g. "the clock is 3650 days
                                // ahead of the newest recording"; empty when nothing to say
    };

    // T for the longest retention of the cameras cleaned by age.
    static int thresholdDays(int longestRetentionDays);

    // The verdict on `facts`, reading the newest recording through `newest` when needed.
    static Verdict decide(const Facts& facts, const NewestReader& newest);

    // The verdict for a cycle on the installation `installFolder` (Windows text ending in a
    // backslash) at `now`: the cameras' retentions, the state file's last trusted cycle, the
    // ini file's release, and the newest recording read through `db`.
    static Verdict check(SQLiteClient& db, const QVector<CameraSettings>& cameras,
                         const QString& installFolder, const QDateTime& now);

    // The longest retention of the cameras the age policy cleans (settings loaded, days > 0);
    // 0 when there is none.
    static int longestRetentionDays(const QVector<CameraSettings>& cameras);

    // The last cycle that trusted the clock, as the state file of `installFolder` keeps it
    // ("clock_trusted_at"); invalid when there is none or it cannot be read.
    static QDateTime lastTrusted(const QString& installFolder);

    // The state file's key for lastTrusted.
    static QString stateKey() { return QStringLiteral("clock_trusted_at"); }
    // The ini key (group [Tidewell]) that releases the hold for one day.
    static QString releaseKey() { return QStringLiteral("ReleaseClockHold"); }
};
