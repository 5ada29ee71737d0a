// QtServiceBase: the base of a program that is its own service management tool
// and runs as a service. exec() reads the first command-line argument as a
// management command, runs the service in the foreground ("-e"), or hands the
// process to the service manager. One service object per process; the service's
// own operations (start, stop, pause, resume, processCommand) always run in the
// main thread, the thread that calls exec().
#pragma once

#include "service_host/qtservicecontroller.h"

#include <QByteArray>
#include <QFlags>
#include <QString>

class QtServiceBasePrivate;

class QtServiceBase
{
public:
    enum MessageType { Success = 0, Error = 1, Warning = 2, Information = 3 };

    enum ServiceFlag {
        Default = 0x00,
        CanBeSuspended = 0x01,       // pause and continue are accepted
        CannotBeStopped = 0x02,      // stop is not accepted
        NeedsStopOnShutdown = 0x04,  // system shutdown is reported as a stop
    };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    // A name longer than 255 characters is cut to 255; backslashes become
    // U+0000. Both draw a warning. The arguments are decoded from the local
    // 8-bit encoding.
    QtServiceBase(int argc, char** argv, const QString& name);
    virtual ~QtServiceBase();

    QtServiceBase(const QtServiceBase&) = delete;
    QtServiceBase& operator=(const QtServiceBase&) = delete;

    QString serviceName() const;

    // Written into the service manager at install.
    void setServiceDescription(const QString& description);

    // Stores the flags; while the process runs as a service the accepted controls
    // are reported to the service manager at once.
    void setServiceFlags(ServiceFlags flags);

    // Call once, from the main thread. Returns the process exit code.
    int exec();

    // An entry in the system event log, with the service name as its source;
    // does nothing when there is no event log.
    void writeEventLog(const QString& message, MessageType type = Success, int id = 0,
                       uint category = 0, const QByteArray& data = QByteArray());

    // The service object of this process, or null.
    static QtServiceBase* instance();

    // How long a service start waits for the service manager to call the
    // service's main function; 20000 ms unless changed.
    static void setServiceStartTimeout(int msecs);

protected:
    // Called from start() when the service must not run at all: the event loop ends with
    // `exitCode` as exec()'s result, and a service manager is never told the service is ready.
    void abortStart(int exitCode);

    virtual void start() = 0;
    virtual void stop() {}
    virtual void pause() {}
    virtual void resume() {}
    virtual void processCommand(int code) { Q_UNUSED(code) }

    // Must create the application object (QCoreApplication::instance() after it).
    // `argc` and `argv` stay valid until the application object is deleted.
    virtual void createApplication(int& argc, char** argv) = 0;
    // Runs the application's event loop and returns its result.
    virtual int executeApplication() = 0;

private:
    friend class QtServiceBasePrivate;
    QtServiceBasePrivate* d_ptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QtServiceBase::ServiceFlags)
