// QtServiceAppEventFilter: keeps a user's log-off from ending the service's
// application. One filter for the process, installed on the main thread's event
// dispatcher for a run under the service manager.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>

#include <cstdint>

// The leading fields of a native window message, as the event dispatcher hands
// it to native event filters under the event types "windows_generic_MSG" and
// "windows_dispatcher_MSG".
struct NativeMessage
{
    void* window;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

class QtServiceAppEventFilter : public QAbstractNativeEventFilter
{
public:
    // The end-of-session message, and its flag for "the user logs off".
    static constexpr std::uint32_t EndSessionMessage = 0x16;
    static constexpr std::uint32_t LogOffFlag = 0x80000000u;

    // Swallows the end-of-session message of a log-off (result 1, handled);
    // every other message, and every event of another type, passes.
    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

    // The process's filter, created on first use.
    static QtServiceAppEventFilter* instance();
};
