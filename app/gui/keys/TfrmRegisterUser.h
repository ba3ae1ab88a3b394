#pragma once

#include "core/SecureBytes.h"

#include "gui/keys/TfrmKeyDialog.h"

class QLineEdit;
class QTabWidget;
class QWidget;

// Create Key: a new random key, written to a key file protected by a user
// name and password, or to a card protected by a passcode. The dialog loads
// nothing itself; a card's new key is kept for the caller to load, since
// the card is the only place it exists.
class TfrmRegisterUser : public TfrmKeyDialog {
    Q_OBJECT
public:
    explicit TfrmRegisterUser(QWidget* owner);

    // The key file the dialog created; empty until then, and for a card.
    QString createdKeyFile() const { return m_createdKeyFile; }
    // The key written to a card, and the card's type; empty until then, and
    // for a key file.
    const qel::SecureBytes& createdCardKey() const { return m_createdCardKey; }
    QString createdCardName() const {
        return cardTypeIndex() == 1 ? QStringLiteral("PellcardRF") : QStringLiteral("Pellcard");
    }

protected:
    void FormFirstPaint() override;
    void CheckActivePage() override;

private:
    void CheckPasswordPage();
    void CheckCardPage();
    void btnFindDirClick();

    QString m_createdKeyFile;
    qel::SecureBytes m_createdCardKey;
    QTabWidget* m_pgRegisterUser;
    QWidget* m_tsPassword;
    QWidget* m_tsOrv;
    QLineEdit* m_edtUsername;
    QLineEdit* m_edtPassword;
    QLineEdit* m_edtConfPassword;
    QLineEdit* m_edtKeyFileLoc;
    QLineEdit* m_edtPin;
    QLineEdit* m_edtConfPin;
};
