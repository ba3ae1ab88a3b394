#pragma once

#include <QObject>
#include <QString>

#include <functional>

class BrowserHistory;
class FavoriteFolders;
class FileTabs;
class FolderTree;
class QTreeWidgetItem;
class TfrmCoffer;

namespace qel {
class CofferConfig;
class CryptoModule;
} // namespace qel

// Puts the browsing panes into the main window: the folder tree, the
// favorites, the Back and Forward history and the tabs with their file
// lists. It fills the window's hooks and connects the commands these panes
// answer; the window stays the coordinator.
class FileBrowser : public QObject {
    Q_OBJECT
public:
    FileBrowser(TfrmCoffer& window, qel::CofferConfig& config);

    FolderTree* tree() const { return m_tree; }
    FileTabs* tabs() const { return m_tabs; }
    BrowserHistory* history() const { return m_history; }
    FavoriteFolders* favorites() const { return m_favorites; }

    // The key that decrypts names in the lists; null while no key is
    // loaded. The key commands set it and call keyChanged() when the key
    // comes or goes.
    void setKeyProvider(std::function<qel::CryptoModule*()> provider);
    void keyChanged();

    // Opens a file of a list; by default plain files open with their
    // program and encrypted ones wait for the key commands.
    std::function<void(const QString& path)> openFile;

    void tvDirListChange(QTreeWidgetItem* node, bool byUser);
    // Status panel 0 for a volume's root: its free and total space.
    void ShowFreeSpace(QTreeWidgetItem* node);

private:
    void connectCommands();
    bool openFavorite(const QString& folder, bool newTab);
    void folderRenamed(QTreeWidgetItem* node, const QString& oldPath, const QString& newPath);

    TfrmCoffer& m_window;
    qel::CofferConfig& m_config;
    FolderTree* m_tree = nullptr;
    FileTabs* m_tabs = nullptr;
    BrowserHistory* m_history = nullptr;
    FavoriteFolders* m_favorites = nullptr;
};
