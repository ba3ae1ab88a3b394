/*
 * Enables and disables the window's commands and the context menu's entries from what is selected
 * in the folder tree and the active file list. Each pass takes one Selection snapshot through Look
 * and derives every rule from it. UpdateCommandState reruns on tree, list-selection, file-view-tab
 * and drive-removal changes, and OnContextPopup runs through the commands' prepareContextMenu hook
 * before a popup shows. Both end with disableWhileJobRuns, so while FileJobLock is held the
 * file-changing commands stay off whatever the rules gave; it must stay the last step.
 */
#include "gui/commands/CommandState.h"

#include "gui/cloud/CloudFolder.h"
#include "gui/window/CofferCommands.h"
#include "gui/browser/DriveNode.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FolderTree.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/FileJobLock.h"
#include "gui/window/TfrmCoffer.h"
#include "settings/CofferConfig.h"

#include <QAbstractItemView>
#include <QAction>
#include <QMenu>
#include <QTabWidget>
#include <QTreeWidget>

namespace {

// What a batch job on its worker disables until it ends: everything that
// changes files.
const char* const kFileChangingCommands[] = {
    "btnEncrypt",  "btnDecrypt",   "mitmEncrypt",        "mitmDecrypt", "btnDelete",
    "mitmDelete",  "btnCompress",  "mitmCompress",       "mitmRename",  "mitmCut",
    "mitmPaste",   "mitmCreateDirectory",
    "pmitmDecrypt", "pmitmEncrypt", "pmitmDecryptFilenames", "pmitmCreateDirectory", "pmitmDelete",
    "pmitmRename", "pmitmAutoEncryptFolderItem", "pmitmSendToZip", "pmitmCut", "pmitmPaste",
    "pmitmQuickPasteItem", "mitmCreateADE", "mitmReencrypt", "pmitmReencrypt"};

// The selection the rules look at.
struct Selection {
    // Null when no tree node is selected; Look then returns with every drive flag left false.
    QTreeWidgetItem* node = nullptr;
    qsizetype items = 0;    // a: selected items of the active list
    bool anyFolder = false; // a folder among them
    bool root = false;
    bool cloud = false;
    bool optical = false;
    bool desktop = false;
    bool noMedia = false; // the node is a removable-media drive without media
};

// The item count and anyFolder come from the list even without a node, so a caller can see items
// while node is null; the drive flags are filled only when there is a node.
Selection Look(FileBrowser& browser) {
    Selection s;
    s.node = browser.selectedNode();
    const QList<FileBrowser::SelectedItem> items = browser.selectedItems();
    s.items = items.size();
    for (const FileBrowser::SelectedItem& item : items)
        s.anyFolder = s.anyFolder || item.isFolder;
    if (!s.node) return s;
    s.root = FolderTree::isRoot(s.node);
    s.cloud = FolderTree::isCloud(s.node);
    // Optical and desktop are read from the kind of the drive's root node, not of the node itself,
    // so every folder on an optical drive counts as optical.
    const uint32_t rootKind = FolderTree::nodeKind(DriveNode::root(s.node));
    s.optical = rootKind & FolderTree::kOptical;
    s.desktop = rootKind & FolderTree::kDesktop;
    s.noMedia = DriveNode::isRemovableMedia(s.node) && !DriveNode::hasMedia(s.node);
    return s;
}

} // namespace

// Parented to the browser, so it is destroyed with it; the stored references must outlive that.
CommandState::CommandState(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config) {
    setObjectName(QStringLiteral("CommandState"));
    connect(browser.tree()->tree(), &QTreeWidget::currentItemChanged, this, &CommandState::UpdateCommandState);
    connect(browser.tabs(), &FileTabs::selectionChanged, this, &CommandState::UpdateCommandState);
    if (auto* pages = window.findChild<QTabWidget*>(QStringLiteral("pcFileView")))
        connect(pages, &QTabWidget::currentChanged, this, &CommandState::UpdateCommandState);
    // Queued, so the update runs from the event loop after the signal's emitter has returned
    // rather than inside it.
    connect(browser.tree(), &FolderTree::driveRemoving, this, &CommandState::UpdateCommandState, Qt::QueuedConnection);
    window.commands()->prepareContextMenu = [this](QWidget* source, const QPoint& pos) { OnContextPopup(source, pos); };
    // Never anything to do.
    enable("mitmCheckForUpdates", false);
    UpdateCommandState();
}

