/*
 * Implements the single sign-on record. Each secret is protected per user with DataProtection and
 * kept in a VolatileStore under the current user's name and a fixed value name. Store and
 * Protection fall back to a process-wide kernel keyring and Secret Service object when the
 * constructor got null. Reading needs U5, FEK, KeyMask and UserKey all present and treats Password
 * as optional. Writing protects every value before storing any.
 */
#include "keys/SecureLogonRecord.h"

#include "core/QelException.h"
#include "core/SecureBytes.h"
#include "platform/DataProtection.h"
#include "platform/KernelKeyringStore.h"
#include "platform/SecretServiceProtection.h"

#include <qel/ErrorCodes.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel {

namespace {

const QString kFekDescription = QStringLiteral("Qel Secure Logon FEK");
const QString kUserKeyDescription = QStringLiteral("Qel Secure Logon User Key");
const QString kPasswordDescription = QStringLiteral("Qel Secure Logon Password");
const QString kU5Description = QStringLiteral("Qel Secure Logon U5");

const QString kU5 = QStringLiteral("U5");
const QString kFek = QStringLiteral("FEK");
const QString kKeyMask = QStringLiteral("KeyMask");
const QString kUserKey = QStringLiteral("UserKey");
const QString kPassword = QStringLiteral("Password");

// A zero length gives an empty buffer, which is how an unset password gets protected.
SecureBytes Span(const uint8_t* data, uint32_t length) {
    return SecureBytes(data, data + length);
}

// Keeps the failure's code but replaces its message with the operation's name; Unprotect below
// does the same.
QByteArray Protect(DataProtection& protection, const SecureBytes& data, const QString& description) {
    try {
        return protection.Protect(data, description);
    } catch (const qel_exception& e) {
        throw qel_exception(e.code(), "CryptProtectData");
    }
}

SecureBytes Unprotect(DataProtection& protection, const QByteArray& blob, const QString& description) {
    try {
        return protection.Unprotect(blob, description);
    } catch (const qel_exception& e) {
        throw qel_exception(e.code(), "CryptUnprotectData");
    }
}

} // namespace

SecureLogonRecord::SecureLogonRecord(VolatileStore* store, DataProtection* protection)
    : m_store(store), m_protection(protection) {}

SecureLogonRecord::~SecureLogonRecord() {
    SecureWipe(m_u5, sizeof m_u5);
    SecureWipe(m_fek, sizeof m_fek);
    SecureWipe(m_userKey, sizeof m_userKey);
    SecureWipe(m_password, sizeof m_password);
}

// The fallback is a function-local static, built on first use and shared by every record
// constructed without a store; Protection works the same way.
VolatileStore& SecureLogonRecord::Store() {
    static KernelKeyringStore keyring;
    return m_store ? *m_store : keyring;
}

DataProtection& SecureLogonRecord::Protection() {
    static SecretServiceProtection secretService;
    return m_protection ? *m_protection : secretService;
}

QString SecureLogonRecord::CurrentUserName() {
    const QString chosen = qEnvironmentVariable("DROVANIX_SSO_USER");
    if (!chosen.isEmpty()) return chosen;
    // errno is cleared first because getpwuid returns null both for a missing entry and for an
    // error; when errno stays 0 the failure is reported as ENOENT.
    errno = 0;
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_name || !*entry->pw_name)
        throw qel_exception::FromErrno(errno ? errno : ENOENT, QStringLiteral("GetUserName"));
    return QString::fromLocal8Bit(entry->pw_name);
}

void SecureLogonRecord::SetU5(const uint8_t u5[20]) {
    std::memcpy(m_u5, u5, sizeof m_u5);
}

void SecureLogonRecord::SetFEK(const uint8_t* bytes, uint32_t length) {
    // At most 32 bytes are copied; a shorter input leaves the rest of m_fek as it was.
    std::memcpy(m_fek, bytes, std::min(length, kFekSize));
}

void SecureLogonRecord::SetUserKey(const uint8_t* bytes, uint32_t length, uint32_t keyMask) {
    // An oversized key is dropped whole: the bytes, the length and the mask all stay unchanged.
    if (length > kMaxUserKey) return;
    std::memcpy(m_userKey, bytes, length);
    m_userKeyLength = length;
    m_keyMask = keyMask;
}

