// QtServiceController, writeEventLog and the application event filter in this
// process, against the test service manager (linked in, and found again by the
// host's QLibrary("advapi32") through LD_LIBRARY_PATH). The manager's journal
// shows every call the host made, with the access it asked for.
#include "service_host/qtservice.h"
#include "service_host/qtserviceappeventfilter.h"
#include "testscm.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

using ControllerOperation = std::function<bool(QtServiceController&)>;

QJsonObject service(int state, int stopPendingQueries = 0)
{
    return QJsonObject{
        {"serviceType", 0x110}, {"state", state}, {"stopPendingQueries", stopPendingQueries}};
}

// A service object for the operations that need one; it is never run here.
class IdleService : public QtService<QCoreApplication>
{
public:
    explicit IdleService(const QString& name) : QtService(0, nullptr, name) {}

protected:
    void start() override {}
};

}  // namespace

Q_DECLARE_METATYPE(ControllerOperation)

class tst_ServiceController : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void operations_data();
    void operations();
    void operationsWithoutService_data();
    void operationsWithoutService();
    void sendCommandRange_data();
    void sendCommandRange();
    void stopPolling_data();
    void stopPolling();
    void stopRefused();

    void writeEventLog_data();
    void writeEventLog();

    void eventFilter_data();
    void eventFilter();

private:
    void writeState(const QJsonObject& services, const QJsonObject& failures = QJsonObject());
    QJsonObject readState() const;

    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_ServiceController::init()
{
    // Each test function, and each of its data rows, gets a new directory, so no state file or
    // journal carries over from an earlier row.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    // Points the test service manager at this row's state file; writeState and readState use the
    // same path, so the test and the manager see one file.
    qputenv("TIDEWELL_TEST_SCM_STATE", m_dir->filePath(QStringLiteral("scm.json")).toLocal8Bit());
    tscm_reset();
}

// This runs after every row, including rows where the operation failed, so a failing path must
// also close any handle it managed to open.
void tst_ServiceController::cleanup()
{
    // Every handle the host opened is closed again.
    QCOMPARE(tscm_openHandleCount(), 0);
}

