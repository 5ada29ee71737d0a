// The test service manager: an in-process stand-in for the system library
// "advapi32", built as libadvapi32.so so that the host's QLibrary("advapi32")
// finds it when its folder is on LD_LIBRARY_PATH. Tests only.
//
// Installed services, their configuration and state, the event log and the
// failures the tests arm live in a JSON state file named by the environment
// variable TIDEWELL_TEST_SCM_STATE (in memory when it is unset), so that a test
// and the service programs it starts share them:
//
//   { "services": { "<name>": {
//         "displayName", "serviceType", "startType", "errorControl", "binaryPath",
//         "account" (null: none passed), "password" (null: none passed),
//         "description" (null: never set),
//         "state": current state of a service not run in this process,
//         "controlsAccepted": controls it accepts (default 3),
//         "stopPendingQueries": status queries that still see stop pending after a
//             stop request; the last of them sees it stopped (default 0),
//         "controls": [ control codes it received ],
//         "startArguments": [ [ arguments of each StartServiceW ] ] } },
//     "eventLog": [ { "source", "type", "category", "id", "strings": [..],
//                     "data": base64 } ],
//     "failures": { "<function name>": error code } }
//
// A function named in "failures" fails with that last-error code on every call.
// A service run in this process (armed with tscm_armServiceRun) is driven through
// the functions below; its statuses are kept in memory.
//
// A service program run as its own process (the real executable, started without a
// switch) is driven from outside: with TIDEWELL_TEST_SCM_CONTROL naming a socket path,
// its first StartServiceCtrlDispatcherW runs the service as TSCM_RUN with no arguments
// would, and the dispatcher binds a Unix datagram socket there. Each datagram is a
// control code in decimal, delivered as tscm_sendControl (30 s) delivers it. What the
// run saw goes into the state file (TIDEWELL_TEST_SCM_STATE), beside "services":
//
//     "run": { "statuses": [ [ currentState, win32ExitCode ], .. ],
//              "controls": [ [ code, error ], .. ] }
#pragma once

#include "service_host/servicemanagerapi.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <cstddef>

extern "C" {

// Forgets the journal, the status history and any armed run. Not during a run.
void tscm_reset(void);

enum { TSCM_RUN = 0, TSCM_HOLD = 1 };
// Arms the next StartServiceCtrlDispatcherW of this process (otherwise it fails
// with 1063). TSCM_RUN: it calls the service's main function on a thread of its
// own with the service name and `argv`, then calls the control handler on its own
// thread for every control request until the service reports stopped.
// TSCM_HOLD: it blocks without calling the service's main function until
// tscm_releaseDispatcher(), then fails with the error given there.
void tscm_armServiceRun(int mode, int argc, const char* const* argv);
void tscm_releaseDispatcher(unsigned error);
// 1 when the held dispatcher was entered / the dispatcher has returned in time.
int tscm_waitDispatcherHeld(int timeoutMs);
int tscm_waitDispatcherReturned(int timeoutMs);

// 1 once the running service has reported `state` as its current state.
int tscm_waitForState(unsigned state, int timeoutMs);
// Delivers a control code to the running service as the service manager would
// (the handler runs on the dispatcher's thread) and waits until the handler has
// returned. 0, or the error the service manager gives (not running, control not
// accepted, timeout).
unsigned tscm_sendControl(unsigned code, int timeoutMs);

// The statuses the service has reported, in order.
int tscm_statusCount(void);
int tscm_statusAt(int index, scmapi::ServiceStatus* status);

// The calls made so far, one line each, UTF-8; returns the size needed.
std::size_t tscm_journal(char* buffer, std::size_t size);
// Service manager, service and event-source handles not closed yet.
int tscm_openHandleCount(void);

}  // extern "C"

namespace testscm {

inline QStringList journal()
{
    QByteArray bytes(static_cast<int>(tscm_journal(nullptr, 0)), '\0');
    tscm_journal(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

inline QVector<scmapi::ServiceStatus> statuses()
{
    QVector<scmapi::ServiceStatus> result(tscm_statusCount());
    for (int i = 0; i < result.size(); ++i)
        tscm_statusAt(i, &result[i]);
    return result;
}

inline QVector<unsigned> states()
{
    QVector<unsigned> result;
    for (const scmapi::ServiceStatus& status : statuses())
        result.append(status.currentState);
    return result;
}

}  // namespace testscm
