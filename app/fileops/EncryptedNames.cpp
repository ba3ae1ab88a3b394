#include "fileops/EncryptedNames.h"

#include "core/QelException.h"
#include "fileops/FileOpsHost.h"
#include "fileops/FolderEnumerator.h"
#include "platform/FileMetadata.h"

#include <qel/CryptoModule.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace qel {

namespace {

QString FolderOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? QString() : path.left(slash + 1);
}

QString NameOf(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

} // namespace

QString EncryptNameText(CryptoModule& key, const QString& sourcePath) {
    const QString name = NameOf(sourcePath);
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.utf16());
    const auto byteLen = static_cast<uint32_t>(name.size() * 2);
    uint32_t len = 0;
    key.EncryptText(bytes, byteLen, nullptr, len);
    QByteArray text(len, '\0');
    if (!key.EncryptText(bytes, byteLen, text.data(), len)) throw qel_exception(key.GetLastError(), "EncryptText[filename]");
    return FolderOf(sourcePath) + QLatin1String(kEncryptedNamePrefix) + QLatin1String(text.constData(), len) +
           QStringLiteral(".dvx");
}

QString MakeEncryptedPath(CryptoModule& key, const QString& sourcePath, bool encryptNames) {
    return encryptNames ? EncryptNameText(key, sourcePath) : sourcePath + QStringLiteral(".dvx");
}

namespace {

// The text form of a ciphertext of whole 16-byte blocks: its length is that
// of the Base64 of 16k bytes, its letters come from the text alphabet, and
// "]" pads the end.
bool HasEncryptedNameForm(const QString& name) {
    if (!name.startsWith(QLatin1String(kEncryptedNamePrefix), Qt::CaseSensitive) ||
        !name.endsWith(QLatin1String(".dvx"), Qt::CaseInsensitive))
        return false;
    const QStringView text = QStringView(name).mid(3, name.size() - 3 - 4);
    bool lengthFits = false;
    for (qsizetype blocks = 1; !lengthFits && 4 * ((16 * blocks + 2) / 3) <= text.size(); ++blocks)
        lengthFits = 4 * ((16 * blocks + 2) / 3) == text.size();
    if (!lengthFits) return false;
    qsizetype pads = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool letter = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '[' ||
                            u == '.';
        if (u == ']') {
            ++pads;
        } else if (!letter || pads > 0) {
            return false;
        }
    }
    return pads <= 2;
}

bool IsFileNameCharacter(QChar c) {
    const char16_t u = c.unicode();
    return u >= 0x20 && u != 0x7F && !(u >= 0x80 && u <= 0x9F) && u != u'/';
}

} // namespace

bool DecryptNameText(CryptoModule& key, QString& name) {
    return DecryptNameChecked(key, name) == NameDecryption::Decrypted;
}

NameDecryption DecryptNameChecked(CryptoModule& key, QString& name) {
    if (!HasEncryptedNameForm(name)) return NameDecryption::NotEncryptedName;
    const qsizetype textLen = name.size() - 3 - 4;
    // The name text is single-byte; anything wider cannot be ours.
    const QByteArray text = name.mid(3, textLen).toLatin1();
    std::vector<uint8_t> out(static_cast<size_t>(name.size()) + 4);
    uint32_t len = static_cast<uint32_t>(out.size());
    // A key that decrypted an EDC file took on its flag and would refuse names
    // made without an EDC; a copy without the flag accepts both.
    CryptoModule reader(key);
    reader.SetAppendEDC(false);
    if (!reader.DecryptText(text.constData(), static_cast<uint32_t>(text.size()), out.data(), len) || len % 2)
        return NameDecryption::Undecryptable;
    const QString plain(reinterpret_cast<const QChar*>(out.data()), len / 2);
    // A decrypted name that would leave the folder, or that a terminal or
    // a list of names would show as something else, is not a name.
    if (plain.isEmpty() || plain == u"." || plain == u".." || !std::all_of(plain.begin(), plain.end(), IsFileNameCharacter))
        return NameDecryption::NotAFileName;
    name = plain + QStringLiteral(".dvx");
    return NameDecryption::Decrypted;
}

bool MakeDecryptedPath(CryptoModule& key, const QString& path, QString& out) {
    QString name = NameOf(path);
    if (!DecryptNameText(key, name)) {
        out = path;
        return false;
    }
    out = FolderOf(path) + name;
    return true;
}

void DecryptNamesInFolder(FileOpsHost& host, const QString& folder) {
    std::vector<DirectoryEntry> folders, files;
    int64_t bytes = 0;
    if (EnumerateFolder(folder, host.decryptSubfolders() ? &folders : nullptr, &files, bytes,
                        EnumerationMode::Decrypt) != 0)
        return;
    for (const auto& sub : folders) DecryptNamesInFolder(host, folder + u'/' + sub.name);
    for (const auto& file : files) {
        host.EnsureKeyLoaded();
        const QString path = folder + u'/' + file.name;
        QString plain;
        if (MakeDecryptedPath(host.loadedKey(), path, plain) && plain != path) {
            // Never onto an existing name: that file is not ours to replace.
            RenameNoReplace(path, plain);
        }
    }
}

} // namespace qel
