#include "gui/window/TfrmCoffer.h"

#include "cards/CardSettings.h"

#include "gui/browser/AppIcons.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/ErrorReporter.h"
#include "gui/browser/FileIcons.h"
#include "gui/window/TWaitCursor.h"
#include "gui/window/TfrmAbout.h"
#include "gui/window/TfrmAppTips.h"
#include "gui/window/TfrmExitTrayNote.h"
#include "core/DebugLog.h"
#include "core/QelException.h"
#include "keys/SingleSignOnStore.h"
#include "platform/SystemInfo.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QStatusTipEvent>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

// The longest path the released-file message carries; anything longer did
// not come from a monitor thread.
constexpr qsizetype kMaxReleasedPath = PATH_MAX;

QString Title() {
    return QGuiApplication::applicationDisplayName();
}

QString FolderOf(const QString& file) {
    return QFileInfo(file).absolutePath();
}

} // namespace

TfrmCoffer::TfrmCoffer(qel::CofferConfig& config, QWidget* parent) : TfrmCoffer(config, Options(), parent) {}

TfrmCoffer::TfrmCoffer(qel::CofferConfig& config, Options options, QWidget* parent)
    : QMainWindow(parent), m_config(config), m_options(std::move(options)) {
    setObjectName(QStringLiteral("frmCoffer"));
    setWindowIcon(AppIcons::icon(AppIcons::Application));
    // The first start's size; the settings replace it when they load.
    resize(1017, 838);

    m_commands = new CofferCommands(this);
    buildLayout();

    m_keyTimeoutTimer.setObjectName(QStringLiteral("KEY_TIMEOUT_TIMER"));
    connect(&m_keyTimeoutTimer, &QTimer::timeout, this, &TfrmCoffer::WmTimer);

    const auto on = [this](const char* name, void (TfrmCoffer::*handler)()) {
        connect(m_commands->action(QLatin1String(name)), &QAction::triggered, this, handler);
    };
    on("mitmExit", &TfrmCoffer::mitmExitClick);
    on("btnExit", &TfrmCoffer::mitmExitClick);
    on("mitmTrayExit", &TfrmCoffer::mitmExitClick);
    on("mitmRestore", &TfrmCoffer::mitmRestoreClick);
    on("mitmTips", &TfrmCoffer::mitmTipsClick);
    on("mitmAbout", &TfrmCoffer::mitmAboutClick);
    on("mitmToolbar", &TfrmCoffer::mitmToolbarClick);
    on("mitmToolbarCaptions", &TfrmCoffer::mitmToolbarCaptionsClick);
    on("mitmUnloadKey", &TfrmCoffer::mitmUnloadKeyClick);
    on("btnUnloadKey", &TfrmCoffer::mitmUnloadKeyClick);

    // Mouse back and forward buttons anywhere in the window.
    qApp->installEventFilter(this);

    LoadSettingsIntoWindow();
}

TfrmCoffer::~TfrmCoffer() {
    qApp->removeEventFilter(this);
    delete m_tips;
}

