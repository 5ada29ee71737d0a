// The test service manager; see testscm.h. One mutex guards everything; it is
// never held while the service's own callbacks run.
#include "testscm.h"

#include "platform/lasterror.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace scmapi;

namespace {

// What a manager, service or event-source handle points to: findHandle checks the kind so that a
// handle of one kind is refused where another is expected, access is the mask granted at open and
// tested by each operation, and name is the service or source name, empty for a manager.
struct Handle
{
    enum Kind { Manager, Service, EventSource } kind;
    Dword access;
    QString name;
};

// One control code queued for the dispatcher thread; done is set under g_mutex once the handler
// has returned. Both the queue and the waiting caller hold it by shared_ptr, so it stays valid for
// the dispatcher after a waiter gives up on a timeout.
struct Request
{
    Dword code;
    bool done = false;
};

// State of the single service run the dispatcher hosts: tscm_armServiceRun sets the armed fields
// and StartServiceCtrlDispatcherW consumes them, the middle group describes the running service,
// and the hold group lets a test keep the dispatcher blocked until it releases it.
struct Run
{
    // Cleared as soon as the dispatcher takes it, so each arming allows one dispatcher call.
    bool armed = false;
    // Only TSCM_HOLD is treated specially; any other value runs the service.
    int mode = TSCM_RUN;
    QStringList arguments;

    // While true, status queries and controls for a service with this name go to the live run
    // instead of the stored record.
    bool active = false;
    QString name;
    // Set by RegisterServiceCtrlHandlerW; until then sendToRun refuses controls as not active.
    HandlerFunction handler = nullptr;
    std::deque<std::shared_ptr<Request>> queue;
    // The last status passed to SetServiceStatus; QueryServiceStatus and ControlService return it,
    // and controlError checks its state and accepted controls.
    ServiceStatus current = {};
    // Set when the service reports stopped; the dispatcher loop then ends once the queue is empty.
    bool stopReported = false;
    // Together with a missing handler this also ends the loop, since nothing could serve a
    // control.
    bool serviceMainReturned = false;

    // True while a TSCM_HOLD dispatcher is blocked; tscm_waitDispatcherHeld waits for it.
    bool held = false;
    bool released = false;
    // Set by tscm_releaseDispatcher and handed to the held dispatcher as its last error.
    Dword releaseError = 0;
    // Waited for by tscm_waitDispatcherReturned; set at the end of both the hold path and a normal
    // run.
    bool dispatcherReturned = false;

