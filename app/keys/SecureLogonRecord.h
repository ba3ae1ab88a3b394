#pragma once

#include <QString>

#include <cstdint>

namespace qel {

class DataProtection;
class VolatileStore;

// The single sign-on entry shared with the maker's other programs: the key
// of a card that was opened with "Save credentials", kept for the current
// user until the machine restarts. It lives in the volatile store (the
// kernel's user keyring) as the values
//     U5        protected 20-byte value derived from the key (an entry of
//               an older version may hold it in the clear, and is read)
//     FEK       protected 32-byte file-encryption key
//     KeyMask   4 bytes, least significant first (0: no entry)
//     UserKey   protected composite key
//     Password  protected password of other programs (empty here)
// protected per user (DataProtection) under their fixed descriptions. Every
// buffer is wiped when the record goes. User-interface thread only.
class SecureLogonRecord {
public:
    static constexpr uint32_t kFekSize = 32;
    static constexpr uint32_t kMaxUserKey = 32;
    static constexpr uint32_t kMaxPassword = 256;

    // Not owned; null: the kernel keyring and the Secret Service.
    explicit SecureLogonRecord(VolatileStore* store = nullptr, DataProtection* protection = nullptr);
    ~SecureLogonRecord();
    SecureLogonRecord(const SecureLogonRecord&) = delete;
    SecureLogonRecord& operator=(const SecureLogonRecord&) = delete;

    void SetU5(const uint8_t u5[20]);
    void SetFEK(const uint8_t* bytes, uint32_t length);
    // A key longer than 32 bytes changes nothing.
    void SetUserKey(const uint8_t* bytes, uint32_t length, uint32_t keyMask);
    void GetFEK(uint8_t out[kFekSize]) const;
    uint32_t KeyMask() const { return m_keyMask; }
    const uint8_t* U5() const { return m_u5; }
    uint32_t UserKeyLength() const { return m_userKeyLength; }

    // True when the current user has an entry; raises qel_exception when
    // the entry is there but cannot be opened.
    bool ReadSecureLogon();
    // Writes the entry for `userName`, by default the current user.
    void WriteSecureLogon(const QString& userName = QString());
    // Takes every value of the entry of `userName` (by default the current
    // user) out of the store; true when there was anything to take.
    bool RemoveSecureLogon(const QString& userName = QString());

    // The current user's name: the login name of the effective user, or
    // DROVANIX_SSO_USER when that is set (tests use names of their own, so
    // they never meet the entry of the person running them).
    static QString CurrentUserName();

private:
    VolatileStore& Store();
    DataProtection& Protection();

    VolatileStore* m_store;
    DataProtection* m_protection;
    uint32_t m_keyMask = 0;
    uint32_t m_userKeyLength = 0;
    uint32_t m_passwordLength = 0;
    uint8_t m_u5[20] = {};
    uint8_t m_fek[kFekSize] = {};
    uint8_t m_userKey[kMaxUserKey] = {};
    uint8_t m_password[kMaxPassword] = {};
};

} // namespace qel
