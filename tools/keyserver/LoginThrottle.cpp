#include "LoginThrottle.h"

#include <algorithm>

namespace keyserver {

using Clock = std::chrono::steady_clock;

void LoginThrottle::Forget(Clock::time_point now) {
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = now - it->second.last > kMemory ? m_entries.erase(it) : std::next(it);
}

std::chrono::milliseconds LoginThrottle::Delay(const std::string& address) {
    std::lock_guard guard(m_lock);
    const auto it = m_entries.find(address);
    if (it == m_entries.end()) return std::chrono::milliseconds(0);
    if (Clock::now() - it->second.last > kMemory) {
        m_entries.erase(it);
        return std::chrono::milliseconds(0);
    }
    const int over = it->second.failures - kFreeFailures;
    if (over < 0) return std::chrono::milliseconds(0);
    return std::min(kMaxDelay, kFirstDelay * (int64_t(1) << std::min(over, 10)));
}

void LoginThrottle::Failed(const std::string& address) {
    std::lock_guard guard(m_lock);
    const auto now = Clock::now();
    // Keeps the table small when many addresses come and go.
    if (m_entries.size() > 10000) Forget(now);
    Entry& e = m_entries[address];
    if (now - e.last > kMemory) e.failures = 0;
    ++e.failures;
    e.last = now;
}

} // namespace keyserver
