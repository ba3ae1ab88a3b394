/*
 * A fixed-size dialog with three tabs that moves an encryption key between a key file and a card,
 * or from one card to another. The constructor builds each tab through addPage, addEdit and
 * addActionButton, which all depend on one layout order: explanation, form, then stretch. Each
 * click handler first checks its fields through Refuse, which throws qel_exception, and its single
 * catch passes that to ReportKeyFailure. Card calls run inside RunCardWork with values read from
 * the widgets beforehand, and message boxes come between those calls, never inside them. The copy
 * tab's reader choosers are refilled each time that tab becomes current.
 */
#include "gui/cards/TfrmOrvCardUtils.h"

#include "gui/cards/CardWork.h"
#include "gui/cards/DialogTitle.h"

#include "gui/keys/TfrmKeyDialog.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/ErrorReporter.h"
#include "gui/window/TWaitCursor.h"
#include "cards/CardFactory.h"
#include "core/QelException.h"
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Counts the user name and password together: a 6-character name with a 9-character password gives
// 15 and is refused.
constexpr int kMinimumCredentials = 16;

// Focuses the field at fault, then throws with code 0, ending the handler's checks; the handler's
// catch shows the message.
[[noreturn]] void Refuse(QWidget* focus, const QString& message) {
    focus->setFocus();
    throw qel_exception(0, message);
}

// UTF-16 bytes in SecureBytes, because SaveKeyFrom takes the credentials as a pointer and a byte
// count.
qel::SecureBytes Utf16(const QLineEdit* edit) {
    return qel::Utf16Bytes(qel::Chars(edit->text()));
}

// After a success the secrets leave their fields, so that the next action
// starts from empty fields instead of adding to the old text.
void ClearSecrets(std::initializer_list<QLineEdit*> edits) {
    for (QLineEdit* edit : edits)
        edit->clear();
}

// Asked before ImportKey when the card already holds a key; No is the default answer.
const QString kKeyExists = QStringLiteral("Key Exists");
const QString kKeyExistsText = QStringLiteral(
    "The card already contains an encryption key.  Do you want to overwrite it?\n\nNote: overwriting the key will "
    "destroy any data files you have encrypted with the old key.");

} // namespace

