/*
 * Create Key dialog: builds a Password tab and a card tab, and on validation creates a new key on
 * whichever tab is current. CheckActivePage routes to the check for that tab. The password path
 * asks before overwriting, makes any missing folder, writes a new key file and records its
 * absolute path. The card path opens the card, asks before replacing a key already on it, then
 * generates and writes a new key and keeps its bytes. Those two recorded results are all the
 * caller reads afterwards.
 */
#include "gui/keys/TfrmRegisterUser.h"
#include "gui/cards/CardWork.h"

#include "gui/window/TWaitCursor.h"
#include "core/QelException.h"
#include "cards/CardFactory.h"
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>
#include <qel/SystemError.h>

#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

namespace {

// Creates the folder with every missing parent; the system's code on failure.
void MakeFolder(const QString& folder) {
    // The error_code overload reports failure as a value instead of throwing filesystem_error; a
    // folder that already exists is not an error and leaves ec clear.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdU16String()), ec);
    // Only the system's numeric code is passed on, together with the folder text.
    if (ec)
        throw qel_exception::FromErrno(ec.value(), QStringLiteral("Could not create folder [%1].").arg(folder), true);
}

} // namespace

// The object names set here on the dialog, tabs and edits are what findChild lookups by name rely
// on, such as the ones that fill edtUsername and edtPassword from outside.
TfrmRegisterUser::TfrmRegisterUser(QWidget* owner) : TfrmKeyDialog(owner) {
    setObjectName(QStringLiteral("frmRegisterUser"));
    setWindowTitle(QStringLiteral("Create Key"));
    auto* layout = new QVBoxLayout(this);

    m_pgRegisterUser = new QTabWidget(this);
    m_pgRegisterUser->setObjectName(QStringLiteral("pgRegisterUser"));
    layout->addWidget(m_pgRegisterUser);

    m_tsPassword = new QWidget(m_pgRegisterUser);
    m_tsPassword->setObjectName(QStringLiteral("tsPassword"));
    auto* form = new QFormLayout(m_tsPassword);
    // The final addEdit flag is false only for the user name; every password and passcode field
    // passes true.
    m_edtUsername = addEdit(form, "edtUsername", QStringLiteral("Username:"), false);
    m_edtPassword = addEdit(form, "edtPassword", QStringLiteral("Password:"), true);
    m_edtConfPassword = addEdit(form, "edtConfPassword", QStringLiteral("Confirm Password:"), true);
    m_edtKeyFileLoc = new QLineEdit(m_tsPassword);
    m_edtKeyFileLoc->setObjectName(QStringLiteral("edtKeyFileLoc"));
    // addFindRow returns the row's button; its click opens the key file browser.
    QPushButton* find = addFindRow(form, QStringLiteral("Key File Location:"), m_edtKeyFileLoc);
    connect(find, &QPushButton::clicked, this, &TfrmRegisterUser::btnFindDirClick);
    m_pgRegisterUser->addTab(m_tsPassword, QStringLiteral("Password"));

    m_tsOrv = new QWidget(m_pgRegisterUser);
    m_tsOrv->setObjectName(QStringLiteral("tsOrv"));
    auto* card = new QVBoxLayout(m_tsOrv);
    card->addWidget(addCardTypeGroup(m_tsOrv));
    auto* cardForm = new QFormLayout;
    card->addLayout(cardForm);
    m_edtPin = addEdit(cardForm, "edtPin", QStringLiteral("Passcode:"), true);
    m_edtConfPin = addEdit(cardForm, "edtConfPin", QStringLiteral("Confirm Passcode:"), true);
    card->addStretch();
    // The card tab comes second; CheckActivePage tells the tabs apart by comparing widgets, not
    // indexes.
    m_pgRegisterUser->addTab(m_tsOrv, QStringLiteral("Pellcard"));

    finishLayout(layout);
}

void TfrmRegisterUser::FormFirstPaint() {
    m_pgRegisterUser->setCurrentWidget(m_tsPassword);
    // Fill the location only when it is empty, so a path already set before the first paint is
    // kept.
    if (m_edtKeyFileLoc->text().isEmpty()) m_edtKeyFileLoc->setText(qel::DefaultKeyFilePath());
}

