/*
 * Ties the browser's folder tree, file tabs, clipboard and loaded key to one cloud session. It
 * logs in on demand, lists cloud folders into the tree and the file list, runs uploads and
 * downloads through the transfer dialog, and renames, deletes and creates cloud items. The hooks
 * set in the constructor route those widgets' cloud actions here. While a transfer runs,
 * m_transfer points at it: listing and expanding are skipped, and CloseSession is postponed until
 * the transfer dialog returns. Each wait cursor pushed by AskLogin is counted in m_waitCursors and
 * popped again on refusal, failure or success.
 */
#include "gui/cloud/CloudFolder.h"

#include "cloud/CloudPaths.h"
#include "core/QelException.h"
#include "fileops/FolderEnumerator.h"
#include "gui/browser/BrowserTexts.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FolderTree.h"
#include "gui/browser/TfraFileList.h"
#include "gui/cloud/CloudDialogs.h"
#include "gui/commands/BatchCommands.h"
#include "gui/commands/ClipboardCommands.h"
#include "gui/keys/LoadedKey.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/ErrorReporter.h"
#include "gui/window/TWaitCursor.h"
#include "gui/window/TfrmCoffer.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QGuiApplication>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTreeWidget>

#include <algorithm>

namespace {

// The same case-insensitive order sorts the listed folders and places new tree nodes, so the list
// and the tree agree.
bool NameLess(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) < 0;
}

// Whether `node` is `ancestor` or lies below it.
bool IsWithin(const QTreeWidgetItem* node, const QTreeWidgetItem* ancestor) {
    for (; node; node = node->parent())
        if (node == ancestor) return true;
    return false;
}

// Abandons the current action with the cancelled code; callers see an ordinary qel_exception.
[[noreturn]] void Cancelled() {
    throw qel_exception(qel::syserr::kCancelled, QStringLiteral("Google Docs"));
}

} // namespace

// With the browser as QObject parent, this object is deleted along with the browser.
CloudFolder::CloudFolder(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config) {
    setObjectName(QStringLiteral("CloudFolder"));
    FolderTree* tree = browser.tree();
    // A double click logs in if needed and lists the node.
    connect(tree->tree(), &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* node, int) { tvDirListDblClick(node); });
    connect(tree->tree(), &QTreeWidget::itemExpanded, this, &CloudFolder::tvDirListExpanded);
    tree->renameCloudItem = [this](const QString& path, const QString& newName) { RenameCloudItem(path, newName); };
    // The tabs rename through the same callback as the tree.
    browser.tabs()->renameCloudItem = tree->renameCloudItem;
    browser.tabs()->listCloudFolder = [this](QTreeWidgetItem* node, bool refetch, std::vector<FileListEntry>& entries,
                                             QString& summary) {
        return ListCloudFolder(node, refetch, entries, summary);
    };
    // The paste callback always returns true; failures leave it as exceptions.
    browser.clipboard()->pasteToOrFromCloud = [this](const QString& source, const QString& target, bool cut,
                                                     const QStringList& names) {
        PasteToOrFromCloud(source, target, cut, names);
        return true;
    };
    if (LoadedKey* key = browser.loadedKey()) key->closeCloudSession = [this] { CloseSession(); };
    // Releasing forgets the password; during a transfer it only asks the transfer to stop and
    // leaves the session and the tree as they are.
    window.hooks().releaseCloudSession = [this] {
        m_credentials.ForgetPassword();
        // A running transfer holds the session until its dialog lets go.
        if (m_transfer)
            m_transfer->cancel();
        else
            m_session.Close();
    };
}

CloudFolder::~CloudFolder() {
    m_session.Close();
    m_credentials.ForgetPassword();
}

// The first top-level node whose kind has the kCloud bit, or null when there is none.
QTreeWidgetItem* CloudFolder::rootNode() const {
    QTreeWidget* tree = m_browser.tree()->tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (FolderTree::nodeKind(tree->topLevelItem(i)) & FolderTree::kCloud) return tree->topLevelItem(i);
    return nullptr;
}

// ---------------------------------------------------------------- login

