/*
 * Drives TfrmCoffer through start-up, its menus and toolbar, closing to the tray, exiting and
 * saving settings, messages from worker threads, power and lock events, the tips window and where
 * the window is placed. Before each test, XDG_CONFIG_HOME is pointed at an emptied folder under a
 * temporary home; a test then writes the configuration file it needs and builds a window over its
 * own qel::CofferConfig, mostly through Start(). DialogSeam answers boxes and queued dialogs, so
 * ShownTexts() and DialogSeam::shown() list what the window reported. Hooks on the window swap
 * steps such as unloading the key or encrypting a file for counters, and spies count programEnded
 * and refreshRequested.
 */
#include "BrowserTestSupport.h"

#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/ProgramEntry.h"
#include "gui/window/TfrmAppTips.h"
#include "gui/window/TfrmCoffer.h"
#include "core/QelException.h"
#include "settings/CofferConfig.h"

#include <QAction>
#include <QCheckBox>
#include <QImage>
#include <QImageWriter>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>

using namespace browsertest;

namespace {

// A window over its own settings object, shown and through its start-up.
struct Started {
    // The window is built over this object and tests read its fields afterwards; declared first,
    // it is destroyed after the window.
    std::unique_ptr<qel::CofferConfig> config = std::make_unique<qel::CofferConfig>();
    std::unique_ptr<TfrmCoffer> window;
};

// Builds a window over a fresh config and shows it, then waits up to 5 s for startupDone(). A
// window whose constructor aborted start-up is returned unshown, and a start-up that does not
// finish in time returns nullptr, which each caller rejects with QVERIFY(s).
std::unique_ptr<Started> Start(TfrmCoffer::Options options = {}) {
    auto s = std::make_unique<Started>();
    s->window = std::make_unique<TfrmCoffer>(*s->config, options);
    if (s->window->startupAborted()) return s;
    s->window->show();
    if (!QTest::qWaitFor([&] { return s->window->startupDone(); }, 5000)) return nullptr;
    return s;
}

// Names of a menu's or a toolbar's entries in order, "-" for a separator.
QStringList Entries(const QList<QAction*>& actions, QWidget* toolbar = nullptr) {
    QStringList names;
    // For a toolbar each entry is named by the widget made for its action; in a menu a submenu
    // entry is named by the submenu's object name, any other by the action's.
    for (QAction* a : actions) {
        if (a->isSeparator())
            names.append(QStringLiteral("-"));
        else if (toolbar)
            names.append(static_cast<QToolBar*>(toolbar)->widgetForAction(a)->objectName());
        else
            names.append(a->menu() ? a->menu()->objectName() : a->objectName());
    }
    return names;
}

// Texts of the non-separator entries in order, so separators do not shift the list.
QStringList Captions(const QList<QAction*>& actions) {
    QStringList captions;
    for (QAction* a : actions)
        if (!a->isSeparator()) captions.append(a->text());
    return captions;
}

} // namespace

class TestTfrmCoffer : public QObject {
    Q_OBJECT

private slots:
    // Closing the last window must not quit the application, since tests close and hide windows
    // while the test still runs.
    void initTestCase() {
        ProgramEntry::setApplicationIdentity();
        QGuiApplication::setQuitOnLastWindowClosed(false);
        DialogSeam::setAnswering(true);
    }

    // Every test starts with no configuration: XDG_CONFIG_HOME points under the temporary home and
    // the folder that holds ConfigPath() is removed.
    void init() {
        DialogSeam::reset();
        qputenv("XDG_CONFIG_HOME", m_home.path().toUtf8() + "/.config");
        QDir(QFileInfo(ConfigPath()).absolutePath()).removeRecursively();
    }

    void startsFromTheConfigurationFile_data() {
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("toolbar");
        QTest::addColumn<bool>("captions");
        QTest::addColumn<int>("leftPane");
        QTest::addColumn<QString>("sortItem");
        QTest::addColumn<QStringList>("quickPaste");
        QTest::addColumn<QStringList>("favorites");
        QTest::addColumn<bool>("tips");

        // A missing file and an empty one give the same defaults: at least 640x480 (raised later
        // for the screen), toolbar and captions on, a 200-pixel left pane, sorted by name, no
        // quick-paste or favorite folders, and tips shown.
        QTest::newRow("missing file, made empty") << false << QByteArray() << QSize(640, 480) << true << true << 200
                                                  << "mitmSortByName" << QStringList() << QStringList() << true;
        QTest::newRow("empty file") << true << QByteArray() << QSize(640, 480) << true << true << 200
                                    << "mitmSortByName" << QStringList() << QStringList() << true;
        // SortColumn=3 selects Size, the fourth Sort By entry; quick-paste key 2 is absent and the
        // list closes the gap; the two favorites come back as /home/a then /home/b, the reverse of
        // their key numbers.
        QTest::newRow("filled file") << true
                                     << QByteArray("[Config]\nDisplayTips=0\nMainFormLeft=10\nMainFormTop=20\n"
                                                   "MainFormWidth=900\nMainFormHeight=700\nToolbarVisible=0\n"
                                                   "ToolbarCaptions=0\nSplitterPosition=260\nDirListHeight=120\n"
                                                   "SortColumn=3\nQuickPasteDirectory1=/srv/a\n"
                                                   "QuickPasteDirectory3=/srv/c\n"
                                                   "[Favorite Folders]\nFavoriteFolder1=/home/b\n"
                                                   "FavoriteFolder2=/home/a\n")
                                     << QSize(900, 700) << false << false << 260 << "mitmSortBySize"
                                     << QStringList{"/srv/a", "/srv/c"} << QStringList{"/home/a", "/home/b"} << false;
    }

