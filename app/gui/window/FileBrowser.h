#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

class ArchiveCommands;
class AutoEncryptCommands;
class BatchCommands;
class BrowserHistory;
class CloudFolder;
class ClipboardCommands;
class CommandState;
class EscrowCommands;
class KeyService;
class ProgressWindow;
class LoadedKey;
class ShellCommands;
class TfraFileList;
class FavoriteFolders;
class FileTabs;
class FolderTree;
class QLineEdit;
class QTreeWidgetItem;
class QWidget;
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
    ~FileBrowser() override;

    FolderTree* tree() const { return m_tree; }
    FileTabs* tabs() const { return m_tabs; }
    BrowserHistory* history() const { return m_history; }
    FavoriteFolders* favorites() const { return m_favorites; }
    TfrmCoffer& window() const { return m_window; }

    // The command controllers.
    LoadedKey* loadedKey() const { return m_loadedKey; }
    ClipboardCommands* clipboard() const { return m_clipboard; }
    ShellCommands* shellCommands() const { return m_shell; }
    BatchCommands* batchCommands() const { return m_batch; }
    ArchiveCommands* archiveCommands() const { return m_archive; }
    AutoEncryptCommands* autoEncrypt() const { return m_autoEncrypt; }
    CommandState* commandState() const { return m_state; }
    CloudFolder* cloud() const { return m_cloud; }

    // What the controllers share, so that none of them includes another: the
    // one progress window, whether the clipboard holds files, the
    // auto-encrypt folders that Options edits, and where the key came from.
    ProgressWindow* progressWindow() const { return m_progress; }
    bool clipboardHoldsFiles() const;
    bool EditAutoEncryptFolders(QWidget* parent);
    void RestartAutoEncryptFolders();
    bool keyFromSingleSignOn() const;

    // The loaded key as the commands use it: the key commands' own, or the
    // double a test put in its place.
    KeyService& keys() const;
    void setKeyService(KeyService* keys) { m_keyOverride = keys; }

    // What the commands work on: the tree's selected node and its folder
    // (empty with no node), and the active list's selected items in list
    // order.
    struct SelectedItem {
        QString caption;
        bool isFolder = false;
        int64_t size = 0;
        // The name an encrypted name stands for, under the loaded key (when
        // the item is selected alone).
        QString decryptedName;
    };
    QTreeWidgetItem* selectedNode() const;
    QString selectedFolder() const;
    TfraFileList* activeList() const;
    QList<SelectedItem> selectedItems() const;
    // True when the active list has the keyboard focus (the window's active
    // control), false when the tree or anything else has it.
    bool listIsActiveControl() const;
    bool treeIsActiveControl() const;

    // The Refresh command: with a sender (the user, or a command that
    // changed files) it also re-reads the volumes.
    void Refresh(bool withSender);
    void mitmRefreshClick(bool withSender);
    void UpdateCommandState();

    // The key that decrypts names in the lists; null while no key is
    // loaded. The key commands set it and call keyChanged() when the key
    // comes or goes.
    void setKeyProvider(std::function<qel::CryptoModule*()> provider);
    void keyChanged();

    // Opens a file of a list; by default plain files open with their
    // program and encrypted ones wait for the key commands.
    std::function<void(const QString& path)> openFile;
    // Opens a file with the command Open With chose (an argument vector that
    // names the file as its decrypted name will be); an encrypted file is
    // decrypted and watched as by openFile.
    std::function<void(const QString& path, const QStringList& arguments, const QString& workingFolder)> openFileWith;
    // The name an encrypted file will have once decrypted, as far as it can
    // be told beforehand.
    QString PlainNameOf(const QString& encryptedPath) const;

    // Files and folders handed to the program from outside (its command
    // line, or a later start passing them on): a folder opens in a new tab,
    // a key file in the Load Key dialog, any other file as the list opens
    // it. The window comes to the front; while it starts up or a dialog is
    // open the paths wait their turn.
    void OpenFromOutside(const QStringList& paths);

    void tvDirListChange(QTreeWidgetItem* node, bool byUser);
    // Lists a folder in the active tab through the tree; a folder the tree
    // cannot reach is reported and nothing else changes.
    bool ShowFolder(const QString& folder);
    // The New Tab command: the new tab shows the tree's folder, or home.
    void NewTabShowingAFolder();
    // Up: the folder above the active tab's.
    void GoUp();
    // The path bar, the window's title and Up follow the active tab.
    void ReflectActiveFolder();
    QLineEdit* pathBar() const { return m_pathBar; }
    // Status panel 0 for a volume's root: its free and total space.
    void ShowFreeSpace(QTreeWidgetItem* node);

private:
    void connectCommands();
    void buildPathBar();
    bool NavigateAtStart(const QString& startFolder);
    void RestoreTabs(const QStringList& folders, int from, bool any, const QString& startFolder);
    bool openFavorite(const QString& folder, bool newTab);
    void folderRenamed(QTreeWidgetItem* node, const QString& oldPath, const QString& newPath);
    void openWaitingPaths();
    void openOnePath(const QString& path);

    TfrmCoffer& m_window;
    qel::CofferConfig& m_config;
    FolderTree* m_tree = nullptr;
    FileTabs* m_tabs = nullptr;
    BrowserHistory* m_history = nullptr;
    // The folder Back or Forward is going to.
    QString m_historyTarget;
    FavoriteFolders* m_favorites = nullptr;
    LoadedKey* m_loadedKey = nullptr;
    EscrowCommands* m_escrow = nullptr;
    KeyService* m_keyOverride = nullptr;
    ClipboardCommands* m_clipboard = nullptr;
    ShellCommands* m_shell = nullptr;
    BatchCommands* m_batch = nullptr;
    ArchiveCommands* m_archive = nullptr;
    AutoEncryptCommands* m_autoEncrypt = nullptr;
    CommandState* m_state = nullptr;
    CloudFolder* m_cloud = nullptr;
    ProgressWindow* m_progress = nullptr;
    QLineEdit* m_pathBar = nullptr;
    QStringList m_waitingPaths;
    bool m_openingPaths = false;
};