    bool external = false;  // driven through TIDEWELL_TEST_SCM_CONTROL
};

// Guards every global below and the stored state; g_changed is notified after each change that a
// waiter's predicate reads.
std::mutex g_mutex;
std::condition_variable g_changed;
// Live handles; a pointer not in this set is refused with ErrorInvalidHandle before it is ever
// dereferenced.
std::set<Handle*> g_handles;
// One line per API call in call order, read back by tscm_journal.
std::vector<QString> g_journal;
// Every status passed to SetServiceStatus, kept across runs until tscm_reset.
std::vector<ServiceStatus> g_history;
Run g_run;
// The state used when no state file is named in the environment.
QJsonObject g_memoryState;
// The status handle the running service gets; only its address matters.
char g_statusToken;

using Lock = std::unique_lock<std::mutex>;

// A null pointer becomes the word null, so journal lines still show every argument.
QString text(const WideChar* wide)
{
    return wide ? QString::fromUtf16(wide) : QStringLiteral("null");
}

// For example, 255 gives "0xff".
QString hex(Dword value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

// Takes g_mutex itself, so a caller that already holds it must push to g_journal directly.
void journal(const QString& line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_journal.push_back(line);
}

QString statePath()
{
    // An empty path, including an unset variable, selects the in-memory state.
    return QString::fromLocal8Bit(qgetenv("TIDEWELL_TEST_SCM_STATE"));
}

// REQUIRES: g_mutex held.
QJsonObject loadState()
{
    // With a path the state is read from the file on each call; a file that is missing, unreadable
    // or not a JSON object reads as an empty object.
    const QString path = statePath();
    if (path.isEmpty())
        return g_memoryState;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// REQUIRES: g_mutex held.
void saveState(const QJsonObject& state)
{
    const QString path = statePath();
    if (path.isEmpty()) {
        g_memoryState = state;
        return;
    }
    // QSaveFile replaces the file only on commit, so a reader sees either the old or the new
    // state; when opening fails the change is dropped without an error.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(state).toJson());
        file.commit();
    }
}

// Fails with the armed error when `function` is named in "failures".
bool armedFailure(const char* function)
{
    // The error is read under the lock but set after releasing it. Example: {"failures":
    // {"DeleteService": 5}} makes DeleteService return 0 with last error 5 before any handle
    // check.
    Dword error = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const QJsonObject failures = loadState().value(QStringLiteral("failures")).toObject();
        const QJsonValue value = failures.value(QLatin1String(function));
        if (value.isUndefined())
            return false;
        error = static_cast<Dword>(value.toInt());
    }
    platform::setLastError(error);
    return true;
}

// Sets the last error and returns result, so each error path is one return statement.
template <typename Result>
Result fail(Dword error, Result result)
{
    platform::setLastError(error);
    return result;
}

// REQUIRES: g_mutex held.
Handle* findHandle(void* handle, Handle::Kind kind)
{
    auto* h = static_cast<Handle*>(handle);
    // Membership is tested before kind is read, so only a live handle is dereferenced.
    if (!h || g_handles.count(h) == 0 || h->kind != kind)
        return nullptr;
    return h;
}

// Allocated outside the lock; g_handles owns it until CloseServiceHandle or DeregisterEventSource
// deletes it.
Handle* newHandle(Handle::Kind kind, Dword access, const QString& name)
{
    auto* h = new Handle{kind, access, name};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handles.insert(h);
    return h;
}

// Maps a control to the access right it needs; any code not listed, shutdown included, needs
// ServiceUserDefinedControl.
Dword accessForControl(Dword code)
{
    switch (code) {
        case ControlStop:
            return ServiceStop;
        case ControlPause:
        case ControlContinue:
            return ServicePauseContinue;
        case ControlInterrogate:
            return ServiceInterrogate;
        default:
            return ServiceUserDefinedControl;
    }
}

// Whether a service in `state` accepting `accepted` takes `code`; 0 or the error.
Dword controlError(Dword code, Dword state, Dword accepted)
{
    // Stopped is checked first, and pending states refuse every control, interrogate included.
    // Example: a running service accepting only AcceptStop gets ErrorInvalidServiceControl for
    // ControlPause but 0 for ControlStop.
    if (state == ServiceStopped)
        return ErrorServiceNotActive;
    if (state == ServiceStartPending || state == ServiceStopPending ||
        state == ServicePausePending || state == ServiceContinuePending)
        return ErrorServiceCannotAcceptControl;
    switch (code) {
        case ControlStop:
            return accepted & AcceptStop ? 0 : ErrorInvalidServiceControl;
        case ControlPause:
        case ControlContinue:
            return accepted & AcceptPauseContinue ? 0 : ErrorInvalidServiceControl;
        case ControlShutdown:
            return accepted & AcceptShutdown ? 0 : ErrorInvalidServiceControl;
        case ControlInterrogate:
            return 0;
        default:
            // Any code in the user range is accepted whatever the service accepts; other unknown
            // codes are invalid parameters.
            return code >= ControlUserFirst && code <= ControlUserLast ? 0 : ErrorInvalidParameter;
    }
}

// Hands `code` to the dispatcher of the running service and waits for the
// handler to return. REQUIRES: `lock` holds g_mutex.
Dword sendToRun(Lock& lock, Dword code, int timeoutMs)
{
    // A run whose service has not yet registered a handler counts as not active.
    if (!g_run.active || !g_run.handler)
        return ErrorServiceNotActive;
    const Dword error =
        controlError(code, g_run.current.currentState, g_run.current.controlsAccepted);
    if (error)
        return error;
    auto request = std::make_shared<Request>();
    request->code = code;
    g_run.queue.push_back(request);
    g_changed.notify_all();
    // wait_for releases g_mutex while waiting so the dispatcher can take the request; on a timeout
    // the request stays queued and may still be handled later.
    if (!g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&request] { return request->done; }))
        return ErrorServiceRequestTimeout;
    return 0;
}

// A missing service or field gives an empty object, so intValue then returns its fallbacks.
QJsonObject serviceRecord(const QJsonObject& state, const QString& name)
{
    return state.value(QStringLiteral("services")).toObject().value(name).toObject();
}

bool serviceExists(const QJsonObject& state, const QString& name)
{
    return state.value(QStringLiteral("services")).toObject().contains(name);
}

// Works on a copy of state; the caller must pass the result to saveState.
QJsonObject withService(QJsonObject state, const QString& name, const QJsonObject& record)
{
    QJsonObject services = state.value(QStringLiteral("services")).toObject();
    services.insert(name, record);
    state.insert(QStringLiteral("services"), services);
    return state;
}

