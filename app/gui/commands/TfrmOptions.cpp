/*
 * Builds the Options dialog's tabs of controls and fills them from the settings object during
 * construction. Nothing is written back except through accept. accept first runs FormCloseQuery,
 * which checks the three typed values that can be wrong; on a refusal, Refuse turns to the tab
 * that holds the bad value. Only when every check passes does btnOKClick copy every control into
 * the settings. The Font and Auto Encrypt Folders buttons can run in between: the chosen font
 * waits in members until OK, and the folders callback only raises a flag here.
 */
#include "gui/commands/TfrmOptions.h"

#include "gui/window/OkCancelButtons.h"
#include "gui/window/DialogSeam.h"
#include "gui/commands/ShellHelpers.h"
#include "settings/CofferConfig.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

namespace {

// Shown in the auto-start check box caption, which FormPaint fills in.
const QString kProgramName = QStringLiteral("Drovanix");

// The object name lets the control be found later with findChild.
QCheckBox* CheckBox(QWidget* parent, const char* name, const QString& caption) {
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(QLatin1String(name));
    return box;
}

// With auto-default off, focusing this button does not make it the one Enter presses, so Enter
// stays with the dialog's default button.
QPushButton* Button(QWidget* parent, const char* name, const QString& caption) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoDefault(false);
    return button;
}

// A radio group as one control: the box carries the name, the buttons are
// its items in order, and the group gives the chosen index.
QButtonGroup* RadioGroup(QWidget* parent, QLayout* into, const char* name, const QString& caption,
                         const QStringList& items) {
    auto* box = new QGroupBox(caption, parent);
    box->setObjectName(QLatin1String(name));
    auto* layout = new QVBoxLayout(box);
    // The group is a child of the box, so it is freed with it; the box's own layout places the
    // buttons.
    auto* group = new QButtonGroup(box);
    group->setObjectName(QLatin1String(name) + QStringLiteral("Items"));
    for (int i = 0; i < items.size(); ++i) {
        auto* radio = new QRadioButton(items[i], box);
        radio->setObjectName(QLatin1String(name) + QString::number(i));
        // Each id equals the item's index, so button(id) and checkedId() map straight to 0-based
        // settings values; checkedId() is -1 while no button is checked.
        group->addButton(radio, i);
        layout->addWidget(radio);
    }
    into->addWidget(box);
    return group;
}

// The page's object name is what Refuse later passes to findChild to switch to this tab.
QWidget* Page(QTabWidget* pages, const char* name, const QString& caption) {
    auto* page = new QWidget(pages);
    page->setObjectName(QLatin1String(name));
    pages->addTab(page, caption);
    return page;
}

} // namespace

