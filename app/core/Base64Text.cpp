/*
 * Encodes and decodes Base64 with a file-name-safe alphabet. Three input bytes become four
 * letters, and a short last group is padded with "]". Decoding shifts 6-bit values into an
 * accumulator and emits each full byte.
 */
#include "core/Base64Text.h"

#include <qel/ErrorCodes.h>

namespace qel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[.";

int DecodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '[') return 62;
    if (c == '.') return 63;
    return -1;
}

} // namespace

QByteArray Base64TextEncode(const QByteArray& bytes) {
    QByteArray out;
    // Exact output size: each started group of three bytes gives four characters.
    out.reserve(4 * ((bytes.size() + 2) / 3));
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.constData());
    qsizetype i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const qsizetype rest = bytes.size() - i;
    // One leftover byte 'M' (0x4D): v is 0x4D0000, so the indices are 19 and 16, and the output is
    // "TQ]]".
    if (rest == 1) {
        const uint32_t v = in[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "]]";
    } else if (rest == 2) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += ']';
    }
    return out;
}

std::optional<QByteArray> Base64TextDecode(const QByteArray& text, uint32_t* errorCode) {
    QByteArray out;
    uint32_t acc = 0;
    int bits = 0;
    int groupChars = 0;
    for (char c : text) {
        const int v = DecodeChar(c);
        // The pad "]" and any other foreign character end decoding; whatever follows it is
        // ignored.
        if (v < 0) break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        groupChars = (groupChars + 1) % 4;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // A group of one character carries only 6 bits, too few for a byte. "TQ]]" leaves groupChars
    // at 2 and decodes to "M"; five letters leave 1 and fail.
    if (groupChars == 1) {
        if (errorCode) *errorCode = err::kInvalidInput;
        return std::nullopt;
    }
    return out;
}

} // namespace qel
