// The process-wide table of service manager and event-log functions, loaded on
// first use from the system library "advapi32". Thread-safe: the table is loaded
// under a lock and never changes once "OpenSCManagerW" has been found.
#pragma once

#include "service_host/servicemanagerapi.h"

#include <QString>

struct ServiceFunctions
{
    scmapi::RegisterServiceCtrlHandlerWFunction registerServiceCtrlHandler = nullptr;
    scmapi::SetServiceStatusFunction setServiceStatus = nullptr;
    scmapi::ChangeServiceConfig2WFunction changeServiceConfig2 = nullptr;
    scmapi::CloseServiceHandleFunction closeServiceHandle = nullptr;
    scmapi::CreateServiceWFunction createService = nullptr;
    scmapi::OpenSCManagerWFunction openSCManager = nullptr;
    scmapi::DeleteServiceFunction deleteService = nullptr;
    scmapi::OpenServiceWFunction openService = nullptr;
    scmapi::QueryServiceStatusFunction queryServiceStatus = nullptr;
    scmapi::StartServiceCtrlDispatcherWFunction startServiceCtrlDispatcher = nullptr;
    scmapi::StartServiceWFunction startService = nullptr;
    scmapi::ControlServiceFunction controlService = nullptr;
    scmapi::DeregisterEventSourceFunction deregisterEventSource = nullptr;
    scmapi::ReportEventWFunction reportEvent = nullptr;
    scmapi::RegisterEventSourceWFunction registerEventSource = nullptr;
    scmapi::QueryServiceConfigWFunction queryServiceConfig = nullptr;    // loaded, unused
    scmapi::QueryServiceConfig2WFunction queryServiceConfig2 = nullptr;  // loaded, unused
};

// Loads the table unless "OpenSCManagerW" is already there, and returns it when
// it is available ("OpenSCManagerW" resolved); null otherwise. A failed load is
// tried again on the next call.
const ServiceFunctions* serviceFunctions();

// The UTF-16 form the functions take; valid as long as `text` is unchanged.
inline const scmapi::WideChar* wideText(const QString& text)
{
    return reinterpret_cast<const scmapi::WideChar*>(text.utf16());
}
