#pragma once

#include <functional>
#include <optional>

#include "gui/browser/FolderReader.h"
#include "gui/browser/MountedVolumes.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <vector>

class QSocketNotifier;

class QTreeWidget;
class QTreeWidgetItem;

namespace qel {
class CofferConfig;
}

// The folder tree: "My Desktop", "My Documents", the cloud root when the
// proxy library is there, and one root per mounted volume, with sub-folders
// added when a node is expanded. It turns nodes into paths and paths into
// nodes, follows volumes as they are mounted and unmounted, and renames
// folders in place. Listing a node is the tabs' job: selecting one is
// reported by nodeSelected.
class FolderTree : public QObject {
    Q_OBJECT
public:
    // The node kind bits kept in every node.
    static constexpr uint32_t kFloppy = 0x0001;
    static constexpr uint32_t kFixed = 0x0002;
    static constexpr uint32_t kOptical = 0x0004;
    static constexpr uint32_t kRemovable = 0x0008;
    static constexpr uint32_t kNetwork = 0x0010;
    static constexpr uint32_t kFolder = 0x0040;
    static constexpr uint32_t kHasMedia = 0x0100;
    static constexpr uint32_t kDocuments = 0x0200;
    static constexpr uint32_t kDesktop = 0x0400;
    static constexpr uint32_t kSpecial = 0x0800;
    static constexpr uint32_t kPlaceholder = 0x1000;
    static constexpr uint32_t kCloud = 0x2000;
    static constexpr int kNodeKindRole = Qt::UserRole + 8;
    static constexpr int kCaptionRole = Qt::UserRole + 9;
    static inline const QString kPlaceholderCaption = QStringLiteral("Orv_Virtual_Folder");
    static inline const QString kCloudPrefix = QStringLiteral("Google Docs:");

    FolderTree(QTreeWidget* tree, const qel::CofferConfig& config, QObject* parent = nullptr);
    ~FolderTree() override;

    QTreeWidget* tree() const { return m_tree; }

    // The roots and the first level's expand buttons.
    void Build();
    // Where the proxy library is looked for; the default is the program's
    // own library folder.
    void setLibraryFolders(const QStringList& folders) { m_libraryFolders = folders; }
    // Starts following /proc/self/mountinfo.
    void WatchVolumes();
    void StopWatchingVolumes();
    // Adds the volumes that appeared and removes the ones that went away.
    void SyncDrives(const QList<MountedVolumes::Volume>& volumes);