// QSaveFile writes to a temporary file and renames it on commit, so the manager never reads a
// half-written file. `failures` maps a manager call's name to the error it returns instead, e.g.
// {"OpenSCManagerW", 5}.
void tst_ServiceController::writeState(const QJsonObject& services, const QJsonObject& failures)
{
    QSaveFile file(m_dir->filePath(QStringLiteral("scm.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"services", services}, {"failures", failures}}).toJson());
    QVERIFY(file.commit());
}

// A missing or unreadable file yields an empty object, so the lookups that follow return empty
// values rather than failing here.
QJsonObject tst_ServiceController::readState() const
{
    QFile file(m_dir->filePath(QStringLiteral("scm.json")));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Each row has an operation, the service's state before it, the exact journal it must produce, and
// the state left in the file afterwards. A value of -1 means the service entry must be gone.
void tst_ServiceController::operations_data()
{
    QTest::addColumn<ControllerOperation>("operation");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<int>("stateAfter");

    // Builds the two expected open calls with the access masks the host must request. The masks
    // differ from row to row, so an operation that asks for more or less access fails its row.
    const auto open = [](const char* managerAccess, const char* serviceAccess) {
        return QStringList{QStringLiteral("OpenSCManagerW null null ") + managerAccess,
                           QStringLiteral("OpenServiceW Svc ") + serviceAccess};
    };
    // Handles close in reverse order: the service handle first, then the manager handle.
    const QStringList close{"CloseServiceHandle Svc", "CloseServiceHandle manager"};

    // isInstalled only opens and closes, without querying status, so the service's state is left
    // as it was.
    QTest::newRow("isInstalled") << ControllerOperation(&QtServiceController::isInstalled) << 1
                                 << open("0x0", "0x1") + close << 1;
    QTest::newRow("isRunning") << ControllerOperation(&QtServiceController::isRunning) << 4
                               << open("0x0", "0x4") + QStringList{"QueryServiceStatus"} + close
                               << 4;
    QTest::newRow("isRunning when paused")
        << ControllerOperation(&QtServiceController::isRunning) << 7
        << open("0x0", "0x4") + QStringList{"QueryServiceStatus"} + close << 7;
    // The row expects the manager to drop the entry after DeleteService; operations() checks this
    // with contains().
    QTest::newRow("uninstall") << ControllerOperation(&QtServiceController::uninstall) << 1
                               << open("0xf003f", "0x10000") + QStringList{"DeleteService"} + close
                               << -1;
    // The journal joins the start arguments with spaces, so {"a", "b c"} and {"a", "b", "c"} would
    // log the same line. Only the argument count would tell them apart.
    QTest::newRow("start") << ControllerOperation([](QtServiceController& c) {
        return c.start({"a", "b c"});
    }) << 1 << open("0x1", "0x10") + QStringList{"StartServiceW a b c"} + close
                           << 4;
    QTest::newRow("stop") << ControllerOperation(&QtServiceController::stop) << 4
                          << open("0x1", "0x24") + QStringList{"ControlService 1"} + close << 1;
    QTest::newRow("pause") << ControllerOperation(&QtServiceController::pause) << 4
                           << open("0x1", "0x40") + QStringList{"ControlService 2"} + close << 7;
    QTest::newRow("resume") << ControllerOperation(&QtServiceController::resume) << 7
                            << open("0x1", "0x40") + QStringList{"ControlService 3"} + close << 4;
    // sendCommand first queries the status, closes both handles, and then reopens with different
    // access to send the control. The control is the code plus 128, so 5 is logged as 133.
    QTest::newRow("sendCommand") << ControllerOperation([](QtServiceController& c) {
        return c.sendCommand(5);
    }) << 4
                                 << open("0x0", "0x4") + QStringList{"QueryServiceStatus"} + close +
                                        open("0x1", "0x100") + QStringList{"ControlService 133"} +
                                        close
                                 << 4;
}

void tst_ServiceController::operations()
{
    QFETCH(ControllerOperation, operation);
    QFETCH(int, state);
    QFETCH(QStringList, calls);
    QFETCH(int, stateAfter);

    writeState({{"Svc", service(state)}});
    QtServiceController controller(QStringLiteral("Svc"));
    // Every row here expects success; the failing paths are covered by operationsWithoutService.
    QVERIFY(operation(controller));
    QCOMPARE(testscm::journal(), calls);
    const QJsonObject services = readState().value("services").toObject();
    // For the uninstall row (-1) this line alone checks the deletion; the other rows must keep the
    // entry and also compare its state.
    QCOMPARE(services.contains("Svc"), stateAfter != -1);
    if (stateAfter != -1)
        QCOMPARE(services.value("Svc").toObject().value("state").toInt(), stateAfter);
}

// Each operation gets two rows: one where the service is absent and one where opening the manager
// fails.
void tst_ServiceController::operationsWithoutService_data()
{
    QTest::addColumn<ControllerOperation>("operation");
    QTest::addColumn<QJsonObject>("failures");

    const QList<QPair<const char*, ControllerOperation>> operations{
        {"isInstalled", &QtServiceController::isInstalled},
        {"isRunning", &QtServiceController::isRunning},
        {"uninstall", &QtServiceController::uninstall},
        {"start", [](QtServiceController& c) { return c.start(); }},
        {"stop", &QtServiceController::stop},
        {"pause", &QtServiceController::pause},
        {"resume", &QtServiceController::resume},
        {"sendCommand", [](QtServiceController& c) { return c.sendCommand(1); }},
    };
    for (const auto& op : operations) {
        // With empty failures, the state file lists no services at all, which is what "not
        // installed" means here.
        QTest::newRow(QByteArray(op.first) + ", not installed") << op.second << QJsonObject();
        QTest::newRow(QByteArray(op.first) + ", manager refused")
            << op.second << QJsonObject{{"OpenSCManagerW", 5}};
    }
}

void tst_ServiceController::operationsWithoutService()
{
    QFETCH(ControllerOperation, operation);
    QFETCH(QJsonObject, failures);

    // In the refused row the service does exist and is at state 4. The failure can then only come
    // from the refused OpenSCManagerW call, not from a missing service.
    writeState(failures.isEmpty() ? QJsonObject() : QJsonObject{{"Svc", service(4)}}, failures);
    QtServiceController controller(QStringLiteral("Svc"));
    QVERIFY(!operation(controller));
    // After a failed open, only open and close calls may appear: no query, control, start or
    // delete. An empty journal also passes.
    for (const QString& call : testscm::journal())
        QVERIFY2(call.startsWith("Open") || call.startsWith("CloseServiceHandle"),
                 qPrintable(call));
}

void tst_ServiceController::sendCommandRange_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QVariantList>("controls");

    // Accepted codes become control 128 + code, so 0 gives 128 and 127 gives 255. Codes below 0 or
    // above 127 are refused. A service at state 1 refuses too, while one at state 7 still takes
    // the command (2 gives 130).
    QTest::newRow("0") << 0 << 4 << true << QVariantList{128};
    QTest::newRow("127") << 127 << 4 << true << QVariantList{255};
    QTest::newRow("-1") << -1 << 4 << false << QVariantList{};
    QTest::newRow("128") << 128 << 4 << false << QVariantList{};
    QTest::newRow("while paused") << 2 << 7 << true << QVariantList{130};
    QTest::newRow("while stopped") << 5 << 1 << false << QVariantList{};
}

void tst_ServiceController::sendCommandRange()
{
    QFETCH(int, code);
    QFETCH(int, state);
    QFETCH(bool, result);
    QFETCH(QVariantList, controls);

    writeState({{"Svc", service(state)}});
    QtServiceController controller(QStringLiteral("Svc"));
    QCOMPARE(controller.sendCommand(code), result);
    QCOMPARE(readState()
                 .value("services")
                 .toObject()
                 .value("Svc")
                 .toObject()
                 .value("controls")
                 .toArray()
                 .toVariantList(),
             controls);
    // Out-of-range codes are refused before any manager call. The stopped row is not checked here
    // because its status query still reaches the manager.
    if (code < 0 || code > 127)
        QCOMPARE(testscm::journal(), QStringList());
}

void tst_ServiceController::stopPolling_data()
{
    QTest::addColumn<int>("stopPendingQueries");
    QTest::addColumn<QJsonObject>("failures");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<int>("queries");

    // stopPendingQueries is how many status queries the manager answers before it reports the
    // service stopped. At 10 the stop still succeeds, but at 11 stop() gives up after ten queries.
    // A failing query ends the polling after one attempt.
    QTest::newRow("stopped at once") << 0 << QJsonObject() << true << 0;
    QTest::newRow("stopped at the first poll") << 1 << QJsonObject() << true << 1;
    QTest::newRow("stopped at the tenth poll") << 10 << QJsonObject() << true << 10;
    QTest::newRow("still stopping after ten polls") << 11 << QJsonObject() << false << 10;
    QTest::newRow("status query fails")
        << 5 << QJsonObject{{"QueryServiceStatus", 6}} << false << 1;
}

void tst_ServiceController::stopPolling()
{
    QFETCH(int, stopPendingQueries);
    QFETCH(QJsonObject, failures);
    QFETCH(bool, stopped);
    QFETCH(int, queries);

    writeState({{"Svc", service(4, stopPendingQueries)}}, failures);
    QtServiceController controller(QStringLiteral("Svc"));
    QCOMPARE(controller.stop(), stopped);
    QCOMPARE(testscm::journal().filter(QStringLiteral("QueryServiceStatus")).size(), queries);
    // Polling never sends the stop control again, whatever the number of queries.
    QCOMPARE(testscm::journal().filter(QStringLiteral("ControlService")),
             QStringList{"ControlService 1"});
}

// The manager refuses to stop a service at state 1. The host reports this as a critical message,
// and ignoreMessage also fails the test if that message is not emitted.
void tst_ServiceController::stopRefused()
{
    writeState({{"Svc", service(1)}});
    QtServiceController controller(QStringLiteral("Svc"));
    QTest::ignoreMessage(QtCriticalMsg, "stopping (Unknown error 1062)");
    QVERIFY(!controller.stop());
    // After a refused control there is no polling at all.
    QCOMPARE(testscm::journal().filter(QStringLiteral("QueryServiceStatus")), QStringList());
}

void tst_ServiceController::writeEventLog_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("eventType");
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("Success") << int(QtServiceBase::Success) << 0 << QByteArray();
    // The data contains a zero byte, so it must reach ReportEventW by its length and not as a C
    // string.
    QTest::newRow("Error") << int(QtServiceBase::Error) << 1 << QByteArray("\x01\x00\xff", 3);
    QTest::newRow("Warning") << int(QtServiceBase::Warning) << 2 << QByteArray();
    // Each MessageType maps to the event type the manager records: Success 0, Error 1, Warning 2,
    // Information 4.
    QTest::newRow("Information") << int(QtServiceBase::Information) << 4 << QByteArray("x");
}

void tst_ServiceController::writeEventLog()
{
    QFETCH(int, type);
    QFETCH(int, eventType);
    QFETCH(QByteArray, data);

    // The service is only constructed, never run; writeEventLog must work without exec().
    IdleService svc(QStringLiteral("Logger"));
    svc.writeEventLog(QStringLiteral("Something happened: ü"),
                      static_cast<QtServiceBase::MessageType>(type), 42, 7, data);

    // writeState is never called in this test, so the file and its eventLog array come from the
    // manager alone. The manager stores the binary data as base64.
    const QJsonArray log = readState().value("eventLog").toArray();
    QCOMPARE(log.size(), 1);
    const QJsonObject entry = log.at(0).toObject();
    QCOMPARE(entry.value("source").toString(), QStringLiteral("Logger"));
    QCOMPARE(entry.value("type").toInt(), eventType);
    QCOMPARE(entry.value("id").toInt(), 42);
    QCOMPARE(entry.value("category").toInt(), 7);
    // The non-ASCII character checks that the message reaches the wide-character call unchanged.
    QCOMPARE(entry.value("strings").toArray(), QJsonArray({"Something happened: ü"}));
    QCOMPARE(QByteArray::fromBase64(entry.value("data").toString().toLatin1()), data);
    // Every call registers the source, reports one event and deregisters, so no handle stays open
    // for cleanup() to count.
    QCOMPARE(testscm::journal(), (QStringList{"RegisterEventSourceW null Logger",
                                              QStringLiteral("ReportEventW %1").arg(eventType),
                                              "DeregisterEventSource"}));
}

void tst_ServiceController::eventFilter_data()
{
    QTest::addColumn<QByteArray>("eventType");
    QTest::addColumn<uint>("message");
    QTest::addColumn<qint64>("lParam");
    QTest::addColumn<bool>("filtered");

    // Rows differ from the first in one field each. The second row sets an extra low bit and is
    // still filtered, so the filter tests one bit rather than the whole value. A zero lParam,
    // another message, or another event type is not filtered.
    QTest::newRow("log-off") << QByteArray("windows_generic_MSG") << 0x16u << qint64(0x80000000)
                             << true;
    QTest::newRow("log-off among other flags")
        << QByteArray("windows_dispatcher_MSG") << 0x16u << qint64(0x80000001) << true;
    QTest::newRow("shutdown") << QByteArray("windows_generic_MSG") << 0x16u << qint64(0) << false;
    QTest::newRow("query end session")
        << QByteArray("windows_generic_MSG") << 0x11u << qint64(0x80000000) << false;
    QTest::newRow("other event type")
        << QByteArray("xcb_generic_event_t") << 0x16u << qint64(0x80000000) << false;
}

void tst_ServiceController::eventFilter()
{
    QFETCH(QByteArray, eventType);
    QFETCH(uint, message);
    QFETCH(qint64, lParam);
    QFETCH(bool, filtered);

    NativeMessage msg{nullptr, message, 1, static_cast<std::intptr_t>(lParam)};
    // The result starts at -7, so the test can tell whether the filter wrote to it: it writes 1
    // when it filters and leaves the value untouched otherwise.
    long result = -7;
    // The singleton filter is called directly, with no service run and no event dispatcher
    // involved.
    QCOMPARE(QtServiceAppEventFilter::instance()->nativeEventFilter(eventType, &msg, &result),
             filtered);
    QCOMPARE(result, filtered ? 1L : -7L);
}

QTEST_GUILESS_MAIN(tst_ServiceController)
#include "tst_servicecontroller.moc"
