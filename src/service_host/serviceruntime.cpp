#include "service_host/serviceruntime.h"

#include "platform/lasterror.h"
#include "platform/programfile.h"
#include "platform/stopsignal.h"
#include "service_host/qtserviceappeventfilter.h"
#include "service_host/qtservicebase_p.h"
#include "service_host/servicefunctions.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QMutexLocker>

#include <atomic>

using namespace scmapi;

namespace {

// The runtime state of the current service run; serviceMain and the control
// handler are plain callbacks and find it here.
std::atomic<ServiceRuntimeState*> g_runtime{nullptr};

std::atomic<int> g_startTimeout{20000};

// Runs whose dispatcher thread was still blocked when the run ended (the service
// manager never called serviceMain, or did not let the dispatcher return). Their
// thread may still touch the state, so both are kept until the thread has ended
// and reclaimed at the next run. Never destroyed: reachable until exit.
QList<ServiceRuntimeState*>* const g_abandoned = new QList<ServiceRuntimeState*>;
QMutex g_abandonedLock;

constexpr int ControlEventBase = 1000;

void reclaimAbandonedRuns()
{
    QMutexLocker locker(&g_abandonedLock);
    for (auto it = g_abandoned->begin(); it != g_abandoned->end();) {
        ServiceRuntimeState* state = *it;
        if (state->handlerThread && !state->handlerThread->isFinished()) {
            ++it;
            continue;
        }
        delete state->handlerThread;
        delete state;
        it = g_abandoned->erase(it);
    }
}

// Ends the run's hold on `state`: deletes it with its thread when that thread
// has finished, keeps both for later otherwise.
void releaseRunState(ServiceRuntimeState* state)
{
    if (g_runtime.load() == state)
        g_runtime.store(nullptr);
    state->service->runtime = nullptr;
    if (state->handlerThread && !state->handlerThread->isFinished()) {
        QMutexLocker locker(&g_abandonedLock);
        g_abandoned->append(state);
        return;
    }
    delete state->handlerThread;
    delete state;
}

}  // namespace

unsigned acceptedControls(QtServiceBase::ServiceFlags flags)
{
    unsigned controls = 0;
    if (!(flags & QtServiceBase::CannotBeStopped))
        controls |= AcceptStop;
    if (flags & QtServiceBase::CanBeSuspended)
        controls |= AcceptPauseContinue;
    if (flags & QtServiceBase::NeedsStopOnShutdown)
        controls |= AcceptShutdown;
    return controls;
}

void QtServiceBase::setServiceStartTimeout(int msecs)
{
    g_startTimeout.store(msecs);
}

ServiceRuntimeState::ServiceRuntimeState(QtServiceBasePrivate* owner, const QString& name,
                                         QtServiceBase::ServiceFlags flags)
    : status{ServiceWin32OwnProcess | ServiceInteractiveProcess,
             ServiceStopped,
             acceptedControls(flags),
             0,
             0,
             0,
             0},
      service(owner),
      serviceName(name)
{
}

void ServiceRuntimeState::reportLocked()
{
    const ServiceFunctions* f = serviceFunctions();
    if (f)
        f->setServiceStatus(statusHandle, &status);
}

void ServiceRuntimeState::report(Dword state)
{
    QMutexLocker locker(&statusLock);
    status.currentState = state;
    reportLocked();
}

void ServiceRuntimeState::reportCurrentUnlessStopped()
{
    QMutexLocker locker(&statusLock);
    if (status.currentState != ServiceStopped)
        reportLocked();
}

void ServiceRuntimeState::setAcceptedControls(Dword controls)
{
    QMutexLocker locker(&statusLock);
    status.controlsAccepted = controls;
    reportLocked();
}

void HandlerThread::run()
{
    const ServiceFunctions* f = serviceFunctions();
    QString name = m_state->serviceName;
    ServiceTableEntry table[] = {
        {reinterpret_cast<WideChar*>(name.data()), serviceMain},
        {nullptr, nullptr},
    };
    if (f && f->startServiceCtrlDispatcher(table))
        return;

    const Dword error = f ? platform::lastError() : ErrorFailedServiceControllerConnect;
    if (error == ErrorFailedServiceControllerConnect) {
        startedFromConsole = true;
    } else {
        writeServiceEventLog(name,
                             QStringLiteral("The Service failed to start [%1]")
                                 .arg(platform::systemErrorText(error)),
                             QtServiceBase::Error, 0, 0, QByteArray());
    }
    dispatcherSucceeded = false;
    m_state->startSemaphore.release();
}

