// The private part of QtServiceBase and the small objects of its runs. Host
// internals, shared by the command line (qtservicebase.cpp) and the service run
// (serviceruntime.cpp).
#pragma once

#include "service_host/qtservicebase.h"
#include "service_host/qtservicecontroller.h"

#include <QObject>
#include <QStringList>

struct ServiceRuntimeState;

class QtServiceBasePrivate
{
public:
    QtServiceBasePrivate(QtServiceBase* owner, const QString& name);

    // Service manager side (serviceruntime.cpp).
    bool install(const QString& account, const QString& password);
    // The run under the service manager: the default path of exec().
    bool startService();
    void setServiceFlags(QtServiceBase::ServiceFlags flags);

    // The foreground run of "-e" (qtservicebase.cpp). Under systemd it also reports to the
    // service manager: ready once start() has returned, keep-alives for its watchdog, and the
    // beginning of a stop.
    int runForeground();

    // The service object's protected operations, for the host's own classes.
    void start() { q->start(); }
    void stop() { q->stop(); }
    void pause() { q->pause(); }
    void resume() { q->resume(); }
    void processCommand(int code) { q->processCommand(code); }
    void createApplication(int& argc, char** argv) { q->createApplication(argc, argv); }
    int executeApplication() { return q->executeApplication(); }

    QtServiceBase* q;
    QString serviceDescription;
    QtServiceController::StartupType startupType = QtServiceController::ManualStartup;
    QtServiceBase::ServiceFlags serviceFlags = {};
    QStringList arguments;
    QtServiceController controller;
    ServiceRuntimeState* runtime = nullptr;
    bool startAborted = false;  // set by abortStart()
};

// Runs the service's start() from the event loop.
class QtServiceStarter : public QObject
{
    Q_OBJECT
public:
    explicit QtServiceStarter(QtServiceBasePrivate* service) : m_service(service) {}

public slots:
    void slotStart() { m_service->start(); }

private:
    QtServiceBasePrivate* m_service;
};

// Accepted controls for the service flags.
unsigned acceptedControls(QtServiceBase::ServiceFlags flags);

// The entry of the system event log with `source` as its source; nothing when
// the event log is not available. Safe from any thread.
void writeServiceEventLog(const QString& source, const QString& message,
                          QtServiceBase::MessageType type, int id, uint category,
                          const QByteArray& data);

// The byte strings of an argc/argv pair, kept alive for as long as the object.
class ArgumentVector
{
public:
    explicit ArgumentVector(const QStringList& arguments);
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;

    int& argc() { return m_argc; }
    char** argv() { return m_pointers.data(); }

private:
    QList<QByteArray> m_bytes;
    QVector<char*> m_pointers;
    int m_argc = 0;
};