void TfrmCoffer::buildLayout() {
    auto* central = new QWidget(this);
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);

    m_splMain = new QSplitter(Qt::Horizontal, central);
    m_splMain->setObjectName(QStringLiteral("splMain"));
    m_splMain->setHandleWidth(4);
    m_splMain->setChildrenCollapsible(false);
    centralLayout->addWidget(m_splMain);

    auto* pnlDirList = new QWidget(m_splMain);
    pnlDirList->setObjectName(QStringLiteral("pnlDirList"));
    auto* dirListLayout = new QVBoxLayout(pnlDirList);
    dirListLayout->setContentsMargins(0, 0, 0, 0);
    dirListLayout->setSpacing(0);

    m_pnlLoadedKey = new QLabel(QStringLiteral("No Key Loaded"), pnlDirList);
    m_pnlLoadedKey->setObjectName(QStringLiteral("pnlLoadedKey"));
    m_pnlLoadedKey->setFixedHeight(34);
    m_pnlLoadedKey->setAlignment(Qt::AlignCenter);
    m_pnlLoadedKey->setFrameShape(QFrame::StyledPanel);
    dirListLayout->addWidget(m_pnlLoadedKey);

    auto* pnlDirListClient = new QWidget(pnlDirList);
    pnlDirListClient->setObjectName(QStringLiteral("pnlDirListClient"));
    auto* clientLayout = new QVBoxLayout(pnlDirListClient);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    dirListLayout->addWidget(pnlDirListClient, 1);

    m_splDirList = new QSplitter(Qt::Vertical, pnlDirListClient);
    m_splDirList->setObjectName(QStringLiteral("splDirList"));
    m_splDirList->setChildrenCollapsible(false);
    clientLayout->addWidget(m_splDirList);

    m_lvFavoriteFolders = new QListWidget(m_splDirList);
    m_lvFavoriteFolders->setObjectName(QStringLiteral("lvFavoriteFolders"));
    m_lvFavoriteFolders->setViewMode(QListView::ListMode);
    m_lvFavoriteFolders->setSortingEnabled(true);
    m_lvFavoriteFolders->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The height comes from the settings, which may ask for very little.
    m_lvFavoriteFolders->setMinimumHeight(16);
    const QString favoritesHint = QStringLiteral("Click the right mouse button to add a Favorite Folder");
    m_lvFavoriteFolders->setToolTip(favoritesHint);
    m_lvFavoriteFolders->setStatusTip(favoritesHint);

    m_tvDirList = new QTreeWidget(m_splDirList);
    m_tvDirList->setObjectName(QStringLiteral("tvDirList"));
    m_tvDirList->setHeaderHidden(true);
    m_tvDirList->setIndentation(19);
    m_tvDirList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_tvDirList, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        m_commands->showContextMenu(m_tvDirList, m_tvDirList->viewport()->mapToGlobal(pos));
    });
    m_splDirList->setSizes({92, 600});
    m_splDirList->setStretchFactor(0, 0);
    m_splDirList->setStretchFactor(1, 1);

    m_pcFileView = new QTabWidget(m_splMain);
    m_pcFileView->setObjectName(QStringLiteral("pcFileView"));
    m_pcFileView->setTabsClosable(true);
    m_pcFileView->setDocumentMode(true);
    m_splMain->setStretchFactor(0, 0);
    m_splMain->setStretchFactor(1, 1);
    m_splMain->setSizes({185, 832});

    setCentralWidget(central);

    QStatusBar* sbMain = statusBar();
    sbMain->setObjectName(QStringLiteral("sbMain"));
    m_statusPanel0 = new QLabel(sbMain);
    m_statusPanel0->setObjectName(QStringLiteral("sbMainPanel0"));
    m_statusPanel0->setFixedWidth(400);
    m_statusPanel1 = new QLabel(sbMain);
    m_statusPanel1->setObjectName(QStringLiteral("sbMainPanel1"));
    m_statusPanel1->setMinimumWidth(50);
    sbMain->addWidget(m_statusPanel0);
    sbMain->addWidget(m_statusPanel1, 1);
}

void TfrmCoffer::LoadSettingsIntoWindow() {
    if (!m_config.LoadSettings()) {
        if (m_config.errorCode == qel::syserr::kFileNotFound) {
            DialogSeam::messageBox(
                this, DialogSeam::Icon::Error, Title(),
                QStringLiteral("Unable to locate the application's configuration file [%1].").arg(m_config.filePath));
            m_startupAborted = true;
            m_firstPaintSeen = true;
            hide();
            return;
        }
        qel::DebugOutput(QStringLiteral("Failure loading application settings.  %1").arg(m_config.errorText));
    } else {
        // The card objects read their record form, configuration passwords
        // and readers from here for the rest of the run.
        qel::CardConfig() = qel::CardSettings::FromConfig(m_config);
        int32_t left = 0, top = 0, width = 0, height = 0;
        m_config.GetMainFormBounds(left, top, width, height);
        if (m_config.mainFormSizeStored) {
            applySavedBounds(QRect(left, top, width, height));
        } else {
            const QRect first = FirstStartBounds(QSize(width, height));
            setGeometry(first);
            width = first.width();
            height = first.height();
        }

        m_commands->tbMain->setVisible(m_config.toolbarVisible);
        m_commands->action(QStringLiteral("mitmToolbar"))->setChecked(m_config.toolbarVisible);
        m_commands->setToolbarCaptions(m_config.toolbarCaptions);
        m_commands->action(QStringLiteral("mitmToolbarCaptions"))->setChecked(m_config.toolbarCaptions);

        // The left pane keeps its width when the window grows; the tabs take
        // the rest.
        m_splMain->setSizes({m_config.splitterPosition, std::max(1, width - m_config.splitterPosition)});
        // The favorites show at least three rows, so that a first start
        // (whose stored height is one row) shows the pane as a list.
        const int favorites = std::max(m_config.dirListHeight, 3 * m_lvFavoriteFolders->fontMetrics().height() + 12);
        m_splDirList->setSizes({favorites, std::max(1, height - favorites)});

        static const char* const kSortItems[] = {"mitmSortByName", "mitmSortByDecryptedName", "mitmSortByType",
                                                 "mitmSortBySize", "mitmSortByTime"};
        const int sort = m_config.sortColumn >= 1 && m_config.sortColumn <= 4 ? m_config.sortColumn : 0;
        m_commands->action(QLatin1String(kSortItems[sort]))->setChecked(true);

        for (const QString& folder : m_config.quickPasteDirectory)
            if (!folder.isEmpty()) m_commands->addQuickPasteFolder(folder);

        // The remembered key files of popKeys are the key commands' own
        // (LoadedKey), which add them from the same settings.
    }

    // Mail goes through xdg-email; without it the mail command stays off.
    m_mapiAvailable = !QStandardPaths::findExecutable(QStringLiteral("xdg-email")).isEmpty();
}