void serviceMain(Dword argc, WideChar** argv)
{
    ServiceRuntimeState* state = g_runtime.load();
    if (!state || !QtServiceBase::instance())
        return;

    for (Dword i = 0; i < argc; ++i)
        state->serviceArguments.append(QString::fromUtf16(argv[i]));

    state->startSemaphore.release();
    state->secondStartSemaphore.acquire();

    const ServiceFunctions* f = serviceFunctions();
    const StatusHandle handle =
        f ? f->registerServiceCtrlHandler(wideText(state->serviceName), serviceControlHandler)
          : nullptr;
    if (!handle)
        return;
    {
        QMutexLocker locker(&state->statusLock);
        state->statusHandle = handle;
    }
    if (state->startAborted) {
        state->report(ServiceStopped);
        return;
    }
    serviceControlHandler(256);
}

void serviceControlHandler(Dword code)
{
    ServiceRuntimeState* state = g_runtime.load();
    if (!state)
        return;

    QMutexLocker locker(&state->mutex);
    // Once the main thread's loop has ended nothing can run the request, and the
    // stopped state is reported (or about to be): leave the status alone.
    if (state->loopEnded)
        return;
    // Posts the request to the main thread and waits until it has been handled
    // there; the mutex is held from before the post until the wait releases it,
    // so the main thread's wake-up cannot come too early. False when the loop
    // ended first, so the request never ran.
    const auto runInMainThread = [state, &locker](Dword control) {
        if (!state->controllerHandler)
            return true;
        const quint64 ticket = ++state->requestsPosted;
        QCoreApplication::postEvent(
            state->controllerHandler,
            new QEvent(static_cast<QEvent::Type>(ControlEventBase + static_cast<int>(control))));
        while (state->requestsHandled < ticket && !state->loopEnded)
            state->condition.wait(locker.mutex());
        return state->requestsHandled >= ticket;
    };

    switch (code) {
        case 256:
            state->report(ServiceStartPending);
            if (runInMainThread(code))
                state->report(ServiceRunning);
            break;
        case ControlStop:
            // Set here, before the wait: a cleaning cycle busy in the main thread reads it
            // between its steps and returns, so the stop runs there soon.
            platform::requestStop();
            state->report(ServiceStopPending);
            runInMainThread(code);
            break;
        case ControlPause:
            state->report(ServicePausePending);
            if (runInMainThread(code))
                state->report(ServicePaused);
            break;
        case ControlContinue:
            state->report(ServiceContinuePending);
            if (runInMainThread(code))
                state->report(ServiceRunning);
            break;
        case ControlInterrogate:
            break;
        case ControlShutdown:
            platform::requestStop();
            runInMainThread(ControlStop);
            break;
        default:
            if (code >= ControlUserFirst && code <= ControlUserLast)
                runInMainThread(code);
            break;
    }
    locker.unlock();

    if (serviceFunctions())
        state->reportCurrentUnlessStopped();
}

void QtServiceControllerHandler::customEvent(QEvent* event)
{
    const int code = static_cast<int>(event->type()) - ControlEventBase;
    QtServiceBasePrivate* service = m_state->service;
    switch (code) {
        case 256:
            service->start();
            break;
        case ControlStop:
            service->stop();
            QCoreApplication::quit();
            break;
        case ControlPause:
            service->pause();
            break;
        case ControlContinue:
            service->resume();
            break;
        default:
            if (code >= static_cast<int>(ControlUserFirst) &&
                code <= static_cast<int>(ControlUserLast))
                service->processCommand(code - static_cast<int>(ControlUserFirst));
            break;
    }
    QMutexLocker locker(&m_state->mutex);
    ++m_state->requestsHandled;
    m_state->condition.wakeAll();
}

