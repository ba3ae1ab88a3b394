/*
 * Reads passwords and card passcodes, either from the terminal or from standard input, as UTF-16
 * SecretText, and turns key file errors into exceptions. read takes one line. readNew asks twice
 * on a terminal. Terminal prompts open /dev/tty directly, so they work even when standard input
 * and output are redirected, and echo is off while the line is typed.
 */
#include "Credentials.h"

#include "core/QelException.h"
#include "keys/KeyFile.h"

#include <qel/ErrorCodes.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace dvx {

namespace {

// UTF-8 bytes to UTF-16 code units; a malformed byte becomes U+FFFD.
SecretText DecodeUtf8(const qel::SecureBytes& in) {
    SecretText out;
    const size_t n = in.size();
    // The lead byte gives the sequence length and its payload bits, and each continuation byte
    // adds six more. Example: "é" is C3 A9, so c starts at 0x03 and becomes (0x03<<6)|0x29 = 0xE9.
    for (size_t i = 0; i < n;) {
        const uint8_t b = in[i];
        uint32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            // A stray continuation byte or an invalid lead byte yields one U+FFFD, and decoding
            // moves on by a single byte.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // A sequence cut off by the end of input, or one with a bad continuation byte, also yields
        // U+FFFD. Decoding resumes at the very next byte, not after the whole sequence.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            ok = (in[i + k] & 0xC0) == 0x80;
            c = (c << 6) | (in[i + k] & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        i += len;
        // Code points above U+FFFF become a surrogate pair. Example: U+1F600 minus 0x10000 is
        // 0xF600, which gives high 0xD800+0x3D = 0xD83D and low 0xDC00+0x200 = 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// One line from fd without its line end; false at end of input before any byte.
bool ReadLine(int fd, qel::SecureBytes& line) {
    line.clear();
    bool any = false;
    for (;;) {
        char c;
        // Reading one byte at a time consumes nothing past the line end, so the next read (for
        // example a second password on stdin) starts at the next line. A read interrupted by a
        // signal is retried.
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<uint8_t>(c));
    }
    // A trailing CR is dropped so CRLF input gives the same secret.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

SecretText Prompt(const char* prompt) {
    int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        throw qel_exception(qel::err::kInvalidParameter,
                            "No terminal to ask for the password; use --password-stdin");
    (void)!::write(tty, prompt, std::strlen(prompt));
    // When the descriptor is no terminal, tcgetattr fails and the line is read with its modes
    // untouched.
    termios saved{};
    const bool isTerm = ::tcgetattr(tty, &saved) == 0;
    if (isTerm) {
        termios quiet = saved;
        // Echo is off, but ECHONL still echoes the newline, so later output starts on a fresh
        // line. TCSAFLUSH discards input typed ahead before the prompt. The saved modes are put
        // back after the line is read.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    qel::SecureBytes line;
    ReadLine(tty, line);
    if (isTerm) ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    return DecodeUtf8(line);
}

} // namespace

SecretText PasswordSource::read(const char* prompt) {
    if (!m_fromStdin) return Prompt(prompt);
    qel::SecureBytes line;
    ReadLine(STDIN_FILENO, line);
    return DecodeUtf8(line);
}

SecretText PasswordSource::readNew(const char* prompt, bool allowEmpty) {
    // From standard input there is no confirmation, and read takes a single line.
    if (m_fromStdin) return read(prompt);
    for (;;) {
        SecretText first = Prompt(prompt);
        // On a terminal, an empty entry is asked again, but a mismatched confirmation throws
        // rather than asking again.
        if (first.empty() && !allowEmpty) {
            std::fputs("The password must not be empty.\n", stderr);
            continue;
        }
        SecretText second = Prompt("Confirm password: ");
        if (first == second) return first;
        throw qel_exception(qel::err::kSuccess, "The entered passwords do not match.");
    }
}

void CheckCredentialMinimum(const QString& user, const SecretText& password) {
    qel::CheckCredentialMinimum(qel::Chars(user), View(password));
}

qel_exception KeyFileFailure(const qel::KeyFile& file) {
    // Wrong credentials get the same text as the dialogs. Any other failure carries the key file's
    // own code and text.
    if (file.wrongCredentials)
        return qel_exception(qel::err::kSuccess, "The key could not be unlocked with the supplied credentials.");
    return qel_exception(file.lastError, file.errorText);
}

} // namespace dvx
