#include "gui/commands/BatchCommands.h"
#include "core/NativeName.h"
#include "core/PathText.h"
#include "gui/cloud/CloudFolder.h"
#include "gui/commands/ProgressWindow.h"

#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FolderTree.h"
#include "gui/browser/TSuspendFolderMonitoring.h"
#include "gui/window/TWaitCursor.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/TfrmProgress.h"
#include "gui/commands/WindowHost.h"
#include "core/QelException.h"
#include "fileops/BatchWalk.h"
#include "fileops/Deletion.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FileProtection.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/RemovalQueue.h"
#include "fileops/TShredFile.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QAbstractItemView>
#include <QAction>
#include <QStatusBar>
#include <QTreeWidget>

#include <QFile>

#include <unistd.h>

#include <cerrno>

namespace {

// The folders of the operating system: a batch there asks first.
const char* const kSystemFolders[] = {"/bin",  "/boot", "/etc", "/lib",  "/lib64",
                                      "/sbin", "/usr",  "/var", "/proc", "/sys"};

bool IsSystemFolder(const QString& path) {
    for (const char* folder : kSystemFolders) {
        const QString f = QLatin1String(folder);
        if (path == f || path.startsWith(f + u'/')) return true;
    }
    return false;
}

} // namespace

BatchCommands::BatchCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config) {
    setObjectName(QStringLiteral("BatchCommands"));
    CofferCommands* commands = window.commands();
    const auto on = [this, commands](const char* name, void (BatchCommands::*handler)()) {
        connect(commands->action(QLatin1String(name)), &QAction::triggered, this, handler);
    };
    for (const char* name : {"mitmEncrypt", "btnEncrypt", "pmitmEncrypt"})
        on(name, &BatchCommands::mitmEncryptClick);
    for (const char* name : {"mitmDecrypt", "btnDecrypt", "pmitmDecrypt"})
        on(name, &BatchCommands::mitmDecryptClick);
    on("pmitmDecryptFilenames", &BatchCommands::mitmDecryptFilenamesClick);
    for (const char* name : {"mitmDelete", "btnDelete", "pmitmDelete"})
        on(name, &BatchCommands::mitmDeleteClick);
}

// The browser closes the progress window as it goes; by the time its children
// go, it holds none to reach.
BatchCommands::~BatchCommands() = default;

