// Text helpers shared by the proxy: UTF-16 (the interface's strings) to and
// from UTF-8 (the wire and the file system), fixed-size record fields, and the
// letter-case-insensitive path comparison the document list uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nubridge {

// Null pointers read as empty strings.
std::u16string fromWide(const uint16_t* text);
// Lone surrogates become U+FFFD.
std::string toUtf8(const std::u16string& text);
// Nothing when the bytes are not valid UTF-8.
std::optional<std::u16string> fromUtf8(const std::string& text);

// Copies at most capacity - 1 characters and zero-fills the rest of the field.
void copyToField(uint16_t* field, std::size_t capacity, const std::u16string& text);
std::u16string fieldText(const uint16_t* field, std::size_t capacity);

// Simple case folding for the scripts the desktop meets (Latin, Greek,
// Cyrillic); other characters compare exactly.
bool equalsIgnoringCase(const std::u16string& a, const std::u16string& b);
// The same against a zero-terminated record field, without a copy.
bool fieldEqualsIgnoringCase(const uint16_t* field, std::size_t capacity, const std::u16string& text);

// Overwrites a string that held a secret before it is released.
void wipe(std::string& secret);
void wipe(std::u16string& secret);

} // namespace nubridge