// The fallback is used when the key is missing or not a number.
Dword intValue(const QJsonObject& record, const char* key, int fallback)
{
    return static_cast<Dword>(record.value(QLatin1String(key)).toInt(fallback));
}

// A missing key starts a new one-element array.
void appendTo(QJsonObject& record, const char* key, const QJsonValue& value)
{
    QJsonArray array = record.value(QLatin1String(key)).toArray();
    array.append(value);
    record.insert(QLatin1String(key), array);
}

QString controlSocketPath()
{
    return QString::fromLocal8Bit(qgetenv("TIDEWELL_TEST_SCM_CONTROL"));
}

// Adds `entry` to the list `key` of the state's "run" object. REQUIRES: g_mutex held.
void recordRun(const char* key, const QJsonArray& entry)
{
    QJsonObject state = loadState();
    QJsonObject run = state.value(QStringLiteral("run")).toObject();
    appendTo(run, key, entry);
    state.insert(QStringLiteral("run"), run);
    saveState(state);
}

// The control socket of a run driven from outside: a thread that delivers each datagram's
// control code to the running service, until stopped.
class ControlSocket
{
public:
    // A path too long for sun_path leaves no socket and no thread; the zeroed address keeps a
    // terminator after the copied path.
    explicit ControlSocket(const QString& path) : m_path(QFile::encodeName(path))
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (m_path.size() >= static_cast<int>(sizeof address.sun_path))
            return;
        std::memcpy(address.sun_path, m_path.constData(), static_cast<std::size_t>(m_path.size()));
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        ::unlink(m_path.constData());
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        // The thread starts only after the socket is bound, so serve always has a valid
        // descriptor.
        m_thread = std::thread([this] { serve(); });
    }

    ~ControlSocket()
    {
        // serve checks the flag after each poll of at most 50 ms or each delivered control, so
        // join waits for the current poll or delivery to end.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(m_path.constData());
        }
    }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd ready = {m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            char buffer[32] = {};
            // At most 31 bytes are read into the zeroed buffer.
            const ssize_t size = ::recv(m_fd, buffer, sizeof buffer - 1, 0);
            if (size <= 0)
                continue;
            bool ok = false;
            // A datagram "1\n" trims to "1" and gives code 1; text that is not an unsigned number
            // is ignored.
            const Dword code = QByteArray(buffer, static_cast<int>(size)).trimmed().toUInt(&ok);
            if (!ok)
                continue;
            // sendToRun may wait up to 30 s for the handler; the pair is recorded whether or not
            // the control succeeded.
            Lock lock(g_mutex);
            g_journal.push_back(QStringLiteral("control %1").arg(code));
            const Dword error = sendToRun(lock, code, 30000);
            recordRun("controls", QJsonArray{static_cast<int>(code), static_cast<int>(error)});
        }
    }

    QByteArray m_path;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

extern "C" {

ScHandle OpenSCManagerW(const WideChar* machineName, const WideChar* databaseName,
                        Dword desiredAccess)
{
    journal(QStringLiteral("OpenSCManagerW %1 %2 %3")
                .arg(text(machineName), text(databaseName), hex(desiredAccess)));
    // Machine and database names only appear in the journal; only an armed failure makes this call
    // fail.
    if (armedFailure("OpenSCManagerW"))
        return nullptr;
    return newHandle(Handle::Manager, desiredAccess, QString());
}

ScHandle OpenServiceW(ScHandle manager, const WideChar* serviceName, Dword desiredAccess)
{
    const QString name = text(serviceName);
    journal(QStringLiteral("OpenServiceW %1 %2").arg(name, hex(desiredAccess)));
    if (armedFailure("OpenServiceW"))
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!findHandle(manager, Handle::Manager))
            return fail<ScHandle>(ErrorInvalidHandle, nullptr);
        // The service must already have a record in the stored state.
        if (!serviceExists(loadState(), name))
            return fail<ScHandle>(ErrorServiceDoesNotExist, nullptr);
    }
    // The lock is released first because newHandle takes g_mutex itself.
    return newHandle(Handle::Service, desiredAccess, name);
}

Bool CloseServiceHandle(ScHandle handle)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Both kinds are tried; an event-source handle is refused here.
    Handle* h = findHandle(handle, Handle::Manager);
    if (!h)
        h = findHandle(handle, Handle::Service);
    g_journal.push_back(
        QStringLiteral("CloseServiceHandle %1")
            .arg(h ? (h->kind == Handle::Manager ? QStringLiteral("manager") : h->name)
                   : QStringLiteral("invalid")));
    if (!h)
        return fail<Bool>(ErrorInvalidHandle, 0);
    g_handles.erase(h);
    delete h;
    return 1;
}