// Builds every tab, connects the three action buttons, then fills the controls from the settings.
// The size is fixed last, so the layout's size hint is taken after all controls exist.
TfrmOptions::TfrmOptions(qel::CofferConfig& config, std::function<bool(QWidget*)> editAutoEncryptFolders,
                         QWidget* parent)
    : QDialog(parent), m_config(config), m_editAutoEncryptFolders(std::move(editAutoEncryptFolders)) {
    setObjectName(QStringLiteral("frmOptions"));
    setWindowTitle(QStringLiteral("Options"));
    // Removes the title bar's context-help button.
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFont(QApplication::font());

    auto* layout = new QVBoxLayout(this);
    m_pcOptions = new QTabWidget(this);
    m_pcOptions->setObjectName(QStringLiteral("pcOptions"));
    // Tabs never get scroll arrows.
    m_pcOptions->setUsesScrollButtons(false);
    layout->addWidget(m_pcOptions);

    // General.
    QWidget* general = Page(m_pcOptions, "tsGeneral", QStringLiteral("General"));
    auto* generalLayout = new QVBoxLayout(general);
    auto* row = new QHBoxLayout;
    m_chkSaveSettingsOnExit = CheckBox(general, "chkSaveSettingsOnExit", QStringLiteral("Save Settings on Exit"));
    row->addWidget(m_chkSaveSettingsOnExit);
    row->addStretch();
    m_btnFont = Button(general, "btnFont", QStringLiteral("Font..."));
    row->addWidget(m_btnFont);
    generalLayout->addLayout(row);
    auto* display = new QGroupBox(QStringLiteral("File Display Options"), general);
    display->setObjectName(QStringLiteral("grpFileDisplay"));
    auto* displayLayout = new QHBoxLayout(display);
    m_chkShowHidden = CheckBox(display, "chkShowHidden", QStringLiteral("Hidden"));
    m_chkShowSystem = CheckBox(display, "chkShowSystem", QStringLiteral("System"));
    m_chkShowTemporary = CheckBox(display, "chkShowTemporary", QStringLiteral("Temporary"));
    for (QCheckBox* box : {m_chkShowHidden, m_chkShowSystem, m_chkShowTemporary})
        displayLayout->addWidget(box);
    generalLayout->addWidget(display);
    auto* startIn = new QGroupBox(QStringLiteral("Start in folder"), general);
    startIn->setObjectName(QStringLiteral("grpStartDir"));
    auto* startLayout = new QHBoxLayout(startIn);
    m_edtStartDir = new QLineEdit(startIn);
    m_edtStartDir->setObjectName(QStringLiteral("edtStartDir"));
    m_btnStartDir = Button(startIn, "btnStartDir", QStringLiteral("..."));
    // The narrow fixed width comes from the current font, so the browse button keeps its size
    // relative to the text.
    m_btnStartDir->setFixedWidth(m_btnStartDir->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 16);
    startLayout->addWidget(m_edtStartDir);
    startLayout->addWidget(m_btnStartDir);
    generalLayout->addWidget(startIn);
    // The caption starts empty; FormPaint sets it, with the program name in it.
    m_chkAutoStart = CheckBox(general, "chkAutoStart", QString());
    generalLayout->addWidget(m_chkAutoStart);
    m_chkAutoUpdate = CheckBox(general, "chkAutoUpdate", QStringLiteral("Automatically check for updates"));
    generalLayout->addWidget(m_chkAutoUpdate);
    generalLayout->addStretch();

    // Deletion.
    QWidget* deletion = Page(m_pcOptions, "tsDeletion", QStringLiteral("Deletion"));
    auto* deletionLayout = new QVBoxLayout(deletion);
    // Deletion mode and shred mode are separate groups, and each is stored as the index of its
    // checked item.
    m_rgDeletionMode =
        RadioGroup(deletion, deletionLayout, "rgDeletionMode", QStringLiteral("When deleting a file"),
                   {QStringLiteral("Use standard file deletion"), QStringLiteral("Shred file so it is unrecoverable")});
    m_rgShredMode = RadioGroup(deletion, deletionLayout, "rgShredMode", QStringLiteral("File shredding mode"),
                               {QStringLiteral("Single Pass"), QStringLiteral("Three Pass (DoD Manual 5220.22 M)")});
    deletionLayout->addStretch();

    // Encryption.
    QWidget* encryption = Page(m_pcOptions, "tsEncryption", QStringLiteral("Encryption"));
    auto* encryptionLayout = new QVBoxLayout(encryption);
    auto* subfolders = new QGroupBox(QStringLiteral("Automatic Sub-folder"), encryption);
    subfolders->setObjectName(QStringLiteral("grpSubfolders"));
    auto* subfoldersLayout = new QHBoxLayout(subfolders);
    m_chkEncryptSubfolders = CheckBox(subfolders, "chkEncryptSubfolders", QStringLiteral("Encrypt"));
    m_chkDecryptSubfolders = CheckBox(subfolders, "chkDecryptSubfolders", QStringLiteral("Decrypt"));
    subfoldersLayout->addWidget(m_chkEncryptSubfolders);
    subfoldersLayout->addWidget(m_chkDecryptSubfolders);
    encryptionLayout->addWidget(subfolders);
    auto* timeoutRow = new QHBoxLayout;
    auto* lblKeyTimeout = new QLabel(QStringLiteral("Encryption key timeout (minutes):"), encryption);
    lblKeyTimeout->setObjectName(QStringLiteral("lblKeyTimeout"));
    m_edtKeyTimeout = new QLineEdit(encryption);
    m_edtKeyTimeout->setObjectName(QStringLiteral("edtKeyTimeout"));
    // The validator accepts only digits, so no sign or negative value can be entered. The field
    // can still be empty, and FormCloseQuery refuses that.
    m_edtKeyTimeout->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_edtKeyTimeout));
    m_edtKeyTimeout->setToolTip(QStringLiteral("Enter zero to disable key timeout"));
    // Limits the field to about eight digits' width in the current font.
    m_edtKeyTimeout->setMaximumWidth(m_edtKeyTimeout->fontMetrics().horizontalAdvance(QStringLiteral("00000000")));
    lblKeyTimeout->setBuddy(m_edtKeyTimeout);
    timeoutRow->addWidget(lblKeyTimeout);
    timeoutRow->addWidget(m_edtKeyTimeout);
    timeoutRow->addStretch();
    encryptionLayout->addLayout(timeoutRow);
    m_chkEncryptFileName = CheckBox(encryption, "chkEncryptFileName", QStringLiteral("Encrypt file name"));
    encryptionLayout->addWidget(m_chkEncryptFileName);
    // Item 0 is format 1 and item 1 is format 2. The stored format number is the index plus one,
    // on the way in (FormPaint) and on the way out (btnOKClick).
    m_rgFileFormat = RadioGroup(
        encryption, encryptionLayout, "rgFileFormat", QStringLiteral("Format of new encrypted files"),
        {QStringLiteral("Format 1: every installation reads it, but repeated content shows and changes go unnoticed"),
         QStringLiteral("Format 2: authenticated, hides all patterns and detects every change (this version and later)")});
    m_chkUnloadKeyOnLock =
        CheckBox(encryption, "chkUnloadKeyOnLock", QStringLiteral("Unload the key when the session locks"));
    encryptionLayout->addWidget(m_chkUnloadKeyOnLock);
    auto* autoRow = new QHBoxLayout;
    m_btnAutoDirEncrypt = Button(encryption, "btnAutoDirEncrypt", QStringLiteral("Auto Encrypt Folders..."));
    autoRow->addWidget(m_btnAutoDirEncrypt);
    autoRow->addStretch();
    encryptionLayout->addLayout(autoRow);
    encryptionLayout->addStretch();

    // The cloud folder.
    QWidget* cloud = Page(m_pcOptions, "tsGoogleDocs", QStringLiteral("Google Docs"));
    auto* cloudLayout = new QVBoxLayout(cloud);
    m_chkAutoDecryptDownloads =
        CheckBox(cloud, "chkAutoDecryptDownloads", QStringLiteral("Automatically decrypt any file I download"));
    m_chkSaveGDataPassword =
        CheckBox(cloud, "chkSaveGDataPassword", QStringLiteral("Remember my Google Docs password"));
    cloudLayout->addWidget(m_chkAutoDecryptDownloads);
    cloudLayout->addWidget(m_chkSaveGDataPassword);
    auto* lblServerAddress = new QLabel(QStringLiteral("Server address:"), cloud);
    lblServerAddress->setObjectName(QStringLiteral("lblServerAddress"));
    m_edtServerAddress = new QLineEdit(cloud);
    m_edtServerAddress->setObjectName(QStringLiteral("edtServerAddress"));
    m_edtServerAddress->setPlaceholderText(QStringLiteral("https://cloud.example.org/remote.php/dav/files/me/"));
    lblServerAddress->setBuddy(m_edtServerAddress);
    cloudLayout->addWidget(lblServerAddress);
    cloudLayout->addWidget(m_edtServerAddress);
    cloudLayout->addStretch();

    // The key server of Manage Keys.
    QWidget* keyServer = Page(m_pcOptions, "tsKeyServer", QStringLiteral("Key Server"));
    auto* keyServerLayout = new QFormLayout(keyServer);
    // The edit is written into the member passed by reference, so each call below sets its own
    // member pointer.
    const auto field = [&](QLineEdit*& edit, const char* name, const QString& label, const QString& placeholder,
                           const QString& hint) {
        edit = new QLineEdit(keyServer);
        edit->setObjectName(QLatin1String(name));
        edit->setPlaceholderText(placeholder);
        edit->setToolTip(hint);
        keyServerLayout->addRow(label, edit);
    };
    field(m_edtKeyServerAddress, "edtKeyServerAddress", QStringLiteral("Address:"),
          QStringLiteral("tls://keys.example.org"),
          QStringLiteral("tls://HOST for TLS, or HOST alone for the bare protocol of older servers"));
    // An empty port is allowed; FormCloseQuery checks the range only when something is typed.
    field(m_edtKeyServerPort, "edtKeyServerPort", QStringLiteral("Port:"), QStringLiteral("7390"), QString());
    // An empty fingerprint is allowed. Anything else must be 64 hex digits once colons are
    // removed, as checked in FormCloseQuery.
    field(m_edtKeyServerCertSHA256, "edtKeyServerCertSHA256", QStringLiteral("Certificate SHA-256:"),
          QStringLiteral("empty: trust the system's certificate authorities"),
          QStringLiteral("The fingerprint that drovanix-keyserver init printed, to trust the server's own "
                         "certificate"));

    const OkCancelButtons buttonRow(this);
    QDialogButtonBox* buttons = buttonRow.box;
    layout->addWidget(buttons);

    connect(m_btnFont, &QPushButton::clicked, this, &TfrmOptions::btnFontClick);
    connect(m_btnStartDir, &QPushButton::clicked, this, &TfrmOptions::btnStartDirClick);
    connect(m_btnAutoDirEncrypt, &QPushButton::clicked, this, &TfrmOptions::btnAutoDirEncryptClick);

    // The controls are filled before anyone can see or answer the dialog,
    // so an answer given without showing it works on the settings too.
    FormPaint();
    setMinimumSize(341, 291);
    // The user cannot resize the dialog. Its size follows the layout's hint, but in each dimension
    // it is never smaller than the minimum set just above.
    setFixedSize(sizeHint().expandedTo(QSize(341, 291)));
}

