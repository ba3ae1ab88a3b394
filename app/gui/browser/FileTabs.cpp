#include "gui/browser/FileTabs.h"

#include "gui/browser/BrowserTexts.h"
#include "gui/window/CofferCommands.h"
#include "gui/browser/DriveNode.h"
#include "gui/browser/DroppedFiles.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FolderMonitor.h"
#include "gui/browser/FolderReader.h"
#include "gui/browser/FolderTree.h"
#include "core/QelException.h"
#include "fileops/FolderEnumerator.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QDropEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QTableView>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <stdexcept>

namespace {
const char* const kSortItems[] = {"mitmSortByName", "mitmSortByDecryptedName", "mitmSortByType", "mitmSortBySize",
                                  "mitmSortByTime"};

// The folder above `path`; nothing above the root.
QString ParentOf(const QString& path) {
    const QString up = QFileInfo(path).path();
    return up == path ? QString() : up;
}
} // namespace

FileTabs::FileTabs(QTabWidget* pcFileView, FolderTree* tree, qel::CofferConfig& config, CofferCommands* commands,
                   QLabel* panel0, QLabel* panel1, QObject* parent)
    : QObject(parent), m_pcFileView(pcFileView), m_tree(tree), m_config(config), m_commands(commands), m_panel0(panel0),
      m_panel1(panel1), m_tabBar(pcFileView->tabBar()) {
    m_pcFileView->setTabsClosable(true);
    connect(m_pcFileView, &QTabWidget::currentChanged, this, &FileTabs::pcFileViewChange);
    connect(m_pcFileView, &QTabWidget::tabCloseRequested, this, &FileTabs::closeTab);
    m_pcFileView->tabBar()->setAcceptDrops(true);
    m_pcFileView->tabBar()->installEventFilter(this);
}

bool FileTabs::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched != m_tabBar ||
        (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop))
        return QObject::eventFilter(watched, event);
    auto* drop = static_cast<QDropEvent*>(event);
    // Only onto a tab other than the one in front, and into its folder.
    const int index = m_pcFileView->tabBar()->tabAt(drop->position().toPoint());
    const QList<QUrl> urls = drop->mimeData()->urls();
    if (index < 0 || index == m_pcFileView->currentIndex() ||
        !DroppedFiles::CanDropInto(frame(index)->folder(), urls)) {
        drop->ignore();
        return true;
    }
    // The program moves or copies by itself: the source is told "copied".
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (type == QEvent::Drop) emit tabDropped(index, urls, drop->modifiers() & Qt::ControlModifier);
    return true;
}

int FileTabs::count() const {
    return m_pcFileView->count();
}

TfraFileList* FileTabs::frame(int index) const {
    if (index < 0 || index >= m_pcFileView->count()) throw std::out_of_range("Tab index exceeds the number of tabs.");
    auto* frame = qobject_cast<TfraFileList*>(m_pcFileView->widget(index));
    if (!frame) throw std::runtime_error("Could not locate the frame object for the active tab.");
    return frame;
}

TfraFileList* FileTabs::ActiveFileList() const {
    return m_pcFileView->count() ? qobject_cast<TfraFileList*>(m_pcFileView->currentWidget()) : nullptr;
}

void FileTabs::setKeyProvider(std::function<qel::CryptoModule*()> provider) {
    m_keyProvider = std::move(provider);
    for (int i = 0; i < count(); ++i)
        frame(i)->setKeyProvider(m_keyProvider);
}

void FileTabs::setLastListedNode(QTreeWidgetItem* node) {
    m_lastListed = node;
    m_lastListedPath = node ? m_tree->NodePath(node) : QString();
}

void FileTabs::setStatus(const QString& panel0, const QString& panel1) {
    m_panel0->setText(panel0);
    m_panel1->setText(panel1);
}

