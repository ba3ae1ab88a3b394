#pragma once

#include "gui/browser/FileListModel.h"
#include "gui/browser/FolderReader.h"
#include "gui/browser/TfraFileList.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class FolderTree;
class QLabel;
class QTabWidget;
class QTreeWidgetItem;
class CofferCommands;

namespace qel {
class CofferConfig;
class CryptoModule;
} // namespace qel

// The tabs of the right side, one file list each: opening, closing and
// switching them, listing a tree node's folder into the active one, and
// keeping the status bar, the view and sort commands in step with the tab
// in front.
class FileTabs : public QObject {
    Q_OBJECT
public:
    FileTabs(QTabWidget* pcFileView, FolderTree* tree, qel::CofferConfig& config, CofferCommands* commands,
             QLabel* panel0, QLabel* panel1, QObject* parent = nullptr);

    int count() const;
    TfraFileList* frame(int index) const;
    TfraFileList* ActiveFileList() const;
    QTreeWidgetItem* lastListedNode() const { return m_lastListed; }
    void forgetLastListedNode() { m_lastListed = nullptr; }
    void setLastListedNode(QTreeWidgetItem* node);

    void setKeyProvider(std::function<qel::CryptoModule*()> provider);
    const std::function<qel::CryptoModule*()>& keyProvider() const { return m_keyProvider; }

    // New Tab; `fromMenu` also collapses the tree.
    TfraFileList* mitmNewTabClick(bool fromMenu = false);
    // Refused while only one tab is left.
    bool mitmCloseTabClick();
    void closeTab(int index);
    void mitmNextTabClick();

    void ShowFolder(QTreeWidgetItem* node, bool force, bool stopMonitoring);
    // Lists the active tab's node anew and sorts.
    void Refresh();
    void CloseTabsOnDrive(QTreeWidgetItem* driveNode);
    void setViewDetails(bool details);
    void sortBy(int column);
    // The active tab's view and sort go into the settings at exit.
    void copyIntoSettings();
    void setStatus(const QString& panel0, const QString& panel1);

    // The cloud client's side of listing a cloud node: fills `entries` and
    // `summary` (and the node's children) from the account's document list,
    // read anew when `refetch` asks for it; false leaves the list empty (no
    // session yet). Raises qel_exception.
    std::function<bool(QTreeWidgetItem* node, bool refetch, std::vector<FileListEntry>& entries, QString& summary)>
        listCloudFolder;
    // Renames an entry of a cloud folder (a path with the cloud prefix);
    // raises qel_exception when the service refuses.
    std::function<void(const QString& path, const QString& newName)> renameCloudItem;

signals:
    // A file of the active list was opened (Enter or double click).
    void fileActivated(const QString& path);
    // A volume's root is being listed: its free space goes to the status.
    void rootListed(QTreeWidgetItem* node);
    // Shift+Delete in a list.
    void deleteRequested();
    // The monitor of a tab saw its folder change.
    void folderChanged(const QString& folder);
    // Files were dropped on the tab `index` (not the active one).
    void tabDropped(int index, const QList<QUrl>& urls, bool ctrl);
    // Files were dropped into a list: see TfraFileList::filesDropped.
    void listDropped(const QString& target, const QList<QUrl>& urls, bool ctrl, bool fromThisList);
    // The active list's selection or listing changed: the commands that
    // depend on it are due for a new look.
    void selectionChanged();
    // A folder whose rows came late could not be listed (`fromRefresh` when
    // a refresh asked for it); a quick listing raises instead.
    void listingFailed(uint32_t code, const QString& message, QTreeWidgetItem* node, bool fromRefresh);

private:
    void readEnded(TfraFileList* page);
    // Shows the rows of the tab's listing; `late` when they came after the
    // listing returned. Raises qel_exception when the read did.
    void showListing(TfraFileList* page, FolderReader::Result result, bool late);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void pcFileViewChange(int index);
    void rowActivated(TfraFileList* frame, int row);
    void updateTabCommands();
    void reflectFrame(TfraFileList* frame);
    bool isMonitorable(QTreeWidgetItem* node) const;

    QTabWidget* m_pcFileView;
    FolderTree* m_tree;
    qel::CofferConfig& m_config;
    CofferCommands* m_commands;
    QLabel* m_panel0;
    QLabel* m_panel1;
    // The tab bar whose drops the filter takes, kept apart: the filter also
    // sees the bar's last events while the tab widget is being destroyed,
    // when the widget can no longer be asked for its bar.
    QObject* m_tabBar;
    QTreeWidgetItem* m_lastListed = nullptr;
    QString m_lastListedPath;
    QPointer<TfraFileList> m_active;
    bool m_switching = false;
    bool m_refreshing = false;
    std::function<qel::CryptoModule*()> m_keyProvider;
};