bool CommandState::cloudLoggedIn() const {
    return m_browser.cloud() && m_browser.cloud()->loggedIn();
}

void CommandState::enable(const char* name, bool on) {
    if (QAction* action = m_window.commands()->action(QLatin1String(name))) action->setEnabled(on);
}

void CommandState::UpdateCommandState() {
    const Selection s = Look(m_browser);
    const qsizetype a = s.items;
    // Commands act on the selected folder itself only when the list has no selection and the node
    // is not a root: a drive root with nothing listed selected gives false, so Encrypt needs at
    // least one item there.
    const bool folder = s.node && a == 0 && !s.root;
    // True when list items are picked, or when the node's drive has media; an empty card reader
    // with nothing selected gives false.
    const bool media = s.node && (a > 0 || !s.noMedia);
    const bool writable = s.node && !s.optical;
    const bool clip = m_browser.clipboardHoldsFiles();
    const bool local = !s.cloud;

    for (const char* name : {"btnEncrypt", "btnDecrypt", "mitmEncrypt", "mitmDecrypt", "mitmReencrypt"})
        enable(name, local && (folder || a > 0));
    // The cloud's root can be emptied, though never removed.
    for (const char* name : {"btnDelete", "mitmDelete"})
        enable(name, folder || a > 0 || (s.cloud && s.root && cloudLoggedIn()));
    for (const char* name : {"btnCompress", "mitmCompress"})
        enable(name, local && a > 0);
    enable("mitmHash", local && a == 1);
    enable("mitmProperties", local && (s.node || a > 0));
    enable("mitmRename", folder || a == 1);
    enable("mitmCopy", folder || a > 0);
    enable("mitmCut", (folder || a > 0) && (s.cloud || writable));
    // In the cloud only the clipboard matters; locally the drive must also have media and not be
    // optical.
    enable("mitmPaste", s.cloud ? clip : media && writable && clip);
    enable("mitmCreateDirectory", s.cloud ? cloudLoggedIn() : media && writable);
    enable("mitmCreateADE", true);
    // Must come after the rules above, or they would re-enable commands a running job has to keep
    // off.
    disableWhileJobRuns();
}

void CommandState::disableWhileJobRuns() {
    // Nothing is re-enabled here; entries get their state back from the next pass of the rules.
    if (!FileJobLock::held()) return;
    CofferCommands* commands = m_window.commands();
    for (const char* name : kFileChangingCommands) {
        QAction* action = commands->action(QLatin1String(name));
        // An entry may be a registered action, a plain action in the popup, or a submenu whose
        // menuAction carries the name; each lookup is tried in turn.
        if (!action) action = commands->popCoffer->findChild<QAction*>(QLatin1String(name));
        if (!action) {
            for (QMenu* menu : commands->popCoffer->findChildren<QMenu*>())
                if (menu->menuAction()->objectName() == QLatin1String(name)) action = menu->menuAction();
        }
        if (action) action->setEnabled(false);
    }
}

