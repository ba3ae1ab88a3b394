/*
 * Wires the main window's browsing panes (folder tree, tabs of file lists, Back and Forward
 * history, favorites and a path bar) to each other and to the window's commands and hooks, and
 * owns the command controllers that act on what they show. Navigation goes through
 * FolderTree::NavigateTo; the tree's nodeSelected signal reaches tvDirListChange, which lists the
 * node in the active tab and records it in the history unless m_historyTarget marks it as a Back
 * or Forward move. The controllers are built after the panes and receive this object, and they see
 * a node or items only while the active tab lists them. Listing and refresh failures go to the
 * window's ReportError, except a few codes during refreshes. Paths handed in from outside queue in
 * m_waitingPaths until startup is done and no modal dialog is open.
 */
#include "gui/window/FileBrowser.h"

#include "gui/commands/ArchiveCommands.h"
#include "gui/commands/AutoEncryptCommands.h"
#include "gui/commands/BatchCommands.h"
#include "gui/cloud/CloudFolder.h"
#include "gui/browser/BrowserHistory.h"
#include "gui/commands/ClipboardCommands.h"
#include "gui/commands/CommandState.h"
#include "gui/escrow/EscrowCommands.h"
#include "gui/commands/ProgressWindow.h"
#include "gui/keys/LoadedKey.h"
#include "gui/browser/MountedVolumes.h"
#include "gui/commands/ShellCommands.h"
#include "gui/browser/BrowserTexts.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/browser/DriveNode.h"
#include "gui/browser/FavoriteFolders.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FolderTree.h"
#include "gui/commands/ShellHelpers.h"
#include "gui/window/TWaitCursor.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "core/QelException.h"
#include "fileops/FolderEnumerator.h"
#include "settings/CofferConfig.h"

#include <memory>

#include <QAction>
#include <algorithm>
#include <QActionGroup>
#include <QApplication>
#include <QDir>
#include <QListView>
#include <QTableView>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

namespace {

// A folder that went away or a drive without media is not worth a box.
bool IsQuietRefreshFailure(uint32_t code) {
    // Used only for refreshes: a late listing marked fromRefresh and the exception caught in
    // mitmRefreshClick; a navigation the user starts still reports these codes.
    return code == 1 || code == 87 || code == 1005;
}

} // namespace