TfraFileList* FileTabs::mitmNewTabClick(bool fromMenu) {
    // The lowest number no other tab holds.
    int number = 0;
    const auto taken = [this](int n) {
        for (int i = 0; i < count(); ++i)
            if (frame(i)->tabNumber() == n) return true;
        return false;
    };
    while (taken(number))
        ++number;
    auto* page = new TfraFileList(number, m_config, m_pcFileView);
    connect(page->reader(), &FolderReader::finished, this, [this, page] { readEnded(page); });
    page->setKeyProvider(m_keyProvider);
    page->renameCloudItem = [this](const QString& path, const QString& newName) {
        if (!renameCloudItem) throw qel_exception(qel::syserr::kAccessDenied, QStringLiteral("RenameCloudItem"));
        renameCloudItem(path, newName);
    };
    connect(page, &TfraFileList::selectionTextChanged, this, [this, page](const QString& text) {
        if (page != m_active) return;
        m_panel0->setText(text);
        emit selectionChanged();
    });
    connect(page, &TfraFileList::folderSummaryChanged, this, [this, page](const QString& text) {
        if (page == m_active) m_panel1->setText(text);
    });
    connect(page, &TfraFileList::sortChanged, this,
            [this](int column, bool) { m_commands->action(QLatin1String(kSortItems[column]))->setChecked(true); });
    connect(page, &TfraFileList::rowActivated, this, [this, page](int row) { rowActivated(page, row); });
    connect(page, &TfraFileList::folderChanged, this, &FileTabs::folderChanged);
    connect(page, &TfraFileList::deleteRequested, this, &FileTabs::deleteRequested);
    connect(page, &TfraFileList::filesDropped, this, &FileTabs::listDropped);
    connect(page, &TfraFileList::folderRenamed, this, [this, page](const QString& oldName, const QString& newName) {
        QTreeWidgetItem* node = m_tree->FindNodeForPath(page->folder());
        if (QTreeWidgetItem* child = node ? m_tree->childNamed(node, oldName) : nullptr)
            m_tree->setCaption(child, newName);
    });
    // The lists share the window's context menu.
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(page->lvFiles()), static_cast<QAbstractItemView*>(page->lvFilesList())}) {
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& pos) {
            m_commands->showContextMenu(view, view->viewport()->mapToGlobal(pos));
        });
    }

    if (m_active) m_active->setActive(false);
    m_switching = true;
    const int index = m_pcFileView->addTab(page, QStringLiteral("New Tab"));
    m_pcFileView->setCurrentIndex(index);
    m_switching = false;
    m_active = page;
    page->setActive(true);
    // A new tab shows nothing yet: whatever is chosen next is listed in it.
    forgetLastListedNode();
    setStatus(QString(), QString());
    updateTabCommands();
    if (fromMenu) m_tree->tree()->collapseAll();
    return page;
}

bool FileTabs::mitmCloseTabClick() {
    if (count() <= 1) return false;
    closeTab(m_pcFileView->currentIndex());
    return true;
}

void FileTabs::closeTab(int index) {
    // The last tab stays: there is always a list to show a folder in.
    if (count() <= 1 || index < 0 || index >= count()) return;
    TfraFileList* page = frame(index);
    m_pcFileView->removeTab(index);
    delete page;
    updateTabCommands();
}

void FileTabs::mitmNextTabClick() {
    if (count() > 1) m_pcFileView->setCurrentIndex((m_pcFileView->currentIndex() + 1) % count());
}

void FileTabs::updateTabCommands() {
    const bool several = count() > 1;
    m_commands->action(QStringLiteral("mitmCloseTab"))->setEnabled(several);
    m_commands->action(QStringLiteral("mitmNextTab"))->setEnabled(several);
}

void FileTabs::pcFileViewChange(int index) {
    if (m_switching || index < 0) return;
    TfraFileList* page = frame(index);
    if (page == m_active) return;
    if (m_active) m_active->setActive(false);
    m_active = page;
    page->setActive(true);
    m_tree->tree()->collapseAll();

    const QString folder = page->folder();
    const bool list = page->needsRefresh;
    page->needsRefresh = false;
    if (list) forgetLastListedNode();
    const bool shown = !folder.isEmpty() && m_tree->NavigateTo(folder, list);
    if (shown && !list) {
        // While a slow volume keeps the tree on its way, no node is known to
        // show the tab's folder: the next one chosen is listed.
        setLastListedNode(m_tree->navigating() ? nullptr : m_tree->tree()->currentItem());
    } else if (!shown && !folder.isEmpty() && !folder.startsWith(FolderTree::kCloudPrefix)) {
        // The folder went away while the tab was in the back: show the
        // nearest folder above it that is still there (the navigation looks
        // at each off the window's thread).
        bool parentShown = false;
        for (QString parent = ParentOf(folder); !parent.isEmpty() && !parentShown; parent = ParentOf(parent)) {
            page->setFolder(parent, false);
            forgetLastListedNode();
            parentShown = m_tree->NavigateTo(parent, true);
        }
        if (!parentShown) page->clear(true);
    }
    reflectFrame(page);
    emit selectionChanged();
}

void FileTabs::reflectFrame(TfraFileList* page) {
    setStatus(page->selectionText, page->reading() ? QStringLiteral("Reading...") : page->folderSummary);
    m_commands->action(QLatin1String(kSortItems[page->sortColumn()]))->setChecked(true);
    m_commands->action(QLatin1String(page->viewDetails() ? "mitmFileDetails" : "mitmFileList"))->setChecked(true);
    page->currentView()->setFocus();
}

