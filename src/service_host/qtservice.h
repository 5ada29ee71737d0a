// QtService<Application>: binds QtServiceBase to an application class, which the
// host creates inside exec() and deletes before exec() returns.
#pragma once

#include "service_host/qtservicebase.h"

#include <QPointer>

template <typename Application>
class QtService : public QtServiceBase
{
public:
    QtService(int argc, char** argv, const QString& name) : QtServiceBase(argc, argv, name) {}
    ~QtService() override = default;

protected:
    void createApplication(int& argc, char** argv) override
    {
        m_application = new Application(argc, argv);
    }
    int executeApplication() override { return Application::exec(); }

private:
    // Guarded: the host deletes the application object when its run ends.
    QPointer<Application> m_application;
};
