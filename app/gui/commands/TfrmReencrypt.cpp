/*
 * Builds the Re-encrypt dialog: a group of three format choices, a "new key" check box that
 * enables the key file, user name and password fields, and OK/Cancel buttons. After the dialog
 * closes, the caller reads targetFormat and newKey, and then calls OpenNewKey to load the chosen
 * key into a CryptoModule. OpenNewKey clears the password field and throws qel_exception on an
 * empty path or on a key file that does not open. The password field is wiped again when the
 * dialog is destroyed.
 */
#include "gui/commands/TfrmReencrypt.h"

#include "core/QelException.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/OkCancelButtons.h"
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

TfrmReencrypt::TfrmReencrypt(int fileFormat, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmReencrypt"));
    setWindowTitle(QStringLiteral("Re-encrypt Files"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Encrypts each encrypted file again in place, in another file format, "
                                            "under another key, or both. No plain copy reaches the disk."),
                             this);
    intro->setObjectName(QStringLiteral("lblIntro"));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* formats = new QGroupBox(QStringLiteral("File format"), this);
    formats->setObjectName(QStringLiteral("grpFormat"));
    auto* formatsLayout = new QVBoxLayout(formats);
    m_rgFormat = new QButtonGroup(formats);
    m_rgFormat->setObjectName(QStringLiteral("rgFormat"));
    const QString items[] = {
        QStringLiteral("Keep each file's format"),
        QStringLiteral("Format 1: every installation reads it, but repeated content shows and changes go unnoticed"),
        QStringLiteral(
            "Format 2: authenticated, hides all patterns and detects every change (this version and later)")};
    // Each button's id equals its index, 0 to 2, so checkedId has the same meaning as
    // targetFormat: 0 keeps each file's format, and 1 and 2 name a format.
    for (int i = 0; i < 3; ++i) {
        auto* radio = new QRadioButton(items[i], formats);
        radio->setObjectName(QStringLiteral("rbFormat%1").arg(i));
        m_rgFormat->addButton(radio, i);
        formatsLayout->addWidget(radio);
    }
    // Any other value, for example 0 or 5, selects "Keep each file's format", so exactly one
    // button is checked from the start.
    m_rgFormat->button(fileFormat == 1 || fileFormat == 2 ? fileFormat : 0)->setChecked(true);
    layout->addWidget(formats);

    m_chkNewKey = new QCheckBox(QStringLiteral("Encrypt under a new key"), this);
    m_chkNewKey->setObjectName(QStringLiteral("chkNewKey"));
    layout->addWidget(m_chkNewKey);
    auto* keyFields = new QFormLayout;
    auto* fileRow = new QHBoxLayout;
    m_edtKeyFile = new QLineEdit(this);
    m_edtKeyFile->setObjectName(QStringLiteral("edtKeyFile"));
    m_edtKeyFile->setMinimumWidth(320);
    m_btnKeyFile = new QPushButton(QStringLiteral("Browse..."), this);
    m_btnKeyFile->setObjectName(QStringLiteral("btnKeyFile"));
    fileRow->addWidget(m_edtKeyFile);
    fileRow->addWidget(m_btnKeyFile);
    keyFields->addRow(QStringLiteral("Key file:"), fileRow);
    m_edtUsername = new QLineEdit(this);
    m_edtUsername->setObjectName(QStringLiteral("edtUsername"));
    keyFields->addRow(QStringLiteral("User name:"), m_edtUsername);
    m_edtPassword = new QLineEdit(this);
    m_edtPassword->setObjectName(QStringLiteral("edtPassword"));
    m_edtPassword->setEchoMode(QLineEdit::Password);
    keyFields->addRow(QStringLiteral("Password:"), m_edtPassword);
    layout->addLayout(keyFields);

    const OkCancelButtons buttons(this);
    layout->addWidget(buttons.box);
    connect(m_chkNewKey, &QCheckBox::toggled, this, &TfrmReencrypt::UpdateKeyFields);
    connect(m_btnKeyFile, &QPushButton::clicked, this, &TfrmReencrypt::btnKeyFileClick);
    // Called once here so the key fields start disabled to match the unchecked box; after that the
    // toggled signal keeps them in step.
    UpdateKeyFields();
}

TfrmReencrypt::~TfrmReencrypt() {
    // This wipe also runs when OpenNewKey was never called, for example when the dialog was
    // cancelled.
    WipePassword();
}

int TfrmReencrypt::targetFormat() const {
    // checkedId returns -1 when no button is checked; std::max turns that into 0, "keep each
    // file's format".
    return std::max(0, m_rgFormat->checkedId());
}

bool TfrmReencrypt::newKey() const {
    return m_chkNewKey->isChecked();
}

void TfrmReencrypt::UpdateKeyFields() {
    // All four key widgets follow the check box together, enabled only while a new key is asked
    // for.
    for (QWidget* w : {static_cast<QWidget*>(m_edtKeyFile), static_cast<QWidget*>(m_btnKeyFile),
                       static_cast<QWidget*>(m_edtUsername), static_cast<QWidget*>(m_edtPassword)})
        w->setEnabled(m_chkNewKey->isChecked());
}

void TfrmReencrypt::btnKeyFileClick() {
    const QString file =
        DialogSeam::openFileName(this, QStringLiteral("New Key File"), QFileInfo(m_edtKeyFile->text()).absolutePath(),
                                 QStringLiteral("Key files (*.uky);;All files (*)"));
    // A cancelled file dialog returns an empty string, which leaves the field as it was.
    if (!file.isEmpty()) m_edtKeyFile->setText(file);
}

void TfrmReencrypt::WipePassword() {
    // The line edit's own buffer is overwritten before it is let go.
    m_edtPassword->setText(QString(m_edtPassword->text().size(), QLatin1Char('0')));
    m_edtPassword->clear();
}

void TfrmReencrypt::OpenNewKey(qel::CryptoModule& target) {
    // Trimmed, so a path of only spaces counts as empty and throws before the user name or
    // password is read.
    const QString path = m_edtKeyFile->text().trimmed();
    if (path.isEmpty()) throw qel_exception(0, "Please specify a valid key file.");
    std::u16string user = m_edtUsername->text().toStdU16String();
    std::u16string password = m_edtPassword->text().toStdU16String();
    // The password is first copied into a local string, so the field is cleared before OpenKey
    // runs, whether or not the key then opens.
    WipePassword();
    qel::KeyFile file;
    const bool opened = file.OpenKey(path, user, password, target);
    // Both local copies are zero-filled after OpenKey returns and before the possible throw, so
    // the success path and the failure path both wipe them.
    std::fill(password.begin(), password.end(), u'\0');
    std::fill(user.begin(), user.end(), u'\0');
    // The exception carries the key file's own error code and text.
    if (!opened) throw qel_exception(file.lastError, file.errorText);
}
