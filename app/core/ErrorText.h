#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// What the user reads for an error code: the module's own texts, the
// standard English texts of the Windows codes this program produces, and the
// composition of the error box that every command uses to report.

// Writes the text of `code` into `buffer` (UTF-16, terminated) and replaces
// `capacity` (characters, terminator included) by the characters written.
void ErrorCodeText(uint32_t code, char16_t* buffer, uint32_t& capacity);
QString ErrorCodeText(uint32_t code);

// Longest text an error box shows; the rest is cut.
inline constexpr qsizetype kErrorBoxMaxLength = 639;

// The text of the error box for `text` and `code`, or nothing when the code
// means the user cancelled (no box is ever shown for that).
std::optional<QString> ErrorBoxText(uint32_t code, const QString& text);