ScHandle CreateServiceW(ScHandle manager, const WideChar* serviceName, const WideChar* displayName,
                        Dword desiredAccess, Dword serviceType, Dword startType, Dword errorControl,
                        const WideChar* binaryPathName, const WideChar* loadOrderGroup,
                        Dword* tagId, const WideChar* dependencies,
                        const WideChar* serviceStartName, const WideChar* password)
{
    const QString name = text(serviceName);
    journal(QStringLiteral("CreateServiceW %1").arg(name));
    if (armedFailure("CreateServiceW"))
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Handle* m = findHandle(manager, Handle::Manager);
        if (!m)
            return fail<ScHandle>(ErrorInvalidHandle, nullptr);
        // Creating needs ScManagerCreateService in the access the manager was opened with.
        if (!(m->access & ScManagerCreateService))
            return fail<ScHandle>(ErrorAccessDenied, nullptr);
        // A load-order group, tag or dependency list is not supported and counts as an invalid
        // parameter.
        if (!serviceName || !binaryPathName || loadOrderGroup || tagId || dependencies)
            return fail<ScHandle>(ErrorInvalidParameter, nullptr);
        QJsonObject state = loadState();
        if (serviceExists(state, name))
            return fail<ScHandle>(ErrorServiceExists, nullptr);
        const auto optional = [](const WideChar* wide) {
            return wide ? QJsonValue(QString::fromUtf16(wide)) : QJsonValue(QJsonValue::Null);
        };
        // A new record starts stopped, with a null description.
        QJsonObject record{
            {QStringLiteral("displayName"), optional(displayName)},
            {QStringLiteral("serviceType"), static_cast<int>(serviceType)},
            {QStringLiteral("startType"), static_cast<int>(startType)},
            {QStringLiteral("errorControl"), static_cast<int>(errorControl)},
            {QStringLiteral("binaryPath"), QString::fromUtf16(binaryPathName)},
            {QStringLiteral("account"), optional(serviceStartName)},
            {QStringLiteral("password"), optional(password)},
            {QStringLiteral("description"), QJsonValue(QJsonValue::Null)},
            {QStringLiteral("state"), static_cast<int>(ServiceStopped)},
        };
        // The existence check and the save happen under one lock, so no other creation in this
        // process can come between them.
        saveState(withService(state, name, record));
    }
    return newHandle(Handle::Service, desiredAccess, name);
}

Bool ChangeServiceConfig2W(ScHandle service, Dword infoLevel, void* info)
{
    journal(QStringLiteral("ChangeServiceConfig2W %1").arg(infoLevel));
    if (armedFailure("ChangeServiceConfig2W"))
        return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    Handle* h = findHandle(service, Handle::Service);
    if (!h)
        return fail<Bool>(ErrorInvalidHandle, 0);
    if (!(h->access & ServiceChangeConfig))
        return fail<Bool>(ErrorAccessDenied, 0);
    // Only the description level is handled; a null description text is stored as JSON null.
    if (infoLevel != ServiceConfigDescription || !info)
        return fail<Bool>(ErrorInvalidParameter, 0);
    const auto* description = static_cast<const ServiceDescription*>(info);
    QJsonObject state = loadState();
    QJsonObject record = serviceRecord(state, h->name);
    record.insert(QStringLiteral("description"),
                  description->description
                      ? QJsonValue(QString::fromUtf16(description->description))
                      : QJsonValue(QJsonValue::Null));
    saveState(withService(state, h->name, record));
    return 1;
}

Bool DeleteService(ScHandle service)
{
    journal(QStringLiteral("DeleteService"));
    if (armedFailure("DeleteService"))
        return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    Handle* h = findHandle(service, Handle::Service);
    if (!h)
        return fail<Bool>(ErrorInvalidHandle, 0);
    if (!(h->access & ServiceDelete))
        return fail<Bool>(ErrorAccessDenied, 0);
    QJsonObject state = loadState();
    QJsonObject services = state.value(QStringLiteral("services")).toObject();
    // Handles that are already open stay valid; later calls on them find no record and fall back
    // to the defaults.
    services.remove(h->name);
    state.insert(QStringLiteral("services"), services);
    saveState(state);
    return 1;
}