bool BatchCommands::ConfirmSystemFolder(QWidget* owner, const QString& path, const char* verb) {
    if (!IsSystemFolder(path)) return true;
    return DialogSeam::messageBox(
               owner, DialogSeam::Icon::Warning, QStringLiteral("System File"),
               QString::asprintf("The selected item(s) may be part of the operating system.  Are you sure you want "
                                 "to %s?",
                                 verb),
               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void BatchCommands::PrepareProgress(bool decrypting) {
    m_browser.progressWindow()->Close();
    const QString folder = m_browser.selectedFolder();
    if (folder.isEmpty()) return;
    std::vector<qel::BatchWalk::Item> items;
    for (const FileBrowser::SelectedItem& item : m_browser.selectedItems())
        items.push_back({qel::JoinPath(folder, item.caption), item.isFolder});
    if (items.empty()) items.push_back({folder, true});
    uint64_t files = 0;
    uint64_t bytes = 0;
    qel::BatchWalk::CountBatch(items, decrypting, files, bytes);
    if (qel::BatchNeedsProgress(files, bytes))
        m_browser.progressWindow()->Open(files, decrypting ? qel::ProgressKind::Decrypt : qel::ProgressKind::Encrypt);
}

void BatchCommands::ForEachTarget(const QString& folder,
                                  const std::function<void(const QString& path, bool isFolder)>& each) {
    const QList<FileBrowser::SelectedItem> items = m_browser.selectedItems();
    if (items.isEmpty()) {
        each(folder, true);
        return;
    }
    for (const FileBrowser::SelectedItem& item : items) {
        const QString path = qel::JoinPath(folder, item.caption);
        // A link is never followed: what it points at is not in this folder.
        if (item.isFolder && qel::IsSymbolicLink(path)) continue;
        each(path, item.isFolder);
    }
    if (TfraFileList* page = m_browser.activeList()) page->currentView()->clearSelection();
}

void BatchCommands::Finish(TSuspendFolderMonitoring& suspend) {
    m_browser.progressWindow()->Close();
    suspend.release();
    m_browser.Refresh(true);
}

void BatchCommands::TellInterruptedWork(const qel::FileOpsHost& host) {
    const QString text = host.interruptedWork.Text();
    if (!text.isEmpty()) m_window.statusBar()->showMessage(QString(text).replace(u'\n', QStringLiteral("; ")));
}

void BatchCommands::Fail(const qel_exception& e) {
    m_browser.progressWindow()->Close();
    if (e.code() != qel::syserr::kCancelled) m_window.ReportError(e.code(), e.message());
}

void BatchCommands::mitmEncryptClick() {
    QTreeWidgetItem* node = m_browser.selectedNode();
    if (!node || FolderTree::isCloud(node)) return;
    try {
        const QString folder = m_browser.selectedFolder();
        if (!ConfirmSystemFolder(&m_window, folder, "encrypt")) return;
        TSuspendFolderMonitoring suspend(m_browser.activeList());
        TWaitCursor wait;
        // One shredder for the batch: its pattern buffers are prepared once.
        // The plaintexts wait in the queue so that the disk is flushed once
        // for many files before they go.
        qel::TShredFile shredder(1, m_config.shredMode);
        PrepareProgress(false);
        WindowHost host(m_browser.keys(), m_config, [this](uint32_t n) { m_browser.progressWindow()->Step(n); });
        qel::RemovalQueue queue(shredder);
        try {
            // What a killed run left in the folder is finished first.
            qel::BatchWalk(host).FinishInterruptedWork(folder, &shredder);
            ForEachTarget(folder, [&](const QString& path, bool isFolder) {
                if (isFolder)
                    qel::BatchWalk(host).EncryptFolder(path, &shredder, &queue);
                else
                    qel::FileProtection(host).EncryptWithLoadedKey(path, true, &shredder, &queue);
            });
            queue.Flush();
        } catch (const qel_exception&) {
            // The files done before the failure keep only their encrypted
            // form; a failure of this flush is the one reported instead.
            TellInterruptedWork(host);
            queue.Flush();
            throw;
        }
        Finish(suspend);
        TellInterruptedWork(host);
    } catch (const qel_exception& e) {
        Fail(e);
    }
}

void BatchCommands::mitmDecryptClick() {
    QTreeWidgetItem* node = m_browser.selectedNode();
    if (!node || FolderTree::isCloud(node)) return;
    try {
        TWaitCursor wait;
        TSuspendFolderMonitoring suspend(m_browser.activeList());
        PrepareProgress(true);
        const QString folder = m_browser.selectedFolder();
        WindowHost host(m_browser.keys(), m_config, [this](uint32_t n) { m_browser.progressWindow()->Step(n); });
        struct Tell {
            BatchCommands& commands;
            WindowHost& host;
            ~Tell() { commands.TellInterruptedWork(host); }
        } tell{*this, host};
        qel::BatchWalk(host).FinishInterruptedWork(folder);
        ForEachTarget(folder, [&](const QString& path, bool isFolder) {
            if (isFolder) {
                qel::BatchWalk(host).DecryptFolder(path);
            } else {
                QString decrypted;
                qel::FileProtection(host).DecryptWithKeyFallback(path, decrypted);
            }
        });
        Finish(suspend);
    } catch (const qel_exception& e) {
        Fail(e);
    }
}

void BatchCommands::mitmDecryptFilenamesClick() {
    QTreeWidgetItem* node = m_browser.selectedNode();
    if (!node || FolderTree::isCloud(node)) return;
    try {
        TWaitCursor wait;
        TSuspendFolderMonitoring suspend(m_browser.activeList());
        // Opened for the count only: renaming never advances it, so it never
        // shows.
        PrepareProgress(true);
        WindowHost host(m_browser.keys(), m_config);
        qel::DecryptNamesInFolder(host, m_browser.selectedFolder());
        Finish(suspend);
    } catch (const qel_exception& e) {
        Fail(e);
    }
}

bool BatchCommands::ConfirmDelete(QWidget* owner, bool wholeFolder, const QString& folderCaption, size_t entryCount,
                                  const QString& firstName) {
    QString caption;
    QString text;
    if (wholeFolder) {
        caption = QStringLiteral("Confirm Folder Delete");
        text = QStringLiteral("Are you sure you want to remove the folder '%1' and all its contents?").arg(folderCaption);
    } else if (entryCount < 2) {
        caption = QStringLiteral("Confirm File Delete");
        text = QStringLiteral("Are you sure you want to permanently delete '%1'?").arg(firstName);
    } else {
        caption = QStringLiteral("Confirm Multiple File Delete");
        text = QStringLiteral("Are you sure you want to permanently delete these items?");
    }
    return DialogSeam::messageBox(owner, DialogSeam::Icon::Question, caption, text,
                                  QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void BatchCommands::mitmDeleteClick() {
    QTreeWidgetItem* node = m_browser.selectedNode();
    if (!node) return;
    if (FolderTree::isCloud(node)) {
        m_browser.cloud()->DeleteCloudItems(node, m_browser.selectedItems());
        m_browser.UpdateCommandState();
        return;
    }
    TWaitCursor wait;
    TSuspendFolderMonitoring suspend(m_browser.activeList());
    const QString folder = m_browser.selectedFolder();
    try {
        const QList<FileBrowser::SelectedItem> items = m_browser.selectedItems();
        const bool wholeFolder = items.isEmpty();
        // A volume's root is never removed itself.
        if (wholeFolder && FolderTree::isRoot(node)) return;
        // The selection is what the question names, so it is also what goes,
        // wherever the keyboard focus is.
        std::vector<qel::DeleteEntry> selection;
        for (const FileBrowser::SelectedItem& item : items)
            selection.push_back({item.caption, item.isFolder});
        // A tree folder reached through a link: the link goes, never what it
        // points at.
        const bool folderIsLink = wholeFolder && qel::IsSymbolicLink(folder);
        const std::vector<qel::DeleteEntry> entries =
            folderIsLink ? std::vector<qel::DeleteEntry>{} : qel::CollectDeleteEntries(folder, selection);

        if (!ConfirmDelete(&m_window, wholeFolder, FolderTree::caption(node), entries.size(),
                           wholeFolder ? QString() : items.constFirst().caption))
            throw qel_exception(qel::syserr::kCancelled, "Delete");

        m_browser.progressWindow()->Open(entries.size(), qel::ProgressKind::Delete);
        qel::TShredFile shredder(m_config.deletionMode, m_config.shredMode);
        qel::RemoveCollectedEntries(folder, entries, shredder, [this] { m_browser.progressWindow()->Step(1); });

        if (wholeFolder) {
            if (folderIsLink ? ::unlink(qel::NativePath(folder).constData()) != 0 : !qel::RemoveFolder(folder)) {
                const int error = errno;
                throw qel_exception::FromErrno(error, QStringLiteral("Cannot delete folder '%1'").arg(folder));
            }
            // Roots are never removed, so the node has a parent. Listing the
            // node that takes the selection may already drop the stale node
            // (the parent's listing does); whatever is left of it goes after.
            QTreeWidget* tree = m_browser.tree()->tree();
            QTreeWidgetItem* parent = node->parent();
            const QString caption = FolderTree::caption(node);
            const int index = parent->indexOfChild(node);
            tree->setCurrentItem(index > 0 ? parent->child(index - 1) : parent);
            if (QTreeWidgetItem* stale = m_browser.tree()->childNamed(parent, caption)) delete stale;
            m_browser.progressWindow()->Close();
        } else {
            // Listed again, so that deleted folders also leave the tree.
            m_browser.progressWindow()->Close();
            suspend.release();
            m_browser.Refresh(true);
        }
    } catch (const qel_exception& e) {
        m_browser.progressWindow()->Close();
        if (e.code() == qel::syserr::kCancelled) return;
        m_window.ReportError(e.code(), e.message());
        const uint32_t code = e.code();
        if (code == 2 || code == 32 || code == 33 || code == 1026) {
            suspend.release();
            m_browser.Refresh(true);
        }
    }
    m_browser.UpdateCommandState();
}
