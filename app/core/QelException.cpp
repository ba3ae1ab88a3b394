/*
 * Builds qel_exception messages from a QString, a printf format or an errno. Each path ends in
 * setMessage, which caps the text at kMaxMessageLength UTF-16 units and keeps a UTF-8 copy for
 * what().
 */
#include "core/QelException.h"

#include <qel/SystemError.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

qel_exception::qel_exception(uint32_t code, const QString& message) : m_code(code) {
    setMessage(message);
}

qel_exception::qel_exception(uint32_t code, const char* format, ...) : m_code(code) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass measures the length on a copy, because a va_list cannot be consumed twice. A
    // negative result from a bad format, or an empty result, leaves the message empty.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    QString text;
    if (needed > 0) {
        std::vector<char> buffer(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text = QString::fromUtf8(buffer.data(), needed);
    }
    va_end(args);
    setMessage(text);
}

qel_exception qel_exception::FromErrno(int errnoValue, const QString& message, bool pathMissing) {
    const uint32_t code = qel::ErrnoToSystemCode(errnoValue, pathMissing);
    // Only the generic I/O fallback gets strerror appended; with an empty message the reason alone
    // becomes the text.
    if (code != qel::syserr::kIoDevice) return qel_exception(code, message);
    const QString reason = QString::fromLocal8Bit(std::strerror(errnoValue));
    return qel_exception(code, message.isEmpty() ? reason : message + QStringLiteral(" (") + reason + u')');
}

void qel_exception::setMessage(const QString& message) {
    m_message = message;
    if (m_message.size() > kMaxMessageLength) {
        qsizetype cut = kMaxMessageLength;
        // Never leave half a surrogate pair at the end.
        if (m_message.at(cut - 1).isHighSurrogate()) --cut;
        m_message.truncate(cut);
    }
    m_what = m_message.toStdString();
}