bool FileTabs::isMonitorable(QTreeWidgetItem* node) const {
    // Only the volumes' own folders on fixed and present removable media
    // are followed; the special roots, network, optical media and the
    // cloud are not.
    const QTreeWidgetItem* root = DriveNode::root(node);
    const uint32_t kind = FolderTree::nodeKind(root);
    if (kind & FolderTree::kCloud) return false;
    if (kind & FolderTree::kSpecial) return false;
    return (kind & FolderTree::kFixed) || ((kind & FolderTree::kRemovable) && (kind & FolderTree::kHasMedia));
}

void FileTabs::ShowFolder(QTreeWidgetItem* node, bool force, bool stopMonitoring) {
    TfraFileList* page = ActiveFileList();
    if (!node || !page) return;
    const QString path = m_tree->NodePath(node);
    if (node == m_lastListed && path == m_lastListedPath) return;
    setLastListedNode(node);

    const int index = m_pcFileView->indexOf(page);
    if (FolderTree::isCloud(node)) {
        setStatus(QString(), QString());
        page->clear(stopMonitoring);
        m_pcFileView->setTabText(index, QString());
        m_pcFileView->setTabToolTip(index, QString());
        std::vector<FileListEntry> entries;
        QString summary;
        if (!listCloudFolder || !listCloudFolder(node, force, entries, summary)) return;
        page->model()->setEntries(path, std::move(entries));
        page->folderSummary = summary;
        m_panel1->setText(summary);
        m_pcFileView->setTabText(index, FolderTree::caption(node));
        page->setFolder(path, false);
        m_pcFileView->setTabToolTip(index, path);
        emit selectionChanged();
        return;
    }

    if (DriveNode::isRemovableMedia(node) && !DriveNode::hasMedia(node) && !force) {
        setStatus(QString(), QString());
        page->clear(stopMonitoring);
        m_pcFileView->setTabText(index, QString());
        m_pcFileView->setTabToolTip(index, QString());
        if (FolderTree::isRoot(node)) emit rootListed(node);
        return;
    }

    // The folder is read on a worker. A quick read is shown at once, as if
    // it had been read here; a slow one shows "Reading..." and its rows
    // when they come, while the window goes on.
    const bool sameFolder = page->model()->folder() == path && page->folder() == path;
    if (!sameFolder) page->clear(stopMonitoring);
    const bool ready =
        page->reader()->start(path, m_config.browseFilter(),
                              sameFolder ? FolderReader::quickRefresh() : FolderReader::quickRead(), false,
                              force ? -1 : m_tree->settledChildCount(node));
    page->listing = {node, path, force, isMonitorable(node), m_refreshing};
    if (ready) {
        FolderReader::Result result = page->reader()->take();
        if (sameFolder) page->clear(stopMonitoring);
        setStatus(QString(), QString());
        m_pcFileView->setTabText(index, QString());
        m_pcFileView->setTabToolTip(index, QString());
        if (FolderTree::isRoot(node)) emit rootListed(node);
        showListing(page, std::move(result), false);
        return;
    }
    // Until the rows come: the folder's name on the tab, and the rows of the
    // same folder stay where they are so that a refresh does not blank them.
    // A refresh says "Reading..." only once it takes longer than a quick
    // read, so that the status bar does not flicker on every refresh.
    if (sameFolder) {
        QTimer::singleShot(FolderReader::quickRead(), this, [this, page = QPointer<TfraFileList>(page), path] {
            if (page && page == m_active && page->reading() && page->listing.path == path)
                m_panel1->setText(QStringLiteral("Reading..."));
        });
    } else {
        m_panel1->setText(QStringLiteral("Reading..."));
        m_panel0->clear();
        m_pcFileView->setTabText(index,
                                 FolderTree::isRoot(node) ? FolderTree::caption(node) : QFileInfo(path).fileName());
        page->setFolder(path, page->listing.monitored);
        m_pcFileView->setTabToolTip(index, path);
    }
    page->setReading(true, !sameFolder);
    if (FolderTree::isRoot(node)) emit rootListed(node);
    emit selectionChanged();
}

void FileTabs::readEnded(TfraFileList* page) {
    FolderReader::Result result = page->reader()->take();
    const TfraFileList::Listing listing = page->listing;
    QTreeWidgetItem* node = listing.node;
    // A result whose tab or node was left meanwhile is stale: the tab lists
    // its folder again when it comes to the front.
    const bool current = page == m_active && node && node == m_lastListed && node == m_tree->tree()->currentItem() &&
                         m_tree->NodePath(node) == listing.path && result.path == listing.path;
    if (!current) {
        page->setReading(false, false);
        page->needsRefresh = true;
        return;
    }
    try {
        showListing(page, std::move(result), true);
    } catch (const qel_exception& e) {
        emit listingFailed(e.code(), e.message(), node, listing.fromRefresh);
    }
}

