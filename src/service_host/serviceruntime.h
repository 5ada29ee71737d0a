// The run under the service manager: the runtime state shared by the three
// threads of a service run, the thread that sits in the service dispatcher, the
// main-thread object that runs the service's operations for control requests,
// and the two callbacks the service manager calls (serviceMain, the control
// handler).
//
// Threads: the main thread runs the event loop and every service operation; the
// HandlerThread blocks in the dispatcher and receives the control handler calls;
// the service manager calls serviceMain on a thread of its choosing. Control
// requests reach the main thread as posted events, and the calling thread waits
// on `condition` until the main thread has run the operation.
#pragma once

#include "service_host/qtservicebase.h"
#include "service_host/servicemanagerapi.h"

#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

class QtServiceBasePrivate;
class QtServiceControllerHandler;
class HandlerThread;

struct ServiceRuntimeState
{
    ServiceRuntimeState(QtServiceBasePrivate* service, const QString& name,
                        QtServiceBase::ServiceFlags flags);

    scmapi::ServiceStatus status;
    scmapi::StatusHandle statusHandle = nullptr;
    QStringList serviceArguments;  // from serviceMain, read after startSemaphore
    QWaitCondition condition;
    QMutex mutex;  // held by the control handler from before posting until its wait
    QSemaphore startSemaphore;
    QSemaphore secondStartSemaphore;
    QtServiceControllerHandler* controllerHandler = nullptr;

    // Under `mutex`: control events posted and handled so far. Each handler call
    // waits until the count handled reaches its own post, so neither a spurious
    // wake-up nor the wake-up for another request can end its wait early.
    quint64 requestsPosted = 0;
    quint64 requestsHandled = 0;
    // Under `mutex`: set by the main thread once its event loop has ended. No
    // request can run after that; waiting ones and later ones return at once.
    bool loopEnded = false;
    // Set by the main thread before it releases the second start semaphore when
    // the service could not be started after all; serviceMain then reports
    // stopped instead of starting the service.
    bool startAborted = false;

    // `status` and `statusHandle` are written by all three threads.
    QMutex statusLock;
    QtServiceBasePrivate* service;
    QString serviceName;
    HandlerThread* handlerThread = nullptr;

    // Stores `state` as the current state and reports the status.
    void report(scmapi::Dword state);
    // Reports the current status again, unless it is stopped (one atomic step, so
    // nothing is reported after the final stopped report).
    void reportCurrentUnlessStopped();
    void setAcceptedControls(scmapi::Dword controls);

private:
    void reportLocked();
};

// Blocks in the service dispatcher for the whole service run.
class HandlerThread : public QThread
{
    Q_OBJECT
public:
    explicit HandlerThread(ServiceRuntimeState* state) : m_state(state) {}

    // Read by the main thread after the start semaphore was released.
    bool dispatcherSucceeded = true;
    bool startedFromConsole = false;

protected:
    void run() override;

private:
    ServiceRuntimeState* m_state;
};

// Lives in the main thread; runs the service's operations for the control
// requests posted to it (event type 1000 + control code).
class QtServiceControllerHandler : public QObject
{
    Q_OBJECT
public:
    explicit QtServiceControllerHandler(ServiceRuntimeState* state) : m_state(state) {}

protected:
    void customEvent(QEvent* event) override;

private:
    ServiceRuntimeState* m_state;
};

// Called by the service manager; see serviceruntime.cpp.
void serviceMain(scmapi::Dword argc, scmapi::WideChar** argv);
void serviceControlHandler(scmapi::Dword code);
