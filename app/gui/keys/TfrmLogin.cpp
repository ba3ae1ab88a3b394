/*
 * Builds the Load Key dialog, which has a password tab and a card tab. The password tab opens a
 * key file with a user name and password. The card tab reads the key from a card with its passcode
 * and can save that key to the sign-on store. On OK, the base accept calls CheckActivePage, which
 * puts the key into the caller's CryptoModule `m_target`. On any failure ReportFailure zeroizes
 * that key before showing the error. The caller reads the path, credentials and card type back
 * through the accessors.
 */
#include "gui/keys/TfrmLogin.h"
#include "gui/cards/CardWork.h"

#include "gui/window/TWaitCursor.h"
#include "core/NativeName.h"
#include "core/QelException.h"
#include "cards/CardFactory.h"
#include "keys/KeyFile.h"
#include "keys/SingleSignOnStore.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

TfrmLogin::TfrmLogin(QWidget* owner, qel::CryptoModule& target) : TfrmKeyDialog(owner), m_target(target) {
    setObjectName(QStringLiteral("frmLogin"));
    setWindowTitle(QStringLiteral("Load Key"));
    auto* layout = new QVBoxLayout(this);

    m_lblRequestingFile = new QLabel(this);
    m_lblRequestingFile->setObjectName(QStringLiteral("lblRequestingFile"));
    m_lblRequestingFile->setWordWrap(true);
    // Plain text, so file names are shown literally and never read as markup.
    m_lblRequestingFile->setTextFormat(Qt::PlainText);
    m_lblRequestingFile->hide();
    layout->addWidget(m_lblRequestingFile);

    m_pgLogin = new QTabWidget(this);
    m_pgLogin->setObjectName(QStringLiteral("pgLogin"));
    layout->addWidget(m_pgLogin);

    m_tsPassword = new QWidget(m_pgLogin);
    m_tsPassword->setObjectName(QStringLiteral("tsPassword"));
    auto* form = new QFormLayout(m_tsPassword);
    m_cboKeyFileLoc = new KeyFileCombo(m_tsPassword);
    connect(addFindRow(form, QStringLiteral("Key File Location:"), m_cboKeyFileLoc), &QPushButton::clicked, this,
            &TfrmLogin::btnFindDirClick);
    m_edtUsername = addEdit(form, "edtUsername", QStringLiteral("Username:"), false);
    m_edtPassword = addEdit(form, "edtPassword", QStringLiteral("Password:"), true);
    m_pgLogin->addTab(m_tsPassword, QStringLiteral("Password"));

    m_tsOrv = new QWidget(m_pgLogin);
    m_tsOrv->setObjectName(QStringLiteral("tsOrv"));
    auto* card = new QVBoxLayout(m_tsOrv);
    card->addWidget(addCardTypeGroup(m_tsOrv));
    auto* cardForm = new QFormLayout;
    card->addLayout(cardForm);
    m_edtPIN = addEdit(cardForm, "edtPIN", QStringLiteral("Passcode:"), true);
    card->addStretch();
    m_pgLogin->addTab(m_tsOrv, QStringLiteral("Pellcard"));

    // The save option sits below the tabs rather than on one; pgLoginChange enables it only while
    // the card tab is shown.
    auto* pnlSSO = new QWidget(this);
    pnlSSO->setObjectName(QStringLiteral("pnlSSO"));
    auto* ssoLayout = new QVBoxLayout(pnlSSO);
    ssoLayout->setContentsMargins(0, 0, 0, 0);
    m_chkSSO = new QCheckBox(QStringLiteral("Save credentials"), pnlSSO);
    m_chkSSO->setObjectName(QStringLiteral("chkSSO"));
    m_chkSSO->setToolTip(QStringLiteral(
        "The card's key is kept for you, and for your other Drovanix applications, without the card or its passcode "
        "until the computer restarts; Unload Key does not end that. Tools > Forget Single Sign-on removes it at "
        "once."));
    ssoLayout->addWidget(m_chkSSO);
    layout->addWidget(pnlSSO);

    connect(m_pgLogin, &QTabWidget::currentChanged, this, &TfrmLogin::pgLoginChange);
    finishLayout(layout);
}

void TfrmLogin::setRequestingFile(const QString& path, bool keyLoaded) {
    // Only the part after the last slash goes into the sentence, and the full path becomes the
    // tooltip. For example, "/data/report.bin" shows "report.bin". With no slash, lastIndexOf
    // gives -1 and mid(0) keeps the whole name.
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString text = keyLoaded
                             ? QStringLiteral("The loaded key does not open '%1'. Load the key it was encrypted "
                                              "with.")
                             : QStringLiteral("A key is needed to open '%1'. Load the key it was encrypted with.");
    m_lblRequestingFile->setText(text.arg(qel::DisplayPath(path.mid(slash + 1))));
    m_lblRequestingFile->setToolTip(qel::DisplayPath(path));
    // An empty path hides the label.
    m_lblRequestingFile->setVisible(!path.isEmpty());
}

QString TfrmLogin::cardName() const {
    // Index 1 gives the second type's name; anything else gives the first, matching the group's
    // order.
    return cardTypeIndex() == 1 ? QStringLiteral("PellcardRF") : QStringLiteral("Pellcard");
}

