#pragma once

#include "gui/keys/TfrmKeyDialog.h"

class QLineEdit;

// Save Downloaded Key: where a key fetched from the key server is to be
// kept and the user name and password that will protect it. OK only says
// that the fields are valid; the caller writes the file.
class TfrmSaveKey : public TfrmKeyDialog {
    Q_OBJECT
public:
    TfrmSaveKey(QWidget* owner, const QString& keyName);

    QString folder() const;
    QString username() const;
    QString password() const;
    // folder/keyName.uky
    QString keyFilePath() const;

protected:
    void FormFirstPaint() override;
    void CheckActivePage() override;

private:
    void btnFindDirClick();

    QString m_keyName;
    QLineEdit* m_edtKeyFileLoc;
    QLineEdit* m_edtUsername;
    QLineEdit* m_edtPassword;
    QLineEdit* m_edtConfPassword;
};
