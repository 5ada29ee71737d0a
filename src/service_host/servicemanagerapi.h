// The service control manager and event-log interface as the host sees it: the
// records, codes and function types of the 17 functions it loads from the system
// library "advapi32" at run time. Layout only, no code; shared by the host and by
// the test service manager that stands in for the system library.
//
// Wide strings are UTF-16 (QString::utf16()), never the host's wchar_t.
#pragma once

#include <cstdint>

namespace scmapi {

using Dword = std::uint32_t;
using Word = std::uint16_t;
using Bool = std::int32_t;  // non-zero on success
using WideChar = char16_t;

using ScHandle = void*;           // service manager or service
using StatusHandle = void*;       // from RegisterServiceCtrlHandlerW
using EventSourceHandle = void*;  // from RegisterEventSourceW

struct ServiceStatus
{
    Dword serviceType;
    Dword currentState;
    Dword controlsAccepted;
    Dword win32ExitCode;
    Dword serviceSpecificExitCode;
    Dword checkPoint;
    Dword waitHint;
};

using ServiceMainFunction = void (*)(Dword argc, WideChar** argv);
using HandlerFunction = void (*)(Dword control);

// The dispatcher reads entries up to one whose name is null.
struct ServiceTableEntry
{
    WideChar* serviceName;
    ServiceMainFunction serviceProc;
};

// ChangeServiceConfig2W information level 1.
struct ServiceDescription
{
    WideChar* description;
};

// Current states.
constexpr Dword ServiceStopped = 1;
constexpr Dword ServiceStartPending = 2;
constexpr Dword ServiceStopPending = 3;
constexpr Dword ServiceRunning = 4;
constexpr Dword ServiceContinuePending = 5;
constexpr Dword ServicePausePending = 6;
constexpr Dword ServicePaused = 7;

// Control codes; 128 to 255 are the service's own.
constexpr Dword ControlStop = 1;
constexpr Dword ControlPause = 2;
constexpr Dword ControlContinue = 3;
constexpr Dword ControlInterrogate = 4;
constexpr Dword ControlShutdown = 5;
constexpr Dword ControlUserFirst = 128;
constexpr Dword ControlUserLast = 255;

// Accepted-controls bits.
constexpr Dword AcceptStop = 1;
constexpr Dword AcceptPauseContinue = 2;
constexpr Dword AcceptShutdown = 4;

// Service types, start types, error control, information levels.
constexpr Dword ServiceWin32OwnProcess = 0x10;
constexpr Dword ServiceInteractiveProcess = 0x100;
constexpr Dword ServiceAutoStart = 2;
constexpr Dword ServiceDemandStart = 3;
constexpr Dword ServiceErrorNormal = 1;
constexpr Dword ServiceConfigDescription = 1;

// Service manager access.
constexpr Dword ScManagerConnect = 0x1;
constexpr Dword ScManagerCreateService = 0x2;
constexpr Dword ScManagerAllAccess = 0xF003F;

// Service access.
constexpr Dword ServiceQueryConfig = 0x1;
constexpr Dword ServiceChangeConfig = 0x2;
constexpr Dword ServiceQueryStatus = 0x4;
constexpr Dword ServiceStart = 0x10;
constexpr Dword ServiceStop = 0x20;
constexpr Dword ServicePauseContinue = 0x40;
constexpr Dword ServiceInterrogate = 0x80;
constexpr Dword ServiceUserDefinedControl = 0x100;
constexpr Dword ServiceDelete = 0x10000;
constexpr Dword ServiceAllAccess = 0xF01FF;

// Event types.
constexpr Word EventLogSuccess = 0;
constexpr Word EventLogError = 1;
constexpr Word EventLogWarning = 2;
constexpr Word EventLogInformation = 4;

// Last-error codes the host and the test service manager give meaning to.
constexpr Dword ErrorAccessDenied = 5;
constexpr Dword ErrorInvalidHandle = 6;
constexpr Dword ErrorInvalidParameter = 87;
constexpr Dword ErrorCallNotImplemented = 120;
constexpr Dword ErrorInvalidServiceControl = 1052;
constexpr Dword ErrorServiceRequestTimeout = 1053;
constexpr Dword ErrorServiceAlreadyRunning = 1056;
constexpr Dword ErrorServiceDoesNotExist = 1060;
constexpr Dword ErrorServiceCannotAcceptControl = 1061;
constexpr Dword ErrorServiceNotActive = 1062;
constexpr Dword ErrorFailedServiceControllerConnect = 1063;
constexpr Dword ErrorServiceExists = 1073;

// The 17 functions, by the names the library exports them under.
using OpenSCManagerWFunction = ScHandle (*)(const WideChar* machineName,
                                            const WideChar* databaseName, Dword desiredAccess);
using OpenServiceWFunction = ScHandle (*)(ScHandle manager, const WideChar* serviceName,
                                          Dword desiredAccess);
using CloseServiceHandleFunction = Bool (*)(ScHandle handle);
using CreateServiceWFunction = ScHandle (*)(
    ScHandle manager, const WideChar* serviceName, const WideChar* displayName, Dword desiredAccess,
    Dword serviceType, Dword startType, Dword errorControl, const WideChar* binaryPathName,
    const WideChar* loadOrderGroup, Dword* tagId, const WideChar* dependencies,
    const WideChar* serviceStartName, const WideChar* password);
using ChangeServiceConfig2WFunction = Bool (*)(ScHandle service, Dword infoLevel, void* info);
using DeleteServiceFunction = Bool (*)(ScHandle service);
using QueryServiceStatusFunction = Bool (*)(ScHandle service, ServiceStatus* status);
using StartServiceWFunction = Bool (*)(ScHandle service, Dword argc, const WideChar** argv);
using ControlServiceFunction = Bool (*)(ScHandle service, Dword control, ServiceStatus* status);
using StartServiceCtrlDispatcherWFunction = Bool (*)(const ServiceTableEntry* table);
using RegisterServiceCtrlHandlerWFunction = StatusHandle (*)(const WideChar* serviceName,
                                                             HandlerFunction handler);
using SetServiceStatusFunction = Bool (*)(StatusHandle handle, ServiceStatus* status);
using RegisterEventSourceWFunction = EventSourceHandle (*)(const WideChar* serverName,
                                                           const WideChar* sourceName);
using ReportEventWFunction = Bool (*)(EventSourceHandle source, Word type, Word category,
                                      Dword eventId, void* userSid, Word numStrings, Dword dataSize,
                                      const WideChar** strings, void* rawData);
using DeregisterEventSourceFunction = Bool (*)(EventSourceHandle source);
using QueryServiceConfigWFunction = Bool (*)(ScHandle service, void* config, Dword bufferSize,
                                             Dword* bytesNeeded);
using QueryServiceConfig2WFunction = Bool (*)(ScHandle service, Dword infoLevel, void* buffer,
                                              Dword bufferSize, Dword* bytesNeeded);

}  // namespace scmapi
