#pragma once

#include "core/SecureBytes.h"

#include <QString>
#include <QStringList>

#include <functional>

class LoadedKey;
class QWidget;

namespace qel {
class CofferConfig;
class CommManager;
class CryptoModule;
} // namespace qel

// The key server as the window uses it: each operation connects to the
// server of the settings, logs in with the key server credentials the
// window remembers (asking for them with the login dialog when there are
// none), runs one request and disconnects. The credentials stay remembered
// after a failure too, until the key is unloaded. All raise qel_exception;
// 1223 when the user cancels a dialog or the request.
//
// Dialogs come first, on the user-interface thread; the conversation with
// the server then runs on a worker with a connection and a session key of
// its own, while the window keeps running. When it takes longer than half
// a second a progress window with Cancel appears; Cancel ends the request
// at once.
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
    // A setting of section Config, read from the file as it is now.
    QString Setting(const QString& name) const;
    using Request = std::function<void(qel::CommManager&, qel::CryptoModule& session)>;
    void AskForCredentials(QWidget* owner);
    // Connects, logs in and runs `request` on a worker; rethrows its failure.
    void Run(QWidget* owner, const Request& request);

    LoadedKey& m_keys;
    qel::CofferConfig& m_config;
};