// The window is the QObject parent, so this object and everything parented to it (tree, tabs,
// history, favorites) is destroyed with the window.
FileBrowser::FileBrowser(TfrmCoffer& window, qel::CofferConfig& config)
    : QObject(&window), m_window(window), m_config(config) {
    setObjectName(QStringLiteral("fileBrowser"));
    CofferCommands* commands = window.commands();
    auto* treeWidget = window.findChild<QTreeWidget*>(QStringLiteral("tvDirList"));
    m_tree = new FolderTree(treeWidget, config, this);
    // The tabs get the tree and both status labels; ShowFreeSpace later writes into panel 0 as
    // well.
    m_tabs = new FileTabs(window.findChild<QTabWidget*>(QStringLiteral("pcFileView")), m_tree, config, commands,
                          window.findChild<QLabel*>(QStringLiteral("sbMainPanel0")),
                          window.findChild<QLabel*>(QStringLiteral("sbMainPanel1")), this);
    m_history = new BrowserHistory(commands->popBack, commands->popForward, commands->action(QStringLiteral("btnBack")),
                                   commands->action(QStringLiteral("btnForward")), this);
    m_favorites =
        new FavoriteFolders(window.findChild<QListWidget*>(QStringLiteral("lvFavoriteFolders")), config, this);

    // The target is set before ShowFolder so that tvDirListChange recognises the selection it
    // causes and skips PushHistory. It is cleared on failure, or a later ordinary navigation to
    // the same folder would be taken for the history's move. Example: Back to /home/a sets
    // "/home/a", the tree selects that node, tvDirListChange sees the match, clears it and pushes
    // nothing.
    m_history->setNavigator([this, treeWidget](const QString& folder) {
        // The listing it brings (now, or later from a slow volume) is the
        // history's own move, not a new entry.
        m_historyTarget = folder;
        const bool done = ShowFolder(folder);
        if (!done) m_historyTarget.clear();
        treeWidget->setFocus();
        return done;
    });
    m_favorites->open = [this](const QString& folder, bool newTab) { return openFavorite(folder, newTab); };
    // Default opener: an encrypted file returns without action; any other file is opened with the
    // "open" verb in its own folder, and a qel_exception from that is dropped without a box.
    openFile = [](const QString& path) {
        if (qel::IsEncryptedFile(path)) return;
        try {
            ShellHelpers::ShellExecuteVerb(QStringLiteral("open"), QFileInfo(path).path(), path, QString());
        } catch (const qel_exception&) {
        }
    };

    connect(m_tree, &FolderTree::nodeSelected, this, &FileBrowser::tvDirListChange);
    // Tabs on a drive are closed when the tree signals that the drive is going away.
    connect(m_tree, &FolderTree::driveRemoving, m_tabs, &FileTabs::CloseTabsOnDrive);
    connect(m_tree, &FolderTree::folderRenamed, this, &FileBrowser::folderRenamed);
    connect(m_tree, &FolderTree::suspendMonitoring, this, [this](bool suspended) {
        // Only the active tab's monitoring is suspended or resumed; other tabs keep theirs.
        if (TfraFileList* page = m_tabs->ActiveFileList()) page->setMonitoringSuspended(suspended);
    });
    // Queued, so the window handles the change after the tabs' current handler has returned.
    connect(m_tabs, &FileTabs::folderChanged, &window, &TfrmCoffer::MsgFolderChanged, Qt::QueuedConnection);
    // A folder read late fails the way it would have failed at once.
    connect(m_tabs, &FileTabs::listingFailed, this,
            [this](uint32_t code, const QString& message, QTreeWidgetItem* node, bool fromRefresh) {
                if (fromRefresh && IsQuietRefreshFailure(code)) return;
                // The node is passed on so that ErrorReporter can treat a removable drive's empty
                // or missing medium specially.
                m_window.ReportError(code, message, node);
            });
    connect(m_tabs, &FileTabs::fileActivated, this, [this](const QString& path) {
        if (openFile) openFile(path);
    });
    connect(&window, &TfrmCoffer::refreshRequested, this, &FileBrowser::mitmRefreshClick);
    connect(m_tree, &FolderTree::entered, this, &FileBrowser::ShowFreeSpace);
    connect(m_tabs, &FileTabs::rootListed, this, &FileBrowser::ShowFreeSpace);
    // Delete from the tree or the list only runs the command when CommandState has left it
    // enabled, so a key press cannot bypass the command's state.
    const auto runDelete = [this] {
        QAction* remove = m_window.commands()->action(QStringLiteral("mitmDelete"));
        if (remove->isEnabled()) remove->trigger();
    };
    connect(m_tree, &FolderTree::deleteRequested, this, runDelete);
    connect(m_tabs, &FileTabs::deleteRequested, this, runDelete);

    // The window calls these hooks without knowing the panes; each lambda forwards to the pane
    // that answers it.
    TfrmCoffer::Hooks& hooks = window.hooks();
    hooks.buildFolderTree = [this] { m_tree->Build(); };
    hooks.fillFavoriteFolders = [this] { m_favorites->Fill(); };
    hooks.createTab = [this] { m_tabs->mitmNewTabClick(false); };
    hooks.closeActiveTab = [this] { m_tabs->mitmCloseTabClick(); };
    hooks.registerDriveNotifications = [this] { m_tree->WatchVolumes(); };
    hooks.unregisterDriveNotifications = [this] { m_tree->StopWatchingVolumes(); };
    // Unlike selectedFolder(), this is the tree's current node whether or not the active tab lists
    // it.
    hooks.selectedFolder = [this] { return m_tree->NodePath(m_tree->tree()->currentItem()); };
    hooks.activeTabFolder = [this] {
        TfraFileList* page = m_tabs->ActiveFileList();
        return page ? page->folder() : QString();
    };
    hooks.activeTabMonitoringSuspended = [this] {
        TfraFileList* page = m_tabs->ActiveFileList();
        return page && page->monitoringSuspended();
    };
    hooks.selectParentOfSelectedNode = [this] {
        QTreeWidgetItem* node = m_tree->tree()->currentItem();
        if (!node || !node->parent()) return;
        // The refresh that follows lists it.
        const QSignalBlocker block(m_tree->tree());
        m_tree->tree()->setCurrentItem(node->parent());
    };
    // Tabs showing no folder are skipped; a current index of -1 (no tab) is stored as 0.
    hooks.saveTabSettings = [this] {
        m_tabs->copyIntoSettings();
        // The tabs' folders, for the next start to open again.
        m_config.tabFolders.clear();
        for (int i = 0; i < m_tabs->count(); ++i)
            if (!m_tabs->frame(i)->folder().isEmpty()) m_config.tabFolders.append(m_tabs->frame(i)->folder());
        auto* pages = m_window.findChild<QTabWidget*>(QStringLiteral("pcFileView"));
        m_config.activeTab = pages ? std::max(0, pages->currentIndex()) : 0;
    };
    hooks.navigateTo = [this](const QString& folder) { return NavigateAtStart(folder); };

    buildPathBar();
    connectCommands();
    for (const char* name : {"mitmRefresh", "btnRefresh"}) {
        QAction* refresh = window.commands()->action(QLatin1String(name));
        refresh->setEnabled(true);
        // Both refresh actions pass true, so a user's refresh also re-reads the mounted volumes.
        connect(refresh, &QAction::triggered, this, [this] { mitmRefreshClick(true); });
    }

    // Parented to the window rather than to this object; the destructor closes and deletes it
    // itself.
    m_progress = new ProgressWindow(&window);
    m_loadedKey = new LoadedKey(window, *this, config);
    m_clipboard = new ClipboardCommands(window, *this, config);
    m_shell = new ShellCommands(window, *this, config);
    m_batch = new BatchCommands(window, *this, config);
    m_archive = new ArchiveCommands(window, *this, config);
    m_autoEncrypt = new AutoEncryptCommands(window, *this, config);
    m_escrow = new EscrowCommands(window, *this, config);
    m_cloud = new CloudFolder(window, *this, config);
    // Last: its first update asks the other controllers about their state.
    m_state = new CommandState(window, *this, config);
}

