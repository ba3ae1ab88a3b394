#include "gui/escrow/KeyEscrow.h"

#include "core/QelException.h"
#include "escrow/CommManager.h"
#include "escrow/KeyServerRequests.h"
#include "gui/escrow/TfrmKeyServerLogin.h"
#include "gui/keys/LoadedKey.h"
#include "gui/keys/TfrmLogin.h"
#include "gui/window/DialogSeam.h"
#include "keys/KeyFile.h"
#include "settings/CofferConfig.h"
#include "settings/IniFile.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

namespace {

SecretString Secret(const QString& text) {
    return SecretString(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
}

std::u16string_view View(const SecretString& s) {
    return {s.data(), s.size()};
}

} // namespace

QString KeyEscrow::signUpUrl() const {
    if (m_config.filePath.isEmpty()) return {};
    try {
        return qel::IniFile::Load(m_config.filePath)
            .ReadString(qel::CofferConfig::kConfigSection, QStringLiteral("KeyServerSignUpURL"), QString())
            .trimmed();
    } catch (const qel_exception&) {
        return {};
    }
}

void KeyEscrow::Connect(qel::CommManager& connection) {
    connection.Connect(m_config);
}

void KeyEscrow::KeyServerLogin(QWidget* owner, qel::CommManager& connection) {
    if (m_keys.keyServerUsername.empty() || m_keys.keyServerPassword.empty()) {
        TfrmKeyServerLogin dialog(owner, signUpUrl());
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) throw qel_exception(qel::syserr::kCancelled, QString());
        WipeString(m_keys.keyServerUsername);
        WipeString(m_keys.keyServerPassword);
        m_keys.keyServerUsername = Secret(dialog.username());
        m_keys.keyServerPassword = Secret(dialog.password());
    }
    qel::KeyServerLogin(connection, View(m_keys.keyServerUsername), View(m_keys.keyServerPassword),
                        m_keys.keyServerSession);
}

void KeyEscrow::EscrowKey(QWidget* owner, const QString& path) {
    qel::CommManager connection;
    Connect(connection);
    KeyServerLogin(owner, connection);

    qel::KeyFile file;
    qel::CryptoModule scratch(false);
    const std::u16string_view user = m_keys.keyUsername(), password = m_keys.keyPassword();
    bool opened = !user.empty() && !password.empty() && file.OpenKey(path, user, password, scratch);
    if (!opened) {
        TfrmLogin dialog(owner, scratch);
        dialog.setWindowTitle(QStringLiteral("Open Key for Escrow"));
        dialog.cboKeyFileLoc()->setKeyFiles({});
        dialog.cboKeyFileLoc()->presetPath(path);
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted)
            throw qel_exception(qel::syserr::kCancelled, "Load Key");
        const QString typedUser = dialog.username(), typedPassword = dialog.password();
        m_keys.RememberKeyCredentials(typedUser, typedPassword);
        if (!file.OpenKey(path, qel::Chars(typedUser), qel::Chars(typedPassword), scratch))
            throw qel_exception(file.lastError, file.errorText);
    }
    if (file.PseudoBio.size() != qel::kEscrowedKeySize)
        throw qel_exception(qel::err::kInvalidParameter, "The key file '%s' holds no key of 32 bytes.",
                            qUtf8Printable(path));
    qel::EscrowKeyRequest(connection, m_keys.keyServerSession, qel::KeyDisplayName(path), file.PseudoBio.data());
    connection.Disconnect();
}

void KeyEscrow::ListEscrowedKeys(QWidget* owner, QStringList& names) {
    qel::CommManager connection;
    Connect(connection);
    KeyServerLogin(owner, connection);
    qel::ListKeysRequest(connection, m_keys.keyServerSession, names);
    connection.Disconnect();
}

void KeyEscrow::RetrieveEscrowedKey(QWidget* owner, const QString& keyName, qel::SecureBytes& key) {
    qel::CommManager connection;
    Connect(connection);
    KeyServerLogin(owner, connection);
    qel::RetrieveKeyRequest(connection, m_keys.keyServerSession, keyName, key);
    connection.Disconnect();
}