QRect TfrmCoffer::FirstStartBounds(QSize fallback) {
    // Nothing saved yet: about two thirds of the screen, in its middle, and
    // never smaller than the old fixed size where the screen has room.
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return QRect(QPoint(0, 0), fallback);
    const QRect area = screen->availableGeometry();
    QSize size(qRound(area.width() * 2 / 3.0), qRound(area.height() * 2 / 3.0));
    size = size.expandedTo(fallback).boundedTo(area.size());
    QRect bounds(QPoint(0, 0), size);
    bounds.moveCenter(area.center());
    return bounds;
}

void TfrmCoffer::applySavedBounds(QRect bounds) {
    // A monitor unplugged or a resolution lowered since the last run can
    // leave the saved place where no screen shows it: the window comes back
    // into the screen it still touches, or to the middle of the primary one.
    const QScreen* home = nullptr;
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().intersects(bounds)) {
            home = screen;
            break;
        }
    }
    if (!home && QGuiApplication::primaryScreen()) {
        home = QGuiApplication::primaryScreen();
        bounds.moveCenter(home->availableGeometry().center());
    }
    if (home) {
        // A window may be larger than the screen or hang over its edge, as
        // the user left it; what must stay in view is its top left corner
        // and enough of the title bar to grab it.
        constexpr int kGrip = 100;
        const QRect area = home->availableGeometry();
        bounds.moveLeft(std::max(area.left(), std::min(bounds.left(), area.right() + 1 - kGrip)));
        bounds.moveTop(std::max(area.top(), std::min(bounds.top(), area.bottom() + 1 - kGrip)));
    }
    // The saved bounds are the client area (normalGeometry() when the
    // window was maximised), so they go back the same way; move() would
    // place the frame there and the window would creep by a frame each run.
    setGeometry(bounds);
}

bool TfrmCoffer::event(QEvent* event) {
    if (event->type() == QEvent::Paint && !m_firstPaintSeen) {
        // The start-up work runs once the user sees the window, never
        // before its first paint.
        m_firstPaintSeen = true;
        QMetaObject::invokeMethod(this, &TfrmCoffer::MsgDeferredStartup, Qt::QueuedConnection);
    }
    if (event->type() == QEvent::StatusTip) {
        // A hint covers the panels for a few seconds only: a widget's hint is
        // never taken back when the mouse leaves it, and the free space and
        // the selection must not stay hidden behind it.
        const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
        if (tip.isEmpty())
            statusBar()->clearMessage();
        else
            statusBar()->showMessage(tip, kStatusTipMs);
        return true;
    }
    return QMainWindow::event(event);
}

void TfrmCoffer::MsgDeferredStartup() {
    if (m_startupDone || m_exiting) return;
    try {
        DeferredStartupSteps();
    } catch (const qel_exception& e) {
        if (e.code() == qel::syserr::kCancelled) {
            mitmExitClick();
            return;
        }
        ReportError(e.code(), e.message());
    }
    m_startupDone = true;
    emit startupFinished();
}

