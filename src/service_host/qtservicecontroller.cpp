/*
 * Implements the controller on top of the process-wide function table. Each public operation hands
 * `withService` a lambda, which runs on a freshly opened service handle. The manager and service
 * handles never outlive one call. sendCommand first asks isRunning, so it opens the service twice.
 * Besides the service name, the only state is what the service manager itself holds.
 */
#include "service_host/qtservicecontroller.h"

#include "platform/lasterror.h"
#include "service_host/servicefunctions.h"

#include <QThread>
#include <QVector>

#include <functional>

using namespace scmapi;

// Holds the name that every operation opens the service by.
class QtServiceControllerPrivate
{
public:
    QString serviceName;
    QtServiceController* q = nullptr;
};

namespace {

// Opens the local service manager with `managerAccess` and the service with
// `serviceAccess`, runs `operation` on the service handle and closes both
// handles. False when the table or either handle is missing.
bool withService(const QString& name, Dword managerAccess, Dword serviceAccess,
                 const std::function<bool(const ServiceFunctions&, ScHandle)>& operation)
{
    // Null when the library or "OpenSCManagerW" could not be loaded, which is how every operation
    // comes to return false when the service manager is not reachable.
    const ServiceFunctions* f = serviceFunctions();
    if (!f)
        return false;
    ScHandle manager = f->openSCManager(nullptr, nullptr, managerAccess);
    if (!manager)
        return false;
    bool result = false;
    // The UTF-16 pointer stays valid only while `name` is unchanged; it is a const reference that
    // lives through the whole call.
    ScHandle service = f->openService(manager, wideText(name), serviceAccess);
    if (service) {
        result = operation(*f, service);
        f->closeServiceHandle(service);
    }
    f->closeServiceHandle(manager);
    return result;
}

}  // namespace

QtServiceController::QtServiceController(const QString& name)
    : d(std::make_unique<QtServiceControllerPrivate>())
{
    d->serviceName = name;
    d->q = this;
}

QtServiceController::~QtServiceController() = default;

bool QtServiceController::isInstalled() const
{
    // The lambda does nothing: a successful open with query-config access is the whole test. Any
    // failed open counts as not installed, whether the service is absent or access was refused.
    return withService(d->serviceName, 0, ServiceQueryConfig,
                       [](const ServiceFunctions&, ScHandle) { return true; });
}

bool QtServiceController::isRunning() const
{
    return withService(d->serviceName, 0, ServiceQueryStatus,
                       [](const ServiceFunctions& f, ScHandle service) {
                           ServiceStatus status = {};
                           // A failed status query counts as not running. Every state other than
                           // stopped counts as running, including the pending states.
                           return f.queryServiceStatus(service, &status) != 0 &&
                                  status.currentState != ServiceStopped;
                       });
}

bool QtServiceController::uninstall()
{
    return withService(
        d->serviceName, ScManagerAllAccess, ServiceDelete,
        [](const ServiceFunctions& f, ScHandle service) { return f.deleteService(service) != 0; });
}

bool QtServiceController::start(const QStringList& arguments)
{
    return withService(d->serviceName, ScManagerConnect, ServiceStart,
                       [&arguments](const ServiceFunctions& f, ScHandle service) {
                           // The pointers point into the strings of `arguments`, which the caller
                           // keeps unchanged for the call. An empty list passes a count of 0 and a
                           // null array.
                           QVector<const WideChar*> argv;
                           for (const QString& argument : arguments)
                               argv.append(wideText(argument));
                           return f.startService(service, static_cast<Dword>(argv.size()),
                                                 argv.isEmpty() ? nullptr : argv.data()) != 0;
                       });
}

bool QtServiceController::stop()
{
    return withService(d->serviceName, ScManagerConnect, ServiceStop | ServiceQueryStatus,
                       [](const ServiceFunctions& f, ScHandle service) {
                           ServiceStatus status = {};
                           // The warning carries the last error from the failed control call.
                           if (!f.controlService(service, ControlStop, &status)) {
                               qErrnoWarning(static_cast<int>(platform::lastError()), "stopping");
                               return false;
                           }
                           // The status that came back with the stop request may already read
                           // stopped; polling is then skipped.
                           bool stopped = status.currentState == ServiceStopped;
                           // At most 10 polls of 200 ms each, so about 2000 ms. A failed status
                           // query ends the polling, and the result is then false unless an
                           // earlier poll already saw the service stopped.
                           for (int poll = 0; poll < 10 && !stopped; ++poll) {
                               QThread::msleep(200);
                               if (!f.queryServiceStatus(service, &status))
                                   break;
                               stopped = status.currentState == ServiceStopped;
                           }
                           return stopped;
                       });
}

bool QtServiceController::pause()
{
    return withService(d->serviceName, ScManagerConnect, ServicePauseContinue,
                       [](const ServiceFunctions& f, ScHandle service) {
                           ServiceStatus status = {};
                           return f.controlService(service, ControlPause, &status) != 0;
                       });
}

bool QtServiceController::resume()
{
    return withService(d->serviceName, ScManagerConnect, ServicePauseContinue,
                       [](const ServiceFunctions& f, ScHandle service) {
                           ServiceStatus status = {};
                           return f.controlService(service, ControlContinue, &status) != 0;
                       });
}

bool QtServiceController::sendCommand(int code)
{
    // Codes outside 0 to 127 are refused before any handle is opened. So is a service that is not
    // running, which isRunning checks with its own handles.
    if (code < 0 || code > 127 || !isRunning())
        return false;
    return withService(d->serviceName, ScManagerConnect, ServiceUserDefinedControl,
                       [code](const ServiceFunctions& f, ScHandle service) {
                           ServiceStatus status = {};
                           // The code maps into the service's own control range: for example, code
                           // 5 becomes control 133.
                           return f.controlService(service,
                                                   ControlUserFirst + static_cast<Dword>(code),
                                                   &status) != 0;
                       });
}

QString QtServiceController::serviceName() const
{
    return d->serviceName;
}
