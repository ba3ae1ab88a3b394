#pragma once

#include "gui/window/StopEvent.h"

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

class CofferCommands;
class QLabel;
class QListWidget;
class QSplitter;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class TfrmAppTips;

namespace qel {
class CofferConfig;
}

// The main window: it builds the layout from the settings, runs the
// start-up work once it has been painted, answers the messages of the
// session, the tray and the worker threads, hides to the tray instead of
// closing, and runs the one orderly exit. It coordinates; the commands, the
// tray menu and the forms are their own classes, and the panes that later
// parts of the browser fill in (tree, tabs, key, auto-encrypt folders) reach
// the window through the hooks below. Everything here runs on the
// user-interface thread; worker threads call the Msg... handlers through
// queued or blocking-queued invocations.
class TfrmCoffer : public QMainWindow {
    Q_OBJECT
public:
    struct Options {
        // Start-up for a picture of the window: no tips window, and the end
        // writes nothing.
        bool screenshotMode = false;
        // Whether the desktop has a tray; unset asks Qt. Tests set it.
        std::optional<bool> trayAvailable;
        // Where the tips pictures are; empty: the program's data folder.
        QString tipsFolder;
    };

    // The browser's panes and services that live in other classes (tree,
    // tabs, key, auto-encrypt folders, cloud). Each is optional: an unset
    // hook means that piece is not built yet and its step does nothing.
    struct Hooks {
        std::function<void()> buildFolderTree;
        std::function<void()> fillFavoriteFolders;
        std::function<bool(const QString& folder)> navigateTo;
        std::function<void()> createTab;
        std::function<void()> closeActiveTab;
        std::function<void()> registerDriveNotifications;
        std::function<void()> unregisterDriveNotifications;
        std::function<void()> startAutoEncryptFolders;
        std::function<void()> unloadKey;
        // The Unload Key command (menu, toolbar, suspend, lock): unloadKey
        // and whatever else the command does; unset, unloadKey alone.
        std::function<void()> unloadKeyCommand;
        std::function<void(const QString& file)> encryptNewFile;
        std::function<QString()> selectedFolder;
        std::function<QString()> activeTabFolder;
        std::function<bool()> activeTabMonitoringSuspended;
        std::function<void()> selectParentOfSelectedNode;
        std::function<void()> releaseCloudSession;
        // Copies the active tab's view and sort into the settings.
        std::function<void()> saveTabSettings;
        // The files opened from their encrypted form that are still
        // decrypted at exit; `askUser` is false for the session's end and
        // an exit request from outside.
        std::function<void(bool askUser)> settleOpenFiles;
        // Before an Exit the user chose, and before anything of the exit
        // happens: the question about those files, whose Cancel keeps the
        // program running (false).
        std::function<bool()> confirmExit;
        // Stops a running Encrypt, Decrypt or Delete job after its file in
        // hand and waits for it.
        std::function<void()> stopBatchJob;
    };

    explicit TfrmCoffer(qel::CofferConfig& config, QWidget* parent = nullptr);
    TfrmCoffer(qel::CofferConfig& config, Options options, QWidget* parent = nullptr);
    ~TfrmCoffer() override;

