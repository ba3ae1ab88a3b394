#pragma once

#include <QString>

namespace qel {

class CryptoModule;
class FileOpsHost;

// Encrypted file names: "orv", the text form of the UTF-16LE plain name
// encrypted with the contents' key, ".dvx". The text alphabet holds only
// characters that are legal in file names.
inline constexpr const char* kEncryptedNamePrefix = "orv";

// Folder + "/orv" + name text + ".dvx". Raises "EncryptText[filename]".
QString EncryptNameText(CryptoModule& key, const QString& sourcePath);
// With encrypted names on, EncryptNameText; otherwise the path + ".dvx".
QString MakeEncryptedPath(CryptoModule& key, const QString& sourcePath, bool encryptNames);
// An encrypted name becomes the plain name + ".dvx"; false (name unchanged)
// when it is not one or does not decrypt with this key.
bool DecryptNameText(CryptoModule& key, QString& name);
// The same, saying why a name stays as it is: it does not have the form of
// an encrypted name at all (a plain name that happens to start with "orv"),
// it has the form but does not decrypt with this key (another key, or
// damaged), or it decrypts to something that cannot be a file name (a
// path separator, a control character such as a line break).
enum class NameDecryption { Decrypted, NotEncryptedName, Undecryptable, NotAFileName };
NameDecryption DecryptNameChecked(CryptoModule& key, QString& name);
// The folder joined to the decrypted name; false and the path unchanged
// when the name does not decrypt.
bool MakeDecryptedPath(CryptoModule& key, const QString& path, QString& out);
// Renames every encrypted name under folder (sub-folders when the host says
// so) back to its plain name + ".dvx". Contents stay encrypted; a rename
// that fails leaves the file as it is.
void DecryptNamesInFolder(FileOpsHost& host, const QString& folder);

} // namespace qel