void CommandState::OnContextPopup(QWidget* source, const QPoint& globalPos) {
    QTreeWidget* tree = m_browser.tree()->tree();
    // Any source other than the tree's widget is treated as the list's menu.
    const bool listMenu = source != tree;
    bool onNode = false;
    if (!listMenu) {
        // The tree's menu is about its node: the list's selection plays no
        // part.
        if (TfraFileList* page = m_browser.activeList()) page->currentView()->clearSelection();
        QTreeWidgetItem* under = tree->itemAt(tree->viewport()->mapFromGlobal(globalPos));
        // The tree's entries apply only when the right-click landed on the current item; a click
        // on empty space or another row leaves onNode false.
        onNode = under && under == tree->currentItem();
    }
    const Selection s = Look(m_browser);
    const bool one = s.items == 1;
    const bool any = s.items > 0;
    CofferCommands* commands = m_window.commands();
    const bool quick = !commands->quickPasteFolders().isEmpty();
    const bool clip = m_browser.clipboardHoldsFiles();
    // Cloud: writable only while logged in. Local: false only when nothing is selected and the
    // drive has no media.
    const bool writable = s.cloud ? cloudLoggedIn() : !(s.items == 0 && s.noMedia);
    const bool notRoot = !s.root;
    const bool optical = s.optical;
    bool oneFile = false;
    bool oneFolder = false;
    if (one) {
        // Exactly one item is selected here, so its first entry decides between file and folder.
        const bool isFolder = m_browser.selectedItems().constFirst().isFolder;
        oneFile = !isFolder;
        oneFolder = isFolder;
    }
    const bool autoFolders = !commands->mnuAutoEncryptFolder->actions().isEmpty();
    const bool mail = m_window.mapiAvailable();

    struct Rule {
        const char* name;
        bool listLocal, treeLocal, listCloud, treeCloud;
    };
    // Each rule's four flags are, in order, list menu on a local folder, tree menu local, list
    // menu in the cloud, tree menu in the cloud.
    const Rule rules[] = {
        {"pmitmDecrypt", any, onNode && !s.desktop, false, false},
        {"pmitmEncrypt", any, onNode && notRoot, false, false},
        {"pmitmReencrypt", any, onNode && notRoot, false, false},
        {"pmitmDecryptFilenames", false, onNode && !s.desktop, false, false},
        {"pmitmCreateDirectory", writable && !optical, writable && !optical && onNode, writable, writable},
        {"pmitmDelete", any, onNode && notRoot, any, onNode && notRoot},
        {"pmitmRename", one, onNode && notRoot, one, onNode && notRoot},
        {"pmitmOpenWith", oneFile, false, false, false},
        {"pmitmAutoEncryptFolderItem", any && autoFolders, false, false, false},
        {"pmitmSendToZip", any, onNode && notRoot, false, false},
        {"pmitmSendToDesktop", one, onNode && notRoot, false, false},
        {"pmitmSendToMailRecipient", mail && any && !s.anyFolder, false, false, false},
        {"pmitmSendToFavoriteFolders", oneFolder, onNode, false, false},
        {"pmitmCut", any && !optical, onNode && notRoot && !optical, any, onNode && notRoot},
        {"pmitmCopy", any, onNode && notRoot, any, onNode && notRoot},
        {"pmitmPaste", writable && !optical && clip, writable && !optical && onNode && clip, clip, onNode && clip},
        {"pmitmQuickPasteItem", writable && !optical && any && quick,
         writable && !optical && onNode && quick && !s.desktop, writable && any && quick, writable && onNode && quick},
        {"pmitmProperties", any, onNode, false, false},
    };
    for (const Rule& rule : rules) {
        // A null node disables every rule. For example, a tree menu in the cloud opened on the
        // current non-root node picks treeCloud, so pmitmDelete is on.
        const bool on = s.node && (s.cloud ? (listMenu ? rule.listCloud : rule.treeCloud)
                                           : (listMenu ? rule.listLocal : rule.treeLocal));
        QAction* action = commands->popCoffer->findChild<QAction*>(QLatin1String(rule.name));
        if (!action) action = commands->action(QLatin1String(rule.name));
        if (!action) {
            for (QMenu* menu : commands->popCoffer->findChildren<QMenu*>())
                if (menu->menuAction()->objectName() == QLatin1String(rule.name)) action = menu->menuAction();
        }
        if (action) action->setEnabled(on);
    }
    // Open With is shown only in the list's menu; in the tree's menu it is hidden rather than just
    // disabled.
    if (QAction* openWith = commands->action(QStringLiteral("pmitmOpenWith"))) openWith->setVisible(listMenu);
    // pmitmRun is not in kFileChangingCommands, so it stays enabled even while a job runs.
    enable("pmitmRun", true);
    disableWhileJobRuns();
}
