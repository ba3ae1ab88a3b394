#pragma once

#include <QDialog>

#include <cstdint>
#include <string>

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QPushButton;

namespace qel {
class CryptoModule;
}

// The question of the Re-encrypt command: the file format the files go to
// (or each keeps its own), and optionally a new key, given as a key file
// with its user name and password, that they go under.
class TfrmReencrypt : public QDialog {
    Q_OBJECT
public:
    // `fileFormat`: the format chosen at first (the setting's).
    explicit TfrmReencrypt(int fileFormat, QWidget* parent = nullptr);
    ~TfrmReencrypt() override;

    // 0: each file keeps its format; otherwise 1 or 2.
    int targetFormat() const;
    bool newKey() const;

    // Opens the new key into `target`; raises qel_exception with the key
    // file's error when it does not open. The password field is cleared.
    void OpenNewKey(qel::CryptoModule& target);

    QButtonGroup* rgFormat() const { return m_rgFormat; }
    QCheckBox* chkNewKey() const { return m_chkNewKey; }
    QLineEdit* edtKeyFile() const { return m_edtKeyFile; }
    QLineEdit* edtUsername() const { return m_edtUsername; }
    QLineEdit* edtPassword() const { return m_edtPassword; }

private:
    void btnKeyFileClick();
    void UpdateKeyFields();
    void WipePassword();

    QButtonGroup* m_rgFormat;
    QCheckBox* m_chkNewKey;
    QLineEdit* m_edtKeyFile;
    QPushButton* m_btnKeyFile;
    QLineEdit* m_edtUsername;
    QLineEdit* m_edtPassword;
};
