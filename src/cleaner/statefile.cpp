/*
 * Keeps the live state file up to date, rewriting it whole at each change of the service's phase.
 * cycleRunning writes the phase "cleaning" with the running cycle's report, cycleEnded the phase
 * "waiting" with the next cycle's time, serviceStopped the phase "stopped". All three go through
 * write, which adds the format tag, process id and time of writing, plus the last finished cycle
 * and clock-trust time kept from earlier calls. Each write replaces the file atomically, so a
 * reader sees either the old content or the new.
 */
#include "cleaner/statefile.h"

#include "cleaner/clockcheck.h"
#include "cleaner/cyclereport.h"
#include "cleaner/statefolder.h"
#include "zv_util/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

const char kFormat[] = "tidewell-state/1";

}  // namespace

QString writeFileAtomically(const QString& localPath, const QByteArray& data)
{
    // QSaveFile writes a temporary file beside the target, syncs it to disk on commit and
    // renames it over the target; a failure leaves the target as it was.
    QSaveFile file(localPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        // An empty reason gets a placeholder so the caller's isEmpty test still sees the failure.
        return reason.isEmpty() ? QStringLiteral("unknown error") : reason;
    }
    return QString();
}

StateFile::StateFile(const QString& installFolder)
{
    const QString folder = localStateFolder(installFolder);
    // With no local form no path is kept, and every write then does nothing.
    if (!folder.isNull()) {
        m_path = folder + QLatin1Char('/') + fileName();
    }
}

void StateFile::cycleRunning(const CycleReport& report)
{
    // Kept so the later waiting and stopped states still carry the clock-trust time.
    m_clockTrustedAt = report.clockTrustedAt();
    QJsonObject state;
    state[QStringLiteral("phase")] = QStringLiteral("cleaning");
    state[QStringLiteral("cycle")] = report.toJson();
    write(state);
}

void StateFile::cycleEnded(const CycleReport& report, const QDateTime& next)
{
    m_clockTrustedAt = report.clockTrustedAt();
    // Only a finished cycle is remembered as last_cycle; a running one appears once under cycle.
    m_lastCycle = report.toJson();
    QJsonObject state;
    state[QStringLiteral("phase")] = QStringLiteral("waiting");
    // An invalid time, as when no timer runs, leaves next_cycle out.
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
    if (m_path.isEmpty()) {
        return;
    }
    QJsonObject state = fields;
    state[QStringLiteral("format")] = QLatin1String(kFormat);
    // QJsonValue holds numbers as double, so the pid is converted to one.
    state[QStringLiteral("pid")] = double(QCoreApplication::applicationPid());
    state[QStringLiteral("updated")] = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    if (!m_lastCycle.isEmpty()) {
        state[QStringLiteral("last_cycle")] = m_lastCycle;
    }
    if (m_clockTrustedAt.isValid()) {
        state[ClockCheck::stateKey()] = m_clockTrustedAt.toString(Qt::ISODateWithMs);
    }
    // Recreated on each write in case the folder was removed; failing here shows in the write's
    // reason.
    QDir().mkpath(QFileInfo(m_path).path());
    const QString problem =
        writeFileAtomically(m_path, QJsonDocument(state).toJson(QJsonDocument::Indented));
    if (!problem.isEmpty() && !m_failureLogged) {
        // Once per run: the cycles go on without it, and a line per second would bury the log.
        m_failureLogged = true;
        zv_util::logError("The state file %s cannot be written (%s), the service goes on without it",
                          m_path.toLocal8Bit().constData(), problem.toLocal8Bit().constData());
    }
}
