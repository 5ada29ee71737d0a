/*
 * Forwards each call to a std::recursive_mutex, so the owning thread may lock again but must
 * unlock once per lock.
 */
#include "platform/auxlocker.h"

namespace platform {
namespace locker_space {

c_aux_locker::c_aux_locker(unsigned spinCount)
{
    static_cast<void>(spinCount);
}

c_aux_locker::~c_aux_locker() = default;

void c_aux_locker::lock()
{
    m_mutex.lock();
}

bool c_aux_locker::try_lock()
{
    return m_mutex.try_lock();
}

void c_aux_locker::unlock()
{
    m_mutex.unlock();
}

}  // namespace locker_space
}  // namespace platform