// Deleting it here also takes it out of the window's children, so the window does not delete it a
// second time.
FileBrowser::~FileBrowser() {
    // The controllers (children, destroyed after this) never reach it again.
    m_progress->Close();
    delete m_progress;
}

bool FileBrowser::clipboardHoldsFiles() const {
    // The clipboard is taken to hold files exactly when it has a non-empty source folder.
    return !m_clipboard->sourceFolder().isEmpty();
}

bool FileBrowser::EditAutoEncryptFolders(QWidget* parent) {
    return m_autoEncrypt->EditFolders(parent);
}

void FileBrowser::RestartAutoEncryptFolders() {
    m_autoEncrypt->RestartAutoEncryptFolders();
}

bool FileBrowser::keyFromSingleSignOn() const {
    // False while no LoadedKey exists yet.
    return m_loadedKey && m_loadedKey->keyFromSingleSignOn();
}

QString FileBrowser::PlainNameOf(const QString& encryptedPath) const {
    return m_autoEncrypt->PlainNameOf(encryptedPath);
}

// A key service set through setKeyService takes precedence; otherwise the LoadedKey, which must
// already exist.
KeyService& FileBrowser::keys() const {
    if (m_keyOverride) return *m_keyOverride;
    return *m_loadedKey;
}

QTreeWidgetItem* FileBrowser::selectedNode() const {
    // The commands act on what the active tab shows: the tree's node only
    // counts while that tab lists it (a new tab, or one whose listing went
    // elsewhere, shows nothing a command could touch).
    QTreeWidgetItem* node = m_tree->tree()->currentItem();
    TfraFileList* page = activeList();
    if (!node || !page) return nullptr;
    // Cloud nodes are matched by identity with the node the tabs last listed; other nodes by
    // comparing the tab's folder with the node's path. Example: tree on /home/a and the active tab
    // listing /home/a gives the node; a fresh tab with an empty folder gives null.
    if (FolderTree::isCloud(node)) return m_tabs->lastListedNode() == node ? node : nullptr;
    return !page->folder().isEmpty() && page->folder() == m_tree->NodePath(node) ? node : nullptr;
}

