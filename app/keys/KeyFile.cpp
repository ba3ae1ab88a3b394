/*
 * Reads and writes the key file: text lines of the form name=value, each value one key component
 * encrypted with a cipher keyed from the user name and password. KeyCipher sets up that cipher.
 * WriteKeyFile writes the components to a temporary file and renames it over the target.
 * ReadComponents reads the whole file and decrypts PseudoBio and the optional components. OpenKey
 * then loads PseudoBio into the caller's cipher, retrying with Windows-1252 bytes when the UTF-16
 * credentials fail to decrypt. Around these sit the credential-length rule, the default key path
 * and the file chooser hook.
 */
#include "keys/KeyFile.h"
#include "core/NativeName.h"

#include "core/DebugLog.h"
#include "core/QelException.h"
#include "platform/UserFolders.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>
#include <qelcrypt.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace qel {

namespace {

// The order matters: index 0 is the required PseudoBio, and WriteKeyFile and ReadComponents walk
// these names by index alongside the members in the same order.
constexpr const char* kComponentNames[] = {"PseudoBio", "Fingerprint1", "Fingerprint2", "VoicePrint"};

// ENOENT alone cannot tell a missing file from a missing folder, so the parent folder is checked
// and that answer goes to ErrnoToSystemCode as well.
uint32_t PathError(int errnoValue, const QString& path) {
    bool folderMissing = false;
    if (errnoValue == ENOENT) folderMissing = !IsFolder(ParentPath(path));
    return ErrnoToSystemCode(errnoValue, folderMissing);
}

// Loops until every byte is out: a short write advances and goes on, EINTR retries, and a
// zero-byte write is turned into ENOSPC so errno always holds a reason for the caller. Example:
// 300 bytes written as 200 and then 100 take two rounds.
bool WriteAll(int fd, const char* data, size_t len) {
    while (len) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A function-local static, so the chooser exists on first use whatever the order of static
// initialisation; BrowseKeyFile returns false while it is empty.
KeyFileChooser& Chooser() {
    static KeyFileChooser chooser;
    return chooser;
}

} // namespace

// Little-endian UTF-16, two bytes per code unit: "A" (0x0041) becomes 0x41, 0x00. The result is
// SecureBytes because it holds credentials.
SecureBytes Utf16Bytes(std::u16string_view text) {
    SecureBytes bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

// The Windows-1252 form of the credentials, one byte per character; a character without a
// single-byte form becomes "?".
SecureBytes AnsiBytes(std::u16string_view text) {
    SecureBytes out;
    iconv_t cd = iconv_open("WINDOWS-1252", "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Without the converter, the ASCII part is all that is certain.
        for (char16_t c : text)
            out.push_back(c < 0x80 ? static_cast<uint8_t>(c) : '?');
        return out;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        uint8_t in[2] = {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)};
        char outByte[4];
        char* inPtr = reinterpret_cast<char*>(in);
        size_t inLeft = 2;
        char* outPtr = outByte;
        size_t outLeft = sizeof outByte;
        // A surrogate pair has no Windows-1252 form: one "?" for the pair.
        const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
        // Success means exactly one output byte; a failed conversion or any other length falls to
        // the "?" branch.
        if (!surrogate && iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) &&
            outPtr == outByte + 1) {
            out.push_back(static_cast<uint8_t>(outByte[0]));
        } else {
            out.push_back('?');
            // A high surrogate followed by a low one is consumed as a pair, so the pair gives a
            // single "?"; a lone surrogate gives its own "?".
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF)
                ++i;
            // Resets the converter's state after a failure so the next character starts clean.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        // The two input bytes are part of a credential and are wiped before the next round.
        SecureWipe(in, sizeof in);
    }
    iconv_close(cd);
    return out;
}

// A view over the QString's UTF-16 storage without a copy; it stays valid only while the string
// lives unchanged.
std::u16string_view Chars(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())};
}

// Derives a 20-byte key from user and password with _MakeK5 and sets it on cipher; the derived
// bytes are wiped on every path, success or failure.
bool KeyFile::KeyCipher(const uint8_t* user, uint32_t userLen, const uint8_t* password, uint32_t passwordLen,
                        CryptoModule& cipher) {
    uint8_t k5[20];
    if (uint32_t rc = _MakeK5(user, userLen, password, passwordLen, k5)) {
        SecureWipe(k5, sizeof k5);
        return Fail(rc, QStringLiteral("MakeK5 failed"));
    }
    const bool ok = cipher.SetCipherKey(k5, sizeof k5);
    SecureWipe(k5, sizeof k5);
    if (!ok) return Fail(cipher.GetLastError(), QStringLiteral("SetCipherKey failed"));
    return true;
}

