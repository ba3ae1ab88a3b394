// Arbitrary text as a comma text list. Whatever a list reads as, joining it
// and reading it again gives the same items.
#include "settings/CommaText.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QStringList items = qel::CommaTextSplit(text);
    items.removeAll(QString());
    const QString joined = qel::CommaTextJoin(items);
    if (qel::CommaTextSplit(joined) != items) __builtin_trap();
    return 0;
}