QString FileBrowser::selectedFolder() const {
    QTreeWidgetItem* node = selectedNode();
    return node ? m_tree->NodePath(node) : QString();
}

TfraFileList* FileBrowser::activeList() const {
    return m_tabs->ActiveFileList();
}

QList<FileBrowser::SelectedItem> FileBrowser::selectedItems() const {
    QList<SelectedItem> items;
    TfraFileList* page = activeList();
    if (!page) return items;
    const QList<int> rows = page->selectedRows();
    for (int row : rows) {
        const FileListEntry& e = page->model()->entry(row);
        // Names are decrypted as the list shows them; for a selection of
        // thousands that would be thousands of decryptions nobody reads.
        items.append({e.name, e.kind == FileListEntry::kFolder, e.size,
                      rows.size() == 1 ? page->model()->text(row, FileListModel::ColDecryptedName) : QString()});
    }
    return items;
}

bool FileBrowser::listIsActiveControl() const {
    TfraFileList* page = activeList();
    QWidget* focus = QApplication::focusWidget();
    // Focus on either of the page's two views, or on anything inside the page, counts as the list.
    return page && focus && (focus == page->lvFiles() || focus == page->lvFilesList() || page->isAncestorOf(focus));
}

bool FileBrowser::treeIsActiveControl() const {
    return QApplication::focusWidget() == m_tree->tree();
}

void FileBrowser::Refresh(bool withSender) {
    mitmRefreshClick(withSender);
}

void FileBrowser::mitmRefreshClick(bool withSender) {
    TWaitCursor wait;
    // The node is captured before SyncDrives so the refresh can tell whether syncing changed the
    // selection, and so that a failure is reported against the node the user was on.
    QTreeWidgetItem* node = m_tree->tree()->currentItem();
    try {
        // The user's refresh also catches volumes that came or went unseen;
        // when that took the selected node away, the new selection has
        // already been listed.
        if (withSender) m_tree->SyncDrives(MountedVolumes::Read());
        if (node && node == m_tree->tree()->currentItem()) m_tabs->Refresh();
    } catch (const qel_exception& e) {
        if (!IsQuietRefreshFailure(e.code())) m_window.ReportError(e.code(), e.message(), node);
    }
    // Runs after success and after a caught failure alike, so the commands always follow the
    // refreshed state.
    UpdateCommandState();
}

void FileBrowser::UpdateCommandState() {
    m_state->UpdateCommandState();
}

