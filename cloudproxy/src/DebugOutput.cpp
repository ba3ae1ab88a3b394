/*
 * Prints one diagnostic line to standard error, but only while the debug variable is exactly "1";
 * any other value, or none, prints nothing.
 */
#include "DebugOutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nubridge {

namespace {
constexpr std::size_t kMaxLine = 1024;
}

void debugMessage(const std::string& line) {
    const char* flag = std::getenv("DROVANIX_DEBUG");
    if (!flag || std::strcmp(flag, "1") != 0) return;
    // The cut counts bytes, so it may split a UTF-8 sequence at its end.
    std::string text = line.substr(0, kMaxLine);
    // A service's answer could hold terminal control sequences.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    std::fprintf(stderr, "Nubridge: %s\n", text.c_str());
}

} // namespace nubridge
