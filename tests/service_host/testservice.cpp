// A small service program for the command-line tests: a QtService<QCoreApplication>
// whose operations report on stdout. Steered by the environment:
//   TESTSERVICE_NAME          service name (default "TestService")
//   TESTSERVICE_DESCRIPTION   service description (default "Runs the host's tests.")
//   TESTSERVICE_EXIT_CODE     start() ends the event loop with this code at once
//   TESTSERVICE_NO_APP        createApplication() creates nothing and leaves the
//                             last system error at 2
//   TESTSERVICE_RAISE_IN      "create" or "start": the process sends itself SIGTERM
//                             while the application is created / inside start()
#include "platform/lasterror.h"
#include "service_host/qtservice.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

QString environment(const char* name, const char* fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name)
                                           : QString::fromLatin1(fallback);
}

void report(const QStringList& fields)
{
    std::printf("%s\n", fields.join(QLatin1Char('|')).toLocal8Bit().constData());
    std::fflush(stdout);
}

class TestService : public QtService<QCoreApplication>
{
public:
    TestService(int argc, char** argv)
        : QtService<QCoreApplication>(argc, argv, environment("TESTSERVICE_NAME", "TestService"))
    {
        setServiceDescription(environment("TESTSERVICE_DESCRIPTION", "Runs the host's tests."));
        setServiceFlags(QtServiceBase::CanBeSuspended);
    }

protected:
    void start() override
    {
        raiseStopIn("start");
        report(QStringList(QStringLiteral("start")) + QCoreApplication::arguments());
        if (qEnvironmentVariableIsSet("TESTSERVICE_EXIT_CODE"))
            QCoreApplication::exit(qEnvironmentVariableIntValue("TESTSERVICE_EXIT_CODE"));
    }

    void stop() override { report({QStringLiteral("stop")}); }

    void createApplication(int& argc, char** argv) override
    {
        if (qEnvironmentVariableIsSet("TESTSERVICE_NO_APP")) {
            platform::setLastError(2);
            return;
        }
        raiseStopIn("create");
        QtService<QCoreApplication>::createApplication(argc, argv);
    }

private:
    // A stop request from the system at a chosen point of the run's start-up.
    static void raiseStopIn(const char* point)
    {
        if (qEnvironmentVariable("TESTSERVICE_RAISE_IN") == QLatin1String(point))
            std::raise(SIGTERM);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    TestService service(argc, argv);
    return service.exec();
}