void FileBrowser::connectCommands() {
    CofferCommands* commands = m_window.commands();
    const auto action = [commands](const char* name) { return commands->action(QLatin1String(name)); };

    connect(action("btnUp"), &QAction::triggered, this, &FileBrowser::GoUp);
    // View, tab and sort actions are enabled here because these panes answer them; the checked
    // view comes from the stored setting.
    action("mitmNewTab")->setEnabled(true);
    connect(action("mitmNewTab"), &QAction::triggered, this, [this] { NewTabShowingAFolder(); });
    connect(action("mitmCloseTab"), &QAction::triggered, this, [this] { m_tabs->mitmCloseTabClick(); });
    connect(action("mitmNextTab"), &QAction::triggered, this, [this] { m_tabs->mitmNextTabClick(); });

    for (const char* name : {"mitmFileList", "mitmFileDetails", "btnListView", "btnDetailView"})
        action(name)->setEnabled(true);
    connect(action("mitmFileList"), &QAction::triggered, this, [this] { m_tabs->setViewDetails(false); });
    connect(action("btnListView"), &QAction::triggered, this, [this] { m_tabs->setViewDetails(false); });
    connect(action("mitmFileDetails"), &QAction::triggered, this, [this] { m_tabs->setViewDetails(true); });
    connect(action("btnDetailView"), &QAction::triggered, this, [this] { m_tabs->setViewDetails(true); });
    action(m_config.viewFileDetails ? "mitmFileDetails" : "mitmFileList")->setChecked(true);

    const char* const sorts[] = {"mitmSortByName", "mitmSortByDecryptedName", "mitmSortByType", "mitmSortBySize",
                                 "mitmSortByTime"};
    // The names must follow the model's column order, and there must be at least ColumnCount of
    // them, since column indexes this array.
    for (int column = 0; column < FileListModel::ColumnCount; ++column) {
        QAction* a = action(sorts[column]);
        a->setEnabled(true);
        connect(a, &QAction::triggered, this, [this, column] { m_tabs->sortBy(column); });
    }

    QMenu* popFavorites = commands->popFavoriteFolders;
    QAction* add = popFavorites->addAction(QStringLiteral("Add Favorite Folder..."));
    add->setObjectName(QStringLiteral("mitmAddFavoriteFolder"));
    QAction* remove = popFavorites->addAction(QStringLiteral("Remove Favorite Folder"));
    remove->setObjectName(QStringLiteral("mitmRemoveFavoriteFolder"));
    connect(add, &QAction::triggered, m_favorites, &FavoriteFolders::mitmAddFavoriteFolderClick);
    connect(remove, &QAction::triggered, m_favorites, &FavoriteFolders::mitmRemoveFavoriteFolderClick);
    auto* list = m_window.findChild<QListWidget*>(QStringLiteral("lvFavoriteFolders"));
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    // Remove is enabled again each time the menu opens, and only when the list has a current item
    // that is also selected.
    connect(list, &QWidget::customContextMenuRequested, this, [list, popFavorites, remove](const QPoint& pos) {
        remove->setEnabled(list->currentItem() && list->currentItem()->isSelected());
        popFavorites->popup(list->viewport()->mapToGlobal(pos));
    });
}

void FileBrowser::setKeyProvider(std::function<qel::CryptoModule*()> provider) {
    m_tabs->setKeyProvider(std::move(provider));
}

void FileBrowser::keyChanged() {
    // Each tab's model is told, not only the active one, so hidden tabs also show names under the
    // new key.
    for (int i = 0; i < m_tabs->count(); ++i)
        m_tabs->frame(i)->model()->keyChanged();
    // Files an earlier exit left decrypted go back under the key now.
    if (m_autoEncrypt) m_autoEncrypt->EncryptLeftDecrypted();
}

void FileBrowser::tvDirListChange(QTreeWidgetItem* node, bool byUser) {
    TWaitCursor wait;
    try {
        // Ctrl with a user's selection opens a new tab first, so the folder lists there and the
        // previous tab keeps its own.
        if (byUser && (QGuiApplication::keyboardModifiers() & Qt::ControlModifier)) m_tabs->mitmNewTabClick(false);
        m_tabs->ShowFolder(node, false, true);
        if (TfraFileList* page = m_tabs->ActiveFileList()) page->lvFilesColumnClick(-1);
        // Every navigation adds its folder once, however it came (the tree,
        // Up, the path bar, a favorite, the cloud folder), except the
        // history's own Back and Forward.
        const QString folder = m_tree->NodePath(node);
        if (!m_historyTarget.isEmpty() && folder == m_historyTarget)
            m_historyTarget.clear();
        else
            m_history->PushHistory(folder);
    } catch (const qel_exception& e) {
        // Reported with the node, so a removable drive without media is marked rather than
        // reported.
        m_window.ReportError(e.code(), e.message(), node);
    }
}

void FileBrowser::ShowFreeSpace(QTreeWidgetItem* node) {
    // Only real volume roots show free space; special roots are skipped.
    if (!FolderTree::isRoot(node) || (FolderTree::nodeKind(node) & FolderTree::kSpecial)) return;
    QString text;
    // A removable drive without media gets empty text, which clears any free space still shown
    // from before.
    if (!DriveNode::isRemovableMedia(node) || DriveNode::hasMedia(node))
        text = BrowserTexts::FreeSpaceText(m_tree->NodePath(node));
    m_window.findChild<QLabel*>(QStringLiteral("sbMainPanel0"))->setText(text);
    if (TfraFileList* page = m_tabs->ActiveFileList()) page->selectionText = page->freeSpaceText = text;
}

