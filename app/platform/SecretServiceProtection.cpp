// libsecret pulls in GLib, whose headers use names that Qt defines as macros
// ("signals"); they come first for that reason.
#include <libsecret/secret.h>

#include "platform/SecretServiceProtection.h"

#include "core/QelException.h"
#include "platform/SystemInfo.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace qel {

namespace {

// The 32-byte AES-256 key is kept in the keyring as 64 lowercase hex characters.
constexpr int kKeySize = 32;
constexpr const char* kKeyLabel = "Drovanix data protection key";

// Items are matched by this schema and its one string attribute, "account"; the entry with a null
// name ends the attribute list.
const SecretSchema* WrappingKeySchema() {
    static const SecretSchema schema = {"org.orv.Drovanix.DataProtection",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Takes ownership of `error`, which may be null, and frees it after the exception is built; null
// is reported as "no answer".
[[noreturn]] void ThrowUnavailable(const char* what, GError* error) {
    GErrorPtr owned(error);
    throw qel_exception(DataProtection::kServiceUnavailable, "%s: the Secret Service is not available (%s).", what,
                        owned ? owned->message : "no answer");
}

// Used for every unreadable blob or stored key, so a wrong key, a wrong description and altered
// bytes look the same to the caller.
[[noreturn]] void ThrowInvalid() {
    throw qel_exception(DataProtection::kInvalidData,
                        "The protected data is damaged or belongs to another user or keyring.");
}

// Only lowercase digits are accepted, as WrappingKey writes them; 'A' to 'F' give -1 and make the
// stored key count as damaged.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The version byte and description are authenticated, not encrypted: a blob opened with another
// description fails its tag check.
QByteArray AssociatedData(const QString& description) {
    return QByteArray(1, static_cast<char>(SecretServiceProtection::kBlobVersion)) + description.toUtf8();
}

// Called only after a lookup found nothing; any item this search still lists is taken as a key
// that exists but could not be read.
bool KeyExistsButIsLocked(const QByteArray& account) {
    GError* error = nullptr;
    GList* items = secret_password_search_sync(WrappingKeySchema(), SECRET_SEARCH_ALL, nullptr, &error, "account",
                                               account.constData(), nullptr);
    if (error) ThrowUnavailable("Searching for the data protection key", error);
    const bool exists = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return exists;
}

} // namespace

// The fallback name is itself empty when the password database has no entry.
SecretServiceProtection::SecretServiceProtection(QString account) : m_account(std::move(account)) {
    if (m_account.isEmpty()) m_account = CurrentUserName();
}

SecureBytes SecretServiceProtection::WrappingKey(bool create) {
    const QByteArray account = m_account.toUtf8();
    // At most two reads: the first may find nothing and, with `create`, store a new key; the
    // second reads it back.
    for (int attempt = 0; attempt < 2; ++attempt) {
        GError* error = nullptr;
        gchar* stored = secret_password_lookup_nonpageable_sync(WrappingKeySchema(), nullptr, &error, "account",
                                                                account.constData(), nullptr);
        if (error) ThrowUnavailable("Reading the data protection key", error);
        if (stored) {
            SecureBytes key;
            const size_t len = strlen(stored);
            // Each pair becomes one byte, e.g. "a3" is 10 << 4 | 3 = 163. A wrong length or a
            // non-hex character throws only after the string is freed.
            bool ok = len == 2 * kKeySize;
            for (size_t i = 0; ok && i < len; i += 2) {
                const int hi = HexValue(stored[i]);
                const int lo = HexValue(stored[i + 1]);
                ok = hi >= 0 && lo >= 0;
                if (ok) key.push_back(static_cast<uint8_t>(hi << 4 | lo));
            }
            secret_password_free(stored);
            if (!ok) ThrowInvalid();
            return key;
        }
        // A locked keyring (its unlock prompt dismissed) also answers
        // "nothing found". Making a new key then would, once the keyring is
        // unlocked, replace the real one and every blob made with it.
        if (KeyExistsButIsLocked(account))
            throw qel_exception(DataProtection::kServiceUnavailable,
                                "The keyring that holds the data protection key is locked.");
        if (!create || attempt > 0) break;

        SecureBytes fresh(kKeySize);
        if (RAND_bytes(fresh.data(), kKeySize) != 1)
            throw qel_exception(DataProtection::kServiceUnavailable, "No random bytes for a data protection key.");
        static const char kHex[] = "0123456789abcdef";
        // One byte past the 64 characters holds the zero that ends the C string the keyring reads.
        SecureBytes hex(2 * kKeySize + 1, 0);
        for (int i = 0; i < kKeySize; ++i) {
            hex[2 * i] = static_cast<uint8_t>(kHex[fresh[i] >> 4]);
            hex[2 * i + 1] = static_cast<uint8_t>(kHex[fresh[i] & 15]);
        }
        if (!secret_password_store_sync(WrappingKeySchema(), SECRET_COLLECTION_DEFAULT, kKeyLabel,
                                        reinterpret_cast<const char*>(hex.data()), nullptr, &error, "account",
                                        account.constData(), nullptr))
            ThrowUnavailable("Storing the data protection key", error);
        // Read back what the keyring holds rather than trusting `fresh`: when
        // two processes create a key at once, the one stored last wins, and
        // both must use it.
    }
    // With `create`, reached only when the stored key could not be read back; without it, when no
    // key exists.
    if (create) ThrowUnavailable("Reading the data protection key", nullptr);
    ThrowInvalid();
}

QByteArray SecretServiceProtection::Protect(const SecureBytes& data, const QString& description) {
    const SecureBytes key = WrappingKey(true);
    uint8_t nonce[kNonceSize];
    if (RAND_bytes(nonce, kNonceSize) != 1) throw qel_exception(kServiceUnavailable, "No random bytes for a nonce.");
    const QByteArray aad = AssociatedData(description);

    // GCM ciphertext is as long as the data, so 5 bytes of data give 1 + 12 + 5 + 16 = 34.
    QByteArray blob(1 + kNonceSize + static_cast<qsizetype>(data.size()) + kTagSize, '\0');
    auto* out = reinterpret_cast<uint8_t*>(blob.data());
    out[0] = kBlobVersion;
    std::memcpy(out + 1, nonce, kNonceSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // Each step runs only if the previous one succeeded: the nonce length is set before key and
    // nonce are given, the associated data goes in with a null output, Final adds no bytes for
    // GCM, and the tag lands right after the ciphertext.
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.constData()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out + 1 + kNonceSize, &len, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out + 1 + kNonceSize + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + 1 + kNonceSize + data.size()) == 1;
    if (!ok) throw qel_exception(kServiceUnavailable, "Protecting data failed in the cipher.");
    return blob;
}

SecureBytes SecretServiceProtection::Unprotect(const QByteArray& blob, const QString& description) {
    // Checked before the keyring is touched; 29 bytes is the smallest valid blob, holding empty
    // data.
    if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<uint8_t>(blob[0]) != kBlobVersion) ThrowInvalid();
    const SecureBytes key = WrappingKey(false);
    const auto* in = reinterpret_cast<const uint8_t*>(blob.constData());
    // A 34-byte blob holds 5 bytes of ciphertext.
    const int cipherLen = static_cast<int>(blob.size()) - 1 - kNonceSize - kTagSize;
    const QByteArray aad = AssociatedData(description);
    uint8_t tag[kTagSize];
    std::memcpy(tag, in + 1 + kNonceSize + cipherLen, kTagSize);

    // One byte over the ciphertext length keeps the buffer non-empty when cipherLen is 0; it is
    // cut to size below.
    SecureBytes plain(static_cast<size_t>(cipherLen) + 1);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int finalLen = 0;
    // The tag is set before DecryptFinal, which fails unless key, nonce, associated data and
    // ciphertext all match it.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in + 1) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.constData()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &len, in + 1 + kNonceSize, cipherLen) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &finalLen) == 1;
    if (!ok) ThrowInvalid();
    plain.resize(static_cast<size_t>(len + finalLen));
    return plain;
}

void SecretServiceProtection::ForgetWrappingKey() {
    GError* error = nullptr;
    const QByteArray account = m_account.toUtf8();
    secret_password_clear_sync(WrappingKeySchema(), nullptr, &error, "account", account.constData(), nullptr);
    if (error) ThrowUnavailable("Removing the data protection key", error);
}

} // namespace qel