    Hooks& hooks() { return m_hooks; }
    CofferCommands* commands() const { return m_commands; }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }

    // True when the settings could not be found: the window must not be
    // shown, and the program ends.
    bool startupAborted() const { return m_startupAborted; }
    bool startupDone() const { return m_startupDone; }
    bool hiddenInTray() const { return m_hiddenInTray; }
    bool endingSession() const { return m_endingSession; }
    bool mapiAvailable() const { return m_mapiAvailable; }

    // Where what the exit has to say goes when the exit was asked for from
    // outside: `tell` says a line to the one who asked (false: nobody is
    // there, and the line goes to the standard error).
    void setExitRequester(std::function<bool(const QByteArray&)> tell) { m_tellExitRequester = std::move(tell); }
    void TellAtExit(const QByteArray& line);

    // The failure report that every command uses.
    void ReportError(uint32_t code, const QString& text, QTreeWidgetItem* node = nullptr);

    // For the worker threads of the auto-encrypt folders and the
    // application monitor.
    StopEvent& appMonitorStopEvent() { return m_appMonitorStopEvent; }
    StopEvent& autoEncryptStopEvent() { return m_autoEncryptStopEvent; }
    std::atomic<int>& autoEncryptThreadCount() { return m_autoEncryptThreadCount; }
    QTimer& keyTimeoutTimer() { return m_keyTimeoutTimer; }

    // The messages the window answers.
    bool WmQueryEndSession();
    void WmEndSession();
    void WmTimer();
    void WmPowerBroadcast(int event);
    bool WmAppCommand(int command);
    void MsgTrayIcon(QSystemTrayIcon::ActivationReason reason);
    void MsgEncryptNewFile(const QString& file);
    void MsgFileReleased(const QString& file);
    void MsgDeferredStartup();
    void MsgFolderChanged(const QString& folder);
    void MsgExitRequest();
    // The end of the session asked for from outside (a termination signal).
    void MsgEndSessionRequest();
    // Our own: the session was locked.
    void MsgSessionLocked();

    // Commands of the window itself.
    void mitmExitClick();
    void mitmRestoreClick();
    void mitmTipsClick();
    void mitmAboutClick();
    void mitmToolbarClick();
    void mitmToolbarCaptionsClick();
    void mitmUnloadKeyClick();

    // How long a command's or a pane's hint covers the status panels.
    static constexpr int kStatusTipMs = 4000;
    static constexpr int kPowerSuspend = 4;
    static constexpr int kAppCommandBrowserBack = 1;
    static constexpr int kAppCommandBrowserForward = 2;

signals:
    void startupFinished();
    // The exit sequence has run; the message loop should end.
    void programEnded();
    // The Refresh command; without sender it re-lists without re-reading
    // the drives.
    void refreshRequested(bool withSender);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildLayout();
    void LoadSettingsIntoWindow();
    void applySavedBounds(QRect bounds);
    static QRect FirstStartBounds(QSize fallback);
    QPoint TipsPosition(const QRect& window, const QSize& tipsFrame, const QSize& tips) const;
    void DeferredStartupSteps();
    void createTrayIcon();
    void openTips(bool fromMenu);
    void tipsClosed();
    void ExitSequence();
    bool deferWhileModal(void (TfrmCoffer::*request)());
    void copyLayoutIntoSettings();
    void saveSettingsAtExit();

    qel::CofferConfig& m_config;
    Options m_options;
    Hooks m_hooks;
    CofferCommands* m_commands = nullptr;

    QLabel* m_pnlLoadedKey = nullptr;
    QListWidget* m_lvFavoriteFolders = nullptr;
    QSplitter* m_splDirList = nullptr;
    QTreeWidget* m_tvDirList = nullptr;
    QSplitter* m_splMain = nullptr;
    QTabWidget* m_pcFileView = nullptr;
    QLabel* m_statusPanel0 = nullptr;
    QLabel* m_statusPanel1 = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QPointer<TfrmAppTips> m_tips;
    QIcon m_folderIcon;
    QIcon m_folderOpenIcon;
    QTimer m_keyTimeoutTimer;

    StopEvent m_appMonitorStopEvent;
    StopEvent m_autoEncryptStopEvent;
    std::atomic<int> m_autoEncryptThreadCount{0};

    bool m_startupAborted = false;
    bool m_firstPaintSeen = false;
    bool m_startupDone = false;
    bool m_hiddenInTray = false;
    bool m_endingSession = false;
    bool m_exiting = false;
    bool m_exitDeferred = false;
    bool m_exitRequested = false;
    std::function<bool(const QByteArray&)> m_tellExitRequester;
    bool m_mapiAvailable = false;
};
