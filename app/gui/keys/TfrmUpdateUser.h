#pragma once

#include "gui/keys/TfrmKeyDialog.h"

class QGroupBox;
class QLineEdit;
class QTabWidget;
class QWidget;

// Update Key: rewrites a key file under a new user name and password (or
// creates one where the file does not exist yet), or a card's key record
// under a new passcode. The key itself never changes and nothing is loaded.
class TfrmUpdateUser : public TfrmKeyDialog {
    Q_OBJECT
public:
    explicit TfrmUpdateUser(QWidget* owner);

    KeyFileCombo* cboKeyFileLoc() const { return m_cboKeyFileLoc; }
    // After OK: a card's key was written under the new passcode.
    bool updatedCard() const { return m_updatedCard; }

protected:
    void FormFirstPaint() override;
    void CheckActivePage() override;
    void ReportFailure(const qel_exception& e) override;

private:
    void CheckPasswordPage();
    void CheckCardPage();
    void btnFindDirClick();

    QTabWidget* m_pgUpdate;
    QWidget* m_tsPassword;
    QWidget* m_tsOrv;
    KeyFileCombo* m_cboKeyFileLoc;
    QLineEdit* m_edtUsername;
    QLineEdit* m_edtPassword;
    QLineEdit* m_edtNewUsername;
    QLineEdit* m_edtNewPassword;
    QLineEdit* m_edtConfPassword;
    QLineEdit* m_edtOldCardPswd;
    QLineEdit* m_edtNewCardPswd;
    QLineEdit* m_edtConfCardPswd;
    bool m_updatedCard = false;
};