Bool QueryServiceStatus(ScHandle service, ServiceStatus* status)
{
    journal(QStringLiteral("QueryServiceStatus"));
    if (armedFailure("QueryServiceStatus"))
        return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    Handle* h = findHandle(service, Handle::Service);
    if (!h)
        return fail<Bool>(ErrorInvalidHandle, 0);
    if (!(h->access & ServiceQueryStatus))
        return fail<Bool>(ErrorAccessDenied, 0);
    // A live run with this service's name wins over the stored record.
    if (g_run.active && g_run.name == h->name) {
        *status = g_run.current;
        return 1;
    }
    QJsonObject state = loadState();
    QJsonObject record = serviceRecord(state, h->name);
    Dword current = intValue(record, "state", ServiceStopped);
    // stopPendingQueries counts down one per query. Example: a record set to 2 after ControlStop
    // reports stop pending on the first query (1 left) and stopped on the second (0 left).
    if (current == ServiceStopPending) {
        const int remaining = static_cast<int>(intValue(record, "stopPendingQueries", 0)) - 1;
        record.insert(QStringLiteral("stopPendingQueries"), qMax(remaining, 0));
        if (remaining <= 0)
            current = ServiceStopped;
        record.insert(QStringLiteral("state"), static_cast<int>(current));
        saveState(withService(state, h->name, record));
    }
    *status = ServiceStatus{intValue(record, "serviceType", 0x10),
                            current,
                            intValue(record, "controlsAccepted", 3),
                            0,
                            0,
                            0,
                            0};
    return 1;
}

Bool StartServiceW(ScHandle service, Dword argc, const WideChar** argv)
{
    QStringList arguments;
    for (Dword i = 0; i < argc; ++i)
        arguments.append(QString::fromUtf16(argv[i]));
    // trimmed drops the trailing space when there are no arguments.
    journal(QStringLiteral("StartServiceW %1").arg(arguments.join(QLatin1Char(' '))).trimmed());
    if (armedFailure("StartServiceW"))
        return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    Handle* h = findHandle(service, Handle::Service);
    if (!h)
        return fail<Bool>(ErrorInvalidHandle, 0);
    if (!(h->access & ServiceStart))
        return fail<Bool>(ErrorAccessDenied, 0);
    QJsonObject state = loadState();
    QJsonObject record = serviceRecord(state, h->name);
    if (intValue(record, "state", ServiceStopped) != ServiceStopped)
        return fail<Bool>(ErrorServiceAlreadyRunning, 0);
    record.insert(QStringLiteral("state"), static_cast<int>(ServiceRunning));
    appendTo(record, "startArguments", QJsonArray::fromStringList(arguments));
    saveState(withService(state, h->name, record));
    return 1;
}

Bool ControlService(ScHandle service, Dword control, ServiceStatus* status)
{
    journal(QStringLiteral("ControlService %1").arg(control));
    if (armedFailure("ControlService"))
        return 0;
    Lock lock(g_mutex);
    Handle* h = findHandle(service, Handle::Service);
    if (!h)
        return fail<Bool>(ErrorInvalidHandle, 0);
    if (!(h->access & accessForControl(control)))
        return fail<Bool>(ErrorAccessDenied, 0);
    // Shutdown comes from the system alone.
    if (control == ControlShutdown || control == 256)
        return fail<Bool>(ErrorInvalidParameter, 0);

    // For a live run the control is delivered to its handler, and this returns only after the
    // handler has finished or the 30 s wait has expired.
    if (g_run.active && g_run.name == h->name) {
        const Dword error = sendToRun(lock, control, 30000);
        if (error)
            return fail<Bool>(error, 0);
        *status = g_run.current;
        return 1;
    }

    QJsonObject state = loadState();
    QJsonObject record = serviceRecord(state, h->name);
    const Dword current = intValue(record, "state", ServiceStopped);
    const Dword error = controlError(control, current, intValue(record, "controlsAccepted", 3));
    if (error)
        return fail<Bool>(error, 0);
    Dword next = current;
    switch (control) {
        case ControlStop:
            // With stopPendingQueries above zero the service passes through stop pending, which
            // QueryServiceStatus then counts down.
            next =
                intValue(record, "stopPendingQueries", 0) > 0 ? ServiceStopPending : ServiceStopped;
            break;
        case ControlPause:
            next = ServicePaused;
            break;
        case ControlContinue:
            next = ServiceRunning;
            break;
        // Interrogate and user codes leave the state as it is but are still recorded in controls.
        default:
            break;
    }
    record.insert(QStringLiteral("state"), static_cast<int>(next));
    appendTo(record, "controls", static_cast<int>(control));
    saveState(withService(state, h->name, record));
    *status = ServiceStatus{intValue(record, "serviceType", 0x10),
                            next,
                            intValue(record, "controlsAccepted", 3),
                            0,
                            0,
                            0,
                            0};
    return 1;
}