bool QtServiceBasePrivate::startService()
{
    reclaimAbandonedRuns();

    auto* state = new ServiceRuntimeState(this, q->serviceName(), serviceFlags);
    runtime = state;
    g_runtime.store(state);

    if (!serviceFunctions()) {
        releaseRunState(state);
        return false;
    }

    state->handlerThread = new HandlerThread(state);
    state->handlerThread->start(QThread::InheritPriority);

    if (!state->startSemaphore.tryAcquire(1, g_startTimeout.load())) {
        releaseRunState(state);
        return false;
    }

    if (!state->handlerThread->dispatcherSucceeded) {
        const bool fromConsole = state->handlerThread->startedFromConsole;
        // The thread has released the semaphore as its last step.
        state->handlerThread->wait();
        releaseRunState(state);
        if (fromConsole)
            return controller.start(arguments.mid(1));
        return false;
    }

    ArgumentVector argv(state->serviceArguments);
    createApplication(argv.argc(), argv.argv());
    if (!QCoreApplication::instance()) {
        // serviceMain waits for the second semaphore: let it report the service
        // stopped, so that the dispatcher can return.
        state->startAborted = true;
        state->secondStartSemaphore.release();
        state->handlerThread->wait(1000);
        releaseRunState(state);
        return false;
    }

    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->installNativeEventFilter(QtServiceAppEventFilter::instance());

    state->controllerHandler = new QtServiceControllerHandler(state);
    state->secondStartSemaphore.release();

    const int exitCode = executeApplication();
    {
        // Releases a request that was posted too late to run, and turns away later
        // ones, so that the dispatcher can return once the stopped state is reported.
        QMutexLocker locker(&state->mutex);
        state->loopEnded = true;
        state->condition.wakeAll();
    }
    {
        QMutexLocker locker(&state->statusLock);
        state->status.win32ExitCode = static_cast<Dword>(exitCode);
    }
    state->report(ServiceStopped);

    if (state->handlerThread->isRunning())
        state->handlerThread->wait(1000);
    delete state->controllerHandler;
    state->controllerHandler = nullptr;
    delete QCoreApplication::instance();
    releaseRunState(state);
    return true;
}

bool QtServiceBasePrivate::install(const QString& account, const QString& password)
{
    const ServiceFunctions* f = serviceFunctions();
    if (!f)
        return false;
    ScHandle manager = f->openSCManager(nullptr, nullptr, ScManagerAllAccess);
    if (!manager)
        return false;

    // A bare user name is a local account; an account ending in "\LocalSystem"
    // means the local system account, which is what passing none gives.
    QString serviceAccount;
    bool passAccount = false;
    if (!account.isEmpty()) {
        serviceAccount =
            account.contains(QLatin1Char('\\')) ? account : QStringLiteral(".\\") + account;
        passAccount = !serviceAccount.endsWith(QLatin1String("\\LocalSystem"));
    }
    const bool passPassword = passAccount && !password.isEmpty();

    const Dword serviceType =
        passAccount ? ServiceWin32OwnProcess : ServiceWin32OwnProcess | ServiceInteractiveProcess;
    const Dword startType =
        startupType == QtServiceController::AutoStartup ? ServiceAutoStart : ServiceDemandStart;
    // Quoted, so that a path with spaces ("C:\Program Files\...") cannot be read as
    // a shorter program path followed by arguments.
    const QString binaryPath = QLatin1Char('"') + platform::programFilePath() + QLatin1Char('"');
    const QString name = q->serviceName();

    bool result = false;
    ScHandle service =
        f->createService(manager, wideText(name), wideText(name), ServiceAllAccess, serviceType,
                         startType, ServiceErrorNormal, wideText(binaryPath), nullptr, nullptr,
                         nullptr, passAccount ? wideText(serviceAccount) : nullptr,
                         passPassword ? wideText(password) : nullptr);
    if (service) {
        if (!serviceDescription.isEmpty()) {
            QString description = serviceDescription;
            ServiceDescription info = {reinterpret_cast<WideChar*>(description.data())};
            f->changeServiceConfig2(service, ServiceConfigDescription, &info);
        }
        f->closeServiceHandle(service);
        result = true;
    }
    f->closeServiceHandle(manager);
    return result;
}

void QtServiceBasePrivate::setServiceFlags(QtServiceBase::ServiceFlags flags)
{
    if (serviceFlags == flags)
        return;
    serviceFlags = flags;
    if (runtime && serviceFunctions())
        runtime->setAcceptedControls(acceptedControls(flags));
}

void writeServiceEventLog(const QString& source, const QString& message,
                          QtServiceBase::MessageType type, int id, uint category,
                          const QByteArray& data)
{
    const ServiceFunctions* f = serviceFunctions();
    if (!f)
        return;
    Word eventType = EventLogSuccess;
    switch (type) {
        case QtServiceBase::Error:
            eventType = EventLogError;
            break;
        case QtServiceBase::Warning:
            eventType = EventLogWarning;
            break;
        case QtServiceBase::Information:
            eventType = EventLogInformation;
            break;
        default:
            break;
    }
    EventSourceHandle eventSource = f->registerEventSource(nullptr, wideText(source));
    if (!eventSource)
        return;
    const WideChar* strings[] = {wideText(message)};
    QByteArray bytes = data;
    f->reportEvent(eventSource, eventType, static_cast<Word>(category), static_cast<Dword>(id),
                   nullptr, 1, static_cast<Dword>(bytes.size()), strings,
                   bytes.isEmpty() ? nullptr : bytes.data());
    f->deregisterEventSource(eventSource);
}
