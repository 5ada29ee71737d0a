// Service runs in this process under the test service manager: the dispatcher
// calls serviceMain on a thread of its own and the control handler on its own
// thread, while exec() runs the application in the test's (main) thread. A driver
// thread plays the service manager's part; everything is checked after exec()
// has returned. No application object exists outside a run (the host creates it).
#include "service_host/qtservice.h"
#include "service_host/qtserviceappeventfilter.h"
#include "testscm.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSaveFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <functional>

using namespace scmapi;

namespace {

constexpr int Wait = 20000;
// Its processCommand(127) ends the event loop, whatever the accepted controls.
constexpr unsigned QuitControl = 255;

unsigned lastReportedState()
{
    const int count = tscm_statusCount();
    ServiceStatus status = {};
    if (count > 0)
        tscm_statusAt(count - 1, &status);
    return status.currentState;
}

// The states without their immediate repetitions.
QVector<unsigned> collapsed(const QVector<unsigned>& states)
{
    QVector<unsigned> result;
    for (unsigned state : states) {
        if (result.isEmpty() || result.last() != state)
            result.append(state);
    }
    return result;
}

// A service whose operations record what ran, in which thread, and the state
// reported last when they ran.
class RunService : public QtService<QCoreApplication>
{
public:
    explicit RunService(ServiceFlags flags, const QString& name = QStringLiteral("RunService"))
        : QtService(1, const_cast<char**>(s_argv), name), m_mainThread(QThread::currentThread())
    {
        setServiceFlags(flags);
    }

    QStringList calls;  // main thread only; read after exec()
    QStringList applicationArguments;
    bool logOffFiltered = false;
    std::atomic<int> pauses{0};
    std::function<void(int)> onCommand;
    std::function<void()> onAboutToQuit;
    bool createsApplication = true;

protected:
    void start() override
    {
        record(QStringLiteral("start"));
        applicationArguments = QCoreApplication::arguments();
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [this] {
            record(QStringLiteral("aboutToQuit"));
            if (onAboutToQuit)
                onAboutToQuit();
        });
        NativeMessage logOff{nullptr, 0x16, 0, static_cast<std::intptr_t>(0x80000000u)};
        long result = 0;
        logOffFiltered = QAbstractEventDispatcher::instance()->filterNativeEvent(
                             "windows_generic_MSG", &logOff, &result) &&
                         result == 1;
    }
    void stop() override { record(QStringLiteral("stop")); }
    void pause() override
    {
        record(QStringLiteral("pause"));
        ++pauses;
    }
    void resume() override { record(QStringLiteral("resume")); }
    void processCommand(int code) override
    {
        record(QStringLiteral("command %1").arg(code));
        if (code == 127)
            QCoreApplication::quit();
        else if (onCommand)
            onCommand(code);
    }
    void createApplication(int& argc, char** argv) override
    {
        if (createsApplication)
            QtService::createApplication(argc, argv);
    }

private:
    void record(const QString& what)
    {
        calls.append(QStringLiteral("%1 [%2]%3")
                         .arg(what)
                         .arg(lastReportedState())
                         .arg(QThread::currentThread() == m_mainThread ? "" : " off main"));
    }

    static constexpr const char* s_argv[] = {"runservice", nullptr};
    QThread* m_mainThread;
};

// Plays the service manager's part on a thread of its own while the test's
// thread is inside exec(). `steps` returns false at the first failed step; the
// run is then ended, so exec() returns and the test can report the failure.
class Driver
{
public:
    explicit Driver(std::function<bool(QString&)> steps)
    {
        m_thread.reset(QThread::create([this, steps] {
            ok = steps(failure);
            if (!ok && tscm_sendControl(QuitControl, Wait) != 0 && QCoreApplication::instance())
                QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                          Qt::QueuedConnection);
        }));
        m_thread->start();
    }
    ~Driver() { m_thread->wait(); }

    bool finish()
    {
        m_thread->wait();
        return ok;
    }

    bool ok = false;
    QString failure;

private:
    std::unique_ptr<QThread> m_thread;
};

#define STEP(condition)                       \
    do {                                      \
        if (!(condition)) {                   \
            why = QStringLiteral(#condition); \
            return false;                     \
        }                                     \
    } while (false)

}  // namespace

