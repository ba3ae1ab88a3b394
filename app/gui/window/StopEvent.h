#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A manual-reset event for worker threads: once set it stays set, and every
// thread waiting on it (now or later) wakes. The window sets it at exit; the
// auto-encrypt and application monitor threads wait on it between checks.
class StopEvent {
public:
    void set();
    bool isSet() const;
    // True when the event was set within `timeout`.
    bool waitFor(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_set = false;
};
