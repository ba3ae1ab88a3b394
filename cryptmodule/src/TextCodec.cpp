/*
 * Converts between bytes and a base64-style text with its own alphabet, where '[' and '.' stand
 * for 62 and 63 and ']' pads. EncodeText writes TextLength characters without a terminator.
 * CountTextChars measures the run of alphabet characters, which DecodeText then turns back into
 * bytes, so padding or any foreign character ends the input.
 */
#include "Internal.h"

namespace qel {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[.";
constexpr char kPad = ']';

int8_t DecodeChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
    if (c == '[') return 62;
    if (c == '.') return 63;
    return -1;
}
} // namespace

// Four characters per started group of three bytes: 5 bytes give 4 × 2 = 8 characters.
size_t TextLength(size_t binaryLen) { return 4 * ((binaryLen + 2) / 3); }

void EncodeText(const uint8_t* in, size_t len, char* out) {
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    size_t rest = len - i;
    if (rest == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kPad;
        *out++ = kPad;
    } else if (rest == 2) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kPad;
    }
}

size_t CountTextChars(const char* text, size_t len) {
    size_t c = 0;
    while (c < len && DecodeChar(static_cast<unsigned char>(text[c])) >= 0) ++c;
    return c;
}

bool DecodeText(const char* text, size_t c, uint8_t* out, size_t& outLen) {
    // One leftover character carries only 6 bits and cannot come from EncodeText; two leftover
    // characters give 1 byte and three give 2.
    if (c % 4 == 1) return false;
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < c; ++i) {
        // DecodeChar is not checked for -1 here, because c must come from CountTextChars. Bits
        // left below a full byte at the end are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(DecodeChar(static_cast<unsigned char>(text[i])));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // out needs room for 3c/4 bytes, rounded down.
            out[o++] = static_cast<uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    outLen = o;
    return true;
}

} // namespace qel
