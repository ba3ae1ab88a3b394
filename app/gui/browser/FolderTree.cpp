/*
 * Keeps a folder tree widget in step with the file system: special-folder roots, at most one cloud
 * root, and one root per mounted volume, with folder nodes below them whose captions join into
 * paths. A node that has not been read holds a single placeholder child, which gives it an expand
 * button. Expanding, navigating or adding folders reads them through FolderReader on a worker; a
 * quick result is applied at once, and a late one goes through a finished callback that finds the
 * node again by its path. m_detached counts changes the code makes itself, so the tree's signal
 * handlers ignore them. Mount changes come from /proc/self/mountinfo and resync the volume roots.
 */
#include "gui/browser/FolderTree.h"
#include "gui/window/FileJobLock.h"

#include "gui/browser/DroppedFiles.h"
#include "gui/window/ErrorReporter.h"
#include "gui/browser/FileIcons.h"
#include "platform/FileMetadata.h"
#include "gui/commands/ShellHelpers.h"
#include "core/QelException.h"
#include "cloud/NubridgeLibrary.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QDrag>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTreeWidget>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Built once and shared by every folder node. The closed folder icon gets the open folder's
// pixmaps at 16, 22 and 32 pixels added for the Selected mode, so the chosen node shows an open
// folder.
QIcon FolderNodeIcon() {
    static const QIcon icon = [] {
        QIcon both = FileIcons::folderIcon(false);
        const QIcon open = FileIcons::folderIcon(true);
        for (int size : {16, 22, 32})
            both.addPixmap(open.pixmap(size, size), QIcon::Selected);
        return both;
    }();
    return icon;
}

// The theme icon name comes from the volume kind; Floppy, Removable and any other kind fall to the
// removable-media name. When the theme lacks the icon, the closed folder icon is used instead.
QIcon VolumeIcon(DriveNode::Kind kind) {
    const char* name = kind == DriveNode::Kind::Optical   ? "drive-optical"
                       : kind == DriveNode::Kind::Network ? "folder-remote"
                       : kind == DriveNode::Kind::Fixed   ? "drive-harddisk"
                                                          : "drive-removable-media";
    return QIcon::hasThemeIcon(QLatin1String(name)) ? QIcon::fromTheme(QLatin1String(name))
                                                    : FileIcons::folderIcon(false);
}

// Turns a volume kind into the bits kept in kNodeKindRole. A removable volume also gets kHasMedia,
// and any kind not listed counts as fixed.
uint32_t KindBits(DriveNode::Kind kind) {
    switch (kind) {
    case DriveNode::Kind::Floppy:
        return FolderTree::kFloppy;
    case DriveNode::Kind::Optical:
        return FolderTree::kOptical;
    case DriveNode::Kind::Removable:
        return FolderTree::kRemovable | FolderTree::kHasMedia;
    case DriveNode::Kind::Network:
        return FolderTree::kNetwork;
    default:
        return FolderTree::kFixed;
    }
}

// Sibling folders are ordered with this, so "apple" sorts before "Banana".
bool CaseInsensitiveLess(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) < 0;
}

// Whether the i-th of a read's folders has sub-folders: as the read found
// it when it looked, otherwise looked into now.
bool HasSubfolderAt(const std::vector<bool>* known, qsizetype i, const QString& path) {
    // `known` may be null or shorter than the read's folders (empty when the read did not look),
    // and then the folder is read here, on the calling thread. Example: known of size 0 and i 3
    // gives HasSubfolder(path).
    return known && size_t(i) < known->size() ? (*known)[size_t(i)] : FolderTree::HasSubfolder(path);
}

} // namespace