    void startsFromTheConfigurationFile() {
        QFETCH(bool, fileExists);
        QFETCH(QByteArray, contents);
        // Only rows whose file exists write one, so the first row checks that start-up creates a
        // missing file.
        if (fileExists) WriteFile(ConfigPath(), contents);

        auto s = Start();
        QVERIFY(s);
        TfrmCoffer& w = *s->window;
        QVERIFY(!w.startupAborted());
        QVERIFY(QFileInfo::exists(ConfigPath()));
        QVERIFY(w.isVisible());

        // A first start (no size saved) sizes the window for the screen:
        // about two thirds of it, at least the old fixed size, centred. The
        // tips open beside or over it without moving or resizing it.
        QFETCH(QSize, size);
        QFETCH(bool, tips);
        auto* tipsWindow = w.findChild<TfrmAppTips*>();
        QCOMPARE(tipsWindow && tipsWindow->isVisible(), tips);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // Without a stored size the expected size is two thirds of the available area, at least
        // the row's size and at most the area: 1920x1040 gives 1280x693, while 900x600 gives
        // 600x400, raised to 640x480.
        if (!s->config->mainFormSizeStored) {
            size = QSize(qRound(area.width() * 2 / 3.0), qRound(area.height() * 2 / 3.0))
                       .expandedTo(size)
                       .boundedTo(area.size());
            // Centred within 2 pixels of Manhattan distance, allowing for rounding.
            QVERIFY((w.geometry().center() - area.center()).manhattanLength() <= 2);
        }
        QCOMPARE(w.size(), size);
        // The tips window lies wholly inside the available area.
        if (tips) QVERIFY(area.contains(tipsWindow->geometry()));
        // The toolbar's visibility and the check on its View entry both follow ToolbarVisible, and
        // the captions entry and the text-under-icon style both follow ToolbarCaptions.
        QTEST(w.commands()->tbMain->isVisible(), "toolbar");
        QTEST(w.commands()->action("mitmToolbar")->isChecked(), "toolbar");
        QTEST(w.commands()->action("mitmToolbarCaptions")->isChecked(), "captions");
        QTEST(w.commands()->tbMain->toolButtonStyle() == Qt::ToolButtonTextUnderIcon, "captions");
        // The first splitter pane's size is SplitterPosition, 200 when the key is absent.
        QTEST(w.findChild<QSplitter*>("splMain")->sizes().value(0), "leftPane");
        QFETCH(QString, sortItem);
        QVERIFY(w.commands()->action(sortItem)->isChecked());
        QTEST(w.commands()->quickPasteFolders(), "quickPaste");
        QStringList favorites;
        // The favorites pane lists the folders in the order the table expects.
        auto* list = w.findChild<QListWidget*>("lvFavoriteFolders");
        for (int i = 0; i < list->count(); ++i)
            favorites.append(list->item(i)->text());
        QTEST(favorites, "favorites");

        // The start-up's own texts, and the one tab the window opens with.
        QCOMPARE(w.windowTitle(), QStringLiteral("Drovanix"));
        QCOMPARE(w.commands()->action("mitmCofferHelp")->text(), QStringLiteral("Drovanix Help"));
        QCOMPARE(w.commands()->action("mitmRestore")->text(), QStringLiteral("Restore Drovanix"));
        QCOMPARE(w.commands()->action("mitmTrayExit")->text(), QStringLiteral("Exit Drovanix"));
        auto* tabs = w.findChild<QTabWidget*>("pcFileView");
        QCOMPARE(tabs->count(), 1);
        QCOMPARE(tabs->tabText(0), QStringLiteral("New Tab"));
        QVERIFY(tabs->tabsClosable());
        // Check for updates starts disabled.
        QVERIFY(!w.commands()->action("mitmCheckForUpdates")->isEnabled());
        // A normal start shows no box.
        QCOMPARE(ShownTexts(), QStringList());
    }

    void configurationThatCannotBeMadeEndsTheProgramUnseen() {
        // A folder that cannot exist: its parent is a file.
        WriteFile(m_home.path() + "/blocker", "x");
        // XDG_CONFIG_HOME lies below a regular file, so the configuration folder can never be
        // made.
        qputenv("XDG_CONFIG_HOME", m_home.path().toUtf8() + "/blocker/config");

        qel::CofferConfig config;
        // The constructor alone aborts here: the window is never shown, and the one box names the
        // full path of the configuration file it expected under XDG_CONFIG_HOME.
        TfrmCoffer w(config);
        QVERIFY(w.startupAborted());
        QVERIFY(!w.isVisible());
        QCOMPARE(ShownTexts(), QStringList{"Drovanix|Unable to locate the application's configuration file [" +
                                           m_home.path() + "/blocker/config/Orv/Drovanix/Drovanix.ini]."});
    }