void CloudFolder::EnsureCloudSession() {
    if (m_session.isOpen()) return;
    // Megabytes become bytes by a shift of 20: 5 gives 5,242,880. The cast to 64 bits comes first
    // so that large settings do not overflow int.
    m_session.SetUnlistedDownloadLimit(uint64_t(m_config.unlistedDownloadLimitMB) << 20);
    try {
        qel::EnsureCloudSession(m_session, m_config.gDataServiceURL, m_credentials, *this);
    } catch (...) {
        for (; m_waitCursors > 0; --m_waitCursors)
            QGuiApplication::restoreOverrideCursor();
        throw;
    }
    for (; m_waitCursors > 0; --m_waitCursors)
        QGuiApplication::restoreOverrideCursor();
    // Success clears m_refused, so the next login dialog offers the saved password again.
    m_refused = false;
    // The loaded key gets the session's handle, and the commands are re-enabled to match the open
    // session.
    if (LoadedKey* key = m_browser.loadedKey()) key->cloudProxy = m_session.handle();
    m_browser.UpdateCommandState();
}

bool CloudFolder::AskLogin(qel::CloudCredentials& credentials) {
    // The remembered password fills the dialog, never one just refused.
    QString remembered = !m_refused && m_config.saveGDataPassword ? m_config.GetGDataPassword() : QString();
    TfrmGoogleDocsLogin dialog(m_config.googleEmailAddress, remembered, &m_window);
    // Overwrites this copy's characters before it goes out of scope.
    remembered.fill(QChar(0));
    const bool accepted = DialogSeam::execDialog(&dialog) == QDialog::Accepted;
    if (!accepted) return false;
    credentials.email = dialog.edtEmail()->text();
    credentials.password = dialog.edtPassword()->text();
    dialog.edtPassword()->clear();
    // Both are kept before the login is tried: a refused login still
    // leaves the address for the next time.
    m_config.googleEmailAddress = credentials.email;
    if (m_config.saveGDataPassword) m_config.SetGDataPassword(credentials.password);
    // One wait cursor is pushed for each accepted dialog and counted, so repeated tries each add
    // one, and all of them are popped later.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    ++m_waitCursors;
    return true;
}

void CloudFolder::LoginRefused() {
    // Pops every pushed wait cursor before the warning, and m_refused keeps the refused password
    // out of the next login dialog.
    for (; m_waitCursors > 0; --m_waitCursors)
        QGuiApplication::restoreOverrideCursor();
    m_refused = true;
    DialogSeam::messageBox(&m_window, DialogSeam::Icon::Warning, QStringLiteral("Login Failure"),
                           qel::kLoginRefusedText);
}

void CloudFolder::tvDirListDblClick(QTreeWidgetItem* node) {
    // Non-cloud nodes are ignored; a login error is reported and stops the action.
    if (!node || !FolderTree::isCloud(node)) return;
    try {
        EnsureCloudSession();
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
        return;
    }
    // A node that already has children is left to the tree's own expand handling.
    if (node->childCount() > 0) return;
    QTreeWidget* tree = m_browser.tree()->tree();
    // Selecting a different node lists it through the tabs; the node that is already current needs
    // an explicit Refresh. If the listing produced children, the node is expanded.
    if (tree->currentItem() != node)
        tree->setCurrentItem(node);
    else
        m_browser.Refresh(false);
    if (node->childCount() > 0) node->setExpanded(true);
}

// ---------------------------------------------------------------- listing

bool CloudFolder::ListCloudFolder(QTreeWidgetItem* node, bool refetch, std::vector<FileListEntry>& entries,
                                  QString& summary) {
    // Before the login the node shows an empty list and no message; so it
    // does while a transfer's worker holds the session.
    if (!m_session.isOpen() || m_transfer) return false;
    // Paths given to the session have the cloud prefix stripped.
    m_session.ListIfNeeded(refetch);
    qel::CloudFolderContent content =
        m_session.CollectCloudFolder(qel::StripCloudPrefix(m_browser.tree()->NodePath(node)));
    // Folders are sorted by name, ignoring case; only the folder names become tree nodes.
    std::sort(content.folders.begin(), content.folders.end(),
              [](const qel::CloudDocument& a, const qel::CloudDocument& b) { return NameLess(a.path, b.path); });
    QStringList names;
    for (const qel::CloudDocument& d : content.folders) {
        FileListEntry& e = entries.emplace_back();
        e.name = d.path;
        e.kind = FileListEntry::kFolder;
        e.modified = d.updated;
        names << d.path;
    }
    // Files in the service's order.
    for (const qel::CloudDocument& d : content.files) {
        FileListEntry& e = entries.emplace_back();
        e.name = d.path;
        e.kind = FileListEntry::kFile;
        e.size = d.size;
        e.modified = d.updated;
    }
    // One subfolder index serves the whole call, so the node's children and each child's own
    // children are set in a single pass.
    const QHash<QString, QStringList> index = m_session.SubfolderIndex();
    SetChildNodes(node, names, &index);
    // The summary counts folders and files separately and adds the content's total size.
    summary = BrowserTexts::FolderSummary(qsizetype(content.folders.size()), qsizetype(content.files.size()),
                                          content.totalSize);
    return true;
}