// Hidden ones count too; it costs one read of the folder.
bool FolderTree::HasSubfolder(const QString& path) {
    // Stops at the first directory entry, and plain files are never listed. A folder that yields
    // no entry gives false.
    QDirIterator it(path, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    return it.hasNext();
}

// Build tries the library folders in order: first the one beside the executable, then the install
// directory. Edits start from the edit key or from a click on the node that is already selected,
// and tvDirListEdited handles them. Both the tree (keys, focus) and its viewport (mouse, drag and
// drop) are filtered, because mouse and drop events reach the viewport.
FolderTree::FolderTree(QTreeWidget* tree, const qel::CofferConfig& config, QObject* parent)
    : QObject(parent), m_tree(tree), m_config(config) {
    m_libraryFolders = {QCoreApplication::applicationDirPath() + QStringLiteral("/../lib"),
                        QStringLiteral(DVX_INSTALL_LIBDIR)};
    m_tree->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    connect(m_tree, &QTreeWidget::currentItemChanged, this, &FolderTree::tvDirListChange);
    connect(m_tree, &QTreeWidget::itemExpanded, this, &FolderTree::tvDirListExpanded);
    connect(m_tree, &QTreeWidget::itemChanged, this, &FolderTree::tvDirListEdited);
    m_tree->installEventFilter(this);
    m_tree->setAcceptDrops(true);
    m_tree->viewport()->setAcceptDrops(true);
    m_tree->viewport()->installEventFilter(this);
}

// Returns true for events it handles fully, so the tree's own handling of them is skipped. Every
// other event passes on.
bool FolderTree::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
        if (watched == m_tree) {
            const auto* key = static_cast<QKeyEvent*>(event);
            QTreeWidgetItem* node = m_tree->currentItem();
            // Enter on a collapsed node expands it, which starts the read through itemExpanded. On
            // an expanded node the key passes on.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && node && !node->isExpanded()) {
                node->setExpanded(true);
                return true;
            }
            // Only Shift+Delete is taken, and it is passed on as a request. Plain Delete reaches
            // the tree.
            if (key->key() == Qt::Key_Delete && (key->modifiers() & Qt::ShiftModifier)) {
                emit deleteRequested();
                return true;
            }
        }
        break;
    case QEvent::FocusIn:
        // The current node may be null here, and it is reported as it is.
        if (watched == m_tree) emit entered(m_tree->currentItem());
        break;
    case QEvent::MouseButtonPress:
        if (watched == m_tree->viewport()) {
            // Only the selected folder can be dragged, and never a root.
            const auto* mouse = static_cast<QMouseEvent*>(event);
            QTreeWidgetItem* node = m_tree->itemAt(mouse->position().toPoint());
            // The press point is recorded on every press, and the drag is armed only for a left
            // press on the current node.
            m_dragStart = mouse->position().toPoint();
            m_dragArmed = mouse->button() == Qt::LeftButton && node && node == m_tree->currentItem() && !isRoot(node) &&
                          !isCloud(node);
        }
        break;
    case QEvent::MouseMove:
        if (watched == m_tree->viewport() && m_dragArmed) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // Releasing the button disarms the drag. Moving past the platform's drag distance,
            // measured as a Manhattan length, starts one drag and disarms, so a single press never
            // starts two drags.
            if (!(mouse->buttons() & Qt::LeftButton)) {
                m_dragArmed = false;
            } else if ((mouse->position().toPoint() - m_dragStart).manhattanLength() >=
                       QApplication::startDragDistance()) {
                m_dragArmed = false;
                startDrag();
                return true;
            }
        }
        break;
    case QEvent::DragEnter:
    case QEvent::DragMove:
        if (watched == m_tree->viewport()) {
            auto* drag = static_cast<QDropEvent*>(event);
            // Over empty space the target is null, and the drag is ignored.
            QTreeWidgetItem* target = m_tree->itemAt(drag->position().toPoint());
            // Never onto an optical disc itself, nor where the entries are
            // already, nor a folder into itself.
            const bool ok = target && !(isRoot(target) && (nodeKind(target) & kOptical)) &&
                            DroppedFiles::CanDropInto(NodePath(target), drag->mimeData()->urls());
            if (ok) {
                // The program moves or copies by itself; the source must not
                // remove anything, so the answer is always "copied".
                drag->setDropAction(Qt::CopyAction);
                drag->accept();
            } else {
                drag->ignore();
            }
            // Returning true for both answers keeps the tree's default drop handling out of it.
            return true;
        }
        break;
    case QEvent::Drop:
        if (watched == m_tree->viewport()) {
            auto* drop = static_cast<QDropEvent*>(event);
            QTreeWidgetItem* target = m_tree->itemAt(drop->position().toPoint());
            // The target is checked again at the drop. Whether Control was held goes to `dropped`
            // as its third argument, and the receiver decides what it means.
            if (target && DroppedFiles::CanDropInto(NodePath(target), drop->mimeData()->urls())) {
                drop->setDropAction(Qt::CopyAction);
                drop->accept();
                emit dropped(target, drop->mimeData()->urls(), drop->modifiers() & Qt::ControlModifier);
            } else {
                drop->ignore();
            }
            return true;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

FolderTree::~FolderTree() {
    // Closes the mountinfo descriptor and deletes its notifier when the tree goes away.
    StopWatchingVolumes();
}

// The drag carries the current node's path as a single local-file URL, and Move is offered as the
// default action. exec returns only when the drag has ended.
void FolderTree::startDrag() {
    QTreeWidgetItem* node = m_tree->currentItem();
    if (!node) return;
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(NodePath(node))});
    auto* drag = new QDrag(m_tree);
    drag->setMimeData(mime);
    drag->setPixmap(node->icon(0).pixmap(16, 16));
    // The node may be gone afterwards (moved away): it is not touched again.
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
}

