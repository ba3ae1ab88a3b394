/*
 * Drives the Manage Keys dialog across two tabs. The local tab lists the key files given to
 * FillLocalKeys; its buttons are enabled by how many rows are selected and act on paths rebuilt
 * from the row text. Server work goes through KeyEscrow, whose dialogs and progress window open
 * from inside these handlers, and the escrowed list is fetched again each time its tab becomes
 * current. Every handler that catches a qel_exception passes it to Report, which stays silent on a
 * cancellation.
 */
#include "gui/escrow/TfrmManageKeys.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "gui/commands/ShellHelpers.h"
#include "gui/escrow/KeyEscrow.h"
#include "gui/keys/TfrmSaveKey.h"
#include "gui/keys/TfrmUpdateUser.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/ErrorReporter.h"
#include "gui/window/TWaitCursor.h"
#include "keys/KeyFile.h"
#include "settings/CofferConfig.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <filesystem>

namespace {

// Makes a flat, read-only list with whole-row selection; widths apply to the first columns in
// order.
QTreeWidget* ListView(QWidget* parent, const char* name, const QStringList& columns, const QList<int>& widths,
                      QAbstractItemView::SelectionMode mode) {
    auto* list = new QTreeWidget(parent);
    list->setObjectName(QLatin1String(name));
    list->setRootIsDecorated(false);
    list->setSelectionMode(mode);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setHeaderLabels(columns);
    for (int i = 0; i < widths.size(); ++i) list->setColumnWidth(i, widths[i]);
    return list;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& caption, const QString& hint) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setToolTip(hint);
    return button;
}

} // namespace

