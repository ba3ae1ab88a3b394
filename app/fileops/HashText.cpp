#include "fileops/HashText.h"

#include "core/Base64Text.h"
#include "core/QelException.h"

#include <qelcrypt.h>

#include <QFile>

#include <cstdint>

namespace qel {

QString HashFileText(const QString& path) {
    uint8_t digest[20];
    if (const uint32_t code = _HashFile(QFile::encodeName(path).constData(), digest, sizeof digest))
        throw qel_exception(code, "HashFile");
    const QByteArray text = Base64TextEncode(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest));
    return QString::fromLatin1(text);
}

} // namespace qel
