// QtServiceController: manages one service, by name, through the system's service
// manager: install state, status, start, stop, pause, continue and the service's
// own command codes. Every operation opens and closes its own handles, so any
// thread may use its own controller.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QtServiceControllerPrivate;

class QtServiceController
{
public:
    enum StartupType { AutoStartup = 0, ManualStartup = 1 };

    explicit QtServiceController(const QString& name);
    virtual ~QtServiceController();

    QtServiceController(const QtServiceController&) = delete;
    QtServiceController& operator=(const QtServiceController&) = delete;

    // All false when the service manager is not reachable.
    bool isInstalled() const;
    // A pending state (start, stop, pause or continue pending) counts as running.
    bool isRunning() const;

    bool uninstall();
    // The arguments reach the service's main function after its name.
    bool start(const QStringList& arguments = QStringList());
    // Asks the service to stop and polls about two seconds for it to get there;
    // false when it has not stopped by then, even though it accepted the request.
    bool stop();
    bool pause();
    bool resume();
    // Sends the service's own command `code` (0 to 127), only while it runs.
    bool sendCommand(int code);

    QString serviceName() const;

private:
    std::unique_ptr<QtServiceControllerPrivate> d;
};