void SecureLogonRecord::GetFEK(uint8_t out[kFekSize]) const {
    std::memcpy(out, m_fek, kFekSize);
}

bool SecureLogonRecord::ReadSecureLogon() {
    const QString user = CurrentUserName();
    VolatileStore& store = Store();
    const std::optional<QByteArray> u5 = store.Get(user, kU5);
    const std::optional<QByteArray> fek = store.Get(user, kFek);
    const std::optional<uint32_t> keyMask = store.GetNumber(user, kKeyMask);
    const std::optional<QByteArray> userKey = store.Get(user, kUserKey);
    // A missing Password alone does not count as a missing entry.
    if (!u5 || !fek || !keyMask || !userKey) return false;
    const std::optional<QByteArray> password = store.Get(user, kPassword);

    DataProtection& protection = Protection();
    // U5 is protected like the other values; an entry written by an older
    // version holds its 20 bytes in the clear.
    SecureBytes plainU5;
    // Any stored U5 of exactly 20 bytes is taken as clear text; any other length is unprotected
    // and must then come out as 20 bytes, or the read reports no entry.
    if (u5->size() == 20)
        plainU5.assign(u5->constData(), u5->constData() + 20);
    else
        plainU5 = Unprotect(protection, *u5, kU5Description);
    if (plainU5.size() != 20) return false;
    // The password goes into m_password at once, before FEK and UserKey are checked, so a throw
    // further down leaves it replaced while the other members keep their old values.
    if (password) {
        const SecureBytes plain = Unprotect(protection, *password, kPasswordDescription);
        if (plain.size() > kMaxPassword)
            throw qel_exception(err::kInvalidInput, "Decrypted key value to large for storage buffer");
        std::copy(plain.begin(), plain.end(), m_password);
        m_passwordLength = static_cast<uint32_t>(plain.size());
    }
    const SecureBytes key = Unprotect(protection, *fek, kFekDescription);
    if (key.size() != kFekSize) throw qel_exception(err::kInvalidInput, "Decrypted key value not expected size");
    const SecureBytes composite = Unprotect(protection, *userKey, kUserKeyDescription);
    if (composite.size() > kMaxUserKey)
        throw qel_exception(err::kInvalidInput, "Decrypted key value to large for storage buffer");

    // The members are changed only from here, so any earlier return or throw leaves U5, FEK, user
    // key and mask as before.
    std::copy(plainU5.begin(), plainU5.end(), m_u5);
    std::copy(key.begin(), key.end(), m_fek);
    std::copy(composite.begin(), composite.end(), m_userKey);
    m_userKeyLength = static_cast<uint32_t>(composite.size());
    m_keyMask = *keyMask;
    return true;
}

// All four values are protected before the first Set, so a protection failure throws with the
// store untouched; the password is stored even when empty.
void SecureLogonRecord::WriteSecureLogon(const QString& userName) {
    DataProtection& protection = Protection();
    const QByteArray fek = Protect(protection, Span(m_fek, kFekSize), kFekDescription);
    const QByteArray userKey = Protect(protection, Span(m_userKey, m_userKeyLength), kUserKeyDescription);
    const QByteArray password = Protect(protection, Span(m_password, m_passwordLength), kPasswordDescription);
    const QByteArray u5 = Protect(protection, Span(m_u5, sizeof m_u5), kU5Description);

    const QString user = userName.isEmpty() ? CurrentUserName() : userName;
    VolatileStore& store = Store();
    store.Set(user, kU5, u5);
    store.Set(user, kFek, fek);
    store.SetNumber(user, kKeyMask, m_keyMask);
    store.Set(user, kUserKey, userKey);
    store.Set(user, kPassword, password);
}

bool SecureLogonRecord::RemoveSecureLogon(const QString& userName) {
    const QString user = userName.isEmpty() ? CurrentUserName() : userName;
    VolatileStore& store = Store();
    bool found = false;
    // Each value is checked with Get and removed only when present; a single present value is
    // enough for true.
    for (const QString& value : {kU5, kFek, kKeyMask, kUserKey, kPassword}) {
        if (!store.Get(user, value)) continue;
        found = true;
        store.Remove(user, value);
    }
    return found;
}

} // namespace qel