void CloudFolder::AddCloudSubfolderNodes(QTreeWidgetItem* node) {
    // Sets only one level, from the session's subfolder names for this node's path.
    SetChildNodes(node, m_session.SubfolderNames(qel::StripCloudPrefix(m_browser.tree()->NodePath(node))));
}

QString CloudFolder::IndexKey(QTreeWidgetItem* node) const {
    return qel::CloudSession::SubfolderKey(qel::StripCloudPrefix(m_browser.tree()->NodePath(node)));
}

void CloudFolder::SetChildNodes(QTreeWidgetItem* node, const QStringList& names,
                                const QHash<QString, QStringList>* index) {
    FolderTree* tree = m_browser.tree();
    QTreeWidget* widget = tree->tree();
    const QSignalBlocker block(widget);
    const bool wasExpanded = node->isExpanded();
    // Children that went away; the selection and the listed node never
    // stay on one of them.
    for (int i = node->childCount() - 1; i >= 0; --i) {
        // Counting down keeps the indices of the children not yet visited valid while children are
        // deleted.
        QTreeWidgetItem* child = node->child(i);
        const QString caption = FolderTree::caption(child);
        if (std::any_of(names.begin(), names.end(), [&](const QString& n) { return n == caption; })) continue;
        // The selection moves to the parent before the subtree is deleted, and a listed node
        // inside it is forgotten, so neither is left pointing at a deleted node.
        if (IsWithin(widget->currentItem(), child)) widget->setCurrentItem(node);
        if (IsWithin(m_browser.tabs()->lastListedNode(), child)) m_browser.tabs()->forgetLastListedNode();
        delete child;
    }
    for (const QString& name : names) {
        QTreeWidgetItem* child = tree->childNamed(node, name);
        if (!child) {
            // The new node is taken out again and reinserted before the first sibling that does
            // not sort before it: with Alpha and Gamma present, Beta goes to index 1.
            child = tree->AddFolderNode(node, name);
            node->takeChild(node->indexOfChild(child));
            int at = 0;
            while (at < node->childCount() && NameLess(FolderTree::caption(node->child(at)), name))
                ++at;
            node->insertChild(at, child);
        }
        if (index) SetChildNodes(child, index->value(IndexKey(child)));
    }
    // A node that was expanded on entry is expanded again.
    if (wasExpanded) node->setExpanded(true);
}

void CloudFolder::tvDirListExpanded(QTreeWidgetItem* node) {
    // Nothing happens without an open session or while a transfer holds it.
    if (!node || !FolderTree::isCloud(node) || !m_session.isOpen() || m_transfer) return;
    try {
        // One pass over the list for the whole level.
        const QHash<QString, QStringList> index = m_session.SubfolderIndex();
        for (int i = 0; i < node->childCount(); ++i)
            SetChildNodes(node->child(i), index.value(IndexKey(node->child(i))));
    } catch (const qel_exception& e) {
        // Errors are reported together with the node that was expanded.
        m_window.ReportError(e.code(), e.message(), node);
    }
}

void CloudFolder::AddMissingChildNodes(const QString& cloudPath) {
    // Nothing happens when the path has no node or there is no session.
    QTreeWidgetItem* node = m_browser.tree()->FindNodeForPath(cloudPath);
    if (!node || !m_session.isOpen()) return;
    m_session.ListIfNeeded(false);
    AddCloudSubfolderNodes(node);
}

// ---------------------------------------------------------------- transfers

qel::CloudKeyCopy CloudFolder::KeyCopy() {
    // Snapshots the key and the settings for the transfer; user and password are copied only when
    // a key is loaded.
    KeyService& keys = m_browser.keys();
    qel::CloudKeyCopy copy;
    copy.loaded = keys.keyLoaded();
    if (copy.loaded) {
        copy.key = keys.loadedKey();
        copy.user = std::u16string(keys.keyUsername());
        copy.password = std::u16string(keys.keyPassword());
    }
    copy.recentKeyFiles = keys.recentKeyFiles();
    copy.encryptNames = m_config.encryptFileName;
    copy.deletionMode = m_config.deletionMode;
    copy.shredMode = m_config.shredMode;
    copy.fileFormat = m_config.fileFormat;
    copy.autoDecryptDownloads = m_config.autoDecryptDownloads;
    // autoEncryptFolders is copied only when the setting holds a value.
    if (m_config.autoEncryptFolders) copy.autoEncryptFolders = *m_config.autoEncryptFolders;
    return copy;
}