bool FileBrowser::NavigateAtStart(const QString& startFolder) {
    // The tabs of the last exit come back when the setting says so, each on
    // its folder as far as it is still there (which the navigation finds
    // out off the window's thread); otherwise the start folder.
    const QStringList folders = m_config.restoreTabs ? m_config.tabFolders : QStringList();
    // With no tabs to restore this returns the navigation's result; otherwise true, since
    // RestoreTabs falls back to the start folder itself.
    if (folders.isEmpty()) return m_tree->NavigateTo(startFolder, true);
    RestoreTabs(folders, 0, false, startFolder);
    return true;
}

// `any` tells whether a tab already holds a restored folder: the first folder uses the existing
// tab and later ones open new tabs. Example with [A, B gone, C]: A goes into the existing tab, B
// gets a new tab that is closed again when navigation fails, C gets another new tab. When no
// folder succeeds, the start folder is shown instead.
void FileBrowser::RestoreTabs(const QStringList& folders, int from, bool any, const QString& startFolder) {
    // One tab after the other: a navigation still reading (a slow volume,
    // a loaded machine) would be overtaken by the next tab's, which leaves
    // its tab empty; so the next tab waits for it.
    for (int i = from; i < folders.size(); ++i) {
        if (any) {
            m_tabs->mitmNewTabClick(false);
            m_tree->tree()->collapseAll();
        }
        if (!m_tree->NavigateTo(folders[i], true)) {
            if (any) m_tabs->mitmCloseTabClick();
            continue;
        }
        any = true;
        if (m_tree->navigating()) {
            // Shared so the lambda can disconnect its own connection, making it fire once; the
            // loop resumes at the next folder with any set.
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = connect(m_tree, &FolderTree::navigationSettled, this, [=, this] {
                disconnect(*connection);
                RestoreTabs(folders, i + 1, true, startFolder);
            });
            return;
        }
    }
    if (!any) {
        m_tree->NavigateTo(startFolder, true);
        return;
    }
    auto* pages = m_window.findChild<QTabWidget*>(QStringLiteral("pcFileView"));
    // Index 0 needs no change, and an index beyond the restored tabs is ignored.
    if (pages && m_config.activeTab > 0 && m_config.activeTab < pages->count())
        pages->setCurrentIndex(m_config.activeTab);
}

