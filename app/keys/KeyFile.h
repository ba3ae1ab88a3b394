#pragma once

#include "keys/KeyStorage.h"

#include <QString>

#include <functional>
#include <string_view>

class QWidget;

namespace qel {

// Reader and writer of key files (".uky"): one "Name=value\n" line per
// component, each value the text form of the component encrypted (with EDC)
// under the key derived from the user name and password. Files are written
// from the UTF-16 bytes of the credentials; reading retries with their
// Windows-1252 bytes so key files made from ANSI credentials still open.
//
// A key file is replaced through a temporary file in the same folder that is
// flushed and renamed over it, so a failed write never costs the old key.
class KeyFile : public KeyStorage {
public:
    static constexpr const char* kExtension = "uky";
    // Larger files are refused unread.
    static constexpr int64_t kMaxKeyFileSize = 64 * 1024;

    // Set by a failed read when the key itself did not decrypt: the user
    // name or the password is not the file's.
    bool wrongCredentials = false;

    // Credentials as characters (UTF-16 code units).
    bool OpenKey(const QString& path, std::u16string_view user, std::u16string_view password, CryptoModule& target);
    // An empty new user name or password keeps the current one. New
    // credentials below the credential minimum are refused (code 0) before
    // the file is opened.
    bool UpdateKey(const QString& path, std::u16string_view oldUser, std::u16string_view oldPassword,
                   std::u16string_view newUser, std::u16string_view newPassword, CryptoModule& target);

    // Credentials as bytes.
    bool OpenWithCredentials(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                             uint32_t passwordLen, CryptoModule& target);
    bool ReadComponents(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                        uint32_t passwordLen);
    bool WriteKeyFile(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                      uint32_t passwordLen);
    bool CreateKey(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                   uint32_t passwordLen, CryptoModule& target);
    bool SaveKey(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                 uint32_t passwordLen, const uint8_t* key, uint32_t keyLen);
    bool SaveKeyFrom(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                     uint32_t passwordLen, const KeyStorage& source);

private:
    bool KeyCipher(const uint8_t* user, uint32_t userLen, const uint8_t* password, uint32_t passwordLen,
                   CryptoModule& cipher);
    bool ReadComponent(const SecureBytes& file, const char* name, SecureBytes& component, CryptoModule& cipher);
};

// What every key made or changed by the user must reach: user name plus
// password of at least this many characters. The key derivation itself takes
// shorter ones (16 bytes), which older key files may have.
constexpr int kCredentialMinimum = 16;
bool CredentialsLongEnough(std::u16string_view user, std::u16string_view password);
QString CredentialMinimumText();
// Raises qel_exception (code 0) with CredentialMinimumText when they fall short.
void CheckCredentialMinimum(std::u16string_view user, std::u16string_view password);

// The UTF-16LE bytes of text, as the key derivation takes credentials.
SecureBytes Utf16Bytes(std::u16string_view text);
// Windows-1252 bytes of text; characters without a form there become "?".
SecureBytes AnsiBytes(std::u16string_view text);
std::u16string_view Chars(const QString& text);

// $XDG_DATA_HOME/Orv/OrvKeyFile.uky, or empty when there is no home folder.
QString DefaultKeyFilePath();
// The file name without its last extension: ".../Work.uky" is "Work".
QString KeyDisplayName(const QString& path);

// The file chooser behind BrowseKeyFile; the user interface installs one.
using KeyFileChooser = std::function<bool(QWidget* owner, QString& path, bool mustExist)>;
void SetKeyFileChooser(KeyFileChooser chooser);
// Starts from DefaultKeyFilePath when path is empty; true when the user chose.
bool BrowseKeyFile(QWidget* owner, QString& path, bool mustExist);

} // namespace qel