void FolderTree::AddMissingChildren(QTreeWidgetItem* node) {
    if (!node) return;
    // Only a node that shows its sub-folders, or has none yet (it may need
    // its expand button), takes the new ones. The folder is read on a
    // worker, as when it is expanded.
    if (node->childCount() != 0 && holdsOnlyPlaceholder(node)) return;
    const QString path = NodePath(node);
    // The node is found again by path, since a late result can arrive after the node is gone. A
    // failed read changes nothing and reports nothing. An empty node gains only a placeholder, and
    // only when the read found folders; a node that shows its children gets just the names it
    // lacks.
    const auto add = [this, path](const FolderReader::Result& result) {
        QTreeWidgetItem* node = FindNodeForPath(path);
        if (!node || result.raised || result.code != 0) return;
        if (node->childCount() == 0) {
            if (!result.folderNames.isEmpty()) addPlaceholder(node);
        } else if (!holdsOnlyPlaceholder(node)) {
            InsertMissingChildren(node, result.folderNames, &result.folderHasSubfolders);
        }
    };
    // A quick result goes through the same lambda at once. Otherwise ReadSubfolders calls it when
    // the read ends.
    if (const auto quick = ReadSubfolders(path, add)) add(*quick);
}

// Only names not already present are added. Existing children, their expansion and their sub-trees
// are left alone, and nothing is removed. hasSubfolders is indexed like names.
void FolderTree::InsertMissingChildren(QTreeWidgetItem* node, const QStringList& names,
                                       const std::vector<bool>* hasSubfolders) {
    const QString base = NodePath(node, true);
    // Raised because the setData calls below fire itemChanged, which must not be taken as a
    // rename.
    ++m_detached;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        if (childNamed(node, name)) continue;
        QTreeWidgetItem* child = addNode(node, name, kFolder);
        if (HasSubfolderAt(hasSubfolders, i, base + name)) addPlaceholder(child);
        // In its place among the others, as a full listing sorts them.
        node->takeChild(node->indexOfChild(child));
        // Finds the first sibling whose caption does not sort before the name. Example: with
        // siblings "a" and "c", a new "B" goes to index 1.
        int at = 0;
        while (at < node->childCount() && CaseInsensitiveLess(caption(node->child(at)), name))
            ++at;
        node->insertChild(at, child);
    }
    --m_detached;
}

uint32_t FolderTree::nodeKind(const QTreeWidgetItem* node) {
    // A null node gives 0, so every bit test on a missing node is false.
    return node ? node->data(0, kNodeKindRole).toUInt() : 0;
}

bool FolderTree::isRoot(const QTreeWidgetItem* node) {
    // Top-level items are the roots.
    return node && !node->parent();
}

bool FolderTree::isCloud(const QTreeWidgetItem* node) {
    return nodeKind(DriveNode::root(const_cast<QTreeWidgetItem*>(node))) & kCloud;
}

QString FolderTree::caption(const QTreeWidgetItem* node) {
    // kCaptionRole holds the name as last set by the code, apart from the shown text.
    // tvDirListEdited compares a typed name with it and restores it on failure.
    return node->data(0, kCaptionRole).toString();
}

void FolderTree::setCaption(QTreeWidgetItem* node, const QString& caption) {
    // Both roles change under m_detached, so the itemChanged this fires is not taken as an edit.
    ++m_detached;
    node->setData(0, kCaptionRole, caption);
    node->setText(0, caption);
    --m_detached;
}

QTreeWidgetItem* FolderTree::addNode(QTreeWidgetItem* parent, const QString& caption, uint32_t kind) {
    auto* node = new QTreeWidgetItem;
    node->setData(0, kNodeKindRole, kind);
    node->setData(0, kCaptionRole, caption);
    node->setText(0, caption);
    // Folder and placeholder kinds are made editable and get the folder icon; callers set the icon
    // of any other kind. A null parent appends a new root at the end.
    if (kind & (kFolder | kPlaceholder)) {
        node->setFlags(node->flags() | Qt::ItemIsEditable);
        node->setIcon(0, FolderNodeIcon());
    }
    if (parent)
        parent->addChild(node);
    else
        m_tree->addTopLevelItem(node);
    return node;
}

void FolderTree::addPlaceholder(QTreeWidgetItem* node) {
    // The placeholder has only a kind and a text, no caption role, so caption() gives an empty
    // string for it. childNamed skips it anyway.
    auto* placeholder = new QTreeWidgetItem;
    placeholder->setData(0, kNodeKindRole, kPlaceholder);
    placeholder->setText(0, kPlaceholderCaption);
    node->addChild(placeholder);
}

void FolderTree::setPlaceholderCaption(QTreeWidgetItem* node, const QString& caption) {
    // The text changes only while the node's one child is a placeholder; a node that has been
    // filled is left as it is.
    if (node->childCount() == 1 && nodeKind(node->child(0)) & kPlaceholder) node->child(0)->setText(0, caption);
}

bool FolderTree::holdsOnlyPlaceholder(const QTreeWidgetItem* node) const {
    // A node with no children also counts, so callers that take this as "not read yet" treat leaf
    // nodes the same way.
    return node->childCount() == 0 || (node->childCount() == 1 && nodeKind(node->child(0)) & kPlaceholder);
}