void TfrmCoffer::DeferredStartupSteps() {
    // Sockets need no start-up on Linux.

    setWindowTitle(Title());
    m_commands->action(QStringLiteral("mitmCofferHelp"))->setText(Title() + QStringLiteral(" Help"));
    m_commands->action(QStringLiteral("mitmRestore"))->setText(QStringLiteral("Restore ") + Title());
    m_commands->action(QStringLiteral("mitmTrayExit"))->setText(QStringLiteral("Exit ") + Title());

    {
        TWaitCursor wait;

        // The tree's label editing, the internal clipboard and the file
        // lists' icon cache belong to the tree, the commands and the tabs;
        // they set themselves up when they are built.

        m_folderIcon = FileIcons::folderIcon(false);
        m_folderOpenIcon = FileIcons::folderIcon(true);
        if (m_folderOpenIcon.isNull()) m_folderOpenIcon = m_folderIcon;

        if (m_hooks.buildFolderTree) m_hooks.buildFolderTree();
        if (!m_config.LoadFavorites())
            qel::DebugOutput(QStringLiteral("Failure loading favorite folders.  %1").arg(m_config.errorText));
        if (m_hooks.fillFavoriteFolders) {
            m_hooks.fillFavoriteFolders();
        } else {
            m_lvFavoriteFolders->clear();
            for (const QString& folder : m_config.favoriteFolders.value_or(QStringList())) {
                auto* item = new QListWidgetItem(m_folderIcon, folder, m_lvFavoriteFolders);
                item->setToolTip(folder);
            }
        }

        createTrayIcon();

        if (m_hooks.createTab)
            m_hooks.createTab();
        else
            m_pcFileView->addTab(new QWidget(m_pcFileView), QStringLiteral("New Tab"));
        m_tvDirList->collapseAll();
        bool navigated = m_hooks.navigateTo && m_hooks.navigateTo(m_config.startDirectory);
        // A start folder that is gone leaves the tab on the home folder, not
        // on nothing.
        if (!navigated && m_hooks.navigateTo) navigated = m_hooks.navigateTo(QDir::homePath());
        if (!navigated && m_hooks.closeActiveTab) m_hooks.closeActiveTab();

        if (m_hooks.registerDriveNotifications) m_hooks.registerDriveNotifications();
        if (m_hooks.startAutoEncryptFolders) m_hooks.startAutoEncryptFolders();

        // It has no action behind it.
        m_commands->action(QStringLiteral("mitmCheckForUpdates"))->setEnabled(false);

        QStringList facts;
        qel::SystemInfoLines(facts);
        for (const QString& line : facts)
            qel::DebugOutput(line);
    }

    if (m_config.displayTips && !m_options.screenshotMode) openTips(false);
}

void TfrmCoffer::createTrayIcon() {
    const bool available = m_options.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    // Without a tray there is nothing to hide into: closing minimises
    // instead, so the program is never out of reach.
    if (!available) return;
    const QIcon icon = AppIcons::icon(AppIcons::Application);
    if (icon.isNull()) {
        DialogSeam::messageBox(this, DialogSeam::Icon::Warning, QStringLiteral("Tray Icon"),
                               QStringLiteral("Failure loading the application's tray icon."));
        return;
    }
    m_trayIcon = new QSystemTrayIcon(icon, this);
    m_trayIcon->setObjectName(QStringLiteral("trayIcon"));
    m_trayIcon->setToolTip(Title().left(127));
    m_trayIcon->setContextMenu(m_commands->popTrayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &TfrmCoffer::MsgTrayIcon);
    m_trayIcon->show();
}

void TfrmCoffer::ReportError(uint32_t code, const QString& text, QTreeWidgetItem* node) {
    ErrorReporter::ReportError(this, code, text, node);
}

bool TfrmCoffer::WmQueryEndSession() {
    // The session may end; the settings are not written for it.
    return true;
}

void TfrmCoffer::WmEndSession() {
    if (m_exiting) return;
    m_endingSession = true;
    ExitSequence();
    emit programEnded();
}