class tst_ServiceRun : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void controlRequests();
    void shutdownStopsWithoutStopPending();
    void acceptedControls_data();
    void acceptedControls();
    void flagsChangeWhileRunning();
    void controlWaitsWhileMainThreadIsBusy();
    void controllerDuringRun();
    void requestAfterTheLoopEnded();
    void startTimeout();
    void noApplication();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_ServiceRun::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    qputenv("TIDEWELL_TEST_SCM_STATE", m_dir->filePath(QStringLiteral("scm.json")).toLocal8Bit());
    tscm_reset();
    QVERIFY(!QCoreApplication::instance());
}

void tst_ServiceRun::controlRequests()
{
    const char* const arguments[] = {"x", "y z"};
    tscm_armServiceRun(TSCM_RUN, 2, arguments);
    RunService service(QtServiceBase::CanBeSuspended);

    Driver driver([](QString& why) {
        STEP(tscm_waitForState(ServiceRunning, Wait));
        STEP(tscm_sendControl(ControlPause, Wait) == 0);
        STEP(tscm_sendControl(ControlContinue, Wait) == 0);
        STEP(tscm_sendControl(ControlInterrogate, Wait) == 0);
        STEP(tscm_sendControl(130, Wait) == 0);
        STEP(tscm_sendControl(ControlStop, Wait) == 0);
        return true;
    });
    QCOMPARE(service.exec(), 0);
    QVERIFY2(driver.finish(), qPrintable(driver.failure));
    QVERIFY(tscm_waitDispatcherReturned(Wait));

    // Each operation ran in the main thread, after its pending state was reported;
    // interrogate ran nothing; the loop ended after stop().
    QCOMPARE(service.calls, (QStringList{"start [2]", "pause [6]", "resume [5]", "command 2 [4]",
                                         "stop [3]", "aboutToQuit [3]"}));
    QCOMPARE(service.applicationArguments, (QStringList{"RunService", "x", "y z"}));
    QVERIFY(service.logOffFiltered);

    // Each state in order. (A handler reports the current state once more after
    // its request, which repeats states in an order that depends on the threads.)
    QCOMPARE(collapsed(testscm::states()),
             (QVector<unsigned>{ServiceStartPending, ServiceRunning, ServicePausePending,
                                ServicePaused, ServiceContinuePending, ServiceRunning,
                                ServiceStopPending, ServiceStopped}));
    for (const ServiceStatus& status : testscm::statuses()) {
        QCOMPARE(status.serviceType, 0x110u);
        QCOMPARE(status.controlsAccepted, 3u);
        QCOMPARE(status.win32ExitCode, 0u);
    }
    QVERIFY(testscm::journal().contains("RegisterServiceCtrlHandlerW RunService"));
}

void tst_ServiceRun::shutdownStopsWithoutStopPending()
{
    tscm_armServiceRun(TSCM_RUN, 0, nullptr);
    RunService service(QtServiceBase::NeedsStopOnShutdown);

    Driver driver([](QString& why) {
        STEP(tscm_waitForState(ServiceRunning, Wait));
        STEP(tscm_sendControl(ControlShutdown, Wait) == 0);
        return true;
    });
    QCOMPARE(service.exec(), 0);
    QVERIFY2(driver.finish(), qPrintable(driver.failure));

    QCOMPARE(service.calls, (QStringList{"start [2]", "stop [4]", "aboutToQuit [4]"}));
    const QVector<unsigned> states = testscm::states();
    QVERIFY(!states.contains(ServiceStopPending));
    QCOMPARE(states.last(), ServiceStopped);
    QCOMPARE(testscm::statuses().first().controlsAccepted, AcceptStop | AcceptShutdown);
}

void tst_ServiceRun::acceptedControls_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<unsigned>("accepted");

    QTest::newRow("default") << int(QtServiceBase::Default) << 1u;
    QTest::newRow("CanBeSuspended") << int(QtServiceBase::CanBeSuspended) << 3u;
    QTest::newRow("CannotBeStopped") << int(QtServiceBase::CannotBeStopped) << 0u;
    QTest::newRow("NeedsStopOnShutdown") << int(QtServiceBase::NeedsStopOnShutdown) << 5u;
    QTest::newRow("all") << int(QtServiceBase::CanBeSuspended | QtServiceBase::CannotBeStopped |
                                QtServiceBase::NeedsStopOnShutdown)
                         << 6u;
}