// Copies each setting into its control and reads only the settings object. Calling it again would
// therefore discard any edits not yet confirmed with OK.
void TfrmOptions::FormPaint() {
    m_chkSaveSettingsOnExit->setChecked(m_config.saveSettingsOnExit);
    m_chkShowHidden->setChecked(m_config.showHiddenFiles);
    m_chkShowSystem->setChecked(m_config.showSystemFiles);
    m_chkShowTemporary->setChecked(m_config.showTemporaryFiles);
    m_edtStartDir->setText(m_config.startDirectory);
    // The program name is inserted into the caption here, not when the check box is created.
    m_chkAutoStart->setText(QStringLiteral("Automatically start %1 when you log in").arg(kProgramName));
    m_chkAutoStart->setChecked(m_config.autoStart);
    m_chkAutoUpdate->setChecked(m_config.autoUpdate);
    // A value the file holds outside the items selects none.
    if (QAbstractButton* b = m_rgDeletionMode->button(m_config.deletionMode)) b->setChecked(true);
    if (QAbstractButton* b = m_rgShredMode->button(m_config.shredMode)) b->setChecked(true);
    m_chkEncryptSubfolders->setChecked(m_config.encryptSubfolders);
    m_chkDecryptSubfolders->setChecked(m_config.decryptSubfolders);
    // The timeout goes in as plain decimal text, e.g. 30 becomes "30".
    m_edtKeyTimeout->setText(QString::number(m_config.keyTimeout));
    m_chkEncryptFileName->setChecked(m_config.encryptFileName);
    // fileFormat is 1-based while button ids are 0-based: a stored 2 checks button 1, and a stored
    // 0 or 3 finds no button.
    if (QAbstractButton* b = m_rgFileFormat->button(m_config.fileFormat - 1)) b->setChecked(true);
    m_chkUnloadKeyOnLock->setChecked(m_config.unloadKeyOnLock);
    m_chkAutoDecryptDownloads->setChecked(m_config.autoDecryptDownloads);
    m_chkSaveGDataPassword->setChecked(m_config.saveGDataPassword);
    m_edtServerAddress->setText(m_config.gDataServiceURL);
    m_edtKeyServerAddress->setText(m_config.serverIP);
    m_edtKeyServerPort->setText(m_config.serverPort);
    m_edtKeyServerCertSHA256->setText(m_config.keyServerCertSHA256);
}