bool KeyFile::WriteKeyFile(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                           uint32_t passwordLen) {
    CryptoModule cipher(true);
    if (!KeyCipher(user, userLen, password, passwordLen, cipher)) return false;

    // Write next to the real file (through a symbolic link to where it points)
    // so the final rename stays within one file system.
    QString target = path;
    const QFileInfo info(path);
    if (info.isSymLink()) target = info.symLinkTarget();
    const QString folder = ParentPath(target);
    // mkstemp replaces the six X's with a unique suffix in place, so tempName afterwards holds the
    // real name used by unlink and rename.
    QByteArray tempName =
        NativePath(folder + QStringLiteral("/.") + QFileInfo(target).fileName() + QStringLiteral(".XXXXXX"));
    const QString opening = QStringLiteral("Opening key file [%1] failed").arg(path);
    int fd = ::mkstemp(tempName.data()); // mode 0600
    if (fd < 0) return Fail(PathError(errno, target), opening);

    // Every failure after the temporary file exists closes and removes it, so a failed write
    // leaves the old key file as it was.
    auto abandon = [&](uint32_t code, const QString& text) {
        ::close(fd);
        ::unlink(tempName.constData());
        return Fail(code, text);
    };

    // PseudoBio is always written and the others only when not empty; ReadComponents in turn
    // treats an absent name as an empty component.
    const SecureBytes* components[] = {&PseudoBio, &Fingerprint1, &Fingerprint2, &VoicePrint};
    // Tracks the last component written, so an fsync or close failure names it in its message.
    const char* lastName = kComponentNames[0];
    for (int i = 0; i < 4; ++i) {
        const SecureBytes& value = *components[i];
        if (i > 0 && value.empty()) continue;
        const char* name = kComponentNames[i];
        lastName = name;
        uint32_t textLen = 0;
        const auto valueLen = static_cast<uint32_t>(value.size());
        // The first call, with a null buffer, only reports the text length in textLen. The line is
        // then sized as name, "=", text and newline: "PseudoBio" with 40 text bytes gives 9 + 1 +
        // 40 + 1 = 51 bytes.
        cipher.EncryptText(value.data(), valueLen, nullptr, textLen);
        SecureBytes line(std::strlen(name) + 1 + textLen + 1);
        std::memcpy(line.data(), name, std::strlen(name));
        line[std::strlen(name)] = '=';
        char* text = reinterpret_cast<char*>(line.data() + std::strlen(name) + 1);
        if (!cipher.EncryptText(value.data(), valueLen, text, textLen))
            return abandon(cipher.GetLastError(), QStringLiteral("EncryptText [%1] failed").arg(QLatin1String(name)));
        line.back() = '\n';
        if (!WriteAll(fd, reinterpret_cast<const char*>(line.data()), line.size()))
            return abandon(ErrnoToSystemCode(errno),
                           QStringLiteral("Failed writing key file component %1").arg(QLatin1String(name)));
    }
    // The data reaches the disk before the rename, so after a crash the name points at either the
    // old file or the complete new one.
    if (::fsync(fd) != 0)
        return abandon(ErrnoToSystemCode(errno),
                       QStringLiteral("Failed writing key file component %1").arg(QLatin1String(lastName)));
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tempName.constData());
        return Fail(ErrnoToSystemCode(e),
                    QStringLiteral("Failed writing key file component %1").arg(QLatin1String(lastName)));
    }
    // Within one file system the rename replaces the target in one step; EISDIR means the target
    // is a folder and is reported as access denied.
    if (::rename(tempName.constData(), NativePath(target).constData()) != 0) {
        const int e = errno;
        ::unlink(tempName.constData());
        return Fail(e == EISDIR ? syserr::kAccessDenied : PathError(e, target), opening);
    }
    // The new name must survive a crash too.
    int dirFd = ::open(NativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is passed over: the key is already written and
    // renamed.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Finds the first "name=" in the raw file bytes and decrypts the text from there up to the next
// newline.
bool KeyFile::ReadComponent(const SecureBytes& file, const char* name, SecureBytes& component, CryptoModule& cipher) {
    const QLatin1String shownName(name);
    std::string key(name);
    key += '=';
    const uint8_t* begin = file.data();
    const uint8_t* end = begin + file.size();
    const uint8_t* found = std::search(begin, end, key.begin(), key.end());
    if (found == end) return Fail(err::kNoIndexMatch, QStringLiteral("Could not find key component %1").arg(shownName));
    const uint8_t* value = found + key.size();
    const uint8_t* lineEnd = std::find(value, end, '\n');
    // An empty value, or one with no newline after it, is invalid; a file cut off mid-line
    // therefore fails here rather than in the decryption.
    if (value == lineEnd || lineEnd == end)
        return Fail(err::kInvalidKeyComponent,
                    QStringLiteral("Could not find value for key component %1").arg(shownName));

    const auto textLen = static_cast<uint32_t>(lineEnd - value);
    const char* text = reinterpret_cast<const char*>(value);
    uint32_t needed = 0;
    // The same two-call pattern as EncryptText: the first call asks for the size, and the second
    // may report fewer bytes, hence the resize.
    cipher.DecryptText(text, textLen, nullptr, needed);
    SecureBytes decoded(needed);
    uint32_t length = needed;
    if (!cipher.DecryptText(text, textLen, decoded.data(), length))
        return Fail(cipher.GetLastError(), QStringLiteral("DecryptText [%1] failed").arg(shownName));
    decoded.resize(length);
    component = std::move(decoded);
    return true;
}

bool KeyFile::ReadComponents(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                             uint32_t passwordLen) {
    // Cleared first so it describes only this attempt; it is set only when PseudoBio fails to
    // decrypt or its check does not match, the signs of a wrong user name or password.
    wrongCredentials = false;
    CryptoModule cipher(true);
    if (!KeyCipher(user, userLen, password, passwordLen, cipher)) return false;

    const QByteArray native = NativePath(path);
    // Without O_NONBLOCK a pipe given as the key file waits for a writer.
    int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Fail(PathError(errno, path), QStringLiteral("Opening key file [%1] failed").arg(path));
    QString readFailed = QStringLiteral("Failed reading key file data from %1").arg(path);
    struct stat st {};
    // The first reason to refuse the file goes into sizeError and its message into readFailed, so
    // one close-and-fail path serves the three checks.
    uint32_t sizeError = 0;
    if (::fstat(fd, &st) != 0) {
        sizeError = ErrnoToSystemCode(errno);
    } else if (!S_ISREG(st.st_mode)) {
        // Only a regular file is a key file: a folder, pipe or device is not.
        sizeError = syserr::kAccessDenied;
        readFailed = QStringLiteral("%1 is not a regular file; a key file is").arg(path);
    } else if (st.st_size > kMaxKeyFileSize) {
        // A key file is a few hundred bytes; reading a huge one whole would
        // only use up memory.
        sizeError = err::kBadFormat;
        readFailed = QStringLiteral("%1 is larger than %2 bytes, too large for a key file").arg(path).arg(kMaxKeyFileSize);
    }
    if (sizeError) {
        ::close(fd);
        return Fail(sizeError, readFailed);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // By now the file is known to be regular and blocking reads are back. The buffer has exactly
    // the size fstat reported; a file that shrinks meanwhile ends the loop with a zero read,
    // reported as kFileIo.
    SecureBytes file;
    try {
        file.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return Fail(8 /* not enough memory */, readFailed);
    }
    size_t got = 0;
    while (got < file.size()) {
        ssize_t n = ::read(fd, file.data() + got, file.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const uint32_t code = n < 0 ? ErrnoToSystemCode(errno) : err::kFileIo;
            ::close(fd);
            return Fail(code, readFailed);
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);

    if (!ReadComponent(file, kComponentNames[0], PseudoBio, cipher)) {
        wrongCredentials = lastError == err::kDecryptFailed || lastError == err::kEdcMismatch;
        return false;
    }
    // An absent optional component is cleared along with its error and reading goes on; any other
    // failure, such as a decryption error, still fails the whole read.
    auto optional = [&](const char* name, SecureBytes& component) {
        if (ReadComponent(file, name, component, cipher)) return true;
        if (lastError != err::kNoIndexMatch) return false;
        // A component that is simply absent is not a failure.
        component.clear();
        lastError = 0;
        errorText.clear();
        return true;
    };
    // The fingerprints are read from the file only when HasFingerprints is false; otherwise the
    // values this object already holds stay as they are. The voice print below follows the same
    // rule.
    if (!HasFingerprints()) {
        if (!optional(kComponentNames[1], Fingerprint1) || !optional(kComponentNames[2], Fingerprint2)) return false;
    }
    if (!HasVoicePrint() && !optional(kComponentNames[3], VoicePrint)) return false;
    return true;
}

bool KeyFile::OpenWithCredentials(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                                  uint32_t passwordLen, CryptoModule& target) {
    if (!ReadComponents(path, user, userLen, password, passwordLen)) return false;
    // Only PseudoBio becomes the caller's cipher key; the other components stay in this object.
    if (!target.SetCipherKey(PseudoBio.data(), static_cast<uint32_t>(PseudoBio.size())))
        return Fail(target.GetLastError(), QStringLiteral("SetCipherKey failed"));
    return true;
}

bool KeyFile::OpenKey(const QString& path, std::u16string_view user, std::u16string_view password,
                      CryptoModule& target) {
    {
        // The braces end the UTF-16 copies before the second attempt builds its own.
        const SecureBytes u = Utf16Bytes(user), p = Utf16Bytes(password);
        const bool ok = OpenWithCredentials(path, u.data(), static_cast<uint32_t>(u.size()), p.data(),
                                            static_cast<uint32_t>(p.size()), target);
        // Only a decryption failure earns the retry; a missing file or a bad format would fail the
        // same way whatever the bytes.
        if (ok || lastError != err::kDecryptFailed) return ok;
    }
    DebugOutput(QStringLiteral("Attempting to open key file with Unicode->Ansi input."));
    const SecureBytes u = AnsiBytes(user), p = AnsiBytes(password);
    return OpenWithCredentials(path, u.data(), static_cast<uint32_t>(u.size()), p.data(),
                               static_cast<uint32_t>(p.size()), target);
}

bool KeyFile::UpdateKey(const QString& path, std::u16string_view oldUser, std::u16string_view oldPassword,
                        std::u16string_view newUser, std::u16string_view newPassword, CryptoModule& target) {
    // An empty new user name or password keeps the old one, so either can be changed alone.
    const std::u16string_view user = newUser.empty() ? oldUser : newUser;
    const std::u16string_view password = newPassword.empty() ? oldPassword : newPassword;
    // Credentials the dialogs would refuse would lock the key away for good.
    if (!CredentialsLongEnough(user, password)) return Fail(0, CredentialMinimumText());
    // Opening with the old credentials proves them and loads the components that WriteKeyFile then
    // writes again under the new ones.
    if (!OpenKey(path, oldUser, oldPassword, target)) return false;
    const SecureBytes u = Utf16Bytes(user);
    const SecureBytes p = Utf16Bytes(password);
    return WriteKeyFile(path, u.data(), static_cast<uint32_t>(u.size()), p.data(), static_cast<uint32_t>(p.size()));
}

bool KeyFile::CreateKey(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                        uint32_t passwordLen, CryptoModule& target) {
    // The file is written only when GenerateKey succeeds.
    return GenerateKey(target) && WriteKeyFile(path, user, userLen, password, passwordLen);
}

bool KeyFile::SaveKey(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                      uint32_t passwordLen, const uint8_t* key, uint32_t keyLen) {
    // Only PseudoBio is replaced; any other non-empty components this object holds are written
    // with it.
    PseudoBio.assign(key, key + keyLen);
    return WriteKeyFile(path, user, userLen, password, passwordLen);
}

bool KeyFile::SaveKeyFrom(const QString& path, const uint8_t* user, uint32_t userLen, const uint8_t* password,
                          uint32_t passwordLen, const KeyStorage& source) {
    CopyComponentsFrom(source);
    return WriteKeyFile(path, user, userLen, password, passwordLen);
}

bool CredentialsLongEnough(std::u16string_view user, std::u16string_view password) {
    // Counts UTF-16 code units of both together, so one may be short or even empty if the other
    // makes up the total.
    return user.size() + password.size() >= size_t(kCredentialMinimum);
}

QString CredentialMinimumText() {
    return QStringLiteral("Username plus password must be at least %1 characters long.").arg(kCredentialMinimum);
}

void CheckCredentialMinimum(std::u16string_view user, std::u16string_view password) {
    if (!CredentialsLongEnough(user, password)) throw qel_exception(0, CredentialMinimumText());
}

QString DefaultKeyFilePath() {
    // XDG_DATA_HOME counts only when set and absolute; otherwise home/.local/share is used, and
    // with no home folder the result is empty.
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty() || !QDir::isAbsolutePath(data)) {
        const QString home = HomeFolder();
        if (home.isEmpty()) return {};
        data = home + QStringLiteral("/.local/share");
    }
    return QDir::cleanPath(data) + QStringLiteral("/Orv/OrvKeyFile.uky");
}

QString KeyDisplayName(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    // Strips only the last extension: "keys.backup.uky" gives "keys.backup", a name without a dot
    // comes back whole, and ".uky" gives an empty name.
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? name : name.left(dot);
}

void SetKeyFileChooser(KeyFileChooser chooser) {
    Chooser() = std::move(chooser);
}

bool BrowseKeyFile(QWidget* owner, QString& path, bool mustExist) {
    // A blank path is filled with the default before the chooser runs, and stays filled even when
    // no chooser is installed.
    if (path.isEmpty()) path = DefaultKeyFilePath();
    if (!Chooser()) return false;
    return Chooser()(owner, path, mustExist);
}

} // namespace qel