void tst_ServiceRun::acceptedControls()
{
    QFETCH(int, flags);
    QFETCH(unsigned, accepted);

    tscm_armServiceRun(TSCM_RUN, 0, nullptr);
    RunService service{QtServiceBase::ServiceFlags(flags)};
    // The loop's result becomes the exit code of the stopped status, not of exec().
    service.onCommand = [](int) { QCoreApplication::exit(3); };

    Driver driver([](QString& why) {
        STEP(tscm_waitForState(ServiceRunning, Wait));
        STEP(tscm_sendControl(129, Wait) == 0);
        return true;
    });
    QCOMPARE(service.exec(), 0);
    QVERIFY2(driver.finish(), qPrintable(driver.failure));

    const QVector<ServiceStatus> statuses = testscm::statuses();
    QVERIFY(!statuses.isEmpty());
    for (const ServiceStatus& status : statuses)
        QCOMPARE(status.controlsAccepted, accepted);
    QCOMPARE(statuses.last().currentState, ServiceStopped);
    QCOMPARE(statuses.last().win32ExitCode, 3u);
}

void tst_ServiceRun::flagsChangeWhileRunning()
{
    tscm_armServiceRun(TSCM_RUN, 0, nullptr);
    RunService service(QtServiceBase::Default);
    service.onCommand = [&service](int) { service.setServiceFlags(QtServiceBase::CanBeSuspended); };

    Driver driver([](QString& why) {
        STEP(tscm_waitForState(ServiceRunning, Wait));
        STEP(tscm_sendControl(ControlPause, Wait) == ErrorInvalidServiceControl);
        STEP(tscm_sendControl(129, Wait) == 0);
        STEP(tscm_sendControl(ControlPause, Wait) == 0);
        STEP(tscm_sendControl(ControlStop, Wait) == 0);
        return true;
    });
    QCOMPARE(service.exec(), 0);
    QVERIFY2(driver.finish(), qPrintable(driver.failure));

    QCOMPARE(service.calls, (QStringList{"start [2]", "command 1 [4]", "pause [6]", "stop [3]",
                                         "aboutToQuit [3]"}));
    // Reported from the main thread at once, before the pause: running, now with
    // pause and continue.
    const QVector<ServiceStatus> statuses = testscm::statuses();
    int changed = 0;
    while (changed < statuses.size() && statuses.at(changed).controlsAccepted == AcceptStop)
        ++changed;
    QVERIFY(changed >= 2 && changed < statuses.size());
    QCOMPARE(statuses.at(changed).currentState, ServiceRunning);
    for (int i = changed; i < statuses.size(); ++i)
        QCOMPARE(statuses.at(i).controlsAccepted, AcceptStop | AcceptPauseContinue);
}

void tst_ServiceRun::controlWaitsWhileMainThreadIsBusy()
{
    tscm_armServiceRun(TSCM_RUN, 0, nullptr);
    RunService service(QtServiceBase::CanBeSuspended);

    std::atomic<int> pausesWhileBusy{-1};
    std::atomic<bool> answeredWhileBusy{true};
    Driver driver([&](QString& why) {
        STEP(tscm_waitForState(ServiceRunning, Wait));
        // Keep the main thread busy, as a long cleaning cycle would.
        QSemaphore busy;
        QSemaphore release;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&busy, &release] {
                busy.release();
                release.acquire();
            },
            Qt::QueuedConnection);
        STEP(busy.tryAcquire(1, Wait));
        // Interrogate posts nothing, so it is answered at once.
        STEP(tscm_sendControl(ControlInterrogate, Wait) == 0);

        QSemaphore answered;
        unsigned error = 1;
        std::unique_ptr<QThread> manager(QThread::create([&] {
            error = tscm_sendControl(ControlPause, Wait);
            answered.release();
        }));
        // Whatever fails below, the main thread gets free again (which lets the
        // request be answered) before the request's thread is waited for.
        auto unblock = qScopeGuard([&] {
            release.release();
            manager->wait();
        });
        manager->start();
        STEP(tscm_waitForState(ServicePausePending, Wait));
        // The request is posted; its answer must wait for the main thread.
        answeredWhileBusy = answered.tryAcquire(1, 300);
        pausesWhileBusy = service.pauses.load();
        unblock.dismiss();
        release.release();
        manager->wait();
        STEP(error == 0);
        STEP(tscm_sendControl(ControlStop, Wait) == 0);
        return true;
    });
    QCOMPARE(service.exec(), 0);
    QVERIFY2(driver.finish(), qPrintable(driver.failure));

    QVERIFY(!answeredWhileBusy);
    QCOMPARE(pausesWhileBusy.load(), 0);
    QCOMPARE(service.calls, (QStringList{"start [2]", "pause [6]", "stop [3]", "aboutToQuit [3]"}));
    QVERIFY(testscm::states().contains(ServicePaused));
}