Bool StartServiceCtrlDispatcherW(const ServiceTableEntry* table)
{
    journal(QStringLiteral("StartServiceCtrlDispatcherW %1")
                .arg(table ? text(table[0].serviceName) : QStringLiteral("null")));
    if (armedFailure("StartServiceCtrlDispatcherW"))
        return 0;
    Lock lock(g_mutex);
    // A process started by the service manager of a test outside it: run its service once.
    static bool s_externalRunDone = false;
    // The first dispatcher call without an arming but with a control socket named in the
    // environment runs its service once; the static flag makes later such calls fail as not
    // connected.
    if (!g_run.armed && !s_externalRunDone && !controlSocketPath().isEmpty()) {
        s_externalRunDone = true;
        g_run.armed = true;
        g_run.mode = TSCM_RUN;
        g_run.arguments.clear();
        g_run.external = true;
    }
    if (!g_run.armed) {
        lock.unlock();
        return fail<Bool>(ErrorFailedServiceControllerConnect, 0);
    }
    // The arming is used up before the table is checked, so a bad table still consumes it.
    g_run.armed = false;
    if (!table || !table[0].serviceName || !table[0].serviceProc) {
        lock.unlock();
        return fail<Bool>(ErrorInvalidParameter, 0);
    }

    // In hold mode the dispatcher blocks until tscm_releaseDispatcher, then returns 0 with
    // releaseError as its last error.
    if (g_run.mode == TSCM_HOLD) {
        g_run.held = true;
        g_changed.notify_all();
        g_changed.wait(lock, [] { return g_run.released; });
        g_run.held = false;
        g_run.dispatcherReturned = true;
        const Dword error = g_run.releaseError;
        g_changed.notify_all();
        lock.unlock();
        return fail<Bool>(error, 0);
    }

    // Every run field is reset here so that nothing left from an earlier run is read.
    const QString name = QString::fromUtf16(table[0].serviceName);
    g_run.active = true;
    g_run.name = name;
    g_run.handler = nullptr;
    g_run.queue.clear();
    g_run.current = ServiceStatus{};
    g_run.stopReported = false;
    g_run.serviceMainReturned = false;
    g_run.dispatcherReturned = false;

    std::vector<std::u16string> arguments;
    // argv[0] is the service name, followed by the armed arguments; the lambda owns copies of the
    // strings, so the pointers stay valid while serviceMain runs.
    arguments.push_back(std::u16string(reinterpret_cast<const char16_t*>(name.utf16())));
    for (const QString& argument : g_run.arguments)
        arguments.push_back(std::u16string(reinterpret_cast<const char16_t*>(argument.utf16())));
    const ServiceMainFunction serviceMain = table[0].serviceProc;
    std::unique_ptr<ControlSocket> controls;
    if (g_run.external)
        controls = std::make_unique<ControlSocket>(controlSocketPath());

    // serviceMain runs on its own thread while this thread serves controls.
    std::thread mainThread([serviceMain, arguments]() mutable {
        std::vector<WideChar*> argv;
        for (std::u16string& argument : arguments)
            argv.push_back(argument.data());
        serviceMain(static_cast<Dword>(argv.size()), argv.data());
        std::lock_guard<std::mutex> guard(g_mutex);
        g_run.serviceMainReturned = true;
        g_changed.notify_all();
    });

    // The control handler runs here, on the dispatcher's thread, one request at
    // a time, until the service has reported stopped.
    for (;;) {
        // The loop ends only when the queue is empty, so controls queued before the service
        // reported stopped are still handled.
        g_changed.wait(lock, [] {
            return !g_run.queue.empty() || g_run.stopReported ||
                   (g_run.serviceMainReturned && !g_run.handler);
        });
        if (g_run.queue.empty())
            break;
        std::shared_ptr<Request> request = g_run.queue.front();
        g_run.queue.pop_front();
        const HandlerFunction handler = g_run.handler;
        // The handler runs without the lock because it may call SetServiceStatus, which takes
        // g_mutex.
        lock.unlock();
        handler(request->code);
        lock.lock();
        request->done = true;
        g_changed.notify_all();
    }
    // The lock is released before joining, because the main thread takes g_mutex as it ends and
    // the control socket's thread may be waiting inside sendToRun.
    lock.unlock();
    mainThread.join();
    controls.reset();
    lock.lock();
    g_run.active = false;
    g_run.handler = nullptr;
    g_run.dispatcherReturned = true;
    g_changed.notify_all();
    return 1;
}

