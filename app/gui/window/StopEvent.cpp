/*
 * Guards one flag with a mutex: set wakes every waiter, and waitFor returns early once the flag is
 * true.
 */
#include "gui/window/StopEvent.h"

void StopEvent::set() {
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
    }
    m_changed.notify_all();
}

bool StopEvent::isSet() const {
    std::lock_guard lock(m_mutex);
    return m_set;
}

bool StopEvent::waitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_set; });
}
