/*
 * Derives short HMAC-SHA-256 tags for work records and stamps for file versions from a 32-byte
 * secret file of this user. Tag and Stamp each build a message behind their own fixed label. Mac
 * then asks KeyedSecret for a copy of the keyed HMAC state, finishes it over the message and keeps
 * only the first bytes, in unpadded base64url. KeyedSecret finds the secret's path, where a test
 * path wins over the default, and reads the file or, when allowed, makes it. It caches the keyed
 * state per path for the whole process, under one mutex that guards the paths and the cache.
 */
#include "fileops/WorkRecordSeal.h"

#include "core/NativeName.h"
#include "core/SecureBytes.h"
#include "keys/KeyFile.h"
#include "platform/TNTHandle.h"

#include <QDir>
#include <QFileInfo>

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace qel {

namespace {

// This is both the size ReadSecret demands of the file and the number of random bytes MakeSecret
// writes. A file of any other length is rejected rather than used.
constexpr size_t kSecretSize = 32;

// A secret with its HMAC state keyed once: each tag then costs a copy of
// that state and the hashing of a few dozen bytes.
struct FreeKeyed {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// The raw bytes stay beside the keyed state they produced. Afterwards only copies of that state
// are used.
struct Secret {
    SecureBytes bytes;
    std::unique_ptr<EVP_MAC_CTX, FreeKeyed> keyed;
};

struct Secrets {
    std::mutex mutex;
    QString testPath;
    QString defaultPath;
    // Set once the default path has been looked up, so an empty result is not looked up again on
    // every call.
    bool defaultKnown = false;
    std::map<QString, Secret> known; // by file name, for the process
};

Secrets& State() {
    static Secrets s;
    return s;
}

// Only a file of this user that nobody else can read or write holds the
// secret: a planted or readable one would let others write records we trust.
bool ReadSecret(const QByteArray& file, SecureBytes& secret) {
    TNTHandle fd(::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.IsValid()) return false;
    struct stat st {};
    // Every check must pass: a regular file (O_NOFOLLOW already refused a link at the name), owned
    // by the effective user, with no group or other permission bits, and exactly 32 bytes long.
    // Anything else counts as no secret.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) ||
        st.st_size != off_t(kSecretSize))
        return false;
    SecureBytes bytes(kSecretSize);
    // A short read counts as failure. `secret` is assigned only after all 32 bytes arrived, so the
    // caller's value is left untouched on any failure.
    if (::pread(fd.Get(), bytes.data(), kSecretSize, 0) != ssize_t(kSecretSize)) return false;
    secret = std::move(bytes);
    return true;
}

// Made whole under a temporary name and linked under its own, never over
// one that exists: two programs that make it at once end up with the same.
bool MakeSecret(const QString& path, SecureBytes& secret) {
    const QString folder = QFileInfo(path).path();
    if (!QDir().mkpath(folder)) return false;
    SecureBytes bytes(kSecretSize);
    if (RAND_bytes(bytes.data(), int(kSecretSize)) != 1) return false;
    // The temporary name carries the process id. A leftover from an earlier process with the same
    // id is removed first, so the exclusive create below can succeed.
    const QByteArray temp = NativePath(folder + QStringLiteral("/.work-records.key.%1").arg(::getpid()));
    ::unlink(temp.constData());
    TNTHandle fd(::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsValid()) return false;
    const bool written = ::write(fd.Get(), bytes.data(), kSecretSize) == ssize_t(kSecretSize) && ::fsync(fd.Get()) == 0;
    fd.Close();
    const QByteArray native = NativePath(path);
    // link fails with EEXIST when the name already exists, so a secret made by a racing program is
    // never replaced. errno is saved before the unlink of the temporary name can change it.
    const bool linked = written && ::link(temp.constData(), native.constData()) == 0;
    const int e = errno;
    ::unlink(temp.constData());
    // Losing the race is success only when the winner's file passes ReadSecret; then both programs
    // use that secret.
    if (!linked) return e == EEXIST && ReadSecret(native, secret);
    TNTHandle dir(::open(NativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the new name itself durable, not just the bytes written under the
    // temporary name.
    if (dir.IsValid()) ::fsync(dir.Get());
    secret = std::move(bytes);
    return true;
}

EVP_MAC_CTX* Keyed(const SecureBytes& secret) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    // A utf8 string parameter given length 0 takes its length from the terminating NUL.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (!ctx || !EVP_MAC_init(ctx, secret.data(), secret.size(), params)) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// A copy of the keyed HMAC state of the secret (made when `create` and
// there is none), the caller's to free; null when there is none.
EVP_MAC_CTX* KeyedSecret(bool create) {
    Secrets& s = State();
    std::lock_guard lock(s.mutex);
    if (s.testPath.isEmpty() && !s.defaultKnown) {
        s.defaultPath = WorkRecordSeal::SecretPath();
        s.defaultKnown = true;
    }
    const QString& path = s.testPath.isEmpty() ? s.defaultPath : s.testPath;
    if (path.isEmpty()) return nullptr;
    auto known = s.known.find(path);
    if (known == s.known.end()) {
        SecureBytes secret;
        // A missing or unacceptable file is created only when `create` is set. Failures are not
        // cached, so a later call tries again.
        if (!ReadSecret(NativePath(path), secret) && !(create && MakeSecret(path, secret))) return nullptr;
        EVP_MAC_CTX* keyed = Keyed(secret);
        if (!keyed) return nullptr;
        known = s.known.emplace(path, Secret{std::move(secret), std::unique_ptr<EVP_MAC_CTX, FreeKeyed>(keyed)}).first;
    }
    // Each caller gets its own duplicate, so the cached state is never finalized and stays keyed
    // for the next tag.
    return EVP_MAC_CTX_dup(known->second.keyed.get());
}

void Append64(QByteArray& out, uint64_t v) {
    // The value is appended little-endian: v = 0x0102 appends 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) out.append(char(v >> (8 * i)));
}

QByteArray Mac(bool create, const QByteArray& message, int bytes) {
    EVP_MAC_CTX* ctx = KeyedSecret(create);
    if (!ctx) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = 0;
    const bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) &&
                    EVP_MAC_final(ctx, digest, &length, sizeof digest) && length >= size_t(bytes);
    EVP_MAC_CTX_free(ctx);
    if (!ok) return {};
    // Unpadded base64url turns 12 bytes into 16 characters and 6 bytes into 8.
    return QByteArray(reinterpret_cast<const char*>(digest), bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

} // namespace

QByteArray WorkRecordSeal::Tag(uint64_t outputDevice, uint64_t outputInode, const QByteArray& text, bool create) {
    return Tag(uint32_t(::geteuid()), outputDevice, outputInode, text, create);
}

QByteArray WorkRecordSeal::Tag(uint32_t writer, uint64_t outputDevice, uint64_t outputInode, const QByteArray& text,
                               bool create) {
    // The length of 21 includes the label's terminating NUL. The label differs from Stamp's, so a
    // tag's message never equals a stamp's.
    QByteArray message("drovanix work record\0", 21);
    Append64(message, writer);
    Append64(message, outputDevice);
    Append64(message, outputInode);
    message += text;
    return Mac(create, message, 12);
}

QByteArray WorkRecordSeal::Stamp(int64_t mtimeSec, int64_t mtimeNsec, int64_t ctimeSec, int64_t ctimeNsec,
                                 uint32_t owner, bool create) {
    QByteArray message("drovanix file version\0", 22);
    // Each time is appended as its 64-bit two's-complement value, seconds then nanoseconds,
    // followed by the owner id widened to 64 bits.
    for (const int64_t v : {mtimeSec, mtimeNsec, ctimeSec, ctimeNsec}) Append64(message, uint64_t(v));
    Append64(message, owner);
    return Mac(create, message, 6);
}

QByteArray WorkRecordSeal::Stamp(const struct stat& st, bool create) {
    return Stamp(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, uint32_t(st.st_uid),
                 create);
}

QString WorkRecordSeal::SecretPath() {
    const QString keyFile = DefaultKeyFilePath();
    // The secret sits in the folder of the default key file. With no key file path there is no
    // secret path, and KeyedSecret then returns null.
    return keyFile.isEmpty() ? QString() : QFileInfo(keyFile).path() + QStringLiteral("/work-records.key");
}

void WorkRecordSeal::SetSecretPathForTesting(const QString& path) {
    Secrets& s = State();
    std::lock_guard lock(s.mutex);
    // Cached keyed states stay in the map by path, so switching back to a path used before reuses
    // its secret without reading the file again.
    s.testPath = path;
}

} // namespace qel
