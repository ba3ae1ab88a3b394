#pragma once

#include "gui/keys/TfrmKeyDialog.h"

class QLineEdit;
class QTabWidget;
class QWidget;

// Create Key: a new random key, written to a key file protected by a user
// name and password, or to a card protected by a passcode. Nothing is
// loaded; the key object that receives the new key is thrown away.
class TfrmRegisterUser : public TfrmKeyDialog {
    Q_OBJECT
public:
    explicit TfrmRegisterUser(QWidget* owner);

    // The key file the dialog created; empty until then, and for a card.
    QString createdKeyFile() const { return m_createdKeyFile; }

protected:
    void FormFirstPaint() override;
    void CheckActivePage() override;

private:
    void CheckPasswordPage();
    void CheckCardPage();
    void btnFindDirClick();

    QString m_createdKeyFile;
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