void TfrmRegisterUser::btnFindDirClick() {
    QString path = m_edtKeyFileLoc->text();
    // BrowseKeyFile takes the path by reference; the field changes only when it returns true, so a
    // cancelled browse leaves the typed path alone.
    if (qel::BrowseKeyFile(this, path, false)) m_edtKeyFileLoc->setText(path);
}

void TfrmRegisterUser::CheckActivePage() {
    if (m_pgRegisterUser->currentWidget() == m_tsOrv)
        CheckCardPage();
    else
        CheckPasswordPage();
}

void TfrmRegisterUser::CheckPasswordPage() {
    CheckCredentialLength(m_edtUsername, m_edtPassword);
    if (m_edtPassword->text() != m_edtConfPassword->text())
        Refuse(m_edtPassword, QStringLiteral("The entered passwords do not match."));
    const QString path = m_edtKeyFileLoc->text();
    if (path.isEmpty()) Refuse(m_edtKeyFileLoc, QStringLiteral("Please specify a valid key file."));

    // A relative path is resolved against the current working directory by absoluteDir and
    // absoluteFilePath.
    const QFileInfo file(path);
    // Confirm runs before any folder is made or file written.
    if (file.exists())
        Confirm(QStringLiteral("Key Exists"),
                QStringLiteral("The selected key file already exists.  Do you want to overwrite it?\n\nNote: "
                               "overwriting the key file will destroy any data files you have encrypted with the "
                               "old key file."));
    // Only a missing parent folder is created, including every missing ancestor; a failure throws
    // from MakeFolder before CreateKey is reached.
    if (!file.absoluteDir().exists()) MakeFolder(file.absolutePath());

    // The sizes passed to CreateKey are the byte lengths of these buffers, narrowed to uint32_t.
    const qel::SecureBytes user = qel::Utf16Bytes(qel::Chars(m_edtUsername->text()));
    const qel::SecureBytes password = qel::Utf16Bytes(qel::Chars(m_edtPassword->text()));
    qel::KeyFile keyFile;
    // The scratch module is constructed with false and dropped at the end of the method, so the
    // caller never gets a loaded key from here.
    qel::CryptoModule scratch(false);
    if (!keyFile.CreateKey(path, user.data(), static_cast<uint32_t>(user.size()), password.data(),
                           static_cast<uint32_t>(password.size()), scratch))
        throw qel_exception(keyFile.lastError, keyFile.errorText);
    // Recorded only after CreateKey succeeds; the absolute form gives the caller a full path even
    // when a relative one was typed.
    m_createdKeyFile = file.absoluteFilePath();
}

void TfrmRegisterUser::CheckCardPage() {
    if (m_edtPin->text().isEmpty()) Refuse(m_edtPin, QStringLiteral("Please enter the passcode."));
    if (m_edtPin->text() != m_edtConfPin->text()) Refuse(m_edtPin, QStringLiteral("The passcodes do not match."));

    // cardTypeIndex is cast straight to qel::CardType. createdCardName maps index 1 to
    // "PellcardRF" and every other index to "Pellcard".
    std::unique_ptr<qel::OrvCard> card = qel::CreateCard(static_cast<qel::CardType>(cardTypeIndex()));
    bool hasKey = false;
    {
        TWaitCursor wait;
        const QString pin = m_edtPin->text();
        RunCardWork([&] {
            card->Open(qel::Chars(pin), true);
            // hasKey is captured by reference and set inside the card work; it is read only after
            // RunCardWork returns.
            hasKey = card->CardHasKey();
        });
    }
    if (hasKey)
        Confirm(QStringLiteral("Key Exists"),
                QStringLiteral("The card already contains an encryption key.  Do you want to overwrite it?\n\nNote: "
                               "overwriting the key will destroy any data files you have encrypted with the old "
                               "key."));
    // A second wait cursor covers key generation and the write to the card.
    TWaitCursor wait;
    qel::CryptoModule scratch(true);
    // GenerateKey reports failure by its return value; that is turned into an exception carrying
    // the card's own error code and text.
    if (!card->GenerateKey(scratch)) throw qel_exception(card->lastError, card->errorText);
    RunCardWork([&] { card->WriteCardKey(); });
    // Copied only after WriteCardKey returns; the caller loads the new key from these bytes,
    // because the card holds the only other copy.
    m_createdCardKey = card->PseudoBio;
}