// Rebuilds every root from scratch, with updates off so the view does not repaint after each item.
// The special roots come first, then at most one cloud root, then the volumes that addVolume sorts
// in.
void FolderTree::Build() {
    ++m_detached;
    m_tree->setUpdatesEnabled(false);
    m_tree->clear();
    const auto special = [this](const QString& caption, uint32_t kind, const QIcon& icon, QString (*where)()) {
        QTreeWidgetItem* node = addNode(nullptr, caption, kind);
        node->setIcon(0, icon);
        DriveNode::setKind(node, DriveNode::Kind::Special);
        // A special folder that cannot be found is reported, but its root stays, with no path and
        // no expand button.
        try {
            const QString path = where();
            node->setData(0, DriveNode::kPathRole, path);
            if (HasSubfolder(path)) addPlaceholder(node);
        } catch (const qel_exception& e) {
            ErrorReporter::ReportError(m_tree->window(), e.code(), e.message());
        }
    };
    special(QStringLiteral("My Desktop"), 0x0C00, FileIcons::desktopIcon(), &ShellHelpers::GetDesktopFolder);
    special(QStringLiteral("My Documents"), 0x0A00, FileIcons::documentsIcon(), &ShellHelpers::GetDocumentsFolder);

    // The cloud root only shows when the proxy library can be loaded.
    for (const QString& folder : m_libraryFolders) {
        // The first folder whose library loads wins, and the break keeps the cloud root to one.
        if (!qel::NubridgeLibrary::LoadsFrom(folder)) continue;
        QTreeWidgetItem* cloud = addNode(nullptr, QStringLiteral("Google Docs"), 0x2800);
        cloud->setIcon(0, QIcon::hasThemeIcon(QStringLiteral("folder-remote"))
                              ? QIcon::fromTheme(QStringLiteral("folder-remote"))
                              : FileIcons::folderIcon(false));
        DriveNode::setKind(cloud, DriveNode::Kind::Cloud);
        break;
    }

    for (const MountedVolumes::Volume& v : MountedVolumes::Read())
        addVolume(v);
    m_tree->setUpdatesEnabled(true);
    --m_detached;
}

QTreeWidgetItem* FolderTree::addVolume(const MountedVolumes::Volume& volume) {
    auto* node = new QTreeWidgetItem;
    node->setData(0, kNodeKindRole, KindBits(volume.kind));
    node->setData(0, kCaptionRole, volume.caption);
    node->setText(0, volume.caption);
    node->setToolTip(0, volume.mountPoint);
    node->setIcon(0, VolumeIcon(volume.kind));
    DriveNode::setKind(node, volume.kind);
    DriveNode::setHasMedia(node, true);
    node->setData(0, DriveNode::kPathRole, volume.mountPoint);
    // Drives stand in caption order after the special roots.
    int at = m_tree->topLevelItemCount();
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* other = m_tree->topLevelItem(i);
        if (nodeKind(other) & kSpecial) continue;
        if (QString::localeAwareCompare(caption(other), volume.caption) > 0) {
            at = i;
            break;
        }
    }
    m_tree->insertTopLevelItem(at, node);
    // Network volumes can be slow to answer; they get an expand button and
    // are read when opened.
    if (volume.kind == DriveNode::Kind::Network || HasSubfolder(volume.mountPoint)) addPlaceholder(node);
    return node;
}

QList<QTreeWidgetItem*> FolderTree::driveRoots() const {
    QList<QTreeWidgetItem*> roots;
    // Every top-level item without the kSpecial bit.
    for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
        if (!(nodeKind(m_tree->topLevelItem(i)) & kSpecial)) roots.append(m_tree->topLevelItem(i));
    return roots;
}

// Joins captions from the root down. Under the cloud root the parts follow kCloudPrefix with
// backslashes. Elsewhere the path starts from the root's folder and the parts are joined with '/':
// Desktop and Documents are asked of ShellHelpers each time, and drives use kPathRole. Example:
// mount "/media/usb" with captions "a" and "b" gives "/media/usb/a/b", or "/media/usb/a/b/" with
// trailingDelimiter. A root of "/" gets no doubled slash. A null node gives an empty string.
QString FolderTree::NodePath(const QTreeWidgetItem* node, bool trailingDelimiter) const {
    if (!node) return QString();
    QStringList below;
    const QTreeWidgetItem* root = node;
    while (root->parent()) {
        below.prepend(caption(root));
        root = root->parent();
    }
    const uint32_t kind = nodeKind(root);
    if (kind & kCloud) {
        QString path = kCloudPrefix;
        for (const QString& c : below)
            path += u'\\' + c;
        if (trailingDelimiter) path += u'\\';
        return path;
    }
    QString path;
    if (kind & kDesktop)
        path = ShellHelpers::GetDesktopFolder();
    else if (kind & kDocuments)
        path = ShellHelpers::GetDocumentsFolder();
    else
        path = root->data(0, DriveNode::kPathRole).toString();
    for (const QString& c : below) {
        if (!path.endsWith(u'/')) path += u'/';
        path += c;
    }
    if (trailingDelimiter && !path.endsWith(u'/')) path += u'/';
    return path;
}

