#pragma once

#include "platform/DataProtection.h"

#include <QString>

namespace qel {

// Data protection through the desktop's Secret Service (GNOME Keyring,
// KWallet). The keyring holds one random AES-256 wrapping key per user,
// created on first use; a blob is
//     version (1) | nonce (12) | AES-256-GCM ciphertext | tag (16)
// with the version byte and the UTF-8 description as associated data. The
// keyring, not this program, decides who may read the wrapping key, which is
// what ties a blob to its user.
//
// Calls block on D-Bus; use from one thread at a time.
class SecretServiceProtection : public DataProtection {
public:
    static constexpr uint8_t kBlobVersion = 1;
    static constexpr int kNonceSize = 12;
    static constexpr int kTagSize = 16;

    // `account` names the wrapping key in the keyring; by default the login
    // name of the effective user.
    explicit SecretServiceProtection(QString account = QString());

    QByteArray Protect(const SecureBytes& data, const QString& description) override;
    SecureBytes Unprotect(const QByteArray& blob, const QString& description) override;

    // Removes this account's wrapping key; every blob made with it becomes
    // unreadable. For tests and for a user who wants to forget everything.
    void ForgetWrappingKey();

private:
    SecureBytes WrappingKey(bool create);

    QString m_account;
};

} // namespace qel
