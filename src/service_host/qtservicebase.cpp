/*
 * Reads the first command-line argument and either acts on the installed service through the
 * controller or runs it. With -e the process runs in the foreground: runForeground creates the
 * application, calls start() on the first turn of its event loop, reports readiness, feeds the
 * systemd watchdog, and turns SIGTERM or SIGINT into a single stop() and a quit. Any unrecognised
 * or missing option hands the process to startService. While a QtServiceBase object lives, it is
 * the process's instance.
 */
#include "service_host/qtservicebase.h"

#include "platform/lasterror.h"
#include "platform/programfile.h"
#include "platform/servicenotify.h"
#include "platform/stopsignal.h"
#include "service_host/qtservicebase_p.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtGlobal>

#include <climits>
#include <cstdio>
#include <optional>

namespace {

// Set by the constructor and cleared by the destructor; instance() returns it.
QtServiceBase* g_instance = nullptr;

const char* const usageText =
    "\n%s -[i|u|e|s|v|h]\n"
    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account "
    "and password\n"
    "\t-u(ninstall)\t: Uninstall the service.\n"
    "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
    "\t-t(erminate)\t: Stop the service.\n"
    "\t-c(ommand) num\t: Send command code num to the service.\n"
    "\t-v(ersion)\t: Print version and status information.\n"
    "\t-h(elp)   \t: Show this help\n"
    "\tNo arguments\t: Start the service.\n";

// Caps the name at 255 characters and turns each backslash into a NUL character, so "a\b" becomes
// three characters with a NUL in the middle.
QString adjustedName(const QString& name)
{
    QString adjusted = name;
    if (adjusted.length() > 255) {
        qWarning("QtService: 'name' is longer than 255 characters.");
        adjusted.truncate(255);
    }
    if (adjusted.contains(QLatin1Char('\\'))) {
        qWarning("QtService: 'name' contains backslashes '\\'.");
        adjusted.replace(QLatin1Char('\\'), QChar(0));
    }
    return adjusted;
}

}  // namespace

// Keeps local-8-bit copies of the arguments so the pointers handed out stay valid while this
// object lives; the pointers are taken only once every copy is stored.
ArgumentVector::ArgumentVector(const QStringList& arguments)
{
    for (const QString& argument : arguments)
        m_bytes.append(argument.toLocal8Bit());
    for (QByteArray& bytes : m_bytes)
        m_pointers.append(bytes.data());
    // Counted before the terminating null is appended: two arguments give argc 2 and three
    // pointers.
    m_argc = m_pointers.size();
    m_pointers.append(nullptr);
}

QtServiceBasePrivate::QtServiceBasePrivate(QtServiceBase* owner, const QString& name)
    : q(owner), controller(name)
{
}

int QtServiceBasePrivate::runForeground()
{
    // A stop request from the system (SIGTERM, SIGINT) is what ends a foreground
    // run under a process supervisor: it runs stop() and leaves the loop, as a stop
    // from the service manager would. Caught from before the application exists,
    // and acted on only once start() has returned, so a request that arrives early
    // still sees start() then stop().
    std::optional<platform::StopSignalNotifier> stopSignals(std::in_place);
    // Set by the first stop wake-up, so a later wake-up (say SIGINT after SIGTERM) does not call
    // stop() a second time.
    bool stopping = false;

    ArgumentVector argv(arguments);
    createApplication(argv.argc(), argv.argv());
    // Without an application object there is no event loop; exec() reports the -1 together with
    // the last system error.
    if (!QCoreApplication::instance())
        return -1;

    auto* starter = new QtServiceStarter(this);
    // The zero-delay timer fires once executeApplication's loop turns, so start() runs inside the
    // loop and signals are only listened for afterwards. The references captured here stay valid
    // because that loop runs within this function.
    QTimer::singleShot(0, starter, [this, starter, &stopSignals, &stopping] {
        starter->slotStart();
        // A service that ended its run in start() never became ready.
        if (startAborted)
            return;
        // Under systemd (Type=notify): started, and alive for as long as the event loop
        // turns; long work in the loop keeps the watchdog fed itself (platform::keepAlive).
        platform::notifyReady();
        const auto watchdog = platform::watchdogPeriod();
        if (watchdog.count() > 0) {
            auto* keepAlive = new QTimer(starter);
            keepAlive->setTimerType(Qt::PreciseTimer);
            QObject::connect(keepAlive, &QTimer::timeout, [] { platform::keepAlive(); });
            // Fires every quarter of the period, in milliseconds: a WATCHDOG_USEC of 20000000
            // gives 20000000 / 4000 = 5000 ms. The interval is kept between 1 and INT_MAX.
            keepAlive->start(int(qBound<qint64>(1, watchdog.count() / 4000, INT_MAX)));
            // Sends the first keep-alive at once, because no earlier one was recorded.
            platform::keepAlive();
        }
        stopSignals->listen([this, &stopping] {
            if (stopping)
                return;
            stopping = true;
            platform::notifyStopping();
            stop();
            // Leaving the loop makes executeApplication return, and the cleanup below follows.
            QCoreApplication::quit();
        });
    });

    const int result = executeApplication();
    // The signals' notifier belongs to the application's event loop.
    stopSignals.reset();
    // The application goes before the starter, which still owns the keep-alive timer.
    delete QCoreApplication::instance();
    delete starter;
    return result;
}

