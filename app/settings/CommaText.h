#pragma once

#include <QString>
#include <QStringList>

namespace qel {

// The "comma text" list notation of the configuration file: items joined by
// ",", an item with a space, comma, double quote or control character put in
// double quotes with inner quotes doubled. When read, unquoted blanks also
// separate items, which is why a path with a space written without quotes
// falls apart into several items.
QString CommaTextJoin(const QStringList& items);
QStringList CommaTextSplit(const QString& text);

} // namespace qel