// Seeds the font dialog from a font already chosen in this dialog if there is one, else from the
// stored font name, else from the application font. For example, a stored "Serif" at 11 with
// nothing chosen yet opens at Serif 11. The result stays in members until OK writes it.
void TfrmOptions::btnFontClick() {
    QFont initial = m_fontChosen || m_config.fontName.isEmpty() ? QApplication::font() : QFont(m_config.fontName);
    if (m_fontChosen) initial.setFamily(m_fontName);
    const int32_t size = m_fontChosen ? m_fontSize : m_config.fontSize;
    // A size of zero or less keeps the initial font's own size.
    if (size > 0) initial.setPointSize(size);
    QFont chosen;
    // Cancelling the font dialog leaves any earlier choice untouched.
    if (!DialogSeam::chooseFont(this, initial, chosen)) return;
    m_fontChosen = true;
    m_fontName = chosen.family();
    // pointSize() is -1 for a font sized in pixels; in that case the stored size is kept instead.
    m_fontSize = chosen.pointSize() > 0 ? chosen.pointSize() : m_config.fontSize;
}

void TfrmOptions::btnStartDirClick() {
    QString folder = m_edtStartDir->text();
    // The field changes only when BrowseForFolder returns true; otherwise it keeps the text it
    // had.
    if (ShellHelpers::BrowseForFolder(folder, this, true)) m_edtStartDir->setText(folder);
}