void CloudFolder::RequireKey() {
    KeyService& keys = m_browser.keys();
    // If no key is loaded after EnsureKeyLoaded, the action is cancelled.
    keys.EnsureKeyLoaded();
    if (!keys.keyLoaded()) Cancelled();
}

void CloudFolder::RunTransfer(std::unique_ptr<qel::CloudTransfer> transfer, bool upload) {
    // The dialog owns the transfer; m_transfer points at it only while exec runs, which is how the
    // other methods see that a transfer is running.
    TfrmGoogleDocsTransfer dialog(std::move(transfer), upload, &m_window);
    m_transfer = &dialog.transfer();
    dialog.exec();
    m_transfer = nullptr;
    // A CloseSession that was postponed during the run is carried out now.
    if (m_closeAfterTransfer) {
        m_closeAfterTransfer = false;
        CloseSession();
    }
    // The outcome is read while the dialog still exists; any outcome other than Done, a cancel
    // included, becomes an exception with the run's code and message.
    const qel::CloudTransfer& run = dialog.transfer();
    if (run.outcome() != qel::CloudTransfer::Outcome::Done) throw qel_exception(run.errorCode(), run.errorMessage());
}

void CloudFolder::PasteToOrFromCloud(const QString& sourceFolder, const QString& targetFolder, bool cut,
                                     const QStringList& names) {
    // The direction comes from which side has a cloud path.
    const bool fromCloud = qel::IsCloudPath(sourceFolder);
    const bool toCloud = qel::IsCloudPath(targetFolder);
    // The first paste logs in and fetches the full document list.
    if (!m_session.isOpen()) {
        EnsureCloudSession();
        m_session.FetchList("GDataGetDocumentList failed [%s]");
    }
    // Cloud-to-cloud moves are refused with a warning and then cancelled.
    if (fromCloud && toCloud) {
        DialogSeam::messageBox(&m_window, DialogSeam::Icon::Warning, QStringLiteral("Feature Not Implemented"),
                               QStringLiteral("This application does not currently support moving files within your "
                                              "Google Docs account."));
        Cancelled();
    }
    if (toCloud) {
        QString source = sourceFolder;
        std::vector<qel::CloudUpload::Entry> entries =
            qel::CloudUpload::CollectLocal(source, names, m_config.browseFilter());
        // A key is demanded only when the collected entries need one.
        if (qel::CloudUpload::NeedsKey(entries)) RequireKey();
        RunTransfer(std::make_unique<qel::CloudUpload>(m_session, KeyCopy(), source, std::move(entries),
                                                       qel::StripCloudPrefix(targetFolder), cut),
                    true);
        // A drop onto a node that is not listed still shows its new folders.
        AddMissingChildNodes(targetFolder);
        return;
    }
    // Downloads need a key only when automatic decryption is on and the selection holds an
    // encrypted file.
    const QString cloudFolder = qel::StripCloudPrefix(sourceFolder);
    const bool decrypt = m_config.autoDecryptDownloads;
    if (decrypt && qel::CloudDownload::HoldsEncryptedFile(m_session, cloudFolder, names)) RequireKey();
    RunTransfer(
        std::make_unique<qel::CloudDownload>(m_session, KeyCopy(), cloudFolder, names, targetFolder, cut, decrypt),
        false);
}

// ---------------------------------------------------------------- rename, delete, create

void CloudFolder::RenameCloudItem(const QString& path, const QString& newName) {
    TWaitCursor wait;
    m_session.RenameCloudItem(qel::StripCloudPrefix(path), newName);
    // The session's list is marked stale once the rename is done.
    m_session.MarkStale();
    // Lists of the folder that holds it show the new name (no monitor
    // follows a cloud folder).
    const qsizetype cut = path.lastIndexOf(u'\\');
    const QString parent = path.left(cut), oldName = path.mid(cut + 1);
    FileTabs* tabs = m_browser.tabs();
    for (int i = 0; i < tabs->count(); ++i) {
        FileListModel* model = tabs->frame(i)->model();
        // Only tabs that show the renamed item's parent folder are changed.
        if (tabs->frame(i)->folder() != parent) continue;
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->entry(row).name == oldName) model->renameRow(row, newName);
    }
}