StatusHandle RegisterServiceCtrlHandlerW(const WideChar* serviceName, HandlerFunction handler)
{
    const QString name = text(serviceName);
    journal(QStringLiteral("RegisterServiceCtrlHandlerW %1").arg(name));
    if (armedFailure("RegisterServiceCtrlHandlerW"))
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Only the service of the active run can register, and only with a non-null handler; the
    // returned handle is the address of g_statusToken.
    if (!g_run.active || g_run.name != name || !handler)
        return fail<StatusHandle>(ErrorServiceDoesNotExist, nullptr);
    g_run.handler = handler;
    return &g_statusToken;
}

Bool SetServiceStatus(StatusHandle handle, ServiceStatus* status)
{
    journal(QStringLiteral("SetServiceStatus %1").arg(status ? status->currentState : 0));
    if (armedFailure("SetServiceStatus"))
        return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The handle must be that token and a run must be active.
    if (handle != &g_statusToken || !g_run.active || !status)
        return fail<Bool>(ErrorInvalidHandle, 0);
    g_run.current = *status;
    g_history.push_back(*status);
    if (g_run.external)
        recordRun("statuses", QJsonArray{static_cast<int>(status->currentState),
                                         static_cast<int>(status->win32ExitCode)});
    // A stopped report lets the dispatcher loop end once its queue is empty.
    if (status->currentState == ServiceStopped)
        g_run.stopReported = true;
    g_changed.notify_all();
    return 1;
}

EventSourceHandle RegisterEventSourceW(const WideChar* serverName, const WideChar* sourceName)
{
    journal(QStringLiteral("RegisterEventSourceW %1 %2").arg(text(serverName), text(sourceName)));
    if (armedFailure("RegisterEventSourceW"))
        return nullptr;
    // The server name only appears in the journal.
    return newHandle(Handle::EventSource, 0, text(sourceName));
}

Bool ReportEventW(EventSourceHandle source, Word type, Word category, Dword eventId, void* userSid,
                  Word numStrings, Dword dataSize, const WideChar** strings, void* rawData)
{
    journal(QStringLiteral("ReportEventW %1").arg(type));
    if (armedFailure("ReportEventW"))
        return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    Handle* h = findHandle(source, Handle::EventSource);
    if (!h)
        return fail<Bool>(ErrorInvalidHandle, 0);
    // A user SID is not supported; a non-zero count needs a non-null array.
    if (userSid || (dataSize && !rawData) || (numStrings && !strings))
        return fail<Bool>(ErrorInvalidParameter, 0);
    QJsonArray texts;
    for (Word i = 0; i < numStrings; ++i)
        texts.append(QString::fromUtf16(strings[i]));
    const QByteArray data(static_cast<const char*>(rawData), static_cast<int>(dataSize));
    QJsonObject state = loadState();
    // Each event is appended to the top-level eventLog list, with its raw data as Base64 text.
    appendTo(state, "eventLog",
             QJsonObject{{QStringLiteral("source"), h->name},
                         {QStringLiteral("type"), type},
                         {QStringLiteral("category"), category},
                         {QStringLiteral("id"), static_cast<qint64>(eventId)},
                         {QStringLiteral("strings"), texts},
                         {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}});
    saveState(state);
    return 1;
}

Bool DeregisterEventSource(EventSourceHandle source)
{
    journal(QStringLiteral("DeregisterEventSource"));
    // Unlike the other calls, this one has no armed failure.
    std::lock_guard<std::mutex> lock(g_mutex);
    Handle* h = findHandle(source, Handle::EventSource);
    if (!h)
        return fail<Bool>(ErrorInvalidHandle, 0);
    g_handles.erase(h);
    delete h;
    return 1;
}

Bool QueryServiceConfigW(ScHandle, void*, Dword, Dword*)
{
    journal(QStringLiteral("QueryServiceConfigW"));
    // Both config queries always fail with ErrorCallNotImplemented.
    return fail<Bool>(ErrorCallNotImplemented, 0);
}

Bool QueryServiceConfig2W(ScHandle, Dword, void*, Dword, Dword*)
{
    journal(QStringLiteral("QueryServiceConfig2W"));
    return fail<Bool>(ErrorCallNotImplemented, 0);
}

