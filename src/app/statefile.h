// The service's live state file, state.json in the installation's state folder: what the
// service is doing now (waiting, or the running cycle's policy, camera or drive and progress)
// and what its last cycle did, and the last cycle that trusted the clock (clockcheck.h), which
// the next cycle, of this run or the next, reads back. Readers (tidewellctl status,
// monitoring) never see a half-written file: each write goes to a temporary file beside it, is
// synced, and replaces it by a rename.
// Main thread only, like the cycle.
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

class CycleReport;

class StateFile
{
public:
    // The file "state.json" in the state folder of `installFolder` (Windows text, ending in a
    // backslash; localStateFile in cleaner/statefolder.h); no file when that folder has no local
    // form.
    explicit StateFile(const QString& installFolder);

    QString path() const { return m_path; }

    // A cycle runs: its progress so far.
    void cycleRunning(const CycleReport& report);
    // The cycle ended: its summary becomes the last cycle's; the next one is due at `next`
    // (invalid: not known).
    void cycleEnded(const CycleReport& report, const QDateTime& next);
    // The service stopped: no cycle is due any more; the last cycle's summary stays.
    void serviceStopped();

private:
    void write(const QJsonObject& state);

    QString m_path;
    QJsonObject m_lastCycle;
    QDateTime m_clockTrustedAt;  // kept for the next run's clock check (clockcheck.h)
    bool m_failureLogged = false;
};
