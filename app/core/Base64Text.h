#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace qel {

// The system's file-name-safe Base64: RFC 4648 grouping with "[" and "." as
// the last two letters and "]" as the pad. The crypto library encodes its
// encrypted buffers this way; the program needs the same text for blobs it
// stores in the configuration.
QByteArray Base64TextEncode(const QByteArray& bytes);
// Decoding stops at the first character outside the alphabet. A final group
// of a single character is invalid (0x20000002 in errorCode).
std::optional<QByteArray> Base64TextDecode(const QByteArray& text, uint32_t* errorCode = nullptr);

} // namespace qel
