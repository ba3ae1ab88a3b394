#pragma once

#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>

namespace dvx {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A wrong command line: printed with the command's usage, exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options of one command: "--name value" options, "--flag" switches, and
// the remaining words as positional arguments.
class CommandLine {
public:
    CommandLine(const QStringList& args, const std::set<QString>& valueOptions, const std::set<QString>& flags);

    bool has(const QString& flag) const { return m_flags.count(flag) > 0; }
    bool hasValue(const QString& option) const { return m_values.count(option) > 0; }
    QString value(const QString& option, const QString& fallback = {}) const;
    const QStringList& positional() const { return m_positional; }

private:
    std::map<QString, QString> m_values;
    std::set<QString> m_flags;
    QStringList m_positional;
};

// Ctrl+C goes to `handler` while the guard lives (a run asks its work to
// stop); the earlier handling comes back after it.
class InterruptGuard {
public:
    explicit InterruptGuard(void (*handler)(int)) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &m_old);
    }
    ~InterruptGuard() { ::sigaction(SIGINT, &m_old, nullptr); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction m_old {};
};

// Prints "%s (%lu).\n\n%s" (or the message alone for code 0) to stderr.
void PrintFailure(uint32_t code, const QString& message);

} // namespace dvx
