/*
 * Update Key dialog: on the Password tab it rewrites an existing key file under new credentials,
 * or offers to create the file when it is missing. On the card tab it reopens the card with the
 * old passcode and writes the same key back under the new one. CheckActivePage picks the tab's
 * check, and each check does its work only after its own field checks. ReportFailure turns a
 * failed decryption into the unlock failure message and passes every other error to the base
 * dialog.
 */
#include "gui/keys/TfrmUpdateUser.h"
#include "gui/cards/CardWork.h"

#include "gui/window/DialogSeam.h"
#include "gui/window/TWaitCursor.h"
#include "core/QelException.h"
#include "cards/CardFactory.h"
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>

#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

TfrmUpdateUser::TfrmUpdateUser(QWidget* owner) : TfrmKeyDialog(owner) {
    setObjectName(QStringLiteral("frmUpdateUser"));
    setWindowTitle(QStringLiteral("Update Key"));
    auto* layout = new QVBoxLayout(this);

    m_pgUpdate = new QTabWidget(this);
    m_pgUpdate->setObjectName(QStringLiteral("pgUpdate"));
    layout->addWidget(m_pgUpdate);

    m_tsPassword = new QWidget(m_pgUpdate);
    m_tsPassword->setObjectName(QStringLiteral("tsPassword"));
    auto* page = new QVBoxLayout(m_tsPassword);
    auto* location = new QFormLayout;
    page->addLayout(location);
    // The combo is exposed through cboKeyFileLoc(), so its text can be filled in before the first
    // paint.
    m_cboKeyFileLoc = new KeyFileCombo(m_tsPassword);
    connect(addFindRow(location, QStringLiteral("Key File Location:"), m_cboKeyFileLoc), &QPushButton::clicked, this,
            &TfrmUpdateUser::btnFindDirClick);

    auto* current = new QGroupBox(QStringLiteral("Current"), m_tsPassword);
    current->setObjectName(QStringLiteral("grpCurrent"));
    auto* currentForm = new QFormLayout(current);
    m_edtUsername = addEdit(currentForm, "edtUsername", QStringLiteral("Username:"), false);
    m_edtPassword = addEdit(currentForm, "edtPassword", QStringLiteral("Password:"), true);
    page->addWidget(current);

    auto* fresh = new QGroupBox(QStringLiteral("New"), m_tsPassword);
    fresh->setObjectName(QStringLiteral("grpNew"));
    auto* newForm = new QFormLayout(fresh);
    m_edtNewUsername = addEdit(newForm, "edtNewUsername", QStringLiteral("Username:"), false);
    m_edtNewPassword = addEdit(newForm, "edtNewPassword", QStringLiteral("Password:"), true);
    m_edtConfPassword = addEdit(newForm, "edtConfPassword", QStringLiteral("Confirm Password:"), true);
    page->addWidget(fresh);
    m_pgUpdate->addTab(m_tsPassword, QStringLiteral("Password"));

    m_tsOrv = new QWidget(m_pgUpdate);
    m_tsOrv->setObjectName(QStringLiteral("tsOrv"));
    auto* card = new QVBoxLayout(m_tsOrv);
    card->addWidget(addCardTypeGroup(m_tsOrv));
    auto* cardForm = new QFormLayout;
    card->addLayout(cardForm);
    m_edtOldCardPswd = addEdit(cardForm, "edtOldCardPswd", QStringLiteral("Old Passcode:"), true);
    m_edtNewCardPswd = addEdit(cardForm, "edtNewCardPswd", QStringLiteral("New Passcode:"), true);
    m_edtConfCardPswd = addEdit(cardForm, "edtConfCardPswd", QStringLiteral("Confirm New Passcode:"), true);
    card->addStretch();
    m_pgUpdate->addTab(m_tsOrv, QStringLiteral("Pellcard"));

    finishLayout(layout);
}

void TfrmUpdateUser::FormFirstPaint() {
    m_pgUpdate->setCurrentWidget(m_tsPassword);
    // With a location already filled in, focus goes to the user name, and the cursor moves to the
    // end of the path so its file name stays in view. lineEdit() is checked because a combo
    // without an edit field returns null.
    if (!m_cboKeyFileLoc->currentText().isEmpty()) {
        m_edtUsername->setFocus();
        if (QLineEdit* edit = m_cboKeyFileLoc->lineEdit()) edit->setCursorPosition(edit->text().size());
    } else {
        m_cboKeyFileLoc->setFocus();
    }
}