TfrmOrvCardUtils::TfrmOrvCardUtils(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmOrvCardUtils"));
    setWindowTitle(QStringLiteral("Card Utilities"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // The button pointer is set by addEdit only when a button name is given, and it is reused for
    // the export page's button.
    TfrmKeyDialog::InstallKeyFileChooser();
    auto* layout = new QVBoxLayout(this);
    m_pgMain = new QTabWidget(this);
    m_pgMain->setObjectName(QStringLiteral("pgMain"));
    layout->addWidget(m_pgMain);

    m_tsImportKey = addPage("tsImportKey", QStringLiteral("Import Key"),
                            QStringLiteral("Import your encryption key and related information from a key file to "
                                           "your card."));
    m_edtImportPIN = addEdit(m_tsImportKey, "edtImportPIN", QStringLiteral("Card Passcode:"), true);
    m_edtImportUsername = addEdit(m_tsImportKey, "edtImportUsername", QStringLiteral("Username:"), false);
    m_edtImportPassword = addEdit(m_tsImportKey, "edtImportPassword", QStringLiteral("Password:"), true);
    QPushButton* find = nullptr;
    m_edtImportKeyFile =
        addEdit(m_tsImportKey, "edtImportKeyFile", QStringLiteral("Key File:"), false, "btnImportFindDir", &find);
    // The browse starts from the field's current text and writes back only when BrowseKeyFile
    // returns true.
    connect(find, &QPushButton::clicked, this, [this] {
        QString path = m_edtImportKeyFile->text();
        if (qel::BrowseKeyFile(this, path, true)) m_edtImportKeyFile->setText(path);
    });
    connect(addActionButton(m_tsImportKey, "btnImport", QStringLiteral("&Import")), &QPushButton::clicked, this,
            &TfrmOrvCardUtils::btnImportClick);

    QWidget* exportPage = addPage("tsExportKey", QStringLiteral("Export Key"),
                                  QStringLiteral("Export your encryption key and related information from your card "
                                                 "to a new key file."));
    m_edtExportPIN = addEdit(exportPage, "edtExportPIN", QStringLiteral("Card Passcode:"), true);
    m_edtExportUsername = addEdit(exportPage, "edtExportUsername", QStringLiteral("Username:"), false);
    m_edtExportPassword = addEdit(exportPage, "edtExportPassword", QStringLiteral("Password:"), true);
    m_edtConfExportPassword = addEdit(exportPage, "edtConfExportPassword", QStringLiteral("Confirm Password:"), true);
    m_edtExportKeyFile =
        addEdit(exportPage, "edtExportKeyFile", QStringLiteral("Key File:"), false, "btnExportFindDir", &find);
    connect(find, &QPushButton::clicked, this, [this] {
        QString path = m_edtExportKeyFile->text();
        if (qel::BrowseKeyFile(this, path, false)) m_edtExportKeyFile->setText(path);
    });
    connect(addActionButton(exportPage, "btnExport", QStringLiteral("&Export")), &QPushButton::clicked, this,
            &TfrmOrvCardUtils::btnExportClick);

    QWidget* copyPage = addPage("tsCopyKey", QStringLiteral("Copy Key"),
                                QStringLiteral("Copy your encryption key and related information from one card to "
                                               "another."));
    m_tsCopyKey = copyPage;
    // The copy page has no user name or password: the key moves card to card without a key file.
    m_edtCopyKeyCard1PIN = addEdit(copyPage, "edtCopyKeyCard1PIN", QStringLiteral("Source Card Passcode:"), true);
    m_edtCopyKeyCard2PIN = addEdit(copyPage, "edtCopyKeyCard2PIN", QStringLiteral("Target Card Passcode:"), true);
    // A typo in the target passcode would lock the copy away for good.
    m_edtCopyKeyConfCard2PIN =
        addEdit(copyPage, "edtCopyKeyConfCard2PIN", QStringLiteral("Confirm Target Passcode:"), true);
    {
        // Index 1 is the QFormLayout that addPage placed after the explanation label, so the
        // reader rows go below the passcode rows.
        auto* form = static_cast<QFormLayout*>(copyPage->layout()->itemAt(1)->layout());
        const auto readerRow = [&](const char* name, const QString& caption) {
            auto* combo = new QComboBox(copyPage);
            combo->setObjectName(QLatin1String(name));
            auto* label = new QLabel(caption, copyPage);
            label->setBuddy(combo);
            form->addRow(label, combo);
            // Collected so that FillCopyReaders can show or hide both labels and combos together.
            m_copyReaderRows << label << combo;
            return combo;
        };
        m_cboCopySourceReader = readerRow("cboCopySourceReader", QStringLiteral("Source Reader:"));
        m_cboCopyTargetReader = readerRow("cboCopyTargetReader", QStringLiteral("Target Reader:"));
        // Hidden until FillCopyReaders finds more than one reader.
        for (QWidget* w : m_copyReaderRows)
            w->hide();
    }
    connect(addActionButton(copyPage, "btnCopyKey", QStringLiteral("Copy")), &QPushButton::clicked, this,
            &TfrmOrvCardUtils::btnCopyKeyClick);

    auto* buttons = new QDialogButtonBox(this);
    auto* close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::AcceptRole);
    close->setObjectName(QStringLiteral("btnClose"));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(buttons);
    // The title spacer is added before the fixed-size constraint, so the fixed size includes the
    // room for the title.
    ReserveTitleWidth(this, layout);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Refilling on each visit keeps the reader lists current with whatever is plugged in when the
    // tab is selected.
    connect(m_pgMain, &QTabWidget::currentChanged, this, [this] {
        if (m_pgMain->currentWidget() == m_tsCopyKey) FillCopyReaders();
    });
}

void TfrmOrvCardUtils::FillCopyReaders() {
    // The readers may have changed since the page was shown last.
    const QStringList readers = qel::CardReaders();
    // The usual reader for the dialog's card type among the readers found; it becomes the
    // preselection on a first fill.
    const QString usual = qel::UsualReader(static_cast<qel::CardType>(cardType), readers);
    for (QComboBox* combo : {m_cboCopySourceReader, m_cboCopyTargetReader}) {
        const QString before = combo->currentText();
        combo->clear();
        combo->addItems(readers);
        // A combo keeps its earlier reader when that reader is still listed; an empty earlier
        // choice falls back to the usual one. Example: the earlier choice was "R2" and the readers
        // are now {"R1", "R3"}, so keep is -1 and the usual reader is chosen. If the usual reader
        // is missing too, findText gives -1 and the combo shows no selection.
        const int keep = combo->findText(before.isEmpty() ? usual : before);
        combo->setCurrentIndex(keep >= 0 ? keep : combo->findText(usual));
    }
    // With one reader or none, both rows stay hidden, and btnCopyKeyClick then runs the one-reader
    // flow that swaps cards.
    for (QWidget* w : m_copyReaderRows)
        w->setVisible(readers.size() > 1);
}

// The page's layout holds the explanation at index 0, the form at index 1 and the stretch at index
// 2; addEdit and addActionButton find their place by these indexes.
QWidget* TfrmOrvCardUtils::addPage(const char* name, const QString& caption, const QString& explanation) {
    auto* page = new QWidget(m_pgMain);
    page->setObjectName(QLatin1String(name));
    auto* column = new QVBoxLayout(page);
    auto* text = new QLabel(explanation, page);
    text->setWordWrap(true);
    column->addWidget(text);
    column->addLayout(new QFormLayout);
    column->addStretch();
    m_pgMain->addTab(page, caption);
    return page;
}

// Appends a captioned row to the page's form, masked for secrets. With findName, it also puts a
// "..." button beside the edit and returns that button through find, which must then point to a
// valid pointer.
QLineEdit* TfrmOrvCardUtils::addEdit(QWidget* page, const char* name, const QString& caption, bool masked,
                                     const char* findName, QPushButton** find) {
    auto* form = static_cast<QFormLayout*>(page->layout()->itemAt(1)->layout());
    auto* edit = new QLineEdit(page);
    edit->setObjectName(QLatin1String(name));
    edit->setMinimumWidth(260);
    if (masked) edit->setEchoMode(QLineEdit::Password);
    auto* label = new QLabel(caption, page);
    label->setBuddy(edit);
    // Without findName, *find is left untouched.
    if (!findName) {
        form->addRow(label, edit);
        return edit;
    }
    *find = new QPushButton(QStringLiteral("..."), page);
    (*find)->setObjectName(QLatin1String(findName));
    (*find)->setFixedWidth(32);
    (*find)->setAutoDefault(false);
    auto* row = new QHBoxLayout;
    row->addWidget(edit, 1);
    row->addWidget(*find);
    form->addRow(label, row);
    return edit;
}

QPushButton* TfrmOrvCardUtils::addActionButton(QWidget* page, const char* name, const QString& caption) {
    auto* button = new QPushButton(caption, page);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(false);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(button);
    // Inserted at index 2, between the form and the stretch, so the button sits right under the
    // fields.
    static_cast<QVBoxLayout*>(page->layout())->insertLayout(2, row);
    return button;
}

// Only the first show forces the Import tab; later shows keep whichever tab was last used.
void TfrmOrvCardUtils::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!m_firstShow) return;
    m_firstShow = false;
    m_pgMain->setCurrentWidget(m_tsImportKey);
}

