// TidewellService: the service application. The service host calls start, stop, pause and
// resume; start reads the installation's ini file, loads the cameras once and starts the
// cleaning timer that keeps the archive within its limits until the process ends.
// Every operation runs in the main thread, the thread that runs the host's exec().
#pragma once

#include "app/timerfortidewellservice.h"
#include "service_host/qtservice.h"

#include <QCoreApplication>
#include <QString>

class TidewellService : public QtService<QCoreApplication>, public TimerForTidewellService
{
public:
    // `installFolder` is the Windows text of the installation folder and ends in a backslash;
    // the ini file and the database are found below it through its local form.
    TidewellService(int argc, char** argv, const QString& installFolder);
    ~TidewellService() override;

protected:
    // Takes the installation's instance lock (state folder, tidewell.lock) for the life of the
    // process: when another service holds it, the refusal is logged and on standard error and
    // the run ends with exit code 3. Then reads the share, the interval and the settings keys of
    // the ini file, loads the cameras and starts a cleaning timer that lives until the process
    // ends; a database that does not open yet has its cameras loaded by the first cycle that
    // opens it. A missing ini file or an interval that is not positive logs the reason, says
    // so on standard error and in the service manager's status, then stops, and no timer is
    // started: the process stays idle.
    void start() override;
    // Each only logs; the cleaning timer keeps running through a pause and after a stop.
    void stop() override;
    void pause() override;
    void resume() override;

private:
    QString m_installFolder;
};