    static uint32_t nodeKind(const QTreeWidgetItem* node);
    static bool isCloud(const QTreeWidgetItem* node);
    static bool isRoot(const QTreeWidgetItem* node);
    static QString caption(const QTreeWidgetItem* node);
    QString NodePath(const QTreeWidgetItem* node, bool trailingDelimiter = false) const;
    QTreeWidgetItem* FindNodeForPath(const QString& path) const;
    // Selects (and optionally lists) the node of a folder, expanding the
    // tree on the way. The folders on the way that the tree has not read yet
    // are read on a worker: a quick walk ends here, with false when the
    // folder cannot be shown; a slow one (a slow volume) answers true at
    // once and gets there when the folders have been read, unless another
    // navigation or the user's own choice of a node came first.
    bool NavigateTo(const QString& path, bool list);
    bool navigating() const { return !m_navigation.isNull(); }
    // Makes a node's children the given folder names, sorted; `force`
    // rebuilds them even when their number is right. `hasSubfolders`, when
    // given, says for each name whether it has sub-folders; otherwise each
    // is looked into here.
    void SyncChildren(QTreeWidgetItem* node, const QStringList& folderNames, bool force,
                      const std::vector<bool>* hasSubfolders = nullptr);
    // How many sub-folders the node shows for good: SyncChildren keeps them
    // when a read finds as many. -1 while it shows only its expand button.
    int settledChildCount(const QTreeWidgetItem* node) const;
    // Whether a folder holds at least one folder (its node's expand
    // button).
    static bool HasSubfolder(const QString& path);
    QTreeWidgetItem* childNamed(QTreeWidgetItem* node, const QString& caption) const;
    // Gives a listed node a child for each new sub-folder, leaving the
    // children it has (and the selection among them) alone.
    void AddMissingChildren(QTreeWidgetItem* node);
    void setCaption(QTreeWidgetItem* node, const QString& caption);
    // A folder node under `parent` (the cloud's nodes come from its
    // document list, not from a disk).
    QTreeWidgetItem* AddFolderNode(QTreeWidgetItem* parent, const QString& caption) {
        return addNode(parent, caption, kFolder);
    }
    // Renames a cloud folder (a path with the cloud prefix) in the account;
    // raises qel_exception when the service refuses.
    std::function<void(const QString& path, const QString& newName)> renameCloudItem;
    // The roots, in order, that are volumes.
    QList<QTreeWidgetItem*> driveRoots() const;

signals:
    // A node was selected; byUser is false when NavigateTo listed it.
    void nodeSelected(QTreeWidgetItem* node, bool byUser);
    // A navigation that went on off the window's thread came to its end.
    void navigationSettled();
    // A volume's root is about to be removed from the tree.
    void driveRemoving(QTreeWidgetItem* node);
    // A folder node was renamed on disk.
    void folderRenamed(QTreeWidgetItem* node, const QString& oldPath, const QString& newPath);
    // Asks the active tab to hold its monitor while the tree renames.
    void suspendMonitoring(bool suspended);
    // The tree got the focus (a root's free space is shown then).
    void entered(QTreeWidgetItem* current);
    // Shift+Delete.
    void deleteRequested();
    // Files or folders were dropped on a node; `ctrl` says whether Ctrl was
    // held (it swaps moving and copying).
    void dropped(QTreeWidgetItem* target, const QList<QUrl>& urls, bool ctrl);

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    QTreeWidgetItem* addNode(QTreeWidgetItem* parent, const QString& caption, uint32_t kind);
    QTreeWidgetItem* addVolume(const MountedVolumes::Volume& volume);
    void addPlaceholder(QTreeWidgetItem* node);
    bool holdsOnlyPlaceholder(const QTreeWidgetItem* node) const;
    QTreeWidgetItem* rootForPath(const QString& path, QString& rest) const;
    void tvDirListChange(QTreeWidgetItem* current);
    void tvDirListExpanded(QTreeWidgetItem* node);
    void showSubfolders(QTreeWidgetItem* node, FolderReader::Result result);
    // Reads the sub-folders of `path` on a worker: a quick read's result
    // comes back at once; a slow one's goes to `late` when it ends.
    std::optional<FolderReader::Result> ReadSubfolders(const QString& path,
                                                       std::function<void(FolderReader::Result)> late);
    // The caption of the placeholder under a node that holds only that.
    void setPlaceholderCaption(QTreeWidgetItem* node, const QString& caption);
    bool NavigateInCloud(const QString& path, bool list);
    // Makes the node current (listing it when `list`) and shows it.
    void SelectNode(QTreeWidgetItem* node, bool list);
    bool FinishNavigation(const QString& path, bool select, bool list, qsizetype firstRead,
                          const FolderReader::Walk& walk);
    // Forgets a navigation still under way, and the "Reading..." it shows
    // (closing the node that showed it when `collapse`).
    void DropNavigation(bool collapse = true);
    // Adds the sub-folders a node lacks, each in its place.
    void InsertMissingChildren(QTreeWidgetItem* node, const QStringList& names, const std::vector<bool>* hasSubfolders);
    void tvDirListEdited(QTreeWidgetItem* node, int column);
    void mountsChanged();
    void startDrag();

    QTreeWidget* m_tree;
    const qel::CofferConfig& m_config;
    QStringList m_libraryFolders;
    int m_mountInfoFd = -1;
    QSocketNotifier* m_mountNotifier = nullptr;
    int m_detached = 0;
    // The walk of a slow navigation, and the node that says "Reading..."
    // meanwhile.
    QPointer<FolderReader> m_navigation;
    QString m_navigationWaiting;
    QPoint m_dragStart;
    bool m_dragArmed = false;
};