// `rest` gets what follows the root's folder. Example: mount "/media/usb" and path
// "/media/usb/a/b" give rest "/a/b", which callers split with empty parts skipped. A path under
// the cloud prefix goes to the first cloud root, or to null when there is none.
QTreeWidgetItem* FolderTree::rootForPath(const QString& path, QString& rest) const {
    if (path.startsWith(kCloudPrefix)) {
        for (int i = 0; i < m_tree->topLevelItemCount(); ++i)
            if (nodeKind(m_tree->topLevelItem(i)) & kCloud) {
                rest = path.mid(kCloudPrefix.size());
                return m_tree->topLevelItem(i);
            }
        return nullptr;
    }
    const auto under = [&path](const QString& folder) {
        // Only a whole component matches: "/media/usb2" is not under "/media/usb". An empty folder
        // never matches, so a special root whose lookup failed is passed over.
        return !folder.isEmpty() && (path == folder || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/'));
    };
    // The special folders first, then the volume with the longest mount
    // point that holds the path.
    for (uint32_t bit : {kDesktop, kDocuments}) {
        for (int i = 0; i < m_tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* root = m_tree->topLevelItem(i);
            const QString folder = root->data(0, DriveNode::kPathRole).toString();
            if ((nodeKind(root) & bit) && under(folder)) {
                rest = path.mid(folder.size());
                return root;
            }
        }
    }
    QTreeWidgetItem* best = nullptr;
    qsizetype bestLength = -1;
    for (QTreeWidgetItem* root : driveRoots()) {
        const QString mount = root->data(0, DriveNode::kPathRole).toString();
        // The longest mount wins. Example: "/" and "/home" both hold "/home/x", and "/home" is
        // chosen.
        if (under(mount) && mount.size() > bestLength) {
            best = root;
            bestLength = mount.size();
        }
    }
    if (best) rest = path.mid(bestLength);
    return best;
}

QTreeWidgetItem* FolderTree::childNamed(QTreeWidgetItem* node, const QString& name) const {
    // The match is exact and case-sensitive, and the first one is returned. Placeholders never
    // match.
    for (int i = 0; i < node->childCount(); ++i)
        if (!(nodeKind(node->child(i)) & kPlaceholder) && caption(node->child(i)) == name) return node->child(i);
    return nullptr;
}

// Walks only the nodes the tree already has and reads nothing. It returns null at the first part
// that is not a child. The separator follows the root, backslash under the cloud root.
QTreeWidgetItem* FolderTree::FindNodeForPath(const QString& path) const {
    QString rest;
    QTreeWidgetItem* node = rootForPath(path, rest);
    if (!node) return nullptr;
    const QChar separator = isCloud(node) ? u'\\' : u'/';
    for (const QString& part : rest.split(separator, Qt::SkipEmptyParts)) {
        node = childNamed(node, part);
        if (!node) return nullptr;
    }
    return node;
}

int FolderTree::settledChildCount(const QTreeWidgetItem* node) const {
    // Gives -1 for an unread or empty node, so FolderReader always looks. Otherwise it gives the
    // child count, which the read compares with the number of folders it finds.
    return holdsOnlyPlaceholder(node) ? -1 : node->childCount();
}

void FolderTree::SyncChildren(QTreeWidgetItem* node, const QStringList& folderNames, bool force,
                              const std::vector<bool>* hasSubfolders) {
    // Without force only the counts are compared, so a set of folders with the same count leaves
    // the children as they are. An empty read of an empty node also changes nothing.
    if (!force && settledChildCount(node) == folderNames.size()) return;
    if (!force && folderNames.isEmpty() && node->childCount() == 0) return;
    ++m_detached;
    const bool wasExpanded = node->isExpanded();
    const QString base = NodePath(node, true);
    std::vector<std::pair<QString, bool>> children;
    children.reserve(size_t(folderNames.size()));
    // Each flag is paired with its name before the sort, because hasSubfolders follows
    // folderNames' order.
    for (qsizetype i = 0; i < folderNames.size(); ++i) {
        // Each child gets its expand button only when it has sub-folders.
        children.emplace_back(folderNames[i], HasSubfolderAt(hasSubfolders, i, base + folderNames[i]));
    }
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return CaseInsensitiveLess(a.first, b.first); });
    // Every old child is deleted, together with any expansion below it. An open node is opened
    // again afterwards.
    qDeleteAll(node->takeChildren());
    for (const auto& [name, sub] : children) {
        QTreeWidgetItem* child = addNode(node, name, kFolder);
        if (sub) addPlaceholder(child);
    }
    if (wasExpanded) node->setExpanded(true);
    --m_detached;
}