// Test API.

void tscm_reset(void)
{
    // Only the journal, the status history and the run are cleared; open handles and stored state
    // remain.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_journal.clear();
    g_history.clear();
    g_run = Run();
}

void tscm_armServiceRun(int mode, int argc, const char* const* argv)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_run.armed = true;
    g_run.mode = mode;
    g_run.arguments.clear();
    for (int i = 0; i < argc; ++i)
        g_run.arguments.append(QString::fromUtf8(argv[i]));
    // The hold fields are cleared so that a release left from an earlier hold does not let a new
    // hold return at once.
    g_run.released = false;
    g_run.releaseError = 0;
    g_run.dispatcherReturned = false;
}

void tscm_releaseDispatcher(unsigned error)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_run.released = true;
    g_run.releaseError = error;
    g_changed.notify_all();
}

int tscm_waitDispatcherHeld(int timeoutMs)
{
    Lock lock(g_mutex);
    // Each wait returns 1 if its condition became true before the timeout and 0 otherwise.
    return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [] { return g_run.held; });
}

int tscm_waitDispatcherReturned(int timeoutMs)
{
    Lock lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [] { return g_run.dispatcherReturned; });
}

int tscm_waitForState(unsigned state, int timeoutMs)
{
    Lock lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [state] {
        // Waits for a live run whose last reported state is state.
        return g_run.active && g_run.current.currentState == state;
    });
}

unsigned tscm_sendControl(unsigned code, int timeoutMs)
{
    Lock lock(g_mutex);
    g_journal.push_back(QStringLiteral("control %1").arg(code));
    // Skips the handle, access and shutdown checks of ControlService; returns 0 or the error code.
    return sendToRun(lock, code, timeoutMs);
}

int tscm_statusCount(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_history.size());
}

int tscm_statusAt(int index, ServiceStatus* status)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // An index outside the history or a null status gives 0 and writes nothing.
    if (index < 0 || static_cast<std::size_t>(index) >= g_history.size() || !status)
        return 0;
    *status = g_history[static_cast<std::size_t>(index)];
    return 1;
}

std::size_t tscm_journal(char* buffer, std::size_t size)
{
    QByteArray bytes;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const QString& line : g_journal)
            bytes += line.toUtf8() + '\n';
    }
    if (buffer)
        std::memcpy(buffer, bytes.constData(), qMin(size, static_cast<std::size_t>(bytes.size())));
    return static_cast<std::size_t>(bytes.size());
}

int tscm_openHandleCount(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counts live handles of every kind, event sources included.
    return static_cast<int>(g_handles.size());
}

}  // extern "C"

// The exports must have exactly the types the host loads them as.
static_assert(std::is_same_v<decltype(&OpenSCManagerW), OpenSCManagerWFunction>);
static_assert(std::is_same_v<decltype(&OpenServiceW), OpenServiceWFunction>);
static_assert(std::is_same_v<decltype(&CloseServiceHandle), CloseServiceHandleFunction>);
static_assert(std::is_same_v<decltype(&CreateServiceW), CreateServiceWFunction>);
static_assert(std::is_same_v<decltype(&ChangeServiceConfig2W), ChangeServiceConfig2WFunction>);
static_assert(std::is_same_v<decltype(&DeleteService), DeleteServiceFunction>);
static_assert(std::is_same_v<decltype(&QueryServiceStatus), QueryServiceStatusFunction>);
static_assert(std::is_same_v<decltype(&StartServiceW), StartServiceWFunction>);
static_assert(std::is_same_v<decltype(&ControlService), ControlServiceFunction>);
static_assert(
    std::is_same_v<decltype(&StartServiceCtrlDispatcherW), StartServiceCtrlDispatcherWFunction>);
static_assert(
    std::is_same_v<decltype(&RegisterServiceCtrlHandlerW), RegisterServiceCtrlHandlerWFunction>);
static_assert(std::is_same_v<decltype(&SetServiceStatus), SetServiceStatusFunction>);
static_assert(std::is_same_v<decltype(&RegisterEventSourceW), RegisterEventSourceWFunction>);
static_assert(std::is_same_v<decltype(&ReportEventW), ReportEventWFunction>);
static_assert(std::is_same_v<decltype(&DeregisterEventSource), DeregisterEventSourceFunction>);
static_assert(std::is_same_v<decltype(&QueryServiceConfigW), QueryServiceConfigWFunction>);
static_assert(std::is_same_v<decltype(&QueryServiceConfig2W), QueryServiceConfig2WFunction>);
