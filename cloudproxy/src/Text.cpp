/*
 * Converts text between the UTF-16 of the C interface and UTF-8, moves text into and out of
 * fixed-size zero-terminated fields, compares text under a small case fold, and overwrites
 * secrets. toUtf8 never fails and replaces unpaired surrogates. fromUtf8 instead rejects malformed
 * input as a whole rather than repairing it. The field helpers stop at the first zero or at the
 * capacity, whichever comes first, so a field need not be terminated. The two case-insensitive
 * comparisons share one fold that maps single units, so both compare strings unit by unit at equal
 * lengths.
 */
#include "Text.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace nubridge {

// Copies units one by one up to the terminating zero with no check of surrogate pairs: they pass
// through unchanged.
std::u16string fromWide(const uint16_t* text) {
    std::u16string out;
    if (text)
        for (; *text; ++text)
            out.push_back(static_cast<char16_t>(*text));
    return out;
}

std::string toUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate followed by a low one is joined into one code point, and the index
        // skips the low half. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // The number of bytes follows the code point's range: one below 0x80, two below 0x800,
        // three below 0x10000, otherwise four. For example, U+00E9 gives 0xC3 0xA9.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::optional<std::u16string> fromUtf8(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char b = *p++;
        char32_t c;
        int more;
        char32_t min;
        if (b < 0x80) {
            out.push_back(b);
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F, more = 1, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F, more = 2, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07, more = 3, min = 0x10000;
        } else {
            return std::nullopt;
        }
        // A sequence cut off by the end of the input fails instead of reading past it.
        if (end - p < more) return std::nullopt;
        for (int k = 0; k < more; ++k) {
            if ((p[k] & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (p[k] & 0x3F);
        }
        p += more;
        // Overlong forms, values beyond U+10FFFF and encoded surrogates are all rejected; for
        // example, C0 80 decodes to 0, which is below the minimum of 0x80 for two bytes.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        // Code points above 0xFFFF are split back into a surrogate pair, the inverse of the
        // joining in toUtf8.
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

// A null field or zero capacity writes nothing. Otherwise the text is cut to capacity - 1 units
// and every unit after it is zeroed, so the field is always terminated and keeps no old contents.
// For example, capacity 4 and "hello" store "hel" and one zero.
void copyToField(uint16_t* field, std::size_t capacity, const std::u16string& text) {
    if (!field || capacity == 0) return;
    std::size_t n = std::min(text.size(), capacity - 1);
    for (std::size_t i = 0; i < n; ++i)
        field[i] = text[i];
    for (std::size_t i = n; i < capacity; ++i)
        field[i] = 0;
}

// A field filled to capacity with no zero gives all capacity units.
std::u16string fieldText(const uint16_t* field, std::size_t capacity) {
    std::u16string out;
    for (std::size_t i = 0; i < capacity && field[i]; ++i)
        out.push_back(static_cast<char16_t>(field[i]));
    return out;
}

static char16_t foldCase(char16_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs upper and lower case on even/odd code points,
        // except for the block 0x139-0x148 and 0x179-0x17E, which start odd.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
        if (c == 0x178) return 0xFF;
        return (c % 2 == 0) ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    // The first sixteen Cyrillic capitals lie 80 below their lower-case forms; those from 0x410
    // lie 32 below, as the Latin and Greek ones do.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

// Strings of different length never match. Units that are already equal skip the fold.
bool equalsIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && foldCase(a[i]) != foldCase(b[i])) return false;
    return true;
}

// Walks the field and the text together. The field ending, at a zero or at its capacity, matches
// only if the text ends there too, and a field that runs past the end of the text fails at once.
bool fieldEqualsIgnoringCase(const uint16_t* field, std::size_t capacity, const std::u16string& text) {
    std::size_t i = 0;
    for (; i < capacity && field[i]; ++i) {
        if (i >= text.size()) return false;
        char16_t c = static_cast<char16_t>(field[i]);
        if (c != text[i] && foldCase(c) != foldCase(text[i])) return false;
    }
    return i == text.size();
}

void wipe(std::string& secret) {
    // explicit_bzero overwrites the bytes in a way that is not optimised away; clear then only
    // sets the length to zero, and the zeroed buffer stays with the string.
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void wipe(std::u16string& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size() * sizeof(char16_t));
    secret.clear();
}

} // namespace nubridge