void FileBrowser::buildPathBar() {
    // Above the tabs: the active tab's folder, and a place to type one.
    auto* pages = m_window.findChild<QTabWidget*>(QStringLiteral("pcFileView"));
    auto* splitter = pages ? qobject_cast<QSplitter*>(pages->parentWidget()) : nullptr;
    // Without a splitter around the tabs no path bar is built and m_pathBar stays null, which
    // ReflectActiveFolder checks.
    if (!splitter) return;
    const int index = splitter->indexOf(pages);
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("pnlFileView"));
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_pathBar = new QLineEdit(pane);
    m_pathBar->setObjectName(QStringLiteral("edtPath"));
    m_pathBar->setPlaceholderText(QStringLiteral("Type a folder and press Enter"));
    m_pathBar->setClearButtonEnabled(false);
    layout->addWidget(m_pathBar);
    // The pane takes the tabs' place in the splitter; the tabs then go under the path bar with all
    // the pane's spare height.
    splitter->replaceWidget(index, pane);
    layout->addWidget(pages, 1);
    splitter->setStretchFactor(index, 1);

    connect(m_pathBar, &QLineEdit::returnPressed, this, [this] {
        // "~" and "~/..." become the home folder; cloud paths are kept as typed, everything else
        // is cleaned. Example: "~/docs/../x/" becomes the home path followed by "/x". An empty
        // entry or a folder that cannot be shown puts the active tab's folder back in the bar.
        QString typed = m_pathBar->text().trimmed();
        if (typed == QLatin1String("~") || typed.startsWith(QLatin1String("~/")))
            typed = QDir::homePath() + typed.mid(1);
        if (!typed.isEmpty() && !typed.startsWith(FolderTree::kCloudPrefix)) {
            typed = QDir::cleanPath(typed);
            if (typed.size() > 1 && typed.endsWith(u'/')) typed.chop(1);
        }
        if (!typed.isEmpty() && ShowFolder(typed)) {
            if (TfraFileList* page = activeList()) page->currentView()->setFocus();
            return;
        }
        ReflectActiveFolder();
    });
    // Added to the window, so Ctrl+L reaches the path bar from anywhere in it.
    auto* focusPath = new QAction(QStringLiteral("Go to Folder"), &m_window);
    focusPath->setObjectName(QStringLiteral("mitmGoToFolder"));
    focusPath->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    m_window.addAction(focusPath);
    connect(focusPath, &QAction::triggered, this, [this] {
        m_pathBar->setFocus(Qt::ShortcutFocusReason);
        m_pathBar->selectAll();
    });
    // A widget shortcut: Escape acts only while the path bar has focus, discarding the typed text
    // and returning focus to the list.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_pathBar, nullptr, nullptr, Qt::WidgetShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        ReflectActiveFolder();
        if (TfraFileList* page = activeList()) page->currentView()->setFocus();
    });
    connect(m_tabs, &FileTabs::selectionChanged, this, &FileBrowser::ReflectActiveFolder);
    connect(pages, &QTabWidget::currentChanged, this, &FileBrowser::ReflectActiveFolder);
}

void FileBrowser::ReflectActiveFolder() {
    TfraFileList* page = activeList();
    const QString folder = page ? page->folder() : QString();
    // The bar is not overwritten while it has focus, so text being typed survives tab and
    // selection changes.
    if (m_pathBar && !m_pathBar->hasFocus()) m_pathBar->setText(folder);
    const QString title = QGuiApplication::applicationDisplayName();
    if (folder.isEmpty()) {
        m_window.setWindowTitle(title);
    } else {
        // Example: "/home/user/docs" gives "docs - " followed by the application's name; "/" keeps
        // "/" as its name.
        const QString name = folder == QLatin1String("/") ? folder : QFileInfo(folder).fileName();
        m_window.setWindowTitle(QStringLiteral("%1 - %2").arg(name.isEmpty() ? folder : name, title));
    }
    QTreeWidgetItem* node = selectedNode();
    m_window.commands()->action(QStringLiteral("btnUp"))->setEnabled(node && node->parent());
}

void FileBrowser::GoUp() {
    QTreeWidgetItem* node = selectedNode();
    if (!node || !node->parent()) return;
    // Signals are not blocked here, unlike selectParentOfSelectedNode, so the new current item
    // goes through the tree's normal selection handling.
    m_tree->tree()->setCurrentItem(node->parent());
}

void FileBrowser::NewTabShowingAFolder() {
    // The new tab starts on the folder the user was looking at, or else (it
    // is gone) the home folder: a tab never shows nothing while the tree
    // points elsewhere.
    QString folder = m_tree->NodePath(m_tree->tree()->currentItem());
    if (folder.isEmpty()) folder = QDir::homePath();
    m_tabs->mitmNewTabClick(true);
    // Without this the new tab would count as listing the previous cloud node in selectedNode.
    m_tabs->forgetLastListedNode();
    // A folder that can no longer be reached falls back to the home folder.
    if (!m_tree->NavigateTo(folder, true)) m_tree->NavigateTo(QDir::homePath(), true);
    UpdateCommandState();
}

bool FileBrowser::ShowFolder(const QString& folder) {
    if (m_tree->NavigateTo(folder, true)) return true;
    DialogSeam::messageBox(&m_window, DialogSeam::Icon::Warning, QStringLiteral("Folder Not Found"),
                           QStringLiteral("Drovanix cannot show the folder '%1'.\n\nIt does not exist, or it is "
                                          "hidden while hidden files are not shown.")
                               .arg(folder));
    return false;
}

