/*
 * Builds the key server login dialog: a banner label, user name and password fields, a sign-up
 * link and Login and Cancel buttons. The overridden accept keeps the dialog open until both fields
 * hold text. After acceptance the caller reads username and password, then calls WipeFields.
 */
#include "gui/escrow/TfrmKeyServerLogin.h"

#include "gui/window/DialogSeam.h"
#include "gui/window/ErrorReporter.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

TfrmKeyServerLogin::TfrmKeyServerLogin(QWidget* owner, const QString& signUpUrl)
    : QDialog(owner), m_signUpUrl(signUpUrl) {
    setObjectName(QStringLiteral("frmKeyServerLogin"));
    setWindowTitle(QStringLiteral("Drovanix Key Server Login"));
    auto* layout = new QVBoxLayout(this);

    // The picture band.
    auto* band = new QLabel(QStringLiteral("Drovanix Key Server"), this);
    band->setObjectName(QStringLiteral("imgBanner"));
    band->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    band->setMinimumHeight(56);
    band->setContentsMargins(16, 0, 16, 0);
    band->setStyleSheet(QStringLiteral("QLabel { color: white; font-size: 16pt; font-weight: bold; "
                                       "background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #1d3f6e, "
                                       "stop:1 #3d7cc9); }"));
    layout->addWidget(band);

    auto* group = new QGroupBox(QStringLiteral("Key server account"), this);
    group->setObjectName(QStringLiteral("grpLogin"));
    auto* form = new QFormLayout(group);
    m_edtUsername = new QLineEdit(group);
    m_edtUsername->setObjectName(QStringLiteral("edtUsername"));
    m_edtUsername->setMinimumWidth(240);
    form->addRow(QStringLiteral("Username:"), m_edtUsername);
    m_edtPassword = new QLineEdit(group);
    m_edtPassword->setObjectName(QStringLiteral("edtPassword"));
    m_edtPassword->setEchoMode(QLineEdit::Password);
    m_edtPassword->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 9679; }"));
    form->addRow(QStringLiteral("Password:"), m_edtPassword);
    m_lblSignUp = new QLabel(
        QStringLiteral("No account on the key server yet? Click <a href=\"signup\">here</a> to sign up."), group);
    m_lblSignUp->setObjectName(QStringLiteral("lblSignUp"));
    m_lblSignUp->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // With no sign-up URL the label is hidden, so its link cannot be clicked.
    m_lblSignUp->setVisible(!m_signUpUrl.isEmpty());
    // The link's own href is ignored; every click goes to lblSignUpLinkClick, which opens
    // m_signUpUrl.
    connect(m_lblSignUp, &QLabel::linkActivated, this, [this] { lblSignUpLinkClick(); });
    form->addRow(m_lblSignUp);
    layout->addWidget(group);

    auto* buttons = new QDialogButtonBox(this);
    auto* login = buttons->addButton(QStringLiteral("Login"), QDialogButtonBox::AcceptRole);
    login->setObjectName(QStringLiteral("btnLogin"));
    login->setDefault(true);
    auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &TfrmKeyServerLogin::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TfrmKeyServerLogin::reject);
    layout->addWidget(buttons);
    // SetFixedSize pins the dialog to its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QString TfrmKeyServerLogin::username() const {
    return m_edtUsername->text();
}

QString TfrmKeyServerLogin::password() const {
    return m_edtPassword->text();
}

// Once this runs, username() and password() return empty strings.
void TfrmKeyServerLogin::WipeFields() {
    for (QLineEdit* edit : {m_edtUsername, m_edtPassword}) {
        // Once the field lets go of its text, this copy is its only holder,
        // and filling it overwrites the characters where they were typed.
        QString text = edit->text();
        edit->clear();
        text.fill(u'0');
    }
}

// Moves focus to the user name field each time the dialog is shown, after the base class has shown
// it.
void TfrmKeyServerLogin::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    m_edtUsername->setFocus();
}

// Both the Login button and Enter come through here. With either field empty it shows an error and
// returns without accepting, so exec keeps waiting.
void TfrmKeyServerLogin::accept() {
    if (m_edtUsername->text().isEmpty() || m_edtPassword->text().isEmpty()) {
        DialogSeam::messageBox(this, DialogSeam::Icon::Error, windowTitle(),
                               QStringLiteral("Please enter your username and password."));
        return;
    }
    QDialog::accept();
}

// A URL that does not parse, one with another scheme, and one the desktop fails to open all end in
// the same error box, which quotes the configured text.
void TfrmKeyServerLogin::lblSignUpLinkClick() {
    const QUrl url(m_signUpUrl);
    // Only web addresses: the setting must not start programs or open files.
    if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http") ||
        !QDesktopServices::openUrl(url))
        ErrorReporter::ShowErrorBox(1155, QStringLiteral("The sign-up page '%1' could not be opened").arg(m_signUpUrl),
                                    this, windowTitle());
}
