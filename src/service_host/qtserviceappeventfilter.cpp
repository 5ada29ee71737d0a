#include "service_host/qtserviceappeventfilter.h"

bool QtServiceAppEventFilter::nativeEventFilter(const QByteArray& eventType, void* message,
                                                long* result)
{
    // Only window messages carry the record this filter reads.
    if (eventType != "windows_generic_MSG" && eventType != "windows_dispatcher_MSG")
        return false;
    const auto* msg = static_cast<const NativeMessage*>(message);
    if (!msg || msg->message != EndSessionMessage)
        return false;
    if ((static_cast<std::uintptr_t>(msg->lParam) & LogOffFlag) == 0)
        return false;
    if (result)
        *result = 1;
    return true;
}

QtServiceAppEventFilter* QtServiceAppEventFilter::instance()
{
    // Never destroyed: a filter's destructor unregisters it from the current
    // thread's dispatcher, which must not be looked up during process exit.
    static QtServiceAppEventFilter* const filter = new QtServiceAppEventFilter;
    return filter;
}