QtServiceBase::QtServiceBase(int argc, char** argv, const QString& name)
{
    g_instance = this;
    d_ptr = new QtServiceBasePrivate(this, adjustedName(name));
    for (int i = 0; i < argc; ++i)
        d_ptr->arguments.append(QString::fromLocal8Bit(argv[i]));
}

QtServiceBase::~QtServiceBase()
{
    delete d_ptr;
    g_instance = nullptr;
}

QString QtServiceBase::serviceName() const
{
    return d_ptr->controller.serviceName();
}

void QtServiceBase::setServiceDescription(const QString& description)
{
    d_ptr->serviceDescription = description;
}

void QtServiceBase::setServiceFlags(ServiceFlags flags)
{
    d_ptr->setServiceFlags(flags);
}

void QtServiceBase::writeEventLog(const QString& message, MessageType type, int id, uint category,
                                  const QByteArray& data)
{
    writeServiceEventLog(serviceName(), message, type, id, category, data);
}

// The flag tells the start callback not to report readiness or listen for signals; exit() then
// ends the loop with exitCode.
void QtServiceBase::abortStart(int exitCode)
{
    d_ptr->startAborted = true;
    QCoreApplication::exit(exitCode);
}

QtServiceBase* QtServiceBase::instance()
{
    return g_instance;
}

int QtServiceBase::exec()
{
    QtServiceBasePrivate* d = d_ptr;
    // Empty when no argument was given, and an empty command falls through every branch to
    // startService.
    const QString command = d->arguments.value(1);
    const QByteArray name = serviceName().toLatin1();

    if (command == QLatin1String("-i") || command == QLatin1String("-install")) {
        if (d->controller.isInstalled()) {
            std::fprintf(stderr, "The service %s is already installed\n", name.constData());
            return 0;
        }
        if (!d->install(d->arguments.value(2), d->arguments.value(3))) {
            std::fprintf(stderr, "The service %s could not be installed\n", name.constData());
            return -1;
        }
        std::printf("The service %s has been installed under: %s\n", name.constData(),
                    platform::programFilePath().toLocal8Bit().constData());
        return 0;
    }

    if (command == QLatin1String("-u") || command == QLatin1String("-uninstall")) {
        if (!d->controller.isInstalled()) {
            std::fprintf(stderr, "The service %s is not installed\n", name.constData());
            return 0;
        }
        if (!d->controller.uninstall()) {
            std::fprintf(stderr, "The service %s could not be uninstalled\n", name.constData());
            return -1;
        }
        std::printf("The service %s has been uninstalled.\n", name.constData());
        return 0;
    }

    if (command == QLatin1String("-v") || command == QLatin1String("-version")) {
        std::printf("The service\n\t%s\n\t%s\n\n", name.constData(),
                    d->arguments.value(0).toLocal8Bit().constData());
        std::printf("is %s", d->controller.isInstalled() ? "installed" : "not installed");
        std::printf(" and %s\n\n", d->controller.isRunning() ? "running" : "not running");
        return 0;
    }

    if (command == QLatin1String("-e") || command == QLatin1String("-exec")) {
        // Drops "-e" so that the application sees the remaining arguments as if it had been
        // started plainly.
        d->arguments.removeAt(1);
        const int result = d->runForeground();
        if (result == -1)
            qErrnoWarning(static_cast<int>(platform::lastError()),
                          "The service could not be executed.");
        return result;
    }

    if (command == QLatin1String("-t") || command == QLatin1String("-terminate")) {
        if (!d->controller.stop())
            qErrnoWarning(static_cast<int>(platform::lastError()),
                          "The service could not be stopped.");
        return 0;
    }

    if (command == QLatin1String("-p") || command == QLatin1String("-pause")) {
        d->controller.pause();
        return 0;
    }

    if (command == QLatin1String("-r") || command == QLatin1String("-resume")) {
        d->controller.resume();
        return 0;
    }

    if (command == QLatin1String("-c") || command == QLatin1String("-command")) {
        // A missing or non-numeric argument gives command code 0.
        d->controller.sendCommand(d->arguments.value(2).toInt());
        return 0;
    }

    if (command == QLatin1String("-h") || command == QLatin1String("-help")) {
        std::printf(usageText, d->arguments.value(0).toLocal8Bit().constData());
        return 0;
    }

    // No recognised option, so the process is handed to the service manager; if that fails, the
    // process exits with -4.
    if (!d->startService()) {
        std::fprintf(stderr, "The service %s could not start\n", name.constData());
        return -4;
    }
    return 0;
}