void tst_ServiceRun::controllerDuringRun()
{
    // The management commands reach a running service through the same handler.
    QSaveFile file(m_dir->filePath(QStringLiteral("scm.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"services",
                                          QJsonObject{{"RunService", QJsonObject{{"state", 1}}}}}})
                   .toJson());
    QVERIFY(file.commit());

    tscm_armServiceRun(TSCM_RUN, 0, nullptr);
    RunService service(QtServiceBase::CanBeSuspended);

    Driver driver([](QString& why) {
        STEP(tscm_waitForState(ServiceRunning, Wait));
        QtServiceController controller(QStringLiteral("RunService"));
        STEP(controller.isRunning());
        STEP(controller.sendCommand(2));
        STEP(controller.pause());
        STEP(controller.isRunning());
        STEP(controller.resume());
        STEP(controller.stop());
        return true;
    });
    QCOMPARE(service.exec(), 0);
    QVERIFY2(driver.finish(), qPrintable(driver.failure));

    QCOMPARE(service.calls, (QStringList{"start [2]", "command 2 [4]", "pause [6]", "resume [5]",
                                         "stop [3]", "aboutToQuit [3]"}));
}

void tst_ServiceRun::requestAfterTheLoopEnded()
{
    // The service ends its loop itself; a request that comes before the stopped
    // report can no longer run in the main thread and must not hold the
    // dispatcher.
    tscm_armServiceRun(TSCM_RUN, 0, nullptr);
    RunService service(QtServiceBase::CanBeSuspended);
    std::atomic<unsigned> pauseError{1};
    std::unique_ptr<QThread> manager(
        QThread::create([&pauseError] { pauseError = tscm_sendControl(ControlPause, Wait); }));
    bool pausePending = false;
    service.onAboutToQuit = [&] {
        manager->start();
        pausePending = tscm_waitForState(ServicePausePending, Wait);
    };

    Driver driver([](QString& why) {
        STEP(tscm_waitForState(ServiceRunning, Wait));
        STEP(tscm_sendControl(QuitControl, Wait) == 0);
        return true;
    });
    QCOMPARE(service.exec(), 0);
    QVERIFY2(driver.finish(), qPrintable(driver.failure));
    QVERIFY(pausePending);

    QVERIFY(tscm_waitDispatcherReturned(Wait));
    QVERIFY(manager->wait(Wait));
    QCOMPARE(pauseError.load(), 0u);
    QCOMPARE(service.calls, (QStringList{"start [2]", "command 127 [4]", "aboutToQuit [4]"}));
    QCOMPARE(testscm::states().last(), ServiceStopped);
}

void tst_ServiceRun::startTimeout()
{
    QtServiceBase::setServiceStartTimeout(300);
    const auto restore = qScopeGuard([] { QtServiceBase::setServiceStartTimeout(20000); });

    // The dispatcher never calls serviceMain.
    tscm_armServiceRun(TSCM_HOLD, 0, nullptr);
    {
        RunService service(QtServiceBase::CanBeSuspended);
        QCOMPARE(service.exec(), -4);
        QCOMPARE(service.calls, QStringList());
        QVERIFY(!QCoreApplication::instance());
    }
    QVERIFY(tscm_waitDispatcherHeld(Wait));
    tscm_releaseDispatcher(ErrorFailedServiceControllerConnect);
    QVERIFY(tscm_waitDispatcherReturned(Wait));
    QCOMPARE(testscm::states(), QVector<unsigned>());
}

void tst_ServiceRun::noApplication()
{
    // Without an application the run fails, and the service reports itself stopped
    // so that the dispatcher returns.
    tscm_armServiceRun(TSCM_RUN, 0, nullptr);
    RunService service(QtServiceBase::CanBeSuspended);
    service.createsApplication = false;
    QCOMPARE(service.exec(), -4);
    QVERIFY(tscm_waitDispatcherReturned(Wait));
    QCOMPARE(service.calls, QStringList());
    QCOMPARE(testscm::states(), QVector<unsigned>{ServiceStopped});
}

QTEST_APPLESS_MAIN(tst_ServiceRun)
#include "tst_servicerun.moc"
