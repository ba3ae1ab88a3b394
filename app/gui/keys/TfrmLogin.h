#pragma once

#include "gui/keys/TfrmKeyDialog.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTabWidget;
class QWidget;

namespace qel {
class CryptoModule;
}

// Load Key: opens a key file with a user name and password, or reads the
// key from a card with its passcode, into the target key object. OK means
// the target holds the key; the caller reads the key file location and the
// credentials of the Password page. Any failed attempt clears the target.
// Only a card's key can be saved in the single sign-on store.
class TfrmLogin : public TfrmKeyDialog {
    Q_OBJECT
public:
    TfrmLogin(QWidget* owner, qel::CryptoModule& target);

    KeyFileCombo* cboKeyFileLoc() const { return m_cboKeyFileLoc; }
    // Names the file that needs the key above the pages (none: no line);
    // `keyLoaded` says whether a key is loaded that did not open it.
    void setRequestingFile(const QString& path, bool keyLoaded = true);
    QString keyFilePath() const;
    // After OK: the key came from a card, not from the key file named in
    // the location box; cardName() is the card's type ("Pellcard").
    bool keyFromCard() const { return m_keyFromCard; }
    QString cardName() const;
    QString username() const;
    QString password() const;

    void pgLoginChange();

protected:
    void FormFirstPaint() override;
    void CheckActivePage() override;
    void ReportFailure(const qel_exception& e) override;

private:
    void CheckPasswordPage();
    void CheckCardPage();
    void btnFindDirClick();

    qel::CryptoModule& m_target;
    QTabWidget* m_pgLogin;
    QWidget* m_tsPassword;
    QWidget* m_tsOrv;
    KeyFileCombo* m_cboKeyFileLoc;
    QLineEdit* m_edtUsername;
    QLineEdit* m_edtPassword;
    QLineEdit* m_edtPIN;
    QCheckBox* m_chkSSO;
    QLabel* m_lblRequestingFile;
    bool m_keyFromCard = false;
};
