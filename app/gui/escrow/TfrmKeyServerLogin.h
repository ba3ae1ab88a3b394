#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Drovanix Key Server Login: the key server account's user name and
// password, and a link to the page where a new user signs up (shown only
// when the settings name one). OK closes only with both fields filled.
class TfrmKeyServerLogin : public QDialog {
    Q_OBJECT
public:
    TfrmKeyServerLogin(QWidget* owner, const QString& signUpUrl);

    QString username() const;
    QString password() const;
    // Overwrites what was typed, once the caller has taken it into a
    // wiping buffer.
    void WipeFields();

    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void lblSignUpLinkClick();

    QString m_signUpUrl;
    QLineEdit* m_edtUsername;
    QLineEdit* m_edtPassword;
    QLabel* m_lblSignUp;
};