    void commandsStandInTheDesignedOrder() {
        auto s = Start();
        QVERIFY(s);
        TfrmCoffer& w = *s->window;
        QToolBar* tb = w.commands()->tbMain;
        QCOMPARE(tb->objectName(), QStringLiteral("tbMain"));
        // Toolbar entries are compared by their buttons' object names, separators as "-"; the
        // captions list below skips the separators.
        QCOMPARE(Entries(tb->actions(), tb),
                 QStringList({"btnBack", "btnForward", "btnUp", "-", "btnLoadKey", "btnUnloadKey", "btnDecrypt", "btnEncrypt",
                              "btnDelete", "btnCompress", "-", "btnListView", "btnDetailView", "btnRefresh", "-",
                              "btnOptions", "btnSearch", "btnExit"}));
        QCOMPARE(Captions(tb->actions()),
                 QStringList({"Back", "Forward", "Up", "Load Key", "Close Key", "Decrypt", "Encrypt", "Delete", "Compress",
                              "File List", "File Details", "Refresh", "Options", "Search", "Exit"}));
        QCOMPARE(tb->findChild<QToolButton*>("btnUnloadKey")->toolTip(),
                 QStringLiteral("Unload your key and logout from Google Docs"));
        // The Load Key button carries the popKeys menu.
        QCOMPARE(tb->findChild<QToolButton*>("btnLoadKey")->menu()->objectName(), QStringLiteral("popKeys"));
        // The list view is the view mode a new window starts in.
        QVERIFY(tb->findChild<QToolButton*>("btnListView")->isChecked());

        QMenuBar* menuBar = w.findChild<QMenuBar*>("mnuMain");
        QVERIFY(menuBar);
        QCOMPARE(Entries(menuBar->actions()),
                 QStringList({"mitmFile", "mitmEdit", "mitmView", "mitmTools", "mitmHelp"}));
        // Actions of the window's QMenu child with the given object name.
        const auto menu = [&](const char* name) { return w.findChild<QMenu*>(name)->actions(); };
        QCOMPARE(Entries(menu("mitmFile")),
                 QStringList({"mitmDecrypt", "mitmEncrypt", "mitmReencrypt", "-", "mitmNewTab", "mitmCloseTab",
                              "mitmNextTab", "-", "mitmCompress", "mitmCreateADE", "mitmCreateDirectory",
                              "mitmDelete", "mitmProperties", "mitmRename", "mitmRun", "mitmHash", "-", "mitmExit"}));
        QCOMPARE(Entries(menu("mitmEdit")), QStringList({"mitmCut", "mitmCopy", "mitmPaste", "-", "mitmSelectAll"}));
        // The view's own entries, then the quick filter, hidden files and F3.
        QCOMPARE(Entries(menu("mitmView")),
                 QStringList({"mitmToolbar", "mitmToolbarCaptions", "-", "mitmFileList", "mitmFileDetails", "-",
                              "mitmRefresh", "mitmSortBy", "-", "mitmQuickFilter", "mitmShowHidden", "mitmView"}));
        // Sort By in caption order; Size is at index 3, the entry that SortColumn=3 selects at
        // start-up.
        QCOMPARE(Captions(menu("mitmSortBy")), QStringList({"Name", "Decrypted Name", "Type", "Size", "Modified"}));
        QCOMPARE(Entries(menu("mitmTools")),
                 QStringList({"mitmCreateKey", "mitmLoadKey", "mitmUpdateKey", "mitmUnloadKey", "mitmForgetSingleSignOn",
                              "mitmManageKeys", "-",
                              "mitmConnectNetworkDrive", "mitmDisconnectNetworkDrive", "mitmFormatDrive",
                              "mitmSmartCardUtils", "-", "mitmOptions", "mitmSearch"}));
        QCOMPARE(Entries(menu("mitmHelp")),
                 QStringList({"mitmCofferHelp", "mitmTips", "mitmCheckForUpdates", "-", "mitmAbout"}));
        // The popCoffer menu is checked by caption only.
        QCOMPARE(
            Captions(menu("popCoffer")),
            QStringList({"Decrypt", "Encrypt", "Re-encrypt...", "Decrypt file names", "Create Folder...", "Delete",
                         "Rename", "Open With...", "Run...", "Send To", "Cut", "Copy", "Paste", "Quick Paste To",
                         "Properties"}));
        QCOMPARE(Captions(menu("pmitmSendTo")),
                 QStringList({"Auto Encrypt Folder", "Compressed (zipped) folder", "Desktop (create shortcut)",
                              "Mail recipient", "Favorite folders"}));

        // The keyboard shortcut of each command action, looked up by object name.
        const std::pair<const char*, QKeySequence> shortcuts[] = {{"mitmNewTab", QKeySequence("Ctrl+T")},
                                                                  {"mitmCloseTab", QKeySequence("Ctrl+F4")},
                                                                  {"mitmNextTab", QKeySequence("Ctrl+Tab")},
                                                                  {"mitmDelete", QKeySequence("Del")},
                                                                  {"mitmProperties", QKeySequence("Alt+Return")},
                                                                  {"mitmRename", QKeySequence("F2")},
                                                                  {"mitmRun", QKeySequence("Ctrl+R")},
                                                                  {"mitmCut", QKeySequence("Ctrl+X")},
                                                                  {"mitmCopy", QKeySequence("Ctrl+C")},
                                                                  {"mitmPaste", QKeySequence("Ctrl+V")},
                                                                  {"mitmSelectAll", QKeySequence("Ctrl+A")},
                                                                  {"mitmRefresh", QKeySequence("F5")},
                                                                  {"mitmSearch", QKeySequence("Ctrl+F")}};
        for (const auto& [name, keys] : shortcuts)
            QCOMPARE(w.commands()->action(name)->shortcut(), keys);

        // The panes the rest of the browser fills in.
        for (const char* name : {"pnlDirList", "pnlLoadedKey", "pnlDirListClient", "lvFavoriteFolders", "splDirList",
                                 "tvDirList", "splMain", "pcFileView", "sbMain"})
            QVERIFY2(w.findChild<QWidget*>(name), name);
        QCOMPARE(w.findChild<QLabel*>("pnlLoadedKey")->text(), QStringLiteral("No Key Loaded"));
        // The folder tree's indentation is fixed at 19 pixels.
        QCOMPARE(w.findChild<QTreeWidget*>("tvDirList")->indentation(), 19);
    }

