#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class FileBrowser;
class TfrmCoffer;
class TfrmHelp;
class TfrmSearch;

namespace qel {
class CofferConfig;
}

// The browser's own commands that hand work to the desktop or to small dialogs: Rename, Properties, Run, Open With,
// Search, Create Folder, Select All, the network drives, Format Drive, Help, Send To Desktop and Favorite folders, and
// Options. Everything runs on the user-interface thread; the network commands run "gio" as a child process and report
// when it ends, so a slow server never freezes the window.
class ShellCommands : public QObject {
    Q_OBJECT
public:
    ShellCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);

    void mitmRenameClick();
    void mitmQuickFilterClick();
    void mitmShowHiddenClick();
    void mitmViewClick();
    void mitmPropertiesClick();
    void mitmRunClick();
    void mitmOpenWithClick();
    void mitmSearchClick();
    void mitmCreateDirectoryClick();
    void mitmSelectAllClick();
    void mitmSendToDesktopClick();
    void mitmSendToFavoriteFoldersClick();
    void mitmConnectNetworkDriveClick();
    void mitmDisconnectNetworkDriveClick();
    void mitmFormatDriveClick();
    void mitmCofferHelpClick();
    void mitmOptionsClick();

    // Where "Drovanix.pdf" is; the program's data folder unless a test
    // points elsewhere.
    QString helpFolder() const { return m_helpFolder; }
    void setHelpFolder(const QString& folder) { m_helpFolder = folder; }
    // The help in the program's own window (one of it), shown in front.
    TfrmHelp* ShowHelpWindow();

    TfrmSearch* searchWindow() const;

signals:
    // A "gio" command of the network drive commands has ended (after its
    // failure, if any, was reported).
    void networkCommandFinished();

private:
    enum class NetworkCommand { Connect, Disconnect };
    void runGio(const QStringList& arguments, NetworkCommand command);
    void reportNetworkFailure(NetworkCommand command, uint32_t code, const QString& text);
    void openSearchResult(const QString& path, bool isFolder);
    // Shows the folder of a search result with the result selected.
    void showSearchResult(const QString& path);

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
    QString m_helpFolder;
    QPointer<TfrmHelp> m_helpWindow;
    QPointer<TfrmSearch> m_search;
};