void TfrmOptions::btnAutoDirEncryptClick() {
    // When there is no callback, or the callback returns false, the flag is left alone. Once set,
    // it stays set for the life of this dialog.
    if (m_editAutoEncryptFolders && m_editAutoEncryptFolders(this)) m_foldersChanged = true;
}

// page is the object name that Page gave the tab. After the message, the tab is shown and the
// control is focused with its text selected, so typing replaces the bad value.
void TfrmOptions::Refuse(QLineEdit* control, const char* page, const QString& text) {
    DialogSeam::messageBox(this, DialogSeam::Icon::Error, QStringLiteral("Invalid Value"), text);
    m_pcOptions->setCurrentWidget(m_pcOptions->findChild<QWidget*>(QLatin1String(page)));
    control->setFocus();
    control->selectAll();
}

// Checks the fields in order and stops at the first failure, so only one message is shown. It
// reads controls and changes no setting.
bool TfrmOptions::FormCloseQuery() {
    bool ok = false;
    // Surrounding spaces are trimmed first: " 15 " passes as 15, while empty text fails toInt and
    // is refused.
    const int timeout = m_edtKeyTimeout->text().trimmed().toInt(&ok, 10);
    if (!ok || timeout < 0) {
        Refuse(m_edtKeyTimeout, "tsEncryption", QStringLiteral("Please enter a timeout of zero minutes or more."));
        return false;
    }
    const QString port = m_edtKeyServerPort->text().trimmed();
    const uint portNumber = port.toUInt(&ok, 10);
    // Empty passes; "0" and "70000" are refused, while "443" passes.
    if (!port.isEmpty() && (!ok || portNumber < 1 || portNumber > 65535)) {
        Refuse(m_edtKeyServerPort, "tsKeyServer",
               QStringLiteral("Please enter the key server's port, a number from 1 to 65535."));
        return false;
    }
    QString pin = m_edtKeyServerCertSHA256->text().trimmed();
    // Colons between bytes are dropped before matching. For example, 32 bytes written as AB:CD:…
    // is 95 characters and becomes 64 hex digits.
    pin.remove(u':');
    // Being static, the pattern is built once and reused on every OK.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (!pin.isEmpty() && !hex.match(pin).hasMatch()) {
        Refuse(m_edtKeyServerCertSHA256, "tsKeyServer",
               QStringLiteral("Please enter the SHA-256 fingerprint of the key server's certificate as 64 "
                              "hexadecimal digits (colons between bytes allowed), or nothing."));
        return false;
    }
    return true;
}