void TfrmCoffer::WmTimer() {
    // The only timer of the window is the key timeout.
    m_keyTimeoutTimer.stop();
    if (m_hooks.unloadKey) m_hooks.unloadKey();
}

void TfrmCoffer::WmPowerBroadcast(int event) {
    if (event == kPowerSuspend) mitmUnloadKeyClick();
}

void TfrmCoffer::MsgSessionLocked() {
    if (!m_config.unloadKeyOnLock) return;
    mitmUnloadKeyClick();
    // The key saved for single sign-on would give the key back to whoever
    // unlocks the session: it goes as well.
    try {
        qel::SingleSignOn().Forget();
    } catch (const qel_exception& e) {
        qel::DebugOutput(QStringLiteral("Forget Single Sign-on: %1 (%2)").arg(e.message()).arg(e.code()));
    }
}

bool TfrmCoffer::WmAppCommand(int command) {
    const char* name = command == kAppCommandBrowserBack      ? "btnBack"
                       : command == kAppCommandBrowserForward ? "btnForward"
                                                              : nullptr;
    if (!name) return false;
    QAction* action = m_commands->action(QLatin1String(name));
    if (action->isEnabled()) action->trigger();
    return true;
}

bool TfrmCoffer::eventFilter(QObject* watched, QEvent* event) {
    // A quit (the session manager's, or anyone's quit()) asks every window
    // to close before the loop ends, and this window's close hides to the
    // tray: the session's end has to run first, so the close finds the
    // window already exiting and simply lets it go.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance() && !m_exiting) WmEndSession();
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::BackButton) return WmAppCommand(kAppCommandBrowserBack);
        if (mouse->button() == Qt::ForwardButton) return WmAppCommand(kAppCommandBrowserForward);
    }
    // The keyboard's own Back and Forward keys.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Back) return WmAppCommand(kAppCommandBrowserBack);
        if (key == Qt::Key_Forward) return WmAppCommand(kAppCommandBrowserForward);
    }
    return QMainWindow::eventFilter(watched, event);
}

void TfrmCoffer::MsgTrayIcon(QSystemTrayIcon::ActivationReason reason) {
    // The context menu is the tray icon's own; a double click restores.
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) mitmRestoreClick();
}

void TfrmCoffer::MsgEncryptNewFile(const QString& file) {
    if (m_exiting) return;
    try {
        if (!m_hooks.encryptNewFile) return;
        m_hooks.encryptNewFile(file);
    } catch (const qel_exception& e) {
        if (e.code() != qel::syserr::kCancelled) ReportError(e.code(), e.message());
    }
    if (m_hooks.selectedFolder && m_hooks.selectedFolder() == FolderOf(file)) emit refreshRequested(true);
}

void TfrmCoffer::MsgFileReleased(const QString& file) {
    if (m_exiting || file.size() > kMaxReleasedPath) return;
    if (m_hooks.selectedFolder && m_hooks.selectedFolder() == FolderOf(file)) emit refreshRequested(true);
}

void TfrmCoffer::MsgFolderChanged(const QString& folder) {
    if (m_exiting || !m_hooks.activeTabFolder || m_hooks.activeTabFolder() != folder) return;
    if (m_hooks.activeTabMonitoringSuspended && m_hooks.activeTabMonitoringSuspended()) return;
    if (QFileInfo(folder).isDir()) {
        emit refreshRequested(false);
        return;
    }
    if (m_hooks.selectParentOfSelectedNode) m_hooks.selectParentOfSelectedNode();
    emit refreshRequested(true);
}

void TfrmCoffer::MsgExitRequest() {
    if (deferWhileModal(&TfrmCoffer::MsgExitRequest)) return;
    // Nobody may be at the screen to answer a question.
    m_exitRequested = true;
    mitmExitClick();
}

void TfrmCoffer::MsgEndSessionRequest() {
    if (deferWhileModal(&TfrmCoffer::MsgEndSessionRequest)) return;
    WmEndSession();
}

bool TfrmCoffer::deferWhileModal(void (TfrmCoffer::*request)()) {
    // A request from outside can arrive while a box or dialog runs its own
    // loop, with its caller (and the widgets it uses) still on the stack.
    // The modal widgets are closed as if cancelled and the request runs
    // once their loops have given control back; closing them once is
    // enough, so a widget that refuses to close cannot hold the exit off.
    if (m_exiting || m_exitDeferred || !QApplication::activeModalWidget()) return false;
    m_exitDeferred = true;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || !w->isModal()) continue;
        if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->reject();
        else
            w->close();
    }
    QTimer::singleShot(0, this, request);
    return true;
}