bool FolderTree::NavigateTo(const QString& path, bool list) {
    // Returns false for an empty path or one with no root. It returns true when the navigation is
    // done or still pending. Any earlier slow walk is dropped first, so it never lands after this
    // one. Cloud paths are handled at once by NavigateInCloud.
    if (path.isEmpty()) return false;
    DropNavigation();
    if (path.startsWith(kCloudPrefix)) return NavigateInCloud(path, list);
    const QString clean = QDir::cleanPath(path);
    QString rest;
    QTreeWidgetItem* node = rootForPath(clean, rest);
    if (!node) return false;
    // From the first node on the way that holds only its expand button, or
    // lacks the next folder (made after it was listed), every folder above
    // the one asked for is read. The folder's own sub-folders come with its
    // listing, or when its node is expanded.
    const QStringList parts = rest.split(u'/', Qt::SkipEmptyParts);
    QStringList toRead;
    qsizetype firstRead = -1;
    QString folder = NodePath(node);
    // Example: path "/media/usb/a/b/c", where "a" is shown but holds only a placeholder. Part "a"
    // is found and node becomes "a". Part "b" sets firstRead to 1 and queues "/media/usb/a", and
    // part "c" queues "/media/usb/a/b". The target itself is never queued.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (firstRead < 0 && (holdsOnlyPlaceholder(node) || !childNamed(node, parts[i]))) firstRead = i;
        if (firstRead >= 0) toRead.append(folder);
        folder = (folder.endsWith(u'/') ? folder : folder + u'/') + parts[i];
        // folder always moves on to the next part, while node stops moving once firstRead is set.
        // It is then the node where the reading begins.
        if (firstRead < 0) node = childNamed(node, parts[i]);
    }

    auto* walk = new FolderReader(this);
    // The walk ended within quickRead, so its folders are put in the tree and the target is
    // selected now.
    if (walk->startWalk(clean, toRead, m_config.browseFilter(), FolderReader::quickRead())) {
        const FolderReader::Walk result = walk->takeWalk();
        walk->deleteLater();
        return FinishNavigation(clean, true, list, firstRead, result);
    }
    // A slow volume: the window goes on meanwhile, and the node where the
    // reading begins says so.
    m_navigation = walk;
    // Only a start node that holds just a placeholder is opened to show "Reading...". Its path is
    // kept, so DropNavigation can undo this.
    if (firstRead >= 0 && holdsOnlyPlaceholder(node)) {
        m_navigationWaiting = NodePath(node);
        ++m_detached;
        node->setExpanded(true);
        --m_detached;
        setPlaceholderCaption(node, QStringLiteral("Reading..."));
    }
    // The current node is remembered by path, not by pointer, since nodes can be replaced before
    // the walk ends.
    const QString chosen = NodePath(m_tree->currentItem());
    connect(walk, &FolderReader::finished, this, [this, walk, clean, chosen, list, firstRead] {
        // A walk that has been replaced or dropped does nothing. DropNavigation(false) restores
        // the caption without collapsing, because the node is about to be filled.
        if (m_navigation != walk) return;
        const FolderReader::Walk result = walk->takeWalk();
        DropNavigation(false);
        // A node the user chose meanwhile stays chosen; the folders read
        // still go into the tree.
        const bool select = NodePath(m_tree->currentItem()) == chosen;
        FinishNavigation(clean, select, list, firstRead, result);
        emit navigationSettled();
    });
    return true;
}

// The waiting node is looked up by path, since it may be gone. Its caption is restored only while
// it still holds just a placeholder, and it is collapsed only when `collapse` is set.
void FolderTree::DropNavigation(bool collapse) {
    if (m_navigation) {
        // Its end must never arrive, even before the reader is deleted.
        m_navigation->cancel();
        m_navigation->deleteLater();
    }
    m_navigation.clear();
    if (m_navigationWaiting.isEmpty()) return;
    if (QTreeWidgetItem* node = FindNodeForPath(m_navigationWaiting); node && holdsOnlyPlaceholder(node)) {
        setPlaceholderCaption(node, kPlaceholderCaption);
        ++m_detached;
        if (collapse) node->setExpanded(false);
        --m_detached;
    }
    m_navigationWaiting.clear();
}