void FileBrowser::OpenFromOutside(const QStringList& paths) {
    // Paths are queued first, so a call arriving while earlier paths are still being opened only
    // adds to the queue.
    m_waitingPaths += paths;
    m_window.mitmRestoreClick();
    openWaitingPaths();
}

void FileBrowser::openWaitingPaths() {
    // m_openingPaths stops a nested call from starting a second loop; that call returns and the
    // running loop takes the added paths.
    if (m_openingPaths || m_waitingPaths.isEmpty()) return;
    // A dialog already running (a question, Load Key) keeps its caller on
    // the stack: the paths wait for it rather than open a second one on top.
    if (!m_window.startupDone() || QApplication::activeModalWidget()) {
        // Polls every 250 ms until startup has finished and no modal dialog is open.
        QTimer::singleShot(250, this, &FileBrowser::openWaitingPaths);
        return;
    }
    m_openingPaths = true;
    while (!m_waitingPaths.isEmpty()) {
        // A path that opened a dialog stops the loop; the rest are retried 250 ms later.
        if (QApplication::activeModalWidget()) break;
        openOnePath(m_waitingPaths.takeFirst());
    }
    m_openingPaths = false;
    if (!m_waitingPaths.isEmpty()) QTimer::singleShot(250, this, &FileBrowser::openWaitingPaths);
}

void FileBrowser::openOnePath(const QString& path) {
    const QFileInfo info(path);
    if (info.isDir()) {
        // A folder opens in a new tab through openFavorite, which also adds it to the history.
        if (!openFavorite(info.absoluteFilePath(), true)) m_window.ReportError(3, info.absoluteFilePath());
        return;
    }
    if (!info.exists()) {
        m_window.ReportError(2, path);
        return;
    }
    // The "uky" suffix is compared without case, so ".UKY" also goes to OpenKeyFile.
    if (info.suffix().compare(QStringLiteral("uky"), Qt::CaseInsensitive) == 0) {
        m_loadedKey->OpenKeyFile(info.absoluteFilePath());
        return;
    }
    if (openFile) openFile(info.absoluteFilePath());
}

bool FileBrowser::openFavorite(const QString& folder, bool newTab) {
    bool done;
    if (newTab) {
        m_tabs->mitmNewTabClick(false);
        m_tree->tree()->collapseAll();
        done = ShowFolder(folder);
        // A tab opened for a folder that cannot be shown is closed again, so no empty tab is left
        // behind.
        if (!done) m_tabs->mitmCloseTabClick();
    } else {
        done = ShowFolder(folder);
    }
    if (done) {
        m_history->PushHistory(folder);
        m_tree->tree()->setFocus();
    }
    return done;
}

void FileBrowser::folderRenamed(QTreeWidgetItem* node, const QString& oldPath, const QString& newPath) {
    TfraFileList* page = m_tabs->ActiveFileList();
    if (!page) return;
    QString folder = page->folder();
    // Cloud paths use backslashes. The prefix test includes the separator, so renaming /a/b turns
    // /a/b/d into /a/c/d but leaves /a/bx alone.
    const QChar separator = oldPath.startsWith(FolderTree::kCloudPrefix) ? u'\\' : u'/';
    if (folder == oldPath)
        folder = newPath;
    else if (folder.startsWith(oldPath + separator))
        folder = newPath + folder.mid(oldPath.size());
    else
        return;
    page->setFolder(folder, true);
    auto* pcFileView = m_window.findChild<QTabWidget*>(QStringLiteral("pcFileView"));
    const int index = pcFileView->indexOf(page);
    // The tab's caption changes only when the tab shows the renamed folder itself; the tooltip
    // always gets the new path.
    if (folder == newPath) pcFileView->setTabText(index, FolderTree::caption(node));
    pcFileView->setTabToolTip(index, folder);
    // The node is looked up again by its new path, so selectedNode keeps matching this tab.
    m_tabs->setLastListedNode(m_tree->FindNodeForPath(folder));
}
