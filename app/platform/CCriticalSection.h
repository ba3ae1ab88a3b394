#pragma once

#include <mutex>

namespace qel {

// A section that one thread may enter several times, as the program's locks
// are taken again by code that already holds them.
using CriticalSection = std::recursive_mutex;

// Scoped lock that holds at most one section at a time and can move from one
// section to another; whatever it holds is left when it goes out of scope.
class CCriticalSection {
public:
    CCriticalSection() = default;
    explicit CCriticalSection(CriticalSection& section) { Lock(section); }
    ~CCriticalSection() { Unlock(); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Lock(CriticalSection& section) {
        if (m_held == &section) return;
        Unlock();
        section.lock();
        m_held = &section;
    }
    void Unlock() {
        if (m_held) {
            m_held->unlock();
            m_held = nullptr;
        }
    }
    bool IsLocked() const { return m_held != nullptr; }

private:
    CriticalSection* m_held = nullptr;
};

} // namespace qel
