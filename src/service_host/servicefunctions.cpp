/*
 * Fills the global function table once, under a mutex. The presence of "OpenSCManagerW" serves as
 * the loaded flag. Every later call after a successful load returns the same table without
 * resolving again.
 */
#include "service_host/servicefunctions.h"

#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_loadLock;
ServiceFunctions g_functions;

// A name the library does not export leaves `target` null.
template <typename Function>
void resolve(QLibrary& library, const char* name, Function& target)
{
    target = reinterpret_cast<Function>(library.resolve(name));
}

}  // namespace

const ServiceFunctions* serviceFunctions()
{
    QMutexLocker locker(&g_loadLock);
    // Only a resolved "OpenSCManagerW" skips loading. Otherwise all 17 entries are resolved again
    // on this call.
    if (g_functions.openSCManager)
        return &g_functions;

    // The library stays loaded for the life of the process: QLibrary's destructor
    // does not unload it.
    QLibrary library(QStringLiteral("advapi32"));
    resolve(library, "RegisterServiceCtrlHandlerW", g_functions.registerServiceCtrlHandler);
    resolve(library, "SetServiceStatus", g_functions.setServiceStatus);
    resolve(library, "ChangeServiceConfig2W", g_functions.changeServiceConfig2);
    resolve(library, "CloseServiceHandle", g_functions.closeServiceHandle);
    resolve(library, "CreateServiceW", g_functions.createService);
    resolve(library, "OpenSCManagerW", g_functions.openSCManager);
    resolve(library, "DeleteService", g_functions.deleteService);
    resolve(library, "OpenServiceW", g_functions.openService);
    resolve(library, "QueryServiceStatus", g_functions.queryServiceStatus);
    resolve(library, "StartServiceCtrlDispatcherW", g_functions.startServiceCtrlDispatcher);
    resolve(library, "StartServiceW", g_functions.startService);
    resolve(library, "ControlService", g_functions.controlService);
    resolve(library, "DeregisterEventSource", g_functions.deregisterEventSource);
    resolve(library, "ReportEventW", g_functions.reportEvent);
    resolve(library, "RegisterEventSourceW", g_functions.registerEventSource);
    resolve(library, "QueryServiceConfigW", g_functions.queryServiceConfig);
    resolve(library, "QueryServiceConfig2W", g_functions.queryServiceConfig2);
    // Each entry is resolved on its own. A returned table can therefore still hold null entries
    // other than "OpenSCManagerW", so callers rely only on the ones they need.
    return g_functions.openSCManager ? &g_functions : nullptr;
}
