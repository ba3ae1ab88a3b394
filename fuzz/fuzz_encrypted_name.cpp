// Arbitrary text as a file name to decrypt, and as a plain name that is
// encrypted and decrypted again. A name that decrypts never leaves its folder.
#include "fileops/EncryptedNames.h"

#include <qel/CryptoModule.h>

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t keyBytes[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    if (size == 0) return 0;
    qel::CryptoModule key(data[0] & 1);
    key.SetCipherKey(keyBytes, 32);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    QString name = QStringLiteral("orv") + text + QStringLiteral(".dvx");
    if (qel::DecryptNameText(key, name) && (name.contains(u'/') || name == QLatin1String("..dvx") || name == u".dvx"))
        __builtin_trap();
    QString out;
    (void)qel::MakeDecryptedPath(key, QStringLiteral("/tmp/folder/") + text, out);

    if (text.isEmpty() || text.contains(u'/') || text.contains(QChar(0)) || text == u"." || text == u"..") return 0;
    // A name with a control character is never taken from a decryption
    // (it could rewrite a terminal or split a listing), so it has no round
    // trip to check.
    for (const QChar c : text)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0)) return 0;
    const QString encrypted = qel::EncryptNameText(key, QStringLiteral("/tmp/folder/") + text);
    if (!qel::MakeDecryptedPath(key, encrypted, out) || out != QStringLiteral("/tmp/folder/") + text + ".dvx")
        __builtin_trap();
    return 0;
}