// Takes the message's caption from the label whose buddy is the edit, with its last character
// chopped: "Card Passcode:" gives "Please enter 'Card Passcode'".
void TfrmOrvCardUtils::CheckPasscode(QLineEdit* edit) {
    if (!edit->text().isEmpty()) return;
    QString caption;
    for (QLabel* label : edit->parentWidget()->findChildren<QLabel*>())
        if (label->buddy() == edit) caption = label->text();
    caption.chop(1);
    Refuse(edit, QStringLiteral("Please enter '%1'").arg(caption));
}

// Checked in order: user name, password, then the combined length. A length failure focuses the
// user name field.
void TfrmOrvCardUtils::CheckCredentials(QLineEdit* user, QLineEdit* password) {
    if (user->text().isEmpty()) Refuse(user, QStringLiteral("Please enter the user name."));
    if (password->text().isEmpty()) Refuse(password, QStringLiteral("Please enter the password."));
    if (user->text().size() + password->text().size() < kMinimumCredentials)
        Refuse(user, QStringLiteral("User name plus password must be at least %1 characters long.")
                         .arg(kMinimumCredentials));
}

// A failed unlock gets a fixed message and a pause before another try can be made. Every other
// code and message, including the validation refusals, goes to the general error box.
void TfrmOrvCardUtils::ReportKeyFailure(const qel_exception& e) {
    if (e.code() == qel::err::kDecryptFailed) {
        DialogSeam::messageBox(this, DialogSeam::Icon::Error, windowTitle(),
                               QStringLiteral("The key could not be unlocked with the supplied credentials."));
        TfrmKeyDialog::PauseBeforeRetry(this);
        return;
    }
    ErrorReporter::ShowErrorBox(e.code(), e.message(), this);
}

