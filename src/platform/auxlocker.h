// locker_space::c_aux_locker: the recursive lock of the logging library, in the role of
// a Windows critical section. The owning thread may lock it again; each lock needs its
// unlock. Usable with std::lock_guard / std::unique_lock.
#pragma once

#include <mutex>

namespace platform {
namespace locker_space {

class c_aux_locker
{
public:
    // `spinCount` is accepted for the critical-section interface and ignored: the
    // mutex below already spins briefly before it sleeps.
    explicit c_aux_locker(unsigned spinCount = 0);
    ~c_aux_locker();

    c_aux_locker(const c_aux_locker&) = delete;
    c_aux_locker& operator=(const c_aux_locker&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    std::recursive_mutex m_mutex;
};

}  // namespace locker_space
}  // namespace platform

// The logging library names the lock without the platform prefix.
namespace locker_space = platform::locker_space;