QString TfrmLogin::keyFilePath() const {
    return m_cboKeyFileLoc->currentText();
}

QString TfrmLogin::username() const {
    return m_edtUsername->text();
}

QString TfrmLogin::password() const {
    return m_edtPassword->text();
}

void TfrmLogin::FormFirstPaint() {
    {
        // Showing the page is not the user's change of pages.
        const QSignalBlocker quiet(m_pgLogin);
        m_pgLogin->setCurrentWidget(m_tsPassword);
    }
    // Disabled at first because the password tab is shown first.
    m_chkSSO->setEnabled(false);
    m_chkSSO->setText(QStringLiteral("Save credentials for use in other %1 applications").arg("Drovanix"));
    // With a preset key file, the user name is the next thing to type. The cursor goes to the
    // path's end so that its file name shows; otherwise the path box takes focus.
    if (!m_cboKeyFileLoc->currentText().isEmpty()) {
        m_edtUsername->setFocus();
        if (QLineEdit* edit = m_cboKeyFileLoc->lineEdit()) edit->setCursorPosition(edit->text().size());
    } else {
        m_cboKeyFileLoc->setFocus();
    }
    raise();
    activateWindow();
}

void TfrmLogin::pgLoginChange() {
    const bool card = m_pgLogin->currentWidget() == m_tsOrv;
    m_chkSSO->setEnabled(card);
    (card ? m_edtPIN : m_edtUsername)->setFocus();
}

void TfrmLogin::btnFindDirClick() {
    // The chooser starts from the typed path; a cancelled browse leaves the text as it was.
    QString path = m_cboKeyFileLoc->currentText();
    if (qel::BrowseKeyFile(this, path, true)) m_cboKeyFileLoc->setEditText(path);
}

void TfrmLogin::CheckActivePage() {
    // Set before the check, so it records which page the last attempt used even when that attempt
    // failed.
    m_keyFromCard = m_pgLogin->currentWidget() == m_tsOrv;
    if (m_keyFromCard)
        CheckCardPage();
    else
        CheckPasswordPage();
}

void TfrmLogin::CheckPasswordPage() {
    // The credential length is checked first, then the path, then the file is opened. OpenKey's
    // own code and text become the exception, so a decrypt failure reaches ReportFailure as the
    // unlock message.
    CheckCredentialLength(m_edtUsername, m_edtPassword);
    const QString path = keyFilePath();
    if (path.isEmpty()) Refuse(m_cboKeyFileLoc, QStringLiteral("Please specify a valid key file."));
    qel::KeyFile keyFile;
    if (!keyFile.OpenKey(path, qel::Chars(m_edtUsername->text()), qel::Chars(m_edtPassword->text()), m_target))
        throw qel_exception(keyFile.lastError, keyFile.errorText);
}

void TfrmLogin::CheckCardPage() {
    if (m_edtPIN->text().isEmpty()) Refuse(m_edtPIN, QStringLiteral("Please enter the passcode."));

    TWaitCursor wait;
    // The checked button id is cast straight to qel::CardType, so the group's order must match
    // that enumeration.
    std::unique_ptr<qel::OrvCard> card = qel::CreateCard(static_cast<qel::CardType>(cardTypeIndex()));
    const QString pin = m_edtPIN->text();
    // The card is opened with the passcode and its key read inside RunCardWork. Afterwards
    // PseudoBio holds the key bytes handed to the target.
    RunCardWork([&] {
        card->Open(qel::Chars(pin), false);
        card->ReadCardKey();
    });
    if (!m_target.SetCipherKey(card->PseudoBio.data(), static_cast<uint32_t>(card->PseudoBio.size())))
        throw qel_exception(m_target.GetLastError(), "SetCipherKey");

    // The key is saved only after the target has accepted it. A failed save still raises, and
    // ReportFailure then zeroizes the key just set.
    if (m_chkSSO->isEnabled() && m_chkSSO->isChecked()) {
        qel::SingleSignOnStore::Entry entry;
        card->PseudoU5(entry.u5);
        entry.fek = card->PseudoBio;
        // The composite key passes through a 20-byte stack buffer. `length` goes in as the buffer
        // size and is read back as the count to copy, and the buffer is wiped once copied. The
        // entry goes to the process's store from qel::SingleSignOn().
        uint8_t composite[20];
        uint32_t length = sizeof composite;
        if (!card->CompositeKey(false, entry.keyMask, composite, length))
            throw qel_exception(card->lastError, card->errorText);
        entry.userKey.assign(composite, composite + length);
        qel::SecureWipe(composite, sizeof composite);
        qel::SingleSignOn().WriteEntry(entry);
    }
}

void TfrmLogin::ReportFailure(const qel_exception& e) {
    // Zeroized on every failure, including a refused field or a failed save after SetCipherKey, so
    // a failed OK never leaves a key in the target.
    m_target.ZeroizeCipherKey();
    // A decrypt failure means wrong credentials. The generic unlock message and the input pause
    // replace the error box.
    if (e.code() == qel::err::kDecryptFailed) {
        ShowUnlockFailure();
        return;
    }
    TfrmKeyDialog::ReportFailure(e);
}