bool FolderTree::FinishNavigation(const QString& path, bool select, bool list, qsizetype firstRead,
                                  const FolderReader::Walk& walk) {
    // Returns false when the target is not a folder, or when a part cannot be found after the
    // reads. It returns true after selecting, or after reporting a read that raised.
    if (!walk.isFolder) return false;
    QString rest;
    QTreeWidgetItem* node = rootForPath(path, rest);
    if (!node) return false;
    const QStringList parts = rest.split(u'/', Qt::SkipEmptyParts);
    ++m_detached;
    size_t read = 0;
    for (qsizetype i = 0;; ++i) {
        // walk.folders[k] belongs to the node at part index firstRead + k. In the example above,
        // folders[0] ("/media/usb/a") is applied when the node is "a". An unread node gets all its
        // children; a read node that lacks the next part gets only the missing ones.
        if (firstRead >= 0 && i >= firstRead && read < walk.folders.size()) {
            const FolderReader::Result& folder = walk.folders[read++];
            // A read that raised is reported against its node, and the navigation stops there
            // without selecting anything.
            if (folder.raised) {
                ErrorReporter::ReportError(m_tree->window(), folder.raisedCode, folder.raisedMessage, node);
                --m_detached;
                return true;
            }
            if (holdsOnlyPlaceholder(node))
                SyncChildren(node, folder.folderNames, true, &folder.folderHasSubfolders);
            else if (i < parts.size() && !childNamed(node, parts[i]))
                InsertMissingChildren(node, folder.folderNames, &folder.folderHasSubfolders);
        }
        if (i == parts.size()) break;
        // Nodes are opened only when selecting, so a walk the user overrode fills the nodes
        // without expanding them.
        if (select) node->setExpanded(true);
        // One the tree does not show (a hidden folder) cannot be reached:
        // never stop at an ancestor instead.
        QTreeWidgetItem* child = childNamed(node, parts[i]);
        if (!child) {
            --m_detached;
            return false;
        }
        node = child;
    }
    if (select) SelectNode(node, list);
    --m_detached;
    return true;
}

void FolderTree::SelectNode(QTreeWidgetItem* node, bool list) {
    // Callers hold m_detached, so tvDirListChange skips the change this fires. nodeSelected then
    // goes out only when `list` is set, with false as its second argument.
    m_tree->setCurrentItem(node);
    if (list) emit nodeSelected(node, false);
    m_tree->scrollToItem(node);
}

// Works at once, without reading. It only finds children the cloud nodes already hold; a missing
// part returns false and leaves the nodes on the way expanded.
bool FolderTree::NavigateInCloud(const QString& path, bool list) {
    QString rest;
    QTreeWidgetItem* node = rootForPath(path, rest);
    if (!node) return false;
    ++m_detached;
    for (const QString& part : rest.split(u'\\', Qt::SkipEmptyParts)) {
        node->setExpanded(true);
        QTreeWidgetItem* child = childNamed(node, part);
        if (!child) {
            --m_detached;
            return false;
        }
        node = child;
    }
    SelectNode(node, list);
    --m_detached;
    return true;
}

void FolderTree::tvDirListChange(QTreeWidgetItem* current) {
    // Only changes made by the user are passed on, with true as the second argument. Placeholders
    // can become current but are never reported.
    if (m_detached || !current || (nodeKind(current) & kPlaceholder)) return;
    emit nodeSelected(current, true);
}

void FolderTree::tvDirListExpanded(QTreeWidgetItem* node) {
    // Cloud nodes are not read here, and expansions the code makes itself are skipped.
    if (m_detached || isCloud(node)) return;
    // The node's folder is read on a worker, like a tab's list: a quick read
    // fills the node at once; a slow one (a large folder, a slow volume)
    // shows "Reading..." under the node while the window goes on.
    const QString path = NodePath(node);
    auto quick = ReadSubfolders(path, [this, path](FolderReader::Result result) {
        // The node may have gone meanwhile (its volume, a refresh of its
        // parent), or been collapsed: it is read again when it is expanded.
        QTreeWidgetItem* node = FindNodeForPath(path);
        if (!node) return;
        // A node collapsed meanwhile gets its placeholder caption back and keeps its children, so
        // it is read again on its next expansion.
        if (!node->isExpanded()) {
            setPlaceholderCaption(node, kPlaceholderCaption);
            return;
        }
        showSubfolders(node, std::move(result));
    });
    if (quick)
        showSubfolders(node, std::move(*quick));
    else
        setPlaceholderCaption(node, QStringLiteral("Reading..."));
}

std::optional<FolderReader::Result> FolderTree::ReadSubfolders(const QString& path,
                                                               std::function<void(FolderReader::Result)> late) {
    // Reads folders only, with settledFolders at -1, so every sub-folder is looked into. Each call
    // makes its own reader and nothing cancels it, so overlapping reads of the same node all
    // deliver.
    auto* reader = new FolderReader(this);
    if (reader->start(path, m_config.browseFilter(), FolderReader::quickRead(), true)) {
        FolderReader::Result result = reader->take();
        reader->deleteLater();
        return result;
    }
    // The reader lives until its read ends, and it is freed only after the result has been taken.
    connect(reader, &FolderReader::finished, this, [reader, late = std::move(late)] {
        FolderReader::Result result = reader->take();
        reader->deleteLater();
        late(std::move(result));
    });
    return std::nullopt;
}

void FolderTree::showSubfolders(QTreeWidgetItem* node, FolderReader::Result result) {
    // A read that raised gets its placeholder caption back, so the node keeps its expand button,
    // and the error is reported. Otherwise the children are replaced whatever their count.
    if (result.raised) {
        setPlaceholderCaption(node, kPlaceholderCaption);
        ErrorReporter::ReportError(m_tree->window(), result.raisedCode, result.raisedMessage, node);
        return;
    }
    m_tree->setUpdatesEnabled(false);
    SyncChildren(node, result.folderNames, true, &result.folderHasSubfolders);
    m_tree->setUpdatesEnabled(true);
}

