#pragma once

#include <QString>
#include <QStringList>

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

// Prints "%s (%lu).\n\n%s" (or the message alone for code 0) to stderr.
void PrintFailure(uint32_t code, const QString& message);

} // namespace dvx
