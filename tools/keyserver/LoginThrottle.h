#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace keyserver {

// Slows down password guessing in two ways.
//
// Per address: after a few refused logins from one address, each further
// login from it waits, twice as long after every new refusal up to a
// ceiling. A quiet quarter of an hour forgets the address; a successful
// login does not, or a guesser with an account of its own could log in
// between guesses to start afresh.
//
// Across the server: a login names no account (it carries U5, a digest of
// user name and password together), so a refused guess at one account
// cannot be told from a guess at another, and a guesser with many addresses
// or connections is slowed by nothing per address. Every refusal therefore
// also counts on one server-wide meter that decays (half of it is gone
// after about 40 s). While the meter is high, logins are handed out one at
// a time with a gap between them that grows with the meter, up to a ceiling:
// whatever the number of addresses and connections, the guesses against
// any one account (and all of them together) stay at a few a second. A
// login whose turn would come later than a few seconds from now is not
// kept waiting but told the server is busy, so nobody, the account's owner
// included, waits longer than that, and the meter decays once the guessing
// stops. Successful logins take their turn too: answering them at once
// would tell a guesser which guess was right by the time alone.
//
// The waits happen in each client's own connection thread.
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 3;
    static constexpr std::chrono::milliseconds kFirstDelay{250};
    static constexpr std::chrono::milliseconds kMaxDelay{8000};
    static constexpr std::chrono::minutes kMemory{15};

    struct Pacing {
        // Refusals across the server that cost nothing.
        double freeFailures = 10;
        // The gap between logins per refusal on the meter beyond those,
        // and its ceiling; a ceiling of 0 turns the server-wide pacing off.
        std::chrono::milliseconds step{10};
        std::chrono::milliseconds maxGap{250};
        // The longest a login is kept waiting for its turn.
        std::chrono::milliseconds maxWait{3000};
        // The meter's time constant.
        std::chrono::seconds decay{60};
    };

    LoginThrottle() = default;
    explicit LoginThrottle(Pacing pacing) : m_pacing(pacing) {}

    // The wait of a login from `address` before it is looked at.
    std::chrono::milliseconds Delay(const std::string& address);
    // The moment a login may be looked at, or false when the server is too
    // busy with refused logins to give it a turn soon.
    bool Turn(std::chrono::steady_clock::time_point& at);
    void Failed(const std::string& address);

private:
    struct Entry {
        int failures = 0;
        std::chrono::steady_clock::time_point last;
    };
    void Forget(std::chrono::steady_clock::time_point now);
    // The server-wide meter, decayed to `now`.
    double Meter(std::chrono::steady_clock::time_point now);

    Pacing m_pacing;
    std::mutex m_lock;
    std::map<std::string, Entry> m_entries;
    double m_meter = 0;
    std::chrono::steady_clock::time_point m_meterAt{};
    std::chrono::steady_clock::time_point m_nextTurn{};
};

} // namespace keyserver