TfrmManageKeys::TfrmManageKeys(QWidget* owner, KeyEscrow& escrow, const qel::CofferConfig& config)
    : QDialog(owner), m_escrow(escrow) {
    setObjectName(QStringLiteral("frmManageKeys"));
    setWindowTitle(QStringLiteral("Manage Keys"));
    auto* layout = new QVBoxLayout(this);
    m_pgManageKeys = new QTabWidget(this);
    m_pgManageKeys->setObjectName(QStringLiteral("pgManageKeys"));
    layout->addWidget(m_pgManageKeys);

    m_tsLocalKeys = new QWidget(m_pgManageKeys);
    m_tsLocalKeys->setObjectName(QStringLiteral("tsLocalKeys"));
    auto* local = new QHBoxLayout(m_tsLocalKeys);
    m_lvManageKeys = ListView(m_tsLocalKeys, "lvManageKeys", {QStringLiteral("Key Name"), QStringLiteral("Stored in folder")},
                              {150, 300}, QAbstractItemView::ExtendedSelection);
    m_lvManageKeys->setMinimumWidth(470);
    local->addWidget(m_lvManageKeys);
    auto* localButtons = new QVBoxLayout;
    m_btnUpdateKey = Button(m_tsLocalKeys, "btnUpdateKey", QStringLiteral("Update Key..."),
                            QStringLiteral("Change the username and/or password protecting the key"));
    m_btnCopyKeys = Button(m_tsLocalKeys, "btnCopyKeys", QStringLiteral("Copy Keys..."),
                           QStringLiteral("Copy the selected keys to another folder"));
    m_btnEscrowKeys = Button(m_tsLocalKeys, "btnEscrowKeys", QStringLiteral("Escrow Key"),
                             QStringLiteral("Backup the selected key on the Drovanix key server"));
    m_btnOpenKeyDirectory = Button(m_tsLocalKeys, "btnOpenKeyDirectory", QStringLiteral("Go to Folder"),
                                   QStringLiteral("Open the folder containing the selected key"));
    // All four start disabled until lvManageKeysSelectItem sees a selection.
    for (QPushButton* b : {m_btnUpdateKey, m_btnCopyKeys, m_btnEscrowKeys, m_btnOpenKeyDirectory}) {
        b->setEnabled(false);
        localButtons->addWidget(b);
    }
    localButtons->addStretch();
    local->addLayout(localButtons);
    m_pgManageKeys->addTab(m_tsLocalKeys, QStringLiteral("Local Keys"));

    m_tsEscrowedKeys = new QWidget(m_pgManageKeys);
    m_tsEscrowedKeys->setObjectName(QStringLiteral("tsEscrowedKeys"));
    auto* escrowed = new QHBoxLayout(m_tsEscrowedKeys);
    m_lvEscrowedKeys = ListView(m_tsEscrowedKeys, "lvEscrowedKeys", {QStringLiteral("Key Name")}, {150},
                                QAbstractItemView::SingleSelection);
    escrowed->addWidget(m_lvEscrowedKeys);
    auto* escrowedButtons = new QVBoxLayout;
    m_btnDownloadKey = Button(m_tsEscrowedKeys, "btnDownloadKey", QStringLiteral("Download Key..."),
                              QStringLiteral("Retrieve the selected key from the server"));
    escrowedButtons->addWidget(m_btnDownloadKey);
    escrowedButtons->addStretch();
    escrowed->addLayout(escrowedButtons);
    m_pgManageKeys->addTab(m_tsEscrowedKeys, QStringLiteral("Escrowed Keys"));

    auto* buttons = new QDialogButtonBox(this);
    auto* close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("btnClose"));
    close->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &TfrmManageKeys::reject);
    layout->addWidget(buttons);
    resize(680, 380);

    // Without a key server there is nothing to escrow to or list.
    if (!config.IsKeyServerConfigured()) {
        // The hidden tab keeps its widgets but cannot be reached by the user.
        m_pgManageKeys->setTabVisible(m_pgManageKeys->indexOf(m_tsEscrowedKeys), false);
        m_btnEscrowKeys->setVisible(false);
    }

    connect(m_lvManageKeys, &QTreeWidget::itemSelectionChanged, this, &TfrmManageKeys::lvManageKeysSelectItem);
    connect(m_btnUpdateKey, &QPushButton::clicked, this, &TfrmManageKeys::btnUpdateKeyClick);
    connect(m_btnCopyKeys, &QPushButton::clicked, this, &TfrmManageKeys::btnCopyKeysClick);
    connect(m_btnEscrowKeys, &QPushButton::clicked, this, &TfrmManageKeys::btnEscrowKeysClick);
    connect(m_btnOpenKeyDirectory, &QPushButton::clicked, this, &TfrmManageKeys::btnOpenKeyDirectoryClick);
    connect(m_pgManageKeys, &QTabWidget::currentChanged, this, &TfrmManageKeys::pgManageKeysChange);
    connect(m_btnDownloadKey, &QPushButton::clicked, this, &TfrmManageKeys::btnDownloadKeyClick);
}

// Rows are rebuilt from scratch, and paths that are not existing files are skipped. Trailing
// slashes are stripped only while more than one character remains, so a root folder '/' stays '/'.
void TfrmManageKeys::FillLocalKeys(const QStringList& recentKeyFiles) {
    m_lvManageKeys->clear();
    for (const QString& path : recentKeyFiles) {
        const QFileInfo info(path);
        if (!info.isFile()) continue;
        auto* item = new QTreeWidgetItem(m_lvManageKeys);
        item->setText(0, qel::KeyDisplayName(path));
        QString folder = info.absolutePath();
        while (folder.size() > 1 && folder.endsWith(u'/')) folder.chop(1);
        item->setText(1, folder);
    }
    m_lvManageKeys->sortItems(0, Qt::AscendingOrder);
}

// Each path is rebuilt from the row's folder column, a slash, its name column, a dot and
// kExtension; for example, folder /home/a and name work give /home/a/work followed by the
// extension.
QStringList TfrmManageKeys::SelectedKeyFiles() const {
    QStringList paths;
    // In list order, whatever order they were selected in.
    for (int i = 0; i < m_lvManageKeys->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = m_lvManageKeys->topLevelItem(i);
        if (item->isSelected())
            paths << QStringLiteral("%1/%2.%3").arg(item->text(1), item->text(0), QLatin1String(qel::KeyFile::kExtension));
    }
    return paths;
}