void TfrmCoffer::mitmUnloadKeyClick() {
    if (m_hooks.unloadKeyCommand)
        m_hooks.unloadKeyCommand();
    else if (m_hooks.unloadKey)
        m_hooks.unloadKey();
}

void TfrmCoffer::mitmToolbarClick() {
    m_commands->tbMain->setVisible(m_commands->action(QStringLiteral("mitmToolbar"))->isChecked());
}

void TfrmCoffer::mitmToolbarCaptionsClick() {
    m_commands->setToolbarCaptions(m_commands->action(QStringLiteral("mitmToolbarCaptions"))->isChecked());
}

void TfrmCoffer::closeEvent(QCloseEvent* event) {
    if (m_exiting || m_startupAborted) {
        event->accept();
        return;
    }
    event->ignore();
    // A panel started after the program (as at login) brings its tray late.
    if (!m_trayIcon && m_startupDone && !m_options.trayAvailable.has_value() &&
        QSystemTrayIcon::isSystemTrayAvailable())
        createTrayIcon();
    // A tray can also go away after start-up (a panel restarted or removed):
    // hiding the window then would leave no way back to it.
    const bool trayThere = m_options.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    if (!m_trayIcon || !trayThere) {
        showMinimized();
        return;
    }
    if (m_config.displayExitTrayNote) {
        TfrmExitTrayNote note(this);
        DialogSeam::execDialog(&note);
        if (note.doNotDisplayAgain()) m_config.displayExitTrayNote = false;
    }
    hide();
    m_hiddenInTray = true;
}

void TfrmCoffer::mitmRestoreClick() {
    if (m_hiddenInTray) {
        show();
        m_hiddenInTray = false;
        // Whatever was left open while the window was away is dropped, as
        // if cancelled: the window comes back to a clean state.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w == this || !w->isVisible() || qobject_cast<QMenu*>(w)) continue;
            if (auto* dialog = qobject_cast<QDialog*>(w))
                dialog->reject();
            else
                w->close();
        }
    }
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
}

void TfrmCoffer::mitmTipsClick() {
    openTips(true);
}

void TfrmCoffer::openTips(bool fromMenu) {
    if (!m_tips) {
        QString folder = m_options.tipsFolder;
        if (folder.isEmpty())
            folder = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../share/drovanix"));
        m_tips = new TfrmAppTips(m_config, folder, this);
        connect(m_tips, &TfrmAppTips::closedByUser, this, &TfrmCoffer::tipsClosed);
    }
    if (fromMenu) m_tips->setDisplayTips(m_config.displayTips);

    // The tips sit beside the window, on whichever side the screen has room
    // for them, or over its right part; the window itself stays where the
    // user put it.
    m_tips->move(TipsPosition(frameGeometry(), m_tips->frameGeometry().size(), m_tips->size()));
    m_tips->show();
    m_tips->raise();
}

QPoint TfrmCoffer::TipsPosition(const QRect& window, const QSize& tipsFrame, const QSize& tips) const {
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : window;
    // Before the tips were ever shown the window manager has not told the
    // size of their frame; a usual title bar and border stand in for it.
    const QSize frame = tipsFrame != tips ? tipsFrame.expandedTo(tips) : tips + QSize(8, 36);
    QPoint at(window.right() + 1, window.top());
    if (at.x() + frame.width() - 1 > area.right()) at.setX(window.left() - frame.width());
    if (at.x() < area.left()) {
        // No room on either side: over the list, below the toolbar, so the
        // window's menus and buttons stay in reach.
        at = QPoint(window.right() + 1 - frame.width() - 24, window.top() + 64);
    }
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
    return at;
}

void TfrmCoffer::tipsClosed() {
    if (m_tips) m_tips->deleteLater();
    m_tips = nullptr;
}

void TfrmCoffer::mitmAboutClick() {
    TfrmAbout about(this);
    DialogSeam::execDialog(&about);
}