// Copies every control into the settings. It is reached only from accept, after FormCloseQuery has
// passed.
void TfrmOptions::btnOKClick() {
    m_config.saveSettingsOnExit = m_chkSaveSettingsOnExit->isChecked();
    m_config.showHiddenFiles = m_chkShowHidden->isChecked();
    m_config.showSystemFiles = m_chkShowSystem->isChecked();
    m_config.showTemporaryFiles = m_chkShowTemporary->isChecked();
    m_config.autoStart = m_chkAutoStart->isChecked();
    m_config.autoUpdate = m_chkAutoUpdate->isChecked();
    // When no item in a radio group is checked, the stored value is kept as it was.
    if (m_rgDeletionMode->checkedId() >= 0) m_config.deletionMode = m_rgDeletionMode->checkedId();
    if (m_rgShredMode->checkedId() >= 0) m_config.shredMode = m_rgShredMode->checkedId();
    m_config.encryptSubfolders = m_chkEncryptSubfolders->isChecked();
    m_config.decryptSubfolders = m_chkDecryptSubfolders->isChecked();
    m_config.encryptFileName = m_chkEncryptFileName->isChecked();
    if (m_rgFileFormat->checkedId() >= 0) m_config.fileFormat = m_rgFileFormat->checkedId() + 1;
    m_config.unloadKeyOnLock = m_chkUnloadKeyOnLock->isChecked();

    bool ok = false;
    const int timeout = m_edtKeyTimeout->text().trimmed().toInt(&ok, 10);
    // The 30 applies only when the text does not parse, which FormCloseQuery has already ruled out
    // on the accept path.
    m_config.keyTimeout = ok ? timeout : 30;
    m_config.startDirectory = m_edtStartDir->text();
    // The font is written only if one was chosen in this dialog, so an untouched dialog leaves the
    // stored font exactly as it was.
    if (m_fontChosen) {
        m_config.fontSize = m_fontSize;
        m_config.fontName = m_fontName;
    }
    m_config.autoDecryptDownloads = m_chkAutoDecryptDownloads->isChecked();
    m_config.gDataServiceURL = m_edtServerAddress->text().trimmed();
    m_config.serverIP = m_edtKeyServerAddress->text().trimmed();
    m_config.serverPort = m_edtKeyServerPort->text().trimmed();
    // Stored trimmed and uppercased; colons typed between bytes remain in the stored text.
    m_config.keyServerCertSHA256 = m_edtKeyServerCertSHA256->text().trimmed().toUpper();

    // This reads the old remember-password flag before the assignment below overwrites it. The
    // question is asked only when the option is being turned off and a password is actually saved.
    // No is the default, so only an explicit Yes deletes the password.
    if (m_config.saveGDataPassword && !m_chkSaveGDataPassword->isChecked() && !m_config.GetGDataPassword().isEmpty() &&
        DialogSeam::messageBox(this, DialogSeam::Icon::Question, QStringLiteral("Delete Saved Password"),
                               QStringLiteral("You have turned off the option to remember your Google Docs password.  "
                                              "Do you want your saved password deleted?"),
                               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes)
        m_config.DeleteGDataPassword();
    // Written whatever the answer, so the option stays off even when the saved password is kept.
    m_config.saveGDataPassword = m_chkSaveGDataPassword->isChecked();
}

void TfrmOptions::accept() {
    // The check comes first: a refused OK must not have changed half the
    // settings behind the user's back, whatever they choose next.
    if (!FormCloseQuery()) return;
    btnOKClick();
    QDialog::accept();
}