// Compares sizes first and reads the files only when the sizes match. A destination that does not
// exist fails to open and counts as different, so the copy goes ahead.
bool TfrmManageKeys::SameBytes(const QString& a, const QString& b) {
    QFile first(a), second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly)) return false;
    return first.size() == second.size() && first.readAll() == second.readAll();
}

// Any code other than a cancellation is shown with its message in an error box titled like this
// dialog.
void TfrmManageKeys::Report(const qel_exception& e) {
    if (e.code() == qel::syserr::kCancelled) return;
    ErrorReporter::ShowErrorBox(e.code(), e.message(), this, windowTitle());
}

void TfrmManageKeys::Inform(const QString& text) {
    DialogSeam::messageBox(this, DialogSeam::Icon::Information, windowTitle(), text);
}

// Folder, update and escrow act on exactly one key, and copy on one or more; with nothing selected
// all four are disabled.
void TfrmManageKeys::lvManageKeysSelectItem() {
    const int selected = m_lvManageKeys->selectedItems().size();
    m_btnOpenKeyDirectory->setEnabled(selected == 1);
    m_btnUpdateKey->setEnabled(selected == 1);
    m_btnEscrowKeys->setEnabled(selected == 1);
    m_btnCopyKeys->setEnabled(selected >= 1);
}

void TfrmManageKeys::btnOpenKeyDirectoryClick() {
    const QList<QTreeWidgetItem*> selected = m_lvManageKeys->selectedItems();
    if (selected.size() != 1) return;
    // The caller reads chosenFolder after exec returns Accepted; this is the only handler that
    // accepts the dialog.
    chosenFolder = selected.first()->text(1);
    accept();
}

void TfrmManageKeys::btnUpdateKeyClick() {
    const QStringList paths = SelectedKeyFiles();
    if (paths.size() != 1) return;
    // Preset to the selected file with no other files offered; the dialog's result is not checked
    // here.
    TfrmUpdateUser dialog(this);
    dialog.cboKeyFileLoc()->setKeyFiles({});
    dialog.cboKeyFileLoc()->presetPath(paths.first());
    DialogSeam::execDialog(&dialog);
}

void TfrmManageKeys::btnCopyKeysClick() {
    try {
        const QStringList paths = SelectedKeyFiles();
        if (paths.isEmpty()) return;
        QString target;
        // Declining the folder browser throws kCancelled, which Report ignores.
        if (!ShellHelpers::BrowseForFolder(target, this)) throw qel_exception(qel::syserr::kCancelled, QString());
        while (target.size() > 1 && target.endsWith(u'/')) target.chop(1);
        int copied = 0;
        {
            TWaitCursor wait;
            for (const QString& path : paths) {
                const QFileInfo source(path);
                const QString destination = QDir(target).filePath(source.fileName());
                std::error_code ec;
                const std::filesystem::path from = qel::NativePath(path).toStdString();
                const std::filesystem::path to = qel::NativePath(destination).toStdString();
                // A key file copied onto itself, or onto a file with the same
                // bytes, is already there.
                if (std::filesystem::equivalent(from, to, ec) || SameBytes(path, destination)) {
                    ++copied;
                    continue;
                }
                // equivalent sets ec when a path does not exist yet, which is the usual case for a
                // new copy, so that error is dropped here.
                ec.clear();
                // Only a file with different bytes reaches this point. Yes overwrites it and No
                // skips this key without counting it. Cancel stops the whole copy, leaves the keys
                // already copied in place and shows no summary.
                if (QFileInfo::exists(destination)) {
                    // The file there may be the only copy of another key.
                    const QMessageBox::StandardButton answer = DialogSeam::messageBox(
                        this, DialogSeam::Icon::Question, windowTitle(),
                        QStringLiteral("The folder '%1' already holds a different key file named '%2'.  Do you want "
                                       "to replace it?\n\nNote: replacing it destroys that key, and every file "
                                       "encrypted with it can no longer be decrypted unless another copy of it "
                                       "exists.")
                            .arg(target, source.fileName()),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::No);
                    if (answer == QMessageBox::Cancel) throw qel_exception(qel::syserr::kCancelled, QString());
                    if (answer != QMessageBox::Yes) continue;
                }
                std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
                if (ec)
                    throw qel_exception::FromErrno(ec.value(), QStringLiteral("Failed to copy '%1' to the selected "
                                                                              "folder '%2'")
                                                                   .arg(qel::KeyDisplayName(path), target));
                ++copied;
            }
        }
        // Identical files and newly written files are counted alike. For example, three keys where
        // one is already there, one is declined and one is copied give "2 keys were copied".
        Inform(QStringLiteral("%1 %2 copied to the selected folder '%3'.")
                   .arg(copied)
                   .arg(copied == 1 ? QStringLiteral("key was") : QStringLiteral("keys were"), target));
    } catch (const qel_exception& e) {
        Report(e);
    }
}

