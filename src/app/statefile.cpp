/*
 * Keeps state.json current through three calls from the owner: cycleRunning() while a cycle works,
 * cycleEnded() once it has finished, and serviceStopped() at shutdown. Each call builds a phase
 * object and passes it to write(). write() adds the format, the pid, the update time, the last
 * finished cycle's summary and the clock-trust time, then replaces the file atomically. The
 * summary and the trust time are kept in members, so every later write repeats them.
 */
#include "app/statefile.h"

#include "cleaner/clockcheck.h"
#include "cleaner/cyclereport.h"
#include "cleaner/statefolder.h"
#include "zv_util/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

namespace {

const char kFormat[] = "tidewell-state/1";

}  // namespace

StateFile::StateFile(const QString& installFolder) : m_path(localStateFile(installFolder)) {}

void StateFile::cycleRunning(const CycleReport& report)
{
    // Taken from a running cycle too, so a write made in mid-cycle already carries the newest
    // trust time.
    m_clockTrustedAt = report.clockTrustedAt();
    QJsonObject state;
    state[QStringLiteral("phase")] = QStringLiteral("cleaning");
    state[QStringLiteral("cycle")] = report.toJson();
    write(state);
}

void StateFile::cycleEnded(const CycleReport& report, const QDateTime& next)
{
    m_clockTrustedAt = report.clockTrustedAt();
    // Set only here. While a cycle runs, the file shows the previous cycle under last_cycle and
    // the current one under cycle.
    m_lastCycle = report.toJson();
    QJsonObject state;
    state[QStringLiteral("phase")] = QStringLiteral("waiting");
    if (next.isValid()) {
        state[QStringLiteral("next_cycle")] = next.toString(Qt::ISODateWithMs);
    }
    write(state);
}

void StateFile::serviceStopped()
{
    QJsonObject state;
    state[QStringLiteral("phase")] = QStringLiteral("stopped");
    write(state);
}

void StateFile::write(const QJsonObject& fields)
{
    // With no local form the path is empty, and every write does nothing.
    if (m_path.isEmpty()) {
        return;
    }
    QJsonObject state = fields;
    state[QStringLiteral("format")] = QLatin1String(kFormat);
    // QJsonValue keeps numbers as doubles.
    state[QStringLiteral("pid")] = double(QCoreApplication::applicationPid());
    state[QStringLiteral("updated")] = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    if (!m_lastCycle.isEmpty()) {
        state[QStringLiteral("last_cycle")] = m_lastCycle;
    }
    if (m_clockTrustedAt.isValid()) {
        state[ClockCheck::stateKey()] = m_clockTrustedAt.toString(Qt::ISODateWithMs);
    }
    // Recreates the folder if it was removed. The result is not checked, because a folder that is
    // still missing shows up as the write's problem.
    QDir().mkpath(QFileInfo(m_path).path());
    const QString problem =
        writeFileAtomically(m_path, QJsonDocument(state).toJson(QJsonDocument::Indented));
    // m_failureLogged is never reset, so after the first logged failure all later ones stay silent
    // for the run, even after a success in between.
    if (!problem.isEmpty() && !m_failureLogged) {
        // Once per run: the cycles go on without it, and a line per second would bury the log.
        m_failureLogged = true;
        zv_util::logError("The state file %s cannot be written (%s), the service goes on without it",
                          m_path.toLocal8Bit().constData(), problem.toLocal8Bit().constData());
    }
}