// The key file is opened and unlocked into a scratch CryptoModule before the card is touched, so
// wrong credentials or a bad file throw before any card call is made.
void TfrmOrvCardUtils::btnImportClick() {
    try {
        CheckPasscode(m_edtImportPIN);
        CheckCredentials(m_edtImportUsername, m_edtImportPassword);
        if (m_edtImportKeyFile->text().isEmpty())
            Refuse(m_edtImportKeyFile, QStringLiteral("Please specify a valid key file."));
        {
            TWaitCursor wait;
            qel::KeyFile file;
            qel::CryptoModule scratch(false);
            if (!file.OpenKey(m_edtImportKeyFile->text(), qel::Chars(m_edtImportUsername->text()),
                              qel::Chars(m_edtImportPassword->text()), scratch))
                throw qel_exception(file.lastError, file.errorText);
            // Read on the GUI thread, because the work passed to RunCardWork must not touch
            // widgets.
            const QString pin = m_edtImportPIN->text();
            std::unique_ptr<qel::OrvCard> card = qel::CreateCard(static_cast<qel::CardType>(cardType));
            bool hasKey = false;
            // The card is opened and checked in one worker run; the overwrite question is asked
            // back on the GUI thread before ImportKey runs in a second one.
            RunCardWork([&] {
                card->Open(qel::Chars(pin), true);
                hasKey = card->CardHasKey();
            });
            // The key on the card may be the only copy there is.
            if (hasKey &&
                DialogSeam::messageBox(this, DialogSeam::Icon::Question, kKeyExists, kKeyExistsText,
                                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
                return;
            RunCardWork([&] { card->ImportKey(file); });
        }
        // Only the secrets are cleared; the user name and key file path stay.
        ClearSecrets({m_edtImportPIN, m_edtImportPassword});
        DialogSeam::messageBox(this, DialogSeam::Icon::Information, QStringLiteral("Import Key"),
                               QStringLiteral("Encryption key imported to Smart Card."));
    } catch (const qel_exception& e) {
        ReportKeyFailure(e);
    }
}

// All fields are checked before the card is touched, and an existing file is refused, so an export
// never overwrites a file.
void TfrmOrvCardUtils::btnExportClick() {
    try {
        CheckPasscode(m_edtExportPIN);
        CheckCredentials(m_edtExportUsername, m_edtExportPassword);
        if (m_edtExportPassword->text() != m_edtConfExportPassword->text())
            Refuse(m_edtExportPassword, QStringLiteral("The passwords do not match."));
        const QString path = m_edtExportKeyFile->text();
        if (path.isEmpty()) Refuse(m_edtExportKeyFile, QStringLiteral("Please specify a valid key file."));
        if (QFileInfo::exists(path))
            Refuse(m_edtExportKeyFile, QStringLiteral("You may only export your encryption key to a new key file."));
        {
            TWaitCursor wait;
            std::unique_ptr<qel::OrvCard> card = qel::CreateCard(static_cast<qel::CardType>(cardType));
            const QString pin = m_edtExportPIN->text();
            // The card key is read completely before SaveKeyFrom runs, so a card failure throws
            // before any file is written.
            RunCardWork([&] {
                card->Open(qel::Chars(pin), false);
                card->ReadCardKey();
            });
            // Lengths are in bytes, cast to the uint32_t that SaveKeyFrom takes.
            const qel::SecureBytes user = Utf16(m_edtExportUsername), password = Utf16(m_edtExportPassword);
            qel::KeyFile file;
            if (!file.SaveKeyFrom(path, user.data(), static_cast<uint32_t>(user.size()), password.data(),
                                  static_cast<uint32_t>(password.size()), *card))
                throw qel_exception(file.lastError, file.errorText);
        }
        ClearSecrets({m_edtExportPIN, m_edtExportPassword, m_edtConfExportPassword});
        DialogSeam::messageBox(this, DialogSeam::Icon::Information, QStringLiteral("Export Key"),
                               QStringLiteral("Encryption key exported to key file."));
    } catch (const qel_exception& e) {
        ReportKeyFailure(e);
    }
}

// Reads the source card, then writes its key to the target card, either in two readers at once or
// by swapping cards in one reader.
void TfrmOrvCardUtils::btnCopyKeyClick() {
    try {
        CheckPasscode(m_edtCopyKeyCard1PIN);
        CheckPasscode(m_edtCopyKeyCard2PIN);
        if (m_edtCopyKeyCard2PIN->text() != m_edtCopyKeyConfCard2PIN->text())
            Refuse(m_edtCopyKeyCard2PIN, QStringLiteral("The passcodes do not match."));
        TWaitCursor wait;
        const auto ask = [this](const QString& text) {
            return DialogSeam::messageBox(this, DialogSeam::Icon::Information, QStringLiteral("Copy Key"), text,
                                          QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
        };
        // Two readers chosen: both cards go in at once, and nothing is swapped.
        const bool twoReaders = m_cboCopyTargetReader->isVisibleTo(this);
        const QString sourceReader = twoReaders ? m_cboCopySourceReader->currentText() : QString();
        const QString targetReader = twoReaders ? m_cboCopyTargetReader->currentText() : QString();
        // True in the one-reader flow, where both names are empty, and also when the same reader
        // is chosen twice. For example, with "R1" chosen as source and target, the user is asked
        // to swap cards in "R1".
        const bool swap = sourceReader == targetReader;
        if (!ask(swap ? QStringLiteral("Please insert the source Smart Card and click 'OK'.")
                      : QStringLiteral("Please insert the source Smart Card into '%1' and the target Smart Card into "
                                       "'%2', and click 'OK'.")
                            .arg(sourceReader, targetReader)))
            return;
        const auto type = static_cast<qel::CardType>(cardType);
        std::unique_ptr<qel::OrvCard> source = qel::CreateCard(type, sourceReader);
        const QString sourcePin = m_edtCopyKeyCard1PIN->text(), targetPin = m_edtCopyKeyCard2PIN->text();
        QByteArray sourceIdentity;
        qel::SecureBytes sourceRecord;
        // Everything needed from the source, including its identity and record, is taken before
        // power-down, because the reader may then hold another card.
        RunCardWork([&] {
            source->Open(qel::Chars(sourcePin), false);
            source->ReadCardKey();
            sourceIdentity = source->CardIdentity();
            sourceRecord = source->RecordBytes();
            // The reader is free for the target card once the source is off.
            source->PowerDown();
        });
        // In the swap flow, the cards are exchanged between the two worker runs; Cancel here
        // returns with nothing written.
        if (swap && !ask(QStringLiteral("Please insert the target Smart Card and click 'OK'."))) return;
        std::unique_ptr<qel::OrvCard> target = qel::CreateCard(type, targetReader);
        QString refusal;
        // The refusal is decided on the worker and handed back through refusal, since the warning
        // box can only be shown on the GUI thread.
        RunCardWork([&] {
            target->Open(qel::Chars(targetPin), true);
            // Writing the source card under the target passcode would lock
            // its owner out: the card in the reader must be another one.
            const QByteArray targetIdentity = target->CardIdentity();
            // Identities are compared when both cards report one. Otherwise, a non-empty source
            // record is compared with the target's record. When neither check applies, the write
            // goes ahead unchecked.
            if (!sourceIdentity.isEmpty() && !targetIdentity.isEmpty()) {
                if (sourceIdentity == targetIdentity)
                    refusal = QStringLiteral("The card in the reader is the source card.");
            } else if (!sourceRecord.empty() && target->RecordBytes() == sourceRecord) {
                // A card that does not say who it is: the same record bytes
                // are the source card itself, or a copy made before.
                refusal = QStringLiteral("The card in the reader holds exactly the key record of the source card: it "
                                         "is the source card, or a copy of it.");
            }
            if (!refusal.isEmpty()) return;
            // CopyCard draws on the source object's data read before power-down, not on the card
            // itself.
            target->CopyCard(*source);
            target->WriteCardKey();
        });
        // A refused copy keeps every field filled, so clicking Copy again needs no retyping.
        if (!refusal.isEmpty()) {
            DialogSeam::messageBox(this, DialogSeam::Icon::Warning, QStringLiteral("Copy Key"),
                                   refusal + QStringLiteral(" Nothing was written. Insert the target Smart Card and "
                                                            "click 'Copy' again."));
            return;
        }
        // All three passcode fields are cleared only after the target card has been written.
        ClearSecrets({m_edtCopyKeyCard1PIN, m_edtCopyKeyCard2PIN, m_edtCopyKeyConfCard2PIN});
        DialogSeam::messageBox(this, DialogSeam::Icon::Information, QStringLiteral("Copy Key"),
                               QStringLiteral("Key information copied."));
    } catch (const qel_exception& e) {
        ReportKeyFailure(e);
    }
}
