#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace keyserver {

// Slows down guessing: after a few refused logins from one address, each
// further login from it waits, twice as long after every new refusal up to
// a ceiling. A quiet quarter of an hour forgets the address; a successful
// login does not, or a guesser with an account of its own could log in
// between guesses to start afresh. The wait happens in that client's own connection thread, so
// nobody else is held up.
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 3;
    static constexpr std::chrono::milliseconds kFirstDelay{250};
    static constexpr std::chrono::milliseconds kMaxDelay{8000};
    static constexpr std::chrono::minutes kMemory{15};

    std::chrono::milliseconds Delay(const std::string& address);
    void Failed(const std::string& address);

private:
    struct Entry {
        int failures = 0;
        std::chrono::steady_clock::time_point last;
    };
    void Forget(std::chrono::steady_clock::time_point now);

    std::mutex m_lock;
    std::map<std::string, Entry> m_entries;
};

} // namespace keyserver