void TfrmCoffer::mitmExitClick() {
    if (m_exiting) return;
    // The user may still change their mind once they hear what the exit
    // would leave behind.
    const bool askUser = !m_endingSession && !m_exitRequested && !m_options.screenshotMode;
    if (askUser && m_hooks.confirmExit && !m_hooks.confirmExit()) return;
    if (m_exiting) return; // an exit from outside came while the question was up
    ExitSequence();
    emit programEnded();
}

void TfrmCoffer::TellAtExit(const QByteArray& line) {
    if (m_tellExitRequester && m_tellExitRequester(line)) return;
    std::fprintf(stderr, "%s\n", line.constData());
}

void TfrmCoffer::ExitSequence() {
    // Only one exit ever runs, and closing the window from here on closes it.
    m_exiting = true;
    m_keyTimeoutTimer.stop();
    // A batch on its worker ends after the file in hand: nothing is left
    // half done, and what follows may close the files it works on.
    if (m_hooks.stopBatchJob) m_hooks.stopBatchJob();

    if (m_hooks.unregisterDriveNotifications) m_hooks.unregisterDriveNotifications();
    if (m_hooks.settleOpenFiles)
        m_hooks.settleOpenFiles(!m_endingSession && !m_exitRequested && !m_options.screenshotMode);
    m_appMonitorStopEvent.set();

    if (m_autoEncryptThreadCount.load() > 0) {
        m_autoEncryptStopEvent.set();
        // The threads may be waiting on the window to encrypt a file for
        // them (which it refuses now), so it keeps answering while it waits.
        for (int step = 0; step < 5 && m_autoEncryptThreadCount.load() > 0; ++step) {
            QDeadlineTimer deadline(500);
            while (!deadline.hasExpired() && m_autoEncryptThreadCount.load() > 0) {
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
                QThread::msleep(10);
            }
        }
    }

    m_tvDirList->blockSignals(true);
    m_lvFavoriteFolders->blockSignals(true);

    // The tips' check box goes into the settings before they are saved.
    if (m_tips) m_tips->close();
    if (!m_endingSession && !m_options.screenshotMode) saveSettingsAtExit();

    m_pcFileView->blockSignals(true);
    for (int i = m_pcFileView->count() - 1; i >= 0; --i) {
        QWidget* page = m_pcFileView->widget(i);
        m_pcFileView->removeTab(i);
        // The exit may run from inside a nested loop whose caller still
        // holds a page.
        page->deleteLater();
    }

    if (m_trayIcon) {
        m_trayIcon->hide();
        delete m_trayIcon;
        m_trayIcon = nullptr;
    }
    if (m_hooks.releaseCloudSession) m_hooks.releaseCloudSession();
    hide();
}

void TfrmCoffer::copyLayoutIntoSettings() {
    m_config.toolbarVisible = m_commands->action(QStringLiteral("mitmToolbar"))->isChecked();
    m_config.toolbarCaptions = m_commands->action(QStringLiteral("mitmToolbarCaptions"))->isChecked();
    const QRect bounds = isMaximized() || isMinimized() ? normalGeometry() : geometry();
    m_config.SetMainFormBounds(bounds.x(), bounds.y(), bounds.width(), bounds.height());
    m_config.splitterPosition = m_splMain->sizes().value(0);
    m_config.dirListHeight = m_splDirList->sizes().value(0);
    if (m_hooks.saveTabSettings) m_hooks.saveTabSettings();
    const QStringList quickPaste = m_commands->quickPasteFolders();
    // Every slot is written, so a folder that left the list does not
    // linger in a slot it no longer fills.
    for (int i = 0; i < qel::CofferConfig::kQuickPasteCount; ++i)
        m_config.SetQuickPasteDirectory(i, quickPaste.value(i));
}

void TfrmCoffer::saveSettingsAtExit() {
    if (m_config.saveSettingsOnExit) copyLayoutIntoSettings();
    const auto warnIfFailed = [this](bool saved) {
        if (saved || m_config.errorCode == qel::syserr::kCancelled) return;
        DialogSeam::messageBox(this, DialogSeam::Icon::Warning, QStringLiteral("Save Settings"),
                               QStringLiteral("Failure saving application settings.\n\n%1").arg(m_config.errorText));
    };
    warnIfFailed(m_config.SaveSettings());
    warnIfFailed(m_config.SaveFavorites());
}
