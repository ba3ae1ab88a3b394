/*
 * Parses one subcommand's arguments into value options, flags and positional words, and prints
 * failures through ErrorBoxText. The constructor rejects unknown options and missing values with
 * UsageError, so a command that builds its CommandLine only ever sees the names it listed.
 */
#include "CommandLine.h"

#include "core/ErrorText.h"

#include <cstdio>

namespace dvx {

CommandLine::CommandLine(const QStringList& args, const std::set<QString>& valueOptions,
                         const std::set<QString>& flags) {
    bool onlyPositional = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // A lone "-" and every word after "--" count as positional. A repeated value option keeps
        // its last value.
        if (onlyPositional || !a.startsWith(u'-') || a == u"-") {
            m_positional << a;
        } else if (a == u"--") {
            onlyPositional = true;
        } else if (valueOptions.count(a)) {
            if (i + 1 >= args.size()) throw UsageError(qPrintable(a + QStringLiteral(" needs a value")));
            m_values[a] = args[++i];
        } else if (a.startsWith(u"--") && a.contains(u'=') && valueOptions.count(a.section(u'=', 0, 0))) {
            m_values[a.section(u'=', 0, 0)] = a.section(u'=', 1);
        } else if (flags.count(a)) {
            m_flags.insert(a);
        } else {
            throw UsageError(qPrintable(QStringLiteral("unknown option ") + a));
        }
    }
}

QString CommandLine::value(const QString& option, const QString& fallback) const {
    auto it = m_values.find(option);
    return it == m_values.end() ? fallback : it->second;
}

void PrintFailure(uint32_t code, const QString& message) {
    const auto text = ErrorBoxText(code, message);
    // Output is printed only when ErrorBoxText returns text.
    if (!text) return; // cancelled: nothing to say
    std::fprintf(stderr, "%s\n", qUtf8Printable(*text));
}

} // namespace dvx