    void closingHidesToTheTrayUntilRestored() {
        // DisplayTips=0 keeps the tips window from opening at start-up, so it does not get in the
        // way of the test.
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        TfrmCoffer::Options options;
        options.trayAvailable = true;
        auto s = Start(options);
        QVERIFY(s);
        TfrmCoffer& w = *s->window;
        QVERIFY(w.trayIcon());
        QSignalSpy ended(&w, &TfrmCoffer::programEnded);

        // The note is shown once and its box ends it.
        DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* note) {
            QCOMPARE(note->windowTitle(), QStringLiteral("Please Note"));
            note->findChild<QCheckBox*>("chkDoNotDisplay")->setChecked(true);
        });
        // close() is refused: the window hides in the tray and the program does not end.
        QVERIFY(!w.close());
        QVERIFY(!w.isVisible());
        QVERIFY(w.hiddenInTray());
        QVERIFY(!s->config->displayExitTrayNote);
        QCOMPARE(ended.count(), 0);

        // A form left open while hidden is dropped by Restore.
        w.commands()->action("mitmTips")->trigger();
        auto* tips = w.findChild<TfrmAppTips*>();
        QVERIFY(tips && tips->isVisible());

        // A double click on the tray icon restores the window.
        w.MsgTrayIcon(QSystemTrayIcon::DoubleClick);
        QVERIFY(w.isVisible());
        QVERIFY(!w.hiddenInTray());
        // The tips form is dropped from the event loop, hence QTRY; deleted or merely hidden both
        // pass.
        QTRY_VERIFY(!w.findChild<TfrmAppTips*>() || !w.findChild<TfrmAppTips*>()->isVisible());

        // Closed again: no note this time.
        DialogSeam::reset();
        // Closed again: hidden in the tray once more, and no box because displayExitTrayNote is
        // now off.
        QVERIFY(!w.close());
        QVERIFY(w.hiddenInTray());
        QCOMPARE(DialogSeam::shown().size(), 0);
        // Restore from the tray menu brings the window back as the double click did.
        w.commands()->action("mitmRestore")->trigger();
        QVERIFY(w.isVisible());
        QCOMPARE(ended.count(), 0);
    }

    void closingWithoutATrayMinimisesInstead() {
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        TfrmCoffer::Options options;
        options.trayAvailable = false;
        auto s = Start(options);
        QVERIFY(s);
        TfrmCoffer& w = *s->window;
        // Without a tray no icon is made; close() is still refused but the window is minimised,
        // stays visible and is not counted as hidden in the tray.
        QVERIFY(!w.trayIcon());
        QVERIFY(!w.isMinimized());
        QVERIFY(!w.close());
        QVERIFY(w.isMinimized());
        QVERIFY(w.isVisible());
        QVERIFY(!w.hiddenInTray());
        // The tray note speaks of a tray that is not there.
        QCOMPARE(DialogSeam::shown().size(), 0);
    }

    void endingWritesTheSettingsOnlyWhenItShould_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("endOfSession");
        QTest::addColumn<QList<QByteArray>>("expectedLines");
        QTest::addColumn<bool>("unchanged");

        // On exit the file is rewritten: the toolbar and captions turned off by the test, the
        // 700x500 size, quick-paste folders renumbered so /srv/q moves from key 2 to key 1 and key
        // 2 is emptied, the favorite kept, and splitter and list heights written.
        QTest::newRow("exit keeps the layout")
            << QByteArray("[Config]\nDisplayTips=0\nQuickPasteDirectory2=/srv/q\n[Favorite Folders]\n"
                          "FavoriteFolder1=/home/f\n")
            << false
            << QList<QByteArray>{"ToolbarVisible=0",        "ToolbarCaptions=0",           "MainFormWidth=700",
                                 "MainFormHeight=500",      "QuickPasteDirectory1=/srv/q", "QuickPasteDirectory2=\n",
                                 "FavoriteFolder1=/home/f", "SplitterPosition=",           "DirListHeight="}
            << false;
        // With SaveSettingsOnExit=0 the file stays byte for byte as it was.
        QTest::newRow("exit with SaveSettingsOnExit off writes only that key")
            << QByteArray("[Config]\nDisplayTips=0\nSaveSettingsOnExit=0\n") << false
            << QList<QByteArray>{"SaveSettingsOnExit=0"} << true;
        // Ending the session writes nothing, not even the changed size.
        QTest::newRow("end of the session writes nothing")
            << QByteArray("[Config]\nDisplayTips=0\nMainFormWidth=800\n") << true << QList<QByteArray>() << true;
    }

    void endingWritesTheSettingsOnlyWhenItShould() {
        QFETCH(QByteArray, before);
        QFETCH(bool, endOfSession);
        WriteFile(ConfigPath(), before);
        auto s = Start();
        QVERIFY(s);
        TfrmCoffer& w = *s->window;
        QSignalSpy ended(&w, &TfrmCoffer::programEnded);

        // Toggles toolbar and captions off and resizes, so any save would differ from the file
        // written above.
        w.commands()->action("mitmToolbar")->trigger();
        w.commands()->action("mitmToolbarCaptions")->trigger();
        w.resize(700, 500);
        QVERIFY(!w.commands()->tbMain->isVisible());

        // Either way programEnded must be emitted once and the window hidden.
        if (endOfSession)
            w.WmEndSession();
        else
            w.commands()->button("btnExit")->click();
        QCOMPARE(ended.count(), 1);
        QVERIFY(!w.isVisible());

        const QByteArray after = ReadFile(ConfigPath());
        QFETCH(bool, unchanged);
        if (unchanged) QCOMPARE(after, before);
        QFETCH(QList<QByteArray>, expectedLines);
        // Each expected line must appear somewhere in the file; on failure the whole file is
        // printed.
        for (const QByteArray& line : expectedLines)
            QVERIFY2(after.contains(line), line + "\n" + after);

        // Only one exit ever runs.
        w.MsgExitRequest();
        w.WmEndSession();
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ShownTexts(), QStringList());
    }

    void exitStopsTheAutoEncryptThreadsEvenWhileTheyWaitOnTheWindow() {
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        auto s = Start();
        QVERIFY(s);
        TfrmCoffer& w = *s->window;
        int encryptions = 0;
        // Counts the files the window hands on for encryption.
        w.hooks().encryptNewFile = [&](const QString&) { ++encryptions; };

        // A folder thread as they work: it hands every file to the window
        // and waits until the window has dealt with it.
        std::atomic<bool> handedOver{false};
        // The window's thread counter is raised by hand as a folder thread would be, and the
        // thread lowers it when it leaves; mitmExitClick must return only once it is back at 0.
        ++w.autoEncryptThreadCount();
        std::unique_ptr<QThread> thread(QThread::create([&w, &handedOver] {
            // Polls the stop event every 5 ms and hands over a file each round until it is set.
            while (!w.autoEncryptStopEvent().waitFor(std::chrono::milliseconds(5))) {
                // BlockingQueuedConnection runs the call on the window's thread and blocks this
                // thread until it returns, so the thread is often stuck here while exit runs.
                QMetaObject::invokeMethod(
                    &w, [&w] { w.MsgEncryptNewFile(QStringLiteral("/srv/new.txt")); }, Qt::BlockingQueuedConnection);
                handedOver = true;
            }
            --w.autoEncryptThreadCount();
        }));
        thread->start();
        // At least one file has gone through the window before the exit starts.
        QTRY_VERIFY(handedOver.load());

        w.mitmExitClick();
        QCOMPARE(w.autoEncryptThreadCount().load(), 0);
        // Exit sets the application monitor's stop event too.
        QVERIFY(w.appMonitorStopEvent().isSet());
        // The thread must leave within 5 s.
        QVERIFY(thread->wait(5000));
        // Files that arrive once the exit began are left alone.
        const int atExit = encryptions;
        w.MsgEncryptNewFile(QStringLiteral("/srv/late.txt"));
        QCOMPARE(encryptions, atExit);
    }

    void aFailedSaveWarnsAndStillExits() {
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        auto s = Start();
        QVERIFY(s);
        QSignalSpy ended(s->window.get(), &TfrmCoffer::programEnded);
        // The file's place is taken by a folder: neither save can write.
        QVERIFY(QFile::remove(ConfigPath()));
        QVERIFY(QDir().mkpath(ConfigPath()));
        s->window->mitmExitClick();
        QCOMPARE(ended.count(), 1);
        // Both failed saves are reported, each with the same caption, opening text and warning
        // icon, and the program still ends once.
        QCOMPARE(DialogSeam::shown().size(), 2);
        for (const DialogSeam::Shown& box : DialogSeam::shown()) {
            QCOMPARE(box.caption, QStringLiteral("Save Settings"));
            QVERIFY(box.text.startsWith("Failure saving application settings.\n\n"));
            QCOMPARE(box.icon, DialogSeam::Icon::Warning);
        }
    }

    void startupFailuresEndOrReport_data() {
        QTest::addColumn<uint>("code");
        QTest::addColumn<bool>("programEnds");
        QTest::addColumn<QStringList>("shown");
        // Code 1223 in start-up ends the program with no box, as Exit does; code 5 is reported as
        // the step's text with its code and system message, and the program keeps running.
        QTest::newRow("cancelled exits as Exit does") << 1223u << true << QStringList();
        QTest::newRow("other codes are reported")
            << 5u << false << QStringList{"Drovanix|Register drives (5).\n\nAccess is denied."};
    }

    void startupFailuresEndOrReport() {
        QFETCH(uint, code);
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        qel::CofferConfig config;
        // Built without Start() so the hooks can be set before show() starts the start-up steps.
        TfrmCoffer w(config);
        QSignalSpy ended(&w, &TfrmCoffer::programEnded);
        bool laterStepRan = false;
        // Drive registration throws a qel_exception with the row's code; the step set below must
        // then never run.
        w.hooks().registerDriveNotifications = [code] { throw qel_exception(code, "Register drives"); };
        w.hooks().startAutoEncryptFolders = [&] { laterStepRan = true; };
        w.show();
        // Waits for either outcome: start-up finishing or programEnded.
        QTRY_VERIFY(w.startupDone() || ended.count() > 0);
        QVERIFY(!laterStepRan);
        QTEST(ended.count() == 1, "programEnds");
        QTEST(ShownTexts(), "shown");
        // No override cursor is left set after the failure.
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void workerMessagesRefreshOnlyTheirFolder_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("suspended");
        QTest::addColumn<QList<bool>>("refreshes");
        QTest::addColumn<int>("parentSelections");

        const QString shown = m_home.path();
        // A released file inside the selected folder refreshes once, with true as the signal's
        // first argument.
        QTest::newRow("released file in the shown folder")
            << "released" << shown + "/a.txt" << false << QList<bool>{true} << 0;
        QTest::newRow("released file elsewhere") << "released"
                                                 << "/elsewhere/a.txt" << false << QList<bool>() << 0;
        // A 5000-character name under the folder is ignored.
        QTest::newRow("released path too long")
            << "released" << shown + "/" + QString(5000, u'x') << false << QList<bool>() << 0;
        // A change in the active tab's folder refreshes with false, and not while monitoring of
        // that tab is suspended.
        QTest::newRow("change in the active tab's folder") << "changed" << shown << false << QList<bool>{false} << 0;
        QTest::newRow("change while monitoring is suspended") << "changed" << shown << true << QList<bool>() << 0;
        QTest::newRow("change in another tab's folder") << "changed"
                                                        << "/other" << false << QList<bool>() << 0;
        // The active tab shows a /gone folder that does not exist on disk; the change selects the
        // parent node once and refreshes with true.
        QTest::newRow("the active tab's folder vanished")
            << "changed" << shown + "/gone" << false << QList<bool>{true} << 1;
    }

    void workerMessagesRefreshOnlyTheirFolder() {
        QFETCH(QString, message);
        QFETCH(QString, path);
        QFETCH(bool, suspended);
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        auto s = Start();
        QVERIFY(s);
        TfrmCoffer& w = *s->window;
        int parentSelections = 0;
        const QString shown = m_home.path();
        // The hooks stand in for the window's lookups: the selected folder is the temporary home,
        // the active tab's folder is that home or the row's /gone path, and suspension comes from
        // the row.
        w.hooks().selectedFolder = [shown] { return shown; };
        const QString activeFolder = path.endsWith("/gone") ? path : shown;
        w.hooks().activeTabFolder = [activeFolder] { return activeFolder; };
        w.hooks().activeTabMonitoringSuspended = [suspended] { return suspended; };
        w.hooks().selectParentOfSelectedNode = [&] { ++parentSelections; };
        QSignalSpy refreshes(&w, &TfrmCoffer::refreshRequested);

        // As the worker threads deliver them: queued onto the window's thread.
        if (message == "released")
            QMetaObject::invokeMethod(
                &w, [&w, path] { w.MsgFileReleased(path); }, Qt::QueuedConnection);
        else
            QMetaObject::invokeMethod(
                &w, [&w, path] { w.MsgFolderChanged(path); }, Qt::QueuedConnection);
        // Runs the queued call; its refreshRequested emissions must already have happened when
        // this returns.
        QCoreApplication::processEvents();

        // The first argument of each refreshRequested emission, in order.
        QList<bool> withSender;
        for (const QList<QVariant>& r : refreshes)
            withSender.append(r.at(0).toBool());
        QTEST(withSender, "refreshes");
        QTEST(parentSelections, "parentSelections");
    }

    void sleepAndLockUnloadTheKey_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("event");
        QTest::addColumn<int>("unloads");
        // A suspend broadcast unloads the key, any other power event code does not, locking
        // unloads unless UnloadKeyOnLock=0, and the key timeout timer firing unloads as well.
        QTest::newRow("suspend") << QByteArray("[Config]\nDisplayTips=0\n") << "suspend" << 1;
        QTest::newRow("other power event") << QByteArray("[Config]\nDisplayTips=0\n") << "resume" << 0;
        QTest::newRow("lock") << QByteArray("[Config]\nDisplayTips=0\n") << "lock" << 1;
        QTest::newRow("lock, setting off") << QByteArray("[Config]\nDisplayTips=0\nUnloadKeyOnLock=0\n") << "lock" << 0;
        QTest::newRow("key timeout") << QByteArray("[Config]\nDisplayTips=0\n") << "timer" << 1;
    }

    void sleepAndLockUnloadTheKey() {
        QFETCH(QByteArray, config);
        QFETCH(QString, event);
        WriteFile(ConfigPath(), config);
        auto s = Start();
        QVERIFY(s);
        TfrmCoffer& w = *s->window;
        int unloads = 0;
        // Counts unloads in place of unloading a key.
        w.hooks().unloadKey = [&] { ++unloads; };
        if (event == "suspend") w.WmPowerBroadcast(TfrmCoffer::kPowerSuspend);
        if (event == "resume") w.WmPowerBroadcast(7);
        if (event == "lock") w.MsgSessionLocked();
        if (event == "timer") {
            // A 1 ms timeout, then a wait until the timer is inactive: it has fired and was not
            // left running.
            w.keyTimeoutTimer().start(1);
            QTRY_VERIFY(!w.keyTimeoutTimer().isActive());
        }
        QTEST(unloads, "unloads");
    }

    void backAndForwardButtonsAndKeysRunTheirCommands_data() {
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("runs");
        // A disabled action stands for no history and must not trigger.
        QTest::newRow("back") << int(Qt::BackButton) << "btnBack" << true << 1;
        QTest::newRow("back while there is no history") << int(Qt::BackButton) << "btnBack" << false << 0;
        QTest::newRow("forward") << int(Qt::ForwardButton) << "btnForward" << true << 1;
        QTest::newRow("back key") << -int(Qt::Key_Back) << "btnBack" << true << 1;
        QTest::newRow("forward key") << -int(Qt::Key_Forward) << "btnForward" << true << 1;
        QTest::newRow("forward key without history") << -int(Qt::Key_Forward) << "btnForward" << false << 0;
    }

    void backAndForwardButtonsAndKeysRunTheirCommands() {
        QFETCH(int, button);
        QFETCH(QString, command);
        QFETCH(bool, enabled);
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        auto s = Start();
        QVERIFY(s);
        QAction* action = s->window->commands()->action(command);
        action->setEnabled(enabled);
        QSignalSpy runs(action, &QAction::triggered);
        auto* tree = s->window->findChild<QTreeWidget*>("tvDirList");
        // Negative rows are keys of the keyboard.
        if (button > 0)
            QTest::mousePress(tree->viewport(), Qt::MouseButton(button), {}, QPoint(10, 10));
        else
            QTest::keyPress(tree, Qt::Key(-button));
        QTEST(int(runs.count()), "runs");
    }

    void tipsStepThroughThePicturesAndLeaveTheWindowAlone() {
        // The pictures below are written as JPEG, so without a JPEG writer the test is skipped.
        if (!QImageWriter::supportedImageFormats().contains("jpg")) QSKIP("no JPEG writer");
        QTemporaryDir pictures;
        // Extensions compare ignoring case, as everywhere in the program.
        for (const char* name : {"b.jpg", "A.jpg", "c.JPG", "d.png"}) {
            QImage image(64, 48, QImage::Format_RGB32);
            image.fill(Qt::darkCyan);
            // name[2] is 'p' only for d.png, saved as PNG; the three others are JPEG, whatever the
            // case of their extension.
            QVERIFY(image.save(pictures.filePath(name), name[2] == 'p' ? "PNG" : "JPG"));
        }
        // No DisplayTips key, so tips open at start-up, and the saved bounds must be kept as they
        // are.
        WriteFile(ConfigPath(), "[Config]\nMainFormLeft=30\nMainFormTop=40\nMainFormWidth=1200\n"
                                "MainFormHeight=600\n");
        TfrmCoffer::Options options;
        options.tipsFolder = pictures.path();
        auto s = Start(options);
        QVERIFY(s);
        TfrmCoffer& w = *s->window;

        // Start-up opened them, and the window stepped aside.
        auto* tips = w.findChild<TfrmAppTips*>();
        QVERIFY(tips);
        // Three pictures: b.jpg, A.jpg and c.JPG, without the PNG.
        QTRY_COMPARE(tips->pictureCount(), 3);
        QCOMPARE(tips->currentIndex(), 0);
        // Opening tips at start-up clears showFirstRunWarning and writes it to the file at once.
        QVERIFY(!s->config->showFirstRunWarning);
        QVERIFY(ReadFile(ConfigPath()).contains("ShowFirstRunWarning=0"));
        // The window stays where the settings put it.
        QCOMPARE(w.geometry(), QRect(30, 40, 1200, 600));
        // On failure the tips window's position and size are printed.
        QVERIFY2(QGuiApplication::primaryScreen()->availableGeometry().contains(tips->geometry()), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(tips->x()).arg(tips->y()).arg(tips->width()).arg(tips->height())));

        auto* previous = tips->findChild<QPushButton*>("btnPrevious");
        auto* next = tips->findChild<QPushButton*>("btnNext");
        // With three pictures both buttons work and stepping wraps: Previous from 0 goes to 2,
        // then two Nexts go to 0 and 1.
        QVERIFY(previous->isEnabled() && next->isEnabled());
        previous->click();
        QCOMPARE(tips->currentIndex(), 2);
        next->click();
        next->click();
        QCOMPARE(tips->currentIndex(), 1);

        // Unticking the box and closing sets displayTips false in the config object; the window's
        // geometry is still untouched.
        tips->findChild<QCheckBox*>("chkDisplayTips")->setChecked(false);
        tips->findChild<QPushButton*>("btnClose")->click();
        QVERIFY(!s->config->displayTips);
        QCOMPARE(w.geometry(), QRect(30, 40, 1200, 600));
    }

    void tipsWithTooFewPicturesCannotStep_data() {
        QTest::addColumn<int>("pictures");
        QTest::addColumn<int>("shownIndex");
        // No picture leaves the index at -1; one picture shows index 0.
        QTest::newRow("none") << 0 << -1;
        QTest::newRow("one") << 1 << 0;
    }

    void tipsWithTooFewPicturesCannotStep() {
        QFETCH(int, pictures);
        QTemporaryDir folder;
        for (int i = 0; i < pictures; ++i) {
            QImage image(64, 48, QImage::Format_RGB32);
            image.fill(Qt::darkCyan);
            QVERIFY(image.save(folder.filePath(QString("tip%1.jpg").arg(i)), "JPG"));
        }
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        TfrmCoffer::Options options;
        options.tipsFolder = folder.path();
        auto s = Start(options);
        QVERIFY(s);
        // With DisplayTips=0 no tips window exists until the menu command opens one.
        QVERIFY(!s->window->findChild<TfrmAppTips*>());
        s->window->commands()->action("mitmTips")->trigger();
        auto* tips = s->window->findChild<TfrmAppTips*>();
        QVERIFY(tips && tips->isVisible());
        // Opened from the menu, the box shows the setting.
        QVERIFY(!tips->findChild<QCheckBox*>("chkDisplayTips")->isChecked());
        // Waits until the tips window is exposed and its pending events have run before reading
        // the index.
        QVERIFY(QTest::qWaitForWindowExposed(tips));
        QCoreApplication::processEvents();
        QTEST(tips->currentIndex(), "shownIndex");
        QCOMPARE(tips->pictureCount(), pictures);
        // Fewer than two pictures disable both step buttons, and an empty folder shows no box.
        QVERIFY(!tips->findChild<QPushButton*>("btnPrevious")->isEnabled());
        QVERIFY(!tips->findChild<QPushButton*>("btnNext")->isEnabled());
        QCOMPARE(ShownTexts(), QStringList());
    }

    void aFormThatRefusesItsOkIsNotAccepted() {
        // A form whose own checks keep it open when OK is pressed.
        class Refusing : public QDialog {
        public:
            void accept() override {}
        };
        Refusing refusing;
        // The queued Accepted calls the form's accept(), which this form ignores, so execDialog
        // reports Rejected; a plain dialog accepts and reports Accepted.
        DialogSeam::queueDialog(QDialog::Accepted);
        QCOMPARE(DialogSeam::execDialog(&refusing), int(QDialog::Rejected));
        QDialog plain;
        DialogSeam::queueDialog(QDialog::Accepted);
        QCOMPARE(DialogSeam::execDialog(&plain), int(QDialog::Accepted));
        // A queued Rejected gives Rejected.
        DialogSeam::queueDialog(QDialog::Rejected);
        QCOMPARE(DialogSeam::execDialog(&plain), int(QDialog::Rejected));
    }

    void aboutShowsTheVersion() {
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        auto s = Start();
        QVERIFY(s);
        QString version;
        // The callback reads the version label while the dialog is open.
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* about) {
            version = about->findChild<QLabel*>("lblVersion")->text();
            QCOMPARE(about->windowTitle(), QStringLiteral("About Drovanix"));
        });
        s->window->commands()->action("mitmAbout")->trigger();
        QVERIFY(version.startsWith("Version "));
        // Longer than the 8 characters of "Version ", so something follows it.
        QVERIFY(version.size() > 8);
    }

    void savedBoundsNoScreenShowsComeBackIntoView_data() {
        QTest::addColumn<QPoint>("saved");
        QTest::addColumn<bool>("centred");
        // Rows use the primary screen's available area as it is when the data is built.
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // Only a position far away from every screen falls back to centring; one just past an edge
        // is pulled back into view.
        QTest::newRow("far outside every screen") << QPoint(-30000, 40000) << true;
        QTest::newRow("over the bottom right edge") << area.bottomRight() - QPoint(20, 20) << false;
        QTest::newRow("above the top left corner") << area.topLeft() - QPoint(100, 100) << false;
    }

    void savedBoundsNoScreenShowsComeBackIntoView() {
        QFETCH(QPoint, saved);
        QFETCH(bool, centred);
        WriteFile(ConfigPath(), QStringLiteral("[Config]\nDisplayTips=0\nMainFormLeft=%1\nMainFormTop=%2\n"
                                               "MainFormWidth=400\nMainFormHeight=300\n")
                                    .arg(saved.x())
                                    .arg(saved.y())
                                    .toUtf8());
        auto s = Start();
        QVERIFY(s);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect bounds = s->window->geometry();
        // The saved size is kept; only the position may change.
        QCOMPARE(bounds.size(), QSize(400, 300));
        const QString where = QStringLiteral("%1,%2").arg(bounds.x()).arg(bounds.y());
        // Its corner and a grip of its title bar are in view.
        QVERIFY2(area.contains(bounds.topLeft()), qPrintable(where));
        // At least 100x100 of the window lies inside the area.
        QVERIFY2(area.intersected(bounds).width() >= 100 && area.intersected(bounds).height() >= 100,
                 qPrintable(where));
        if (centred) QVERIFY((bounds.center() - area.center()).manhattanLength() <= 2);
    }

    void aMaximisedWindowComesBackToItsNormalPlace() {
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\nMainFormLeft=30\nMainFormTop=40\nMainFormWidth=500\n"
                                "MainFormHeight=400\n");
        // The first window is destroyed at the end of the block below, after its exit wrote the
        // settings.
        QRect normal;
        {
            auto s = Start();
            QVERIFY(s);
            normal = s->window->geometry();
            // Start-up placed the window exactly at its saved bounds.
            QCOMPARE(normal, QRect(30, 40, 500, 400));
            s->window->showMaximized();
            QTRY_VERIFY(s->window->isMaximized());
            // Exiting while maximised must save the normal bounds, so the next start comes back to
            // 30,40 at 500x400.
            s->window->mitmExitClick();
        }
        auto s = Start();
        QVERIFY(s);
        QCOMPARE(s->window->geometry(), normal);
    }

    void anExitRequestDuringABoxClosesTheBoxFirst() {
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        auto s = Start();
        QVERIFY(s);
        TfrmCoffer& w = *s->window;
        // QPointer becomes null once the tab page is deleted.
        QPointer<QWidget> page = w.findChild<QTabWidget*>("pcFileView")->widget(0);
        QVERIFY(page);
        QSignalSpy ended(&w, &TfrmCoffer::programEnded);

        // Should the exit leave the box open, this closes it instead of
        // letting the test hang.
        QTimer guard;
        guard.setSingleShot(true);
        // After 5 s, closes whatever modal widget is active.
        connect(&guard, &QTimer::timeout, this, [] {
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
        });
        guard.start(5000);
        // The exit request arrives 50 ms later, while the box below runs its own event loop.
        QTimer::singleShot(50, &w, [&w] { w.MsgExitRequest(); });
        // Automatic answering is off so the box really waits; only the exit request or the guard
        // can close it.
        DialogSeam::setAnswering(false);
        const QMessageBox::StandardButton answer =
            DialogSeam::messageBox(&w, DialogSeam::Icon::Question, QStringLiteral("Question"),
                                   QStringLiteral("Still there?"), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        DialogSeam::setAnswering(true);
        // The guard still running shows the exit closed the box, not the guard.
        QVERIFY(guard.isActive());
        // Closing the box must not count as Yes.
        QVERIFY(answer != QMessageBox::Yes);
        // The box's caller may still use the window's pages.
        QVERIFY(page);
        QTRY_COMPARE(ended.count(), 1);
        QVERIFY(!w.isVisible());
        // The page is deleted later, from the event loop.
        QTRY_VERIFY(!page);
    }

    void aQuitEndsTheSessionWithoutTheTrayNote() {
        const QByteArray before = "[Config]\nDisplayTips=0\nMainFormWidth=800\n";
        WriteFile(ConfigPath(), before);
        TfrmCoffer::Options options;
        options.trayAvailable = true;
        auto s = Start(options);
        QVERIFY(s);
        TfrmCoffer& w = *s->window;
        QVERIFY(w.trayIcon());
        QVERIFY(s->config->displayExitTrayNote);
        QSignalSpy ended(&w, &TfrmCoffer::programEnded);

        // quit() only acts on a running application loop; a window that
        // stays hidden in the tray would keep it going until the guard.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QTimer guard;
        guard.setSingleShot(true);
        // The guard exits with 1, so a result of 0 shows that quit() ended the loop.
        connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
        guard.start(5000);
        const int loopResult = QCoreApplication::exec();
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(ended.count(), 1);
        // The quit is treated as the session ending: no tray note, not hidden in the tray, the
        // window hidden, and the file left as it was.
        QVERIFY(w.endingSession());
        QVERIFY(!w.hiddenInTray());
        QVERIFY(!w.isVisible());
        QCOMPARE(loopResult, 0);
        QCOMPARE(ReadFile(ConfigPath()), before);
    }

private:
    // Temporary home; XDG_CONFIG_HOME lies under it in each test, and its path is the shown folder
    // in the worker message tests.
    QTemporaryDir m_home;
};

QTEST_MAIN(TestTfrmCoffer)
#include "test_TfrmCoffer.moc"
