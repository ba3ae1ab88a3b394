/*
 * Keeps both throttles behind one mutex. A per-address table of refusal counts lengthens the wait
 * of repeat offenders, and a server-wide meter decays exponentially and spaces out login turns.
 * Failed feeds both; Delay reads the table, and Turn reads the meter and reserves the next free
 * slot in m_nextTurn. Forget and Meter expect m_lock to be held by the caller.
 */
#include "LoginThrottle.h"

#include <algorithm>
#include <cmath>

namespace keyserver {

using Clock = std::chrono::steady_clock;

void LoginThrottle::Forget(Clock::time_point now) {
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = now - it->second.last > kMemory ? m_entries.erase(it) : std::next(it);
}

double LoginThrottle::Meter(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - m_meterAt).count();
    // Exponential decay with the pacing's time constant. With the default 60 s, a meter of 20
    // falls to about 10 after 42 s.
    m_meter *= std::exp(-seconds / double(m_pacing.decay.count()));
    m_meterAt = now;
    return m_meter;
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
    // The wait doubles with each refusal over the free ones, up to a cap. Five failures give over
    // = 2, so 250 ms × 4 = 1 s; from eight failures on, the 8 s ceiling holds. Clamping the shift
    // at 10 keeps it from overflowing.
    return std::min(kMaxDelay, kFirstDelay * (int64_t(1) << std::min(over, 10)));
}

bool LoginThrottle::Turn(Clock::time_point& at) {
    std::lock_guard guard(m_lock);
    const auto now = Clock::now();
    at = now;
    if (m_pacing.maxGap.count() <= 0) return true;
    const double over = Meter(now) - m_pacing.freeFailures;
    if (over <= 0) return true;
    // With the defaults, a meter of 20 is 10 over and gives a 100 ms gap; a meter of 35 gives 250
    // ms, the ceiling.
    const auto gap = std::min(m_pacing.maxGap, std::chrono::milliseconds(int64_t(over * double(m_pacing.step.count()))));
    at = std::max(now, m_nextTurn);
    // Refusing here leaves m_nextTurn untouched, so a busy answer reserves no slot ahead of later
    // logins.
    if (at - now > m_pacing.maxWait) return false;
    m_nextTurn = at + gap;
    return true;
}

void LoginThrottle::Failed(const std::string& address) {
    std::lock_guard guard(m_lock);
    const auto now = Clock::now();
    // Decays the meter to now before adding, so the new refusal counts at full weight.
    Meter(now);
    m_meter += 1;
    // Keeps the table small when many addresses come and go.
    if (m_entries.size() > 10000) Forget(now);
    Entry& e = m_entries[address];
    // A stale entry starts over rather than adding to an old count.
    if (now - e.last > kMemory) e.failures = 0;
    ++e.failures;
    e.last = now;
}

} // namespace keyserver