void FolderTree::tvDirListEdited(QTreeWidgetItem* node, int column) {
    // itemChanged fires for any data change. m_detached, the column, roots and placeholders filter
    // out everything but a user's edit, which is found by comparing the shown text with the
    // caption role.
    if (m_detached || column != 0 || isRoot(node) || (nodeKind(node) & kPlaceholder)) return;
    const QString oldName = caption(node);
    const QString newName = node->text(0);
    if (newName == oldName) return;
    if (FileJobLock::held()) {
        // An edit finished while a batch job runs keeps the old name.
        setCaption(node, oldName);
        return;
    }
    const QString oldPath = NodePath(node);
    const QString newPath = NodePath(node->parent(), true) + newName;
    try {
        if (isCloud(node)) {
            // Without a rename callback, a cloud rename fails as access denied.
            if (!renameCloudItem) throw qel_exception(qel::syserr::kAccessDenied, QStringLiteral("RenameCloudItem"));
            renameCloudItem(oldPath, newName);
        } else {
            if (newName.isEmpty() || newName.contains(u'/'))
                throw qel_exception(qel::syserr::kInvalidParameter, QStringLiteral("RenameFile"));
            // File monitoring is paused around the rename, so the program's own rename is not
            // picked up as an outside change. RenameNoReplace returns an errno-style code, and any
            // nonzero code is thrown.
            emit suspendMonitoring(true);
            const int err = qel::RenameNoReplace(oldPath, newPath);
            emit suspendMonitoring(false);
            if (err != 0) throw qel_exception::FromErrno(err, QStringLiteral("RenameFile"));
        }
        setCaption(node, newName);
        ++m_detached;
        QTreeWidgetItem* parent = node->parent();
        // The siblings are taken out and added back in caption order, which keeps their sub-trees.
        // The current node is set again under m_detached, so no selection signal goes out.
        QList<QTreeWidgetItem*> children = parent->takeChildren();
        std::sort(children.begin(), children.end(),
                  [](QTreeWidgetItem* a, QTreeWidgetItem* b) { return CaseInsensitiveLess(caption(a), caption(b)); });
        parent->addChildren(children);
        m_tree->setCurrentItem(node);
        --m_detached;
        emit folderRenamed(node, oldPath, newPath);
    } catch (const qel_exception& e) {
        // On any failure the old caption is shown again, and the error is reported against the
        // node.
        setCaption(node, oldName);
        ErrorReporter::ReportError(m_tree->window(), e.code(), e.message(), node);
    }
}

void FolderTree::WatchVolumes() {
    // A second call does nothing while the file is open. If the open fails, volumes are simply not
    // watched.
    if (m_mountInfoFd >= 0) return;
    m_mountInfoFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_mountInfoFd < 0) return;
    // The kernel flags the file with POLLPRI when the mounts change.
    m_mountNotifier = new QSocketNotifier(m_mountInfoFd, QSocketNotifier::Exception, this);
    connect(m_mountNotifier, &QSocketNotifier::activated, this, &FolderTree::mountsChanged);
}

void FolderTree::StopWatchingVolumes() {
    // The descriptor is reset to -1, so a second call closes nothing.
    delete m_mountNotifier;
    m_mountNotifier = nullptr;
    if (m_mountInfoFd >= 0) ::close(m_mountInfoFd);
    m_mountInfoFd = -1;
}

void FolderTree::mountsChanged() {
    QByteArray text;
    char buffer[8192];
    ::lseek(m_mountInfoFd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(m_mountInfoFd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    SyncDrives(MountedVolumes::Parse(text, QDir::cleanPath(QDir::homePath())));
}

void FolderTree::SyncDrives(const QList<MountedVolumes::Volume>& volumes) {
    ++m_detached;
    // A root whose mount point is no longer listed is announced through driveRemoving before it is
    // deleted, so listeners can drop their pointers. A root whose mount stays keeps its caption
    // and kind as they are.
    for (QTreeWidgetItem* root : driveRoots()) {
        if (nodeKind(root) & kCloud) continue;
        const QString mount = root->data(0, DriveNode::kPathRole).toString();
        const bool present = std::any_of(volumes.begin(), volumes.end(),
                                         [&](const MountedVolumes::Volume& v) { return v.mountPoint == mount; });
        if (present) continue;
        emit driveRemoving(root);
        delete root;
    }
    for (const MountedVolumes::Volume& v : volumes) {
        bool known = false;
        // driveRoots is taken again for each volume, so a volume added earlier in this loop is
        // already known.
        for (QTreeWidgetItem* root : driveRoots())
            known = known || root->data(0, DriveNode::kPathRole).toString() == v.mountPoint;
        if (!known) addVolume(v);
    }
    --m_detached;
}