void CloudFolder::DeleteCloudItems(QTreeWidgetItem* node, const QList<FileBrowser::SelectedItem>& items) {
    // Nothing happens without a node or an open session.
    if (!node || !m_session.isOpen()) return;
    FolderTree* tree = m_browser.tree();
    try {
        TWaitCursor wait;
        m_session.ListIfNeeded(false);
        const QString folder = qel::StripCloudPrefix(tree->NodePath(node));
        // An empty selection means that the node's whole folder is deleted.
        const bool wholeFolder = items.isEmpty();
        QStringList names;
        for (const FileBrowser::SelectedItem& item : items)
            names << item.caption;
        const std::vector<qel::CloudItem> collected = m_session.CollectCloudItems(folder, names);
        // Folders are counted, and the files are the rest: 5 items with 2 folders give 3 files.
        const size_t folders = size_t(
            std::count_if(collected.begin(), collected.end(), [](const qel::CloudItem& i) { return i.folder; }));
        // A refusal returns before anything is deleted; the first caption names the item when a
        // selection is deleted.
        if (!BatchCommands::ConfirmDelete(&m_window, wholeFolder, FolderTree::caption(node),
                                          tree->NodePath(node), collected.size() - folders, folders,
                                          wholeFolder ? QString() : items.constFirst().caption))
            return;
        m_session.DeleteCloudItems(folder, collected, wholeFolder);
        m_session.MarkStale();
        // A deleted folder's node leaves the tree only when the node has a parent.
        if (wholeFolder && node->parent()) {
            // The folder's node goes; its neighbour above (or its parent)
            // takes the selection and is listed.
            QTreeWidgetItem* parent = node->parent();
            const QString caption = FolderTree::caption(node);
            const int index = parent->indexOfChild(node);
            if (IsWithin(m_browser.tabs()->lastListedNode(), node)) m_browser.tabs()->forgetLastListedNode();
            // The selection moves first. The node is then looked up again by caption rather than
            // deleted through the old pointer, because listing the new selection can rebuild the
            // parent's children.
            tree->tree()->setCurrentItem(index > 0 ? parent->child(index - 1) : parent);
            if (QTreeWidgetItem* stale = tree->childNamed(parent, caption)) delete stale;
        } else {
            // The account's root stays in the tree, empty.
            m_browser.Refresh(true);
        }
    } catch (const qel_exception& e) {
        // After an error the list is refreshed so that it shows what the session now holds.
        m_window.ReportError(e.code(), e.message());
        m_browser.Refresh(true);
    }
}

void CloudFolder::CreateCloudFolder(QTreeWidgetItem* node, const QString& name) {
    // Creating a folder without a session is cancelled.
    if (!m_session.isOpen()) Cancelled();
    m_session.CreateCloudFolder(qel::StripCloudPrefix(m_browser.tree()->NodePath(node)), name);
}

// ---------------------------------------------------------------- end

void CloudFolder::CloseSession() {
    if (m_transfer) {
        // The worker holds the session (and may wait for an answer on this
        // thread): it stops first, and the session closes after it.
        m_transfer->cancel();
        // RunTransfer reads this flag after the dialog returns and closes the session then.
        m_closeAfterTransfer = true;
        m_credentials.ForgetPassword();
        return;
    }
    m_session.Close();
    m_credentials.ForgetPassword();
    QTreeWidgetItem* root = rootNode();
    if (!root) return;
    FileTabs* tabs = m_browser.tabs();
    QTreeWidget* widget = m_browser.tree()->tree();
    {
        const QSignalBlocker block(widget);
        // A listed node below the root is forgotten (the root itself is kept), the selection moves
        // to the root, and the root's children are removed, all with signals blocked.
        if (IsWithin(tabs->lastListedNode(), root) && tabs->lastListedNode() != root) tabs->forgetLastListedNode();
        if (IsWithin(widget->currentItem(), root)) widget->setCurrentItem(root);
        qDeleteAll(root->takeChildren());
    }
    // Tabs showing the cloud drive are closed and the commands updated to match the closed
    // session.
    tabs->CloseTabsOnDrive(root);
    m_browser.UpdateCommandState();
}
