#include "gui/cards/TfrmOrvCardUtils.h"

#include "gui/cards/CardWork.h"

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

constexpr int kMinimumCredentials = 16;

[[noreturn]] void Refuse(QWidget* focus, const QString& message) {
    focus->setFocus();
    throw qel_exception(0, message);
}

qel::SecureBytes Utf16(const QLineEdit* edit) {
    return qel::Utf16Bytes(qel::Chars(edit->text()));
}

} // namespace

TfrmOrvCardUtils::TfrmOrvCardUtils(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmOrvCardUtils"));
    setWindowTitle(QStringLiteral("Card Utilities"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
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
    m_edtCopyKeyCard1PIN = addEdit(copyPage, "edtCopyKeyCard1PIN", QStringLiteral("Source Card Passcode:"), true);
    m_edtCopyKeyCard2PIN = addEdit(copyPage, "edtCopyKeyCard2PIN", QStringLiteral("Target Card Passcode:"), true);
    connect(addActionButton(copyPage, "btnCopyKey", QStringLiteral("Copy")), &QPushButton::clicked, this,
            &TfrmOrvCardUtils::btnCopyKeyClick);

    auto* buttons = new QDialogButtonBox(this);
    auto* close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::AcceptRole);
    close->setObjectName(QStringLiteral("btnClose"));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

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

QLineEdit* TfrmOrvCardUtils::addEdit(QWidget* page, const char* name, const QString& caption, bool masked,
                                     const char* findName, QPushButton** find) {
    auto* form = static_cast<QFormLayout*>(page->layout()->itemAt(1)->layout());
    auto* edit = new QLineEdit(page);
    edit->setObjectName(QLatin1String(name));
    edit->setMinimumWidth(260);
    if (masked) edit->setEchoMode(QLineEdit::Password);
    auto* label = new QLabel(caption, page);
    label->setBuddy(edit);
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
    static_cast<QVBoxLayout*>(page->layout())->insertLayout(2, row);
    return button;
}

void TfrmOrvCardUtils::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!m_firstShow) return;
    m_firstShow = false;
    m_pgMain->setCurrentWidget(m_tsImportKey);
}

void TfrmOrvCardUtils::CheckPasscode(QLineEdit* edit) {
    if (!edit->text().isEmpty()) return;
    QString caption;
    for (QLabel* label : edit->parentWidget()->findChildren<QLabel*>())
        if (label->buddy() == edit) caption = label->text();
    caption.chop(1);
    Refuse(edit, QStringLiteral("Please enter '%1'").arg(caption));
}

void TfrmOrvCardUtils::CheckCredentials(QLineEdit* user, QLineEdit* password) {
    if (user->text().isEmpty()) Refuse(user, QStringLiteral("Please enter the user name."));
    if (password->text().isEmpty()) Refuse(password, QStringLiteral("Please enter the password."));
    if (user->text().size() + password->text().size() < kMinimumCredentials)
        Refuse(user, QStringLiteral("User name plus password must be at least %1 characters long.")
                         .arg(kMinimumCredentials));
}

void TfrmOrvCardUtils::ReportKeyFailure(const qel_exception& e) {
    if (e.code() == qel::err::kDecryptFailed) {
        DialogSeam::messageBox(this, DialogSeam::Icon::Error, windowTitle(),
                               QStringLiteral("The key could not be unlocked with the supplied credentials."));
        TfrmKeyDialog::PauseBeforeRetry(this);
        return;
    }
    ErrorReporter::ShowErrorBox(e.code(), e.message(), this);
}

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
            const QString pin = m_edtImportPIN->text();
            RunCardWork([&] {
                std::unique_ptr<qel::OrvCard> card = qel::CreateCard(static_cast<qel::CardType>(cardType));
                card->Open(qel::Chars(pin), true);
                card->ImportKey(file);
            });
        }
        DialogSeam::messageBox(this, DialogSeam::Icon::Information, QStringLiteral("Import Key"),
                               QStringLiteral("Encryption key imported to Smart Card."));
    } catch (const qel_exception& e) {
        ReportKeyFailure(e);
    }
}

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
            RunCardWork([&] {
                card->Open(qel::Chars(pin), false);
                card->ReadCardKey();
            });
            const qel::SecureBytes user = Utf16(m_edtExportUsername), password = Utf16(m_edtExportPassword);
            qel::KeyFile file;
            if (!file.SaveKeyFrom(path, user.data(), static_cast<uint32_t>(user.size()), password.data(),
                                  static_cast<uint32_t>(password.size()), *card))
                throw qel_exception(file.lastError, file.errorText);
        }
        DialogSeam::messageBox(this, DialogSeam::Icon::Information, QStringLiteral("Export Key"),
                               QStringLiteral("Encryption key exported to key file."));
    } catch (const qel_exception& e) {
        ReportKeyFailure(e);
    }
}

void TfrmOrvCardUtils::btnCopyKeyClick() {
    try {
        CheckPasscode(m_edtCopyKeyCard1PIN);
        CheckPasscode(m_edtCopyKeyCard2PIN);
        TWaitCursor wait;
        const auto ask = [this](const QString& text) {
            return DialogSeam::messageBox(this, DialogSeam::Icon::Information, QStringLiteral("Copy Key"), text,
                                          QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
        };
        if (!ask(QStringLiteral("Please insert the source Smart Card and click 'OK'."))) return;
        std::unique_ptr<qel::OrvCard> source = qel::CreateCard(static_cast<qel::CardType>(cardType));
        const QString sourcePin = m_edtCopyKeyCard1PIN->text(), targetPin = m_edtCopyKeyCard2PIN->text();
        RunCardWork([&] {
            source->Open(qel::Chars(sourcePin), false);
            source->ReadCardKey();
            // The reader is free for the target card once the source is off.
            source->PowerDown();
        });
        if (!ask(QStringLiteral("Please insert the target Smart Card and click 'OK'."))) return;
        std::unique_ptr<qel::OrvCard> target = qel::CreateCard(static_cast<qel::CardType>(cardType));
        RunCardWork([&] {
            target->Open(qel::Chars(targetPin), true);
            target->CopyCard(*source);
            target->WriteCardKey();
        });
        DialogSeam::messageBox(this, DialogSeam::Icon::Information, QStringLiteral("Copy Key"),
                               QStringLiteral("Key information copied."));
    } catch (const qel_exception& e) {
        ErrorReporter::ShowErrorBox(e.code(), e.message(), this);
    }
}
