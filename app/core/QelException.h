#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <string>

// The program's one exception: an error code in the Windows/module numbering
// and a short message written where the failure happened. Operations raise it
// and never catch their own; the command that started them reports it.
class qel_exception : public std::exception {
public:
    // Messages are capped so that a runaway format can never produce a box
    // nobody can read (or a buffer the reporting code has to guess at).
    static constexpr qsizetype kMaxMessageLength = 1023;

    qel_exception(uint32_t code, const QString& message);
    // printf-style; pass QStrings through qUtf8Printable.
    qel_exception(uint32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // An errno at the system boundary: the code comes from the one shared
    // mapping; when that mapping has to fall back to the generic I/O code the
    // system's own errno text is appended so the real cause is not lost.
    static qel_exception FromErrno(int errnoValue, const QString& message, bool pathMissing = false);

    uint32_t code() const noexcept { return m_code; }
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    void setMessage(const QString& message);

    uint32_t m_code;
    QString m_message;
    std::string m_what;
};