void FileTabs::showListing(TfraFileList* page, FolderReader::Result result, bool late) {
    const TfraFileList::Listing listing = page->listing;
    QTreeWidgetItem* node = listing.node;
    const int index = m_pcFileView->indexOf(page);
    // Rows of the same folder that stayed up during a late read keep what
    // the user had selected in them meanwhile.
    TfraFileList::ViewState state;
    bool restore = page->takeWaitingViewState(state);
    if (!restore && late && page->model()->folder() == listing.path) {
        state = page->viewState();
        restore = true;
    }
    page->setReading(false, false);
    if (result.raised) {
        if (late) {
            page->clear(false);
            m_panel1->clear();
        }
        throw qel_exception(result.raisedCode, result.raisedMessage);
    }

    m_tree->SyncChildren(node, result.folderNames, listing.force, &result.folderHasSubfolders);
    page->model()->setEntries(listing.path, std::move(result.entries));
    // A drive's root says its free space from the tree; any other folder
    // from its read.
    if (!result.freeSpace.isEmpty()) page->freeSpaceText = result.freeSpace;
    if (page->selectionText.isEmpty() && !page->freeSpaceText.isEmpty()) {
        page->selectionText = page->freeSpaceText;
        if (page == m_active) m_panel0->setText(page->selectionText);
    }

    page->folderSummary = result.code == qel::syserr::kAccessDenied
                              ? QStringLiteral("Access denied to selected folder")
                              : BrowserTexts::FolderSummary(result.folders, result.files, result.bytes);
    m_panel1->setText(page->folderSummary);
    const QString caption = FolderTree::isRoot(node) ? FolderTree::caption(node) : QFileInfo(listing.path).fileName();
    m_pcFileView->setTabText(index, caption);
    page->setFolder(listing.path, listing.monitored);
    m_pcFileView->setTabToolTip(index, page->folder());
    if (late) {
        // What the caller of the listing did with the rows when they came at
        // once.
        page->lvFilesColumnClick(-1);
        if (restore) page->restoreViewState(state);
    }
    emit selectionChanged();
}

void FileTabs::Refresh() {
    TfraFileList* page = ActiveFileList();
    QTreeWidgetItem* node = m_tree->tree()->currentItem();
    if (!page || !node) return;
    // The same folder listed again keeps the user's selection and place.
    const bool sameFolder = page->folder() == m_tree->NodePath(node);
    const TfraFileList::ViewState state = page->viewState();
    forgetLastListedNode();
    m_refreshing = true;
    try {
        ShowFolder(node, true, false);
    } catch (...) {
        m_refreshing = false;
        throw;
    }
    m_refreshing = false;
    // A late listing keeps the selection as it stands when its rows come.
    if (page->reading()) return;
    page->lvFilesColumnClick(-1);
    if (sameFolder) page->restoreViewState(state);
}

void FileTabs::rowActivated(TfraFileList* page, int row) {
    const FileListEntry& e = page->model()->entry(row);
    if (e.kind != FileListEntry::kFolder) {
        emit fileActivated(page->folder() + u'/' + e.name);
        return;
    }
    QTreeWidgetItem* node = m_tree->tree()->currentItem();
    if (!node) return;
    if (!node->isExpanded()) node->setExpanded(true);
    if (QTreeWidgetItem* child = m_tree->childNamed(node, e.name)) m_tree->tree()->setCurrentItem(child);
}

void FileTabs::CloseTabsOnDrive(QTreeWidgetItem* driveNode) {
    const QString mount = driveNode->data(0, DriveNode::kPathRole).toString();
    const bool cloud = FolderTree::nodeKind(driveNode) & FolderTree::kCloud;
    for (int i = count() - 1; i >= 0; --i) {
        TfraFileList* page = frame(i);
        const QString folder = page->folder();
        const bool onDrive =
            folder.isEmpty() ||
            (cloud ? folder.startsWith(FolderTree::kCloudPrefix)
                   : folder == mount || folder.startsWith(mount.endsWith(u'/') ? mount : mount + u'/'));
        if (!onDrive) continue;
        page->clear(true);
        if (count() > 1) {
            closeTab(i);
        } else {
            m_pcFileView->setTabText(i, QString());
            m_pcFileView->setTabToolTip(i, QString());
            forgetLastListedNode();
            setStatus(QString(), QString());
        }
    }
    updateTabCommands();
}

void FileTabs::setViewDetails(bool details) {
    if (TfraFileList* page = ActiveFileList()) page->setViewDetails(details);
}

void FileTabs::sortBy(int column) {
    if (TfraFileList* page = ActiveFileList()) page->lvFilesColumnClick(column);
}

void FileTabs::copyIntoSettings() {
    TfraFileList* page = ActiveFileList();
    if (!page) return;
    m_config.viewFileDetails = page->viewDetails();
    m_config.sortAscending = page->sortAscending();
    m_config.sortColumn = page->sortColumn();
}