void TfrmManageKeys::btnEscrowKeysClick() {
    const QList<QTreeWidgetItem*> selected = m_lvManageKeys->selectedItems();
    if (selected.size() != 1) return;
    const QString path = SelectedKeyFiles().first();
    try {
        {
            // The wait cursor ends with this block, before the success message appears.
            TWaitCursor wait;
            m_escrow.EscrowKey(this, path);
        }
        Inform(QStringLiteral("Key '%1.uky' escrowed on the Drovanix key server.").arg(selected.first()->text(0)));
    } catch (const qel_exception& e) {
        Report(e);
    }
}

// Runs on every tab change but asks the server only when the escrowed tab becomes current, so each
// visit fetches a fresh list.
void TfrmManageKeys::pgManageKeysChange(int index) {
    if (m_pgManageKeys->widget(index) != m_tsEscrowedKeys) return;
    try {
        TWaitCursor wait;
        // Cleared before the request, so a failed or cancelled listing leaves the list empty.
        m_lvEscrowedKeys->clear();
        QStringList names;
        m_escrow.ListEscrowedKeys(this, names);
        for (const QString& name : names) (new QTreeWidgetItem(m_lvEscrowedKeys))->setText(0, name);
        m_lvEscrowedKeys->sortItems(0, Qt::AscendingOrder);
    } catch (const qel_exception& e) {
        Report(e);
    }
}

void TfrmManageKeys::btnDownloadKeyClick() {
    QTreeWidgetItem* item = m_lvEscrowedKeys->currentItem();
    // Needs a current item that is also selected; a current but unselected row does nothing.
    if (!item || !item->isSelected()) return;
    const QString keyName = item->text(0);
    try {
        TWaitCursor wait;
        qel::SecureBytes key;
        // The key is fetched before the save dialog opens, so cancelling that dialog discards it
        // without writing a file.
        m_escrow.RetrieveEscrowedKey(this, keyName, key);
        TfrmSaveKey dialog(this, keyName);
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) throw qel_exception(qel::syserr::kCancelled, QString());
        const QString path = dialog.keyFilePath();
        // The new file's credentials reach SaveKey as UTF-16 bytes together with their byte
        // lengths.
        const qel::SecureBytes user = qel::Utf16Bytes(qel::Chars(dialog.username()));
        const qel::SecureBytes password = qel::Utf16Bytes(qel::Chars(dialog.password()));
        qel::KeyFile file;
        if (!file.SaveKey(path, user.data(), uint32_t(user.size()), password.data(), uint32_t(password.size()),
                          key.data(), uint32_t(key.size())))
            throw qel_exception(file.lastError, "Failed to save downloaded key in file '%s'.", qUtf8Printable(path));
        Inform(QStringLiteral("The selected key was saved in file '%1'.").arg(path));
    } catch (const qel_exception& e) {
        // A key the server did not return gets its own warning instead of the generic error box.
        if (e.code() == qel::err::kKeyNotReturned)
            DialogSeam::messageBox(this, DialogSeam::Icon::Warning, windowTitle(),
                                   QStringLiteral("The selected key could not be retrieved from the Drovanix key "
                                                  "server."));
        else
            Report(e);
    }
}
