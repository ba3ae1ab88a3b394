#pragma once

#include "core/SecureBytes.h"

#include <QString>
#include <QStringList>

class LoadedKey;
class QWidget;

namespace qel {
class CofferConfig;
class CommManager;
} // namespace qel

// The key server as the window uses it: each operation connects to the
// server of the settings, logs in with the key server credentials the
// window remembers (asking for them with the login dialog when there are
// none), runs one request and disconnects. The credentials stay remembered
// after a failure too, until the key is unloaded. All raise qel_exception;
// 1223 when the user cancels a dialog.
class KeyEscrow {
public:
    KeyEscrow(LoadedKey& keys, qel::CofferConfig& config) : m_keys(keys), m_config(config) {}

    // Escrows the key of the key file under the file's name without its
    // extension; opens the file with the remembered key file credentials, or
    // asks for them ("Open Key for Escrow").
    void EscrowKey(QWidget* owner, const QString& path);
    void ListEscrowedKeys(QWidget* owner, QStringList& names);
    void RetrieveEscrowedKey(QWidget* owner, const QString& keyName, qel::SecureBytes& key);

    // The sign-up page of the login dialog (setting KeyServerSignUpURL).
    QString signUpUrl() const;

private:
    void Connect(qel::CommManager& connection);
    void KeyServerLogin(QWidget* owner, qel::CommManager& connection);

    LoadedKey& m_keys;
    qel::CofferConfig& m_config;
};