void TfrmUpdateUser::btnFindDirClick() {
    QString path = m_cboKeyFileLoc->currentText();
    // setEditText puts the chosen path into the edit field without adding an item to the list.
    if (qel::BrowseKeyFile(this, path, true)) m_cboKeyFileLoc->setEditText(path);
}

void TfrmUpdateUser::CheckActivePage() {
    if (m_pgUpdate->currentWidget() == m_tsOrv)
        CheckCardPage();
    else
        CheckPasswordPage();
}

void TfrmUpdateUser::CheckPasswordPage() {
    // The current user name and password must pass the length check as well.
    CheckCredentialLength(m_edtUsername, m_edtPassword);
    if (m_edtNewPassword->text() != m_edtConfPassword->text())
        Refuse(m_edtNewPassword, QStringLiteral("The entered passwords do not match."));
    // The credentials the key ends with must reach the minimum too: empty new
    // ones keep the current ones.
    const QString newUser = m_edtNewUsername->text().isEmpty() ? m_edtUsername->text() : m_edtNewUsername->text();
    const QString newPassword = m_edtNewPassword->text().isEmpty() ? m_edtPassword->text() : m_edtNewPassword->text();
    if (!qel::CredentialsLongEnough(qel::Chars(newUser), qel::Chars(newPassword)))
        Refuse(m_edtNewUsername, qel::CredentialMinimumText());
    const QString path = m_cboKeyFileLoc->currentText();
    if (path.isEmpty()) Refuse(m_cboKeyFileLoc, QStringLiteral("Please specify a valid key file."));

    qel::KeyFile keyFile;
    qel::CryptoModule scratch(false);
    // For an existing file, UpdateKey receives the new fields exactly as typed, blanks included,
    // not the fallback values.
    if (QFileInfo::exists(path)) {
        if (!keyFile.UpdateKey(path, qel::Chars(m_edtUsername->text()), qel::Chars(m_edtPassword->text()),
                               qel::Chars(m_edtNewUsername->text()), qel::Chars(m_edtNewPassword->text()), scratch))
            throw qel_exception(keyFile.lastError, keyFile.errorText);
        // Return here so that an existing file is never offered for creation.
        return;
    }
    // Any answer other than Yes returns without an exception and without creating a file.
    if (DialogSeam::messageBox(this, DialogSeam::Icon::Question, QStringLiteral("Create Key File"),
                               QStringLiteral("The specified key file does not exist.\n\nDo you wish to create a new "
                                              "one?"),
                               QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // A new file is built from the New fields alone; the Current fields play no part in it.
    const qel::SecureBytes user = qel::Utf16Bytes(qel::Chars(m_edtNewUsername->text()));
    const qel::SecureBytes password = qel::Utf16Bytes(qel::Chars(m_edtNewPassword->text()));
    if (!keyFile.CreateKey(path, user.data(), static_cast<uint32_t>(user.size()), password.data(),
                           static_cast<uint32_t>(password.size()), scratch))
        throw qel_exception(keyFile.lastError, keyFile.errorText);
}

void TfrmUpdateUser::CheckCardPage() {
    if (m_edtOldCardPswd->text().isEmpty()) Refuse(m_edtOldCardPswd, QStringLiteral("Please enter the old passcode."));
    if (m_edtNewCardPswd->text().isEmpty()) Refuse(m_edtNewCardPswd, QStringLiteral("Please enter the new passcode."));
    if (m_edtNewCardPswd->text() != m_edtConfCardPswd->text())
        Refuse(m_edtNewCardPswd, QStringLiteral("The passcodes do not match."));

    // The wait cursor lasts for the rest of the method, covering every step on the card.
    TWaitCursor wait;
    std::unique_ptr<qel::OrvCard> card = qel::CreateCard(static_cast<qel::CardType>(cardTypeIndex()));
    const QString oldPin = m_edtOldCardPswd->text(), newPin = m_edtNewCardPswd->text();
    // The order matters: open with the old passcode, read the key, set the new passcode, then
    // write the same key back, so only its protection changes.
    RunCardWork([&] {
        card->Open(qel::Chars(oldPin), false);
        card->ReadCardKey();
        card->SetPasscode(qel::Chars(newPin));
        card->WriteCardKey();
    });
    // Set only after all four card steps have returned.
    m_updatedCard = true;
}

void TfrmUpdateUser::ReportFailure(const qel_exception& e) {
    // A decryption failure gets its own message through ShowUnlockFailure instead of the generic
    // error report.
    if (e.code() == qel::err::kDecryptFailed) {
        ShowUnlockFailure();
        return;
    }
    TfrmKeyDialog::ReportFailure(e);
}
