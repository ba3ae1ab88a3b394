#pragma once

#include <QString>

namespace qel {

// Text from outside (a server's names, decrypted file names) as it can be
// shown on a terminal or in a one-line field: control characters (C0, DEL,
// C1), line and paragraph separators and the bidirectional controls are
// written as escapes ("\n", "\t", "\r", "\xHH", "\u{HHHH}"), and a backslash
// as "\\", so nothing in the text acts on the terminal and two different
// texts never print alike.
QString PrintableText(const QString& text);

} // namespace qel
