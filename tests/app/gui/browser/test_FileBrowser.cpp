// The browser in the real window, offscreen, over folders the tests build:
// a folder changed by another process is listed again in its tab, our own
// changes under TSuspendFolderMonitoring are not, history and favorites
// keep what they should, tabs fall back, refuse and number as the program does.

#include "BrowserTestSupport.h"

#include "gui/browser/BrowserTexts.h"

#include "gui/browser/BrowserHistory.h"
#include "gui/commands/BatchCommands.h"
#include "gui/window/CofferCommands.h"
#include "gui/browser/FavoriteFolders.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FolderMonitor.h"
#include "gui/browser/FolderReader.h"
#include "gui/browser/FolderTree.h"
#include "gui/browser/MountedVolumes.h"
#include "gui/browser/TSuspendFolderMonitoring.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"

#include <QAction>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <condition_variable>
#include <mutex>

using namespace browsertest;

namespace {

// Adds shortcuts to the parts of the window that these tests look at.
struct Started : StartedWindow {

    FileTabs* tabs() const { return browser->tabs(); }
    // The file list of the tab that is in front.
    TfraFileList* active() const { return browser->tabs()->ActiveFileList(); }
    // The tab widget is found by its object name, so renaming it in the window breaks these tests.
    QTabWidget* pager() const { return window->findChild<QTabWidget*>("pcFileView"); }
    QTreeWidget* tree() const { return browser->tree()->tree(); }
};

// Starts with the configuration file as it is.
std::unique_ptr<Started> Open() {
    // Reads the configuration file as an earlier window's exit left it.
    return OpenWindow<Started>();
}

// Writes a new configuration file first, so any earlier file does not carry over.
std::unique_ptr<Started> Start(const QString& startFolder, const QByteArray& extra = {}) {
    return StartWindow<Started>(startFolder, extra);
}

// Names in the model's row order, which the tests expect to put folders before files.
QStringList Names(const TfraFileList* frame) {
    QStringList names;
    for (const FileListEntry& e : frame->model()->entries())
        names.append(e.name);
    return names;
}

// Another program's change: a process of its own creates the file.
QStringList DiskNames(const QString& folder) {
    // What is really on disk, hidden names included, sorted by name; it does not depend on the
    // model.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

void TouchFromOutside(const QString& path) {
    // touch runs as a separate process, so the file appears as another program's change and not
    // one of the window's own.
    QCOMPARE(QProcess::execute(QStringLiteral("touch"), {path}), 0);
}

// Holds every read of a folder whose path ends in `suffix` on its worker
// until released (or, with FolderReader::beforeLook, every look of a walk
// at the folder it goes to): the folder is as slow as a test needs it.
class ReadGate {
public:
    using Hook = std::function<void(const QString&)>& (*)();
    // Hook is a function that returns a reference to a std::function slot on FolderReader;
    // assigning to it installs the waiting callback, which runs on the worker.
    explicit ReadGate(const QString& suffix, Hook hook = &FolderReader::beforeRead)
        : m_shared(std::make_shared<Shared>()), m_hook(hook) {
        // The callback holds its own share of the lock, condition and flag, so it does not point
        // into the gate object itself.
        m_hook() = [shared = m_shared, suffix](const QString& path) {
            // Only paths ending in the suffix wait: "/vol" holds path("vol") but neither
            // path("vol/deep") nor path("vol2").
            if (!path.endsWith(suffix)) return;
            std::unique_lock<std::mutex> guard(shared->lock);
            // The predicate covers a release that came before the wait and spurious wake-ups; once
            // open is true, every later read passes at once.
            shared->opened.wait(guard, [&] { return shared->open; });
        };
    }
    // Releases before removing the hook, so no worker stays blocked once the gate goes out of
    // scope.
    ~ReadGate() {
        release();
        m_hook() = nullptr;
    }
    // open never goes back to false, so a released gate stays open until it is destroyed.
    void release() {
        {
            std::lock_guard<std::mutex> guard(m_shared->lock);
            // Set under the lock so a worker testing the predicate cannot miss it; the notify
            // after the lock is released wakes every waiting worker.
            m_shared->open = true;
        }
        m_shared->opened.notify_all();
    }

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
    };
    std::shared_ptr<Shared> m_shared;
    Hook m_hook;
};

} // namespace

class FileBrowserTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // Absolute path inside this test's own temporary folder.
    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

private slots:
    void init() {
        // Runs before every test: reads wait as long as they take, dialogs are answered, the
        // folder is new and no configuration file is left.
        FreshStart(m_dir);
    }

    void startsListingTheStartFolder() {
        MakeFolder(path("start/sub"));
        WriteFile(path("start/a.txt"), "12345");
        // The configuration written by Start makes the window open on this folder.
        auto s = Start(path("start"));
        QVERIFY(s);
        QCOMPARE(s->pager()->count(), 1);
        QCOMPARE(s->pager()->tabText(0), QStringLiteral("start"));
        QCOMPARE(s->pager()->tabToolTip(0), path("start"));
        // The folder sub is listed before a.txt.
        QCOMPARE(Names(s->active()), (QStringList{"sub", "a.txt"}));
        QCOMPARE(s->window->findChild<QLabel*>("sbMainPanel1")->text(),
                 QStringLiteral("1 Folders, 1 File(s) (5 bytes)"));
        // The tree's current node and the node found for the path must be the same item.
        QCOMPARE(s->browser->tree()->NodePath(s->tree()->currentItem()), path("start"));
        QCOMPARE(s->browser->tree()->FindNodeForPath(path("start")), s->tree()->currentItem());
        QCOMPARE(ShownTexts(), QStringList());
    }

    void folderChangedByAnotherProcessIsListedAgainTwoSecondsLater() {
        MakeFolder(path("watched"));
        WriteFile(path("watched/keep.txt"), "k");
        auto s = Start(path("watched"));
        QVERIFY(s);
        TfraFileList* frame = s->active();
        // A row is selected before the change, so the check at the end shows the selection
        // survives the new listing.
        frame->lvFiles()->selectRow(0);
        // The monitor needs time to settle before it watches; a change made earlier could go
        // unreported.
        QTRY_VERIFY_WITH_TIMEOUT(frame->monitor()->watching(), FolderMonitor::kSettleMs + 5000);

        // Started just before the outside change so the delay until the new row can be measured.
        QElapsedTimer sinceChange;
        sinceChange.start();
        TouchFromOutside(path("watched/new.txt"));
        // The row appears only once the monitor reports the burst and the folder is read again.
        QTRY_VERIFY_WITH_TIMEOUT(Names(frame).contains("new.txt"), 15000);
        // One report for the burst, two seconds after its first change.
        QVERIFY2(sinceChange.elapsed() >= FolderMonitor::kBurstMs - 200,
                 qPrintable(QString::number(sinceChange.elapsed())));
        // Listed again, the list keeps what the user had selected.
        QCOMPARE(frame->viewState().selected, QStringList{"keep.txt"});
    }

    void inactiveTabIsListedAgainWhenItComesToTheFront() {
        MakeFolder(path("first"));
        MakeFolder(path("second"));
        auto s = Start(path("first"));
        QVERIFY(s);
        TfraFileList* first = s->active();
        QTRY_VERIFY_WITH_TIMEOUT(first->monitor()->watching(), FolderMonitor::kSettleMs + 5000);

        // Opens a second tab and puts it in front, so the first tab's folder changes while it is
        // hidden.
        s->tabs()->mitmNewTabClick(true);
        QVERIFY(s->browser->tree()->NavigateTo(path("second"), true));
        QCOMPARE(s->pager()->currentIndex(), 1);

        TouchFromOutside(path("first/late.txt"));
        // A hidden tab only marks itself for a refresh; its rows stay as they were until it comes
        // to the front.
        QTRY_VERIFY_WITH_TIMEOUT(first->needsRefresh, 5000);
        QVERIFY(!Names(first).contains("late.txt"));

        // Reads are waited for in full here, so the new rows are there as soon as setCurrentIndex
        // returns and no QTRY is needed.
        s->pager()->setCurrentIndex(0);
        QCOMPARE(s->active(), first);
        QVERIFY(Names(first).contains("late.txt"));
        QVERIFY(!first->needsRefresh);
    }

    void ownChangesUnderSuspensionCauseNoRefresh() {
        MakeFolder(path("own"));
        auto s = Start(path("own"));
        QVERIFY(s);
        TfraFileList* frame = s->active();
        QTRY_VERIFY_WITH_TIMEOUT(frame->monitor()->watching(), FolderMonitor::kSettleMs + 5000);
        // Counts model resets; any refresh of the list would reset the model.
        QSignalSpy resets(frame->model(), &QAbstractItemModel::modelReset);
        {
            // Changes made while this object lives are the window's own, and the monitor is
            // expected to ignore them.
            TSuspendFolderMonitoring suspend(frame);
            WriteFile(path("own/made-by-us.txt"), "x");
            QVERIFY(QDir().mkdir(path("own/folder-by-us")));
        }
        // Waits longer than a burst plus a margin, so a refresh the monitor had queued would have
        // happened by now.
        QTest::qWait(FolderMonitor::kBurstMs + 1500);
        QCOMPARE(resets.count(), 0);

        // The monitor still follows what others do afterwards.
        TouchFromOutside(path("own/theirs.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(Names(frame).contains("theirs.txt"), 15000);
    }

    // Up, the path bar, a favorite and the tree each add one entry; Back and
    // Forward retrace them.
    void everyNavigationAddsOneHistoryEntry() {
        MakeFolder(path("hist/a/b/c"));
        MakeFolder(path("hist/x/A"));
        auto s = Start(path("hist/a/b/c"));
        QVERIFY(s);
        BrowserHistory* history = s->browser->history();
        // The start folder is the first history entry.
        QCOMPARE(history->current(), path("hist/a/b/c"));
        // Up (Alt+Up).
        s->window->commands()->action("btnUp")->trigger();
        // Up goes to the parent and adds one entry.
        QTRY_COMPARE(history->current(), path("hist/a/b"));
        // The path bar.
        auto* bar = s->window->findChild<QLineEdit*>("edtPath");
        bar->setText(path("hist/x/A"));
        // Return in the path bar navigates and adds one entry.
        QTest::keyClick(bar, Qt::Key_Return);
        QTRY_COMPARE(history->current(), path("hist/x/A"));
        // A favorite.
        QVERIFY(s->browser->favorites()->open(path("hist/a"), false));
        QTRY_COMPARE(history->current(), path("hist/a"));
        // Back entries are listed newest first.
        QCOMPARE(history->backFolders(), (QStringList{path("hist/x/A"), path("hist/a/b"), path("hist/a/b/c")}));
        // Back (Alt+Left) three times, and Forward once: each a step.
        for (const char* expected : {"hist/x/A", "hist/a/b", "hist/a/b/c"}) {
            s->window->commands()->action("btnBack")->trigger();
            QTRY_COMPARE(s->active()->folder(), path(expected));
            QCOMPARE(history->current(), path(expected));
        }
        s->window->commands()->action("btnForward")->trigger();
        QTRY_COMPARE(s->active()->folder(), path("hist/a/b"));
        // After one Forward from hist/a/b, forward holds hist/x/A and then hist/a, nearest first.
        QCOMPARE(history->forwardFolders(), (QStringList{path("hist/x/A"), path("hist/a")}));
    }

    // The keys users of two-pane file managers reach for, each on its
    // command, and no key on two commands.
    void twoPaneKeysReachTheirCommandsAndNoKeyIsTaken() {
        MakeFolder(path("keys"));
        auto s = Start(path("keys"));
        QVERIFY(s);
        // Key and the object name of the action expected to own it.
        const std::pair<QKeySequence, const char*> wanted[] = {
            {QKeySequence(Qt::Key_F7), "mitmCreateDirectory"},   {QKeySequence(Qt::Key_F8), "mitmDelete"},
            {QKeySequence(Qt::SHIFT | Qt::Key_F6), "mitmRename"}, {QKeySequence(Qt::Key_F3), "mitmView"},
            {QKeySequence(Qt::Key_F4), "pmitmOpenWith"},          {QKeySequence(Qt::CTRL | Qt::Key_W), "mitmCloseTab"},
            {QKeySequence(Qt::CTRL | Qt::Key_Q), "mitmExit"},     {QKeySequence(Qt::CTRL | Qt::Key_H), "mitmShowHidden"},
            {QKeySequence(Qt::CTRL | Qt::Key_S), "mitmQuickFilter"}, {QKeySequence(Qt::Key_F5), "mitmRefresh"},
            {QKeySequence(Qt::ALT | Qt::Key_Return), "mitmProperties"},
        };
        // Maps each key's text to the first action that holds it.
        QMap<QString, QString> owner;
        for (QAction* a : s->window->findChildren<QAction*>())
            for (const QKeySequence& k : a->shortcuts()) {
                // Only a key held by two different actions fails; an action listing the same key
                // twice does not.
                if (owner.contains(k.toString()) && owner[k.toString()] != a->objectName())
                    QFAIL(qPrintable(k.toString() + " on " + owner[k.toString()] + " and " + a->objectName()));
                owner[k.toString()] = a->objectName();
            }
        // A wanted key that no action holds gives an empty name and fails the comparison.
        for (const auto& [key, name] : wanted) QCOMPARE(owner.value(key.toString()), QString::fromLatin1(name));
    }

    // Ctrl+S filters the list by part of a name; Escape, or another folder,
    // ends the filter.
    void theQuickFilterNarrowsTheListUntilItEnds() {
        // Two names contain "alp" in different case, and only Alphabet.doc contains "bet" in the
        // middle of its name.
        for (const char* name : {"alpha.txt", "beta.txt", "Alphabet.doc"}) WriteFile(path("qf/") + name, "x");
        MakeFolder(path("qf/sub"));
        auto s = Start(path("qf"));
        QVERIFY(s);
        // Sorted so the comparisons do not depend on the list's sort order.
        const auto sorted = [&] {
            QStringList names = Names(s->active());
            names.sort();
            return names;
        };
        s->window->commands()->action("mitmQuickFilter")->trigger();
        QLineEdit* filter = s->active()->quickFilter();
        QVERIFY(filter->isVisible());
        // Ctrl+S puts focus in the filter, so typing goes straight into it.
        QCOMPARE(QApplication::focusWidget(), filter);
        QTest::keyClicks(filter, "alp");
        // "alp" matches case-insensitively; beta.txt and the folder sub are hidden.
        QCOMPARE(sorted(), (QStringList{"Alphabet.doc", "alpha.txt"}));
        QTest::keyClick(filter, Qt::Key_Escape);
        QVERIFY(!filter->isVisible());
        // Escape hides the filter and brings back every row, the folder included.
        QCOMPARE(sorted(), (QStringList{"Alphabet.doc", "alpha.txt", "beta.txt", "sub"}));
        // Another folder ends it as well.
        s->window->commands()->action("mitmQuickFilter")->trigger();
        QTest::keyClicks(filter, "bet");
        // "bet" matches Alphabet.doc as well as beta.txt: part of a name anywhere, not just at its
        // start.
        QCOMPARE(sorted(), (QStringList{"Alphabet.doc", "beta.txt"}));
        // Changing folder ends the filter: the field is hidden and the model's filter text is
        // cleared.
        QVERIFY(s->browser->ShowFolder(path("qf/sub")));
        QTRY_COMPARE(s->active()->folder(), path("qf/sub"));
        QVERIFY(!filter->isVisible());
        QVERIFY(s->active()->model()->filter().isEmpty());
    }

    void ctrlHShowsAndHidesHiddenFiles() {
        WriteFile(path("hid/.secret"), "x");
        WriteFile(path("hid/plain"), "x");
        auto s = Start(path("hid"));
        QVERIFY(s);
        QAction* toggle = s->window->commands()->action("mitmShowHidden");
        // The first pass sets the opposite of the current state and the second puts it back,
        // whichever state the configuration starts in.
        for (bool shown : {!toggle->isChecked(), toggle->isChecked()}) {
            toggle->trigger();
            QCOMPARE(toggle->isChecked(), shown);
            // Waits, because showing or hiding hidden names lists the folder again.
            QTRY_COMPARE(Names(s->active()).contains(".secret"), shown);
            QVERIFY(Names(s->active()).contains("plain"));
        }
    }

    void historyKeepsNineFoldersBack() {
        QStringList folders;
        for (int i = 0; i < 12; ++i) {
            // Zero-padded to two digits, f00 to f11, so the names sort in creation order.
            folders.append(path(QStringLiteral("h/f%1").arg(i, 2, 10, QChar('0'))));
            MakeFolder(folders.last());
        }
        auto s = Start(path("h"));
        QVERIFY(s);
        QTreeWidgetItem* parent = s->tree()->currentItem();
        // Expanded so childNamed can find the child nodes.
        parent->setExpanded(true);
        // As the user does: selecting nodes of the tree one after another.
        for (int i = 0; i < 12; ++i)
            s->tree()->setCurrentItem(s->browser->tree()->childNamed(parent, QFileInfo(folders[i]).fileName()));
        BrowserHistory* history = s->browser->history();
        QCOMPARE(history->current(), folders[11]);
        QStringList back;
        for (int i = 10; i >= 2; --i)
            back.append(folders[i]);
        // Only nine entries are kept back: f10 down to f02; f01, f00 and the start folder were
        // dropped.
        QCOMPARE(history->backFolders(), back);
        // The drop-down shows the folder name alone, newest first.
        QCOMPARE(s->window->commands()->popBack->actions().constFirst()->text(), QStringLiteral("f10"));

        s->window->commands()->action("btnBack")->trigger();
        QCOMPARE(history->current(), folders[10]);
        QCOMPARE(s->active()->folder(), folders[10]);
        // The entry left by Back goes to Forward.
        QCOMPARE(history->forwardFolders(), QStringList{folders[11]});

        // Three entries back from the drop-down: the skipped ones go forward.
        history->entryClick(s->window->commands()->popBack->actions().at(2));
        QCOMPARE(history->current(), folders[7]);
        QCOMPARE(history->forwardFolders(), (QStringList{folders[8], folders[9], folders[10], folders[11]}));
        QCOMPARE(s->active()->folder(), folders[7]);

        s->window->commands()->action("btnForward")->trigger();
        QCOMPARE(history->current(), folders[8]);
        // A new folder clears Forward.
        s->tree()->setCurrentItem(s->browser->tree()->childNamed(parent, "f00"));
        QCOMPARE(history->forwardFolders(), QStringList());
        QVERIFY(!s->window->commands()->action("btnForward")->isEnabled());
    }

    void favoritesAreAddedOpenedAndKept() {
        MakeFolder(path("fav/Projects"));
        MakeFolder(path("fav/elsewhere"));
        {
            auto s = Start(path("fav/elsewhere"));
            QVERIFY(s);
            auto* add = s->window->findChild<QAction*>("mitmAddFavoriteFolder");
            QVERIFY(add);
            // Answers the folder chooser that the add action opens.
            DialogSeam::queueFolder(path("fav/Projects"));
            add->trigger();
            auto* list = s->window->findChild<QListWidget*>("lvFavoriteFolders");
            QCOMPARE(list->count(), 1);
            // The list shows the folder name; the tooltip holds the full path.
            QCOMPARE(list->item(0)->text(), QStringLiteral("Projects"));
            QCOMPARE(list->item(0)->toolTip(), path("fav/Projects"));

            // The desktop folder is refused through the chooser.
            const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
            // Created so the chooser returns a folder that exists; only its being the desktop
            // causes the refusal.
            MakeFolder(desktop);
            DialogSeam::queueFolder(desktop);
            add->trigger();
            // The chooser itself is recorded too; the refusal comes last.
            QCOMPARE(ShownTexts().constLast(),
                     QStringLiteral("Favorite Folder|You cannot add the 'Desktop' folder to your favorite folders."));
            QCOMPARE(list->count(), 1);

            // Opening it lists it and records it.
            list->setCurrentItem(list->item(0));
            // Opening a favorite lists it in the active tab and adds a history entry.
            s->browser->favorites()->openSelected(false);
            QCOMPARE(s->active()->folder(), path("fav/Projects"));
            QCOMPARE(s->browser->history()->current(), path("fav/Projects"));
            // Exiting writes the favorites to the configuration file the next start reads.
            s->window->mitmExitClick();
        }
        QVERIFY(ReadFile(ConfigPath()).contains(QFile::encodeName(path("fav/Projects"))));
        // Opens over the file just written, with its favorites.
        auto s = Open();
        QVERIFY(s);
        auto* list = s->window->findChild<QListWidget*>("lvFavoriteFolders");
        QCOMPARE(list->count(), 1);
        QCOMPARE(list->item(0)->data(FavoriteFolders::kPathRole).toString(), path("fav/Projects"));

        // A favorite that went away is reported, not opened. (The restart
        // shows the tab of the last exit.)
        const QString shown = s->active()->folder();
        QVERIFY(QDir(path("fav/Projects")).removeRecursively());
        // Clears the recorded messages so the report is the only one shown.
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        list->setCurrentItem(list->item(0));
        s->browser->favorites()->openSelected(false);
        QCOMPARE(ShownTexts(), QStringList{"Folder Not Found|Drovanix could not find the favorite folder you "
                                           "selected.\n\nPlease verify that the folder still exists."});
        QCOMPARE(s->active()->folder(), shown);
    }

    void tabWhoseFolderVanishedShowsTheNearestParent() {
        MakeFolder(path("v/keep/gone/deeper"));
        MakeFolder(path("v/other"));
        auto s = Start(path("v/keep/gone/deeper"));
        QVERIFY(s);
        // A second tab, so the first tab's folder can vanish while the tab is hidden.
        s->tabs()->mitmNewTabClick(true);
        QVERIFY(s->browser->tree()->NavigateTo(path("v/other"), true));
        // Removes gone together with deeper, the first tab's folder.
        QVERIFY(QDir(path("v/keep/gone")).removeRecursively());

        // Bringing the tab forward finds its folder gone and falls back to v/keep, the nearest
        // parent that still exists, updating its caption, rows and tree node.
        s->pager()->setCurrentIndex(0);
        QCOMPARE(s->active()->folder(), path("v/keep"));
        QCOMPARE(s->pager()->tabText(0), QStringLiteral("keep"));
        QCOMPARE(Names(s->active()), QStringList());
        QCOMPARE(s->browser->tree()->NodePath(s->tree()->currentItem()), path("v/keep"));
    }

    void lastTabStaysAndNumbersAreReused() {
        MakeFolder(path("t"));
        auto s = Start(path("t"));
        QVERIFY(s);
        CofferCommands* commands = s->window->commands();
        // With one tab, closing is disabled by the action, refused by the command and ignored from
        // the tab's close button.
        QVERIFY(!commands->action("mitmCloseTab")->isEnabled());
        QVERIFY(!s->tabs()->mitmCloseTabClick());
        emit s->pager()->tabCloseRequested(0);
        QCOMPARE(s->pager()->count(), 1);

        s->tabs()->mitmNewTabClick(true);
        s->tabs()->mitmNewTabClick(true);
        QCOMPARE(s->pager()->count(), 3);
        QVERIFY(commands->action("mitmCloseTab")->isEnabled());
        // Tab frames are numbered in order of creation: the third is fraFileView2.
        QCOMPARE(s->pager()->widget(2)->objectName(), QStringLiteral("fraFileView2"));
        emit s->pager()->tabCloseRequested(1);
        // The tab just opened takes the lowest free number, 1, left by the closed tab.
        TfraFileList* reused = s->tabs()->mitmNewTabClick(true);
        QCOMPARE(reused->objectName(), QStringLiteral("fraFileView1"));
        QCOMPARE(reused->tabNumber(), 1);
        QCOMPARE(s->pager()->tabText(s->pager()->indexOf(reused)), QStringLiteral("New Tab"));

        // Next Tab from the reused tab brings the first tab to the front.
        commands->action("mitmNextTab")->trigger();
        QCOMPARE(s->pager()->currentIndex(), 0);
    }

    void folderWithOnlyHiddenSubfoldersShowsAnEmptyExpandButton() {
        MakeFolder(path("hid/onlyhidden/.secret"));
        MakeFolder(path("hid/plain"));
        // Hidden folders are not shown, so onlyhidden has no visible subfolder.
        auto s = Start(path("hid"), "ShowHiddenFiles=0\n");
        QVERIFY(s);
        QTreeWidgetItem* node = s->browser->tree()->childNamed(s->tree()->currentItem(), "onlyhidden");
        QVERIFY(node);
        // The node still gets a placeholder child, and with it an expand button, although its only
        // subfolder is hidden.
        QCOMPARE(node->childCount(), 1);
        QVERIFY(FolderTree::nodeKind(node->child(0)) & FolderTree::kPlaceholder);
        QCOMPARE(s->browser->tree()->childNamed(s->tree()->currentItem(), "plain")->childCount(), 0);
        node->setExpanded(true);
        // Expanding reads the folder, finds nothing to show and removes the placeholder.
        QCOMPARE(node->childCount(), 0);
    }

    void selectionAndRemovalTextsFollowTheList() {
        MakeFolder(path("sel/sub"));
        // Sizes 1500, 20 and 30 bytes; the folder sub is row 0 and the files follow as rows 1 to
        // 3.
        WriteFile(path("sel/a.bin"), QByteArray(1500, 'a'));
        WriteFile(path("sel/b.bin"), QByteArray(20, 'b'));
        WriteFile(path("sel/c.bin"), QByteArray(30, 'c'));
        auto s = Start(path("sel"));
        QVERIFY(s);
        TfraFileList* frame = s->active();
        auto* panel0 = s->window->findChild<QLabel*>("sbMainPanel0");
        QItemSelectionModel* selection = frame->lvFiles()->selectionModel();
        const auto select = [&](int row) {
            selection->select(frame->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        };
        // Nothing selected: the free space of the folder's volume, and
        // again whenever the selection is gone.
        // (The free part moves with whatever else writes to the disk.)
        const QString total = BrowserTexts::FreeSpaceText(path("sel")).section(", ", 1);
        QVERIFY(total.endsWith(" total"));
        const auto showsFreeSpace = [&] {
            // A number, a unit and " free, ", followed by the unchanging total.
            return panel0->text().contains(QRegularExpression("^[0-9.]+ [A-Za-z]+ free, ")) &&
                   panel0->text().endsWith(total);
        };
        QVERIFY2(showsFreeSpace(), qPrintable(panel0->text()));
        select(1); // a.bin
        // A single file shows its size, 1500 bytes as "1.5 KB", and its modified time.
        QCOMPARE(panel0->text(), QStringLiteral("1.5 KB, ") + frame->model()->entry(1).modified);
        selection->clearSelection();
        QVERIFY2(showsFreeSpace(), qPrintable(panel0->text()));
        select(1);
        select(2);
        select(0);
        // The folder among them counts as a folder, not as a file.
        QCOMPARE(panel0->text(), QStringLiteral("1 Folders, 2 File(s) (1.5 KB)"));
        selection->clearSelection();
        QVERIFY2(showsFreeSpace(), qPrintable(panel0->text()));
        select(2);
        select(3);
        // Files only, b.bin and c.bin: 20 + 30 = 50 bytes, in a different wording from the mixed
        // case.
        QCOMPARE(panel0->text(), QStringLiteral("2 files (50 bytes)"));

        // Removes the selected rows from the list, and the summary in panel 1 is counted again
        // from what remains.
        frame->RemoveSelectedItems();
        QCOMPARE(Names(frame), (QStringList{"sub", "a.bin"}));
        QCOMPARE(s->window->findChild<QLabel*>("sbMainPanel1")->text(),
                 QStringLiteral("1 Folders, 1 File(s) (1.5 KB)"));
        // With the last two rows gone, the selection lands on row 1, now the last row.
        QCOMPARE(frame->selectedRows(), QList<int>{1});
    }

    void volumeThatGoesAwayClosesItsTabs_data() {
        QTest::addColumn<bool>("anotherTab");
        QTest::newRow("another tab remains") << true;
        QTest::newRow("it was the only tab") << false;
    }

    void volumeThatGoesAwayClosesItsTabs() {
        QFETCH(bool, anotherTab);
        MakeFolder(path("vol/sub"));
        MakeFolder(path("elsewhere"));
        auto s = Start(path("elsewhere"));
        QVERIFY(s);
        FolderTree* tree = s->browser->tree();
        // The machine's real volumes, so the tree keeps them while the test volume is added and
        // then taken away.
        const QList<MountedVolumes::Volume> mounted = MountedVolumes::Read();
        MountedVolumes::Volume stick;
        // A volume mounted inside the temporary folder.
        stick.mountPoint = path("vol");
        stick.caption = QStringLiteral("Test Volume");
        stick.kind = DriveNode::Kind::Removable;
        tree->SyncDrives(mounted + QList<MountedVolumes::Volume>{stick});
        const auto captions = [&] {
            QStringList list;
            for (QTreeWidgetItem* root : tree->driveRoots())
                list.append(FolderTree::caption(root));
            return list;
        };
        QVERIFY(captions().contains("Test Volume"));

        // With this tab the volume's folder is shown in a second tab, and the first one stays on
        // elsewhere.
        if (anotherTab) s->tabs()->mitmNewTabClick(true);
        // The volume with the longest mount point holds the path.
        QVERIFY(tree->NavigateTo(path("vol/sub"), true));
        QCOMPARE(FolderTree::caption(DriveNode::root(s->tree()->currentItem())), QStringLiteral("Test Volume"));
        QCOMPARE(s->active()->folder(), path("vol/sub"));

        // Syncing without the test volume removes its root and closes the tabs showing folders on
        // it.
        tree->SyncDrives(mounted);
        QVERIFY(!captions().contains("Test Volume"));
        QCOMPARE(s->pager()->count(), 1);
        // When the volume held the only tab, one tab stays and shows no folder and no caption.
        QCOMPARE(s->active()->folder(), anotherTab ? path("elsewhere") : QString());
        QCOMPARE(s->pager()->tabText(0), anotherTab ? QStringLiteral("elsewhere") : QString());
    }

    void renamingAFolderInTheListRenamesItsTreeNode() {
        MakeFolder(path("ren/old"));
        WriteFile(path("ren/taken"), "x");
        auto s = Start(path("ren"));
        QVERIFY(s);
        FileListModel* model = s->active()->model();
        QTreeWidgetItem* node = s->tree()->currentItem();
        QVERIFY(s->browser->tree()->childNamed(node, "old"));
        // Looked up each time because rows change after a rename.
        const auto rowOf = [&](const QString& name) { return int(Names(s->active()).indexOf(name)); };

        // The test expects setData to return false while the rename still happens, checked on the
        // rows afterwards.
        QVERIFY(!model->setData(model->index(rowOf("old"), 0), "new", Qt::EditRole));
        QTRY_VERIFY(Names(s->active()).contains("new"));
        QVERIFY(QFileInfo(path("ren/new")).isDir());
        // The tree's child node follows the new name, and no node with the old name remains.
        QVERIFY(s->browser->tree()->childNamed(node, "new"));
        QVERIFY(!s->browser->tree()->childNamed(node, "old"));

        // A name that is taken is refused and reported; nothing moves.
        model->setData(model->index(rowOf("new"), 0), "taken", Qt::EditRole);
        // The refusal is shown in one message; the test expects it to start with "RenameFile
        // (80)".
        QTRY_COMPARE(DialogSeam::shown().size(), 1);
        QVERIFY2(DialogSeam::shown().constFirst().text.startsWith("RenameFile (80)"),
                 qPrintable(DialogSeam::shown().constFirst().text));
        QVERIFY(Names(s->active()).contains("new"));
        QVERIFY(QFileInfo(path("ren/new")).isDir());
        QVERIFY(QFileInfo(path("ren/taken")).isFile());
    }

    // A click into a selection of several only selects; renaming starts
    // from F2, the menu, or a slow second click on the one selected item.
    void aClickIntoASelectionNeverStartsARename() {
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(path("sel/") + name, "x");
        auto s = Start(path("sel"));
        QVERIFY(s);
        QTableView* view = s->active()->lvFiles();
        view->setFocus();
        // Several rows selected, so the click below is a click into a selection.
        view->selectAll();
        const QRect cell = view->visualRect(s->active()->model()->index(1, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        // Longer than the double-click interval, so the next input is not read as part of a double
        // click.
        QTest::qWait(QApplication::doubleClickInterval() + 200);
        // Without an editor the keys go to the list, and every name on disk stays the same.
        QTest::keyClicks(view, "ooooo");
        QVERIFY(!qobject_cast<QLineEdit*>(QApplication::focusWidget()));
        QCOMPARE(DiskNames(path("sel")), (QStringList{"a.txt", "b.txt", "c.txt"}));
        // The click left one item selected: a second, slow click edits it.
        QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
        // A second, slow click on the now single selected item starts the editor.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        QTRY_VERIFY(qobject_cast<QLineEdit*>(QApplication::focusWidget()));
    }

    // Enter in the name editor renames, for a folder as for a file; the
    // folder is not opened.
    void enterCommitsARenameOfAFileOrAFolder() {
        MakeFolder(path("ent/folder"));
        WriteFile(path("ent/file.txt"), "x");
        auto s = Start(path("ent"));
        QVERIFY(s);
        QTableView* view = s->active()->lvFiles();
        for (const auto& [from, to] : {std::pair<QString, QString>{"folder", "renamed folder"}, {"file.txt", "renamed.txt"}}) {
            // Selects only the row being renamed, so the rename action applies to it.
            Select(s->active(), {from});
            view->setFocus();
            s->window->commands()->action("mitmRename")->trigger();
            auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
            QVERIFY(editor);
            // Typing then replaces the whole old name.
            editor->selectAll();
            QTest::keyClicks(editor, to);
            QTest::keyClick(editor, Qt::Key_Return);
            QTRY_VERIFY2(QFileInfo::exists(path("ent/") + to), qPrintable(to));
            // The tab still shows ent, so Enter on a folder's editor did not open the folder.
            QCOMPARE(s->active()->folder(), path("ent"));
        }
    }

    // A name that is not UTF-8 is edited with its stray bytes written out,
    // and keeps them where the user did not touch it.
    void aRenameKeepsTheBytesTheUserDidNotTouch() {
        MakeFolder(path("odd"));
        const QByteArray folder = QFile::encodeName(path("odd"));
        WriteFile(path("odd/plain"), "x");
        // Gives the file a name with one byte that is not valid UTF-8, which Qt file calls could
        // not create directly.
        QVERIFY(::rename((folder + "/plain").constData(), (folder + "/odd2\xff.txt").constData()) == 0);
        auto s = Start(path("odd"));
        QVERIFY(s);
        QTableView* view = s->active()->lvFiles();
        QTRY_COMPARE(s->active()->model()->rowCount(), 1);
        view->selectRow(0);
        view->setFocus();
        s->window->commands()->action("mitmRename")->trigger();
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(editor);
        // The stray byte is shown as the text \xff in the editor.
        QCOMPARE(editor->text(), QStringLiteral("odd2\\xff.txt"));
        QTest::keyClick(editor, Qt::Key_End);
        QTest::keyClicks(editor, "x");
        QTest::keyClick(editor, Qt::Key_Return);
        // Only "x" was added at the end, so the new name on disk still holds the raw byte.
        QTRY_VERIFY(::access((folder + "/odd2\xff.txtx").constData(), F_OK) == 0);
    }

    void exitKeepsTheActiveTabsViewAndSort() {
        MakeFolder(path("keep"));
        {
            auto s = Start(path("keep"));
            QVERIFY(s);
            CofferCommands* commands = s->window->commands();
            commands->action("mitmSortBySize")->trigger();
            // The second click on the same sort column reverses it, which the header shows as
            // "Size v".
            commands->action("mitmSortBySize")->trigger();
            commands->action("mitmFileList")->trigger();
            QVERIFY(!s->active()->viewDetails());
            QCOMPARE(s->active()->lvFiles()->model()->headerData(3, Qt::Horizontal).toString(),
                     QStringLiteral("Size v"));
            // Exiting writes the active tab's sort and view to the configuration file.
            s->window->mitmExitClick();
        }
        const QByteArray ini = ReadFile(ConfigPath());
        // Column 3, descending, list view, as keys of the configuration file.
        QVERIFY2(ini.contains("SortColumn=3") && ini.contains("SortAscending=0") && ini.contains("ViewFileDetails=0"),
                 ini.constData());
        // The next start's tabs begin that way.
        auto s = Open();
        QVERIFY(s);
        QCOMPARE(s->active()->sortColumn(), 3);
        QVERIFY(!s->active()->sortAscending());
        QVERIFY(!s->active()->viewDetails());
    }

    void droppingOnTheTreeMovesIntoTheFolder() {
        MakeFolder(path("drop/target"));
        WriteFile(path("drop/a.txt"), "a");
        auto s = Start(path("drop"));
        QVERIFY(s);
        // The node and the point are taken once the tree has settled (a
        // late expansion reads the folder's children again and makes new
        // nodes), and the point must be on the folder: a drop anywhere else
        // would move the file into another folder.
        QPoint at;
        // Retried until the tree settles: a late expansion replaces nodes, and the point must land
        // on the target node itself.
        QVERIFY(QTest::qWaitFor([&] {
            QTreeWidgetItem* target = s->browser->tree()->childNamed(s->tree()->currentItem(), "target");
            if (!target) return false;
            s->tree()->scrollToItem(target);
            at = s->tree()->visualItemRect(target).center();
            return s->tree()->itemAt(at) == target;
        }));
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path("drop/a.txt"))});
        // The drop is only sent after the tree accepts the drag entering.
        QDragEnterEvent over(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(s->tree()->viewport(), &over);
        QVERIFY(over.isAccepted());
        QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(s->tree()->viewport(), &drop);
        // No message: no question was asked before the move.
        QCOMPARE(ShownTexts(), QStringList());
        // One volume: the file moved.
        QVERIFY(!QFileInfo::exists(path("drop/a.txt")));
        QCOMPARE(ReadFile(path("drop/target/a.txt")), QByteArray("a"));
    }

    void cloudRootShowsOnlyWhenTheProxyLibraryLoads_data() {
        QTest::addColumn<bool>("present");
        QTest::newRow("library present") << true;
        QTest::newRow("library absent") << false;
    }

    void cloudRootShowsOnlyWhenTheProxyLibraryLoads() {
        QFETCH(bool, present);
#ifndef DVX_NUBRIDGE_DIR
        // Without the built proxy library only the absent case can run.
        if (present) QSKIP("the proxy library is not built");
        const QString libraryFolder;
#else
        const QString libraryFolder = QStringLiteral(DVX_NUBRIDGE_DIR);
#endif
        // A tree of its own over a default configuration, without the window.
        qel::CofferConfig config;
        QTreeWidget widget;
        FolderTree tree(&widget, config);
        // The temporary folder holds no library, so the cloud root must not appear.
        tree.setLibraryFolders({present ? libraryFolder : m_dir->path()});
        tree.Build();
        QStringList roots;
        for (int i = 0; i < widget.topLevelItemCount(); ++i)
            roots.append(FolderTree::caption(widget.topLevelItem(i)));
        // The first two roots are the same either way.
        QCOMPARE(roots.mid(0, 2), (QStringList{"My Desktop", "My Documents"}));
        QCOMPARE(roots.value(2) == "Google Docs", present);
        // The third root's path is its name followed by a colon, not a folder on disk.
        if (present) QCOMPARE(tree.NodePath(widget.topLevelItem(2)), QStringLiteral("Google Docs:"));
    }

    void renamingAFolderInTheTreeRenamesItOnDiskAndInItsTab() {
        MakeFolder(path("tr/before/inner"));
        auto s = Start(path("tr/before"));
        QVERIFY(s);
        QTreeWidgetItem* node = s->tree()->currentItem();
        QCOMPARE(FolderTree::caption(node), QStringLiteral("before"));
        // Editing a node's caption renames the folder on disk, and the tab showing it follows.
        node->setText(0, "after");
        QVERIFY(QFileInfo(path("tr/after/inner")).isDir());
        QVERIFY(!QFileInfo::exists(path("tr/before")));
        QCOMPARE(FolderTree::caption(node), QStringLiteral("after"));
        QCOMPARE(s->active()->folder(), path("tr/after"));
        QCOMPARE(s->pager()->tabText(0), QStringLiteral("after"));
        QCOMPARE(s->browser->tree()->NodePath(node), path("tr/after"));

        // A failed rename puts the old caption back.
        WriteFile(path("tr/taken"), "x");
        // A file named taken already exists, so the rename fails.
        node->setText(0, "taken");
        QCOMPARE(FolderTree::caption(node), QStringLiteral("after"));
        // Both the caption and the item's visible text go back to the old name, and one message is
        // shown.
        QCOMPARE(node->text(0), QStringLiteral("after"));
        QCOMPARE(DialogSeam::shown().size(), 1);
    }

    void enterOnAFolderOfTheListOpensIt() {
        MakeFolder(path("en/child/grandchild"));
        WriteFile(path("en/file.txt"), "x");
        auto s = Start(path("en"));
        QVERIFY(s);
        QTableView* view = s->active()->lvFiles();
        // Row 0 is the folder child, listed before the file.
        view->setCurrentIndex(view->model()->index(0, 0));
        // Return opens the folder: the list and the tree's current node both follow.
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(s->active()->folder(), path("en/child"));
        QCOMPARE(Names(s->active()), QStringList{"grandchild"});
        QCOMPARE(s->browser->tree()->NodePath(s->tree()->currentItem()), path("en/child"));
    }

    // Typing a name's first letters selects the next name that begins with
    // them, going round to the top after the last one.
    void typeAheadGoesRoundToTheTop() {
        for (const char* name : {"apple.txt", "banana.txt", "avocado.txt", "cherry.txt"})
            WriteFile(path(QStringLiteral("ta/") + QLatin1String(name)), "x");
        auto s = Start(path("ta"));
        QVERIFY(s);
        // The same checks run in the details view and in the list view.
        for (const char* mode : {"mitmFileDetails", "mitmFileList"}) {
            s->window->commands()->action(mode)->trigger();
            QAbstractItemView* view = s->active()->currentView();
            const auto current = [&] { return s->active()->model()->entry(view->currentIndex().row()).name; };
            // Rows sort as apple, avocado, banana, cherry; starting on the last row, "a" goes
            // round to apple at the top.
            view->setCurrentIndex(view->model()->index(int(Names(s->active()).indexOf("cherry.txt")), 0));
            QTest::keyClick(view, Qt::Key_A);
            QCOMPARE(current(), QStringLiteral("apple.txt"));
            // Waiting past the input interval makes the next key start a new search rather than
            // extend the typed text.
            QTest::qWait(QApplication::keyboardInputInterval() + 50);
            QTest::keyClick(view, Qt::Key_A);
            QCOMPARE(current(), QStringLiteral("avocado.txt"));
            QTest::qWait(QApplication::keyboardInputInterval() + 50);
            QTest::keyClick(view, Qt::Key_A);
            // From avocado no later name begins with "a", so the search goes round to apple.
            QCOMPARE(current(), QStringLiteral("apple.txt"));
            QTest::qWait(QApplication::keyboardInputInterval() + 50);
            QTest::keyClicks(view, "ch");
            QCOMPARE(current(), QStringLiteral("cherry.txt"));
            QTest::qWait(QApplication::keyboardInputInterval() + 50);
            // The same letter typed quickly steps through the names it begins.
            QTest::keyClicks(view, "aa");
            // From cherry, the first "a" gives apple and the second, typed quickly, steps on to
            // avocado.
            QCOMPARE(current(), QStringLiteral("avocado.txt"));
            QTest::qWait(QApplication::keyboardInputInterval() + 50);
            // Names are searched wherever in the row the user clicked last.
            view->setCurrentIndex(view->model()->index(int(Names(s->active()).indexOf("cherry.txt")), 3));
            QTest::keyClick(view, Qt::Key_B);
            QCOMPARE(current(), QStringLiteral("banana.txt"));
            QTest::qWait(QApplication::keyboardInputInterval() + 50);
        }
    }

    // Commands act on what the active tab shows, never on the folder of a
    // tree node the user does not see listed.
    void commandsActOnlyOnWhatTheActiveTabShows() {
        MakeFolder(path("b/inner"));
        WriteFile(path("b/a.txt"), "x");
        auto s = Start(path("b"));
        QVERIFY(s);
        CofferCommands* commands = s->window->commands();
        // The new tab shows the same folder as the tab it came from.
        commands->action("mitmNewTab")->trigger();
        QCOMPARE(s->pager()->count(), 2);
        QCOMPARE(s->active()->folder(), path("b"));
        QCOMPARE(Names(s->active()), (QStringList{"inner", "a.txt"}));
        QVERIFY(commands->action("mitmEncrypt")->isEnabled());

        // A tab that shows nothing (as a tab of the tabs' own making does
        // before anything is chosen): nothing that needs a folder runs.
        s->tabs()->mitmNewTabClick(false);
        QCOMPARE(s->active()->folder(), QString());
        QCOMPARE(s->browser->selectedFolder(), QString());
        for (const char* name : {"mitmEncrypt", "mitmDecrypt", "mitmDelete", "mitmPaste", "mitmCut", "mitmCopy",
                                 "mitmRename", "mitmCreateDirectory", "btnEncrypt", "btnDelete"})
            QVERIFY2(!commands->action(name)->isEnabled(), name);
        // A Yes is ready in case a confirmation were asked; the file is still there and no message
        // was shown, so Delete did nothing.
        DialogSeam::queueAnswer(QMessageBox::Yes);
        s->browser->batchCommands()->mitmDeleteClick();
        QVERIFY(QFileInfo(path("b/a.txt")).isFile());
        QCOMPARE(ShownTexts(), QStringList());
    }

    void navigationReachesAFolderMadeAfterListingOrSaysItCannot() {
        MakeFolder(path("n/one"));
        MakeFolder(path("n/two"));
        auto s = Start(path("n"), "ShowHiddenFiles=0\n");
        QVERIFY(s);
        QVERIFY(s->browser->tree()->FindNodeForPath(path("n")));
        // Made by another process after the first listing, so the tree does not yet know these
        // folders.
        QCOMPARE(QProcess::execute(QStringLiteral("mkdir"), {path("n/late"), path("n/.hidden")}), 0);

        // Opening still reaches the unlisted folder and makes its tree node.
        QVERIFY(s->browser->favorites()->open(path("n/late"), false));
        QCOMPARE(s->active()->folder(), path("n/late"));
        QCOMPARE(s->browser->tree()->NodePath(s->tree()->currentItem()), path("n/late"));
        QCOMPARE(ShownTexts(), QStringList());

        // Hidden while hidden files are not shown: said, and the tab stays.
        QVERIFY(!s->browser->favorites()->open(path("n/.hidden"), false));
        QCOMPARE(s->active()->folder(), path("n/late"));
        QCOMPARE(ShownTexts().size(), 1);
        QVERIFY(ShownTexts().constFirst().startsWith("Folder Not Found|Drovanix cannot show the folder '" +
                                                     path("n/.hidden") + "'."));
    }

    void keysPathBarAndTitleFollowTheActiveFolder() {
        MakeFolder(path("k/sub/deeper"));
        MakeFolder(path("k/other"));
        auto s = Start(path("k/sub/deeper"));
        QVERIFY(s);
        // The window must be active for its key presses to reach it.
        s->window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s->window.get()));
        auto* bar = s->window->findChild<QLineEdit*>("edtPath");
        QVERIFY(bar);
        QCOMPARE(bar->text(), path("k/sub/deeper"));
        // The title is the folder name followed by the application's display name.
        QCOMPARE(s->window->windowTitle(), "deeper - " + QGuiApplication::applicationDisplayName());
        QVERIFY(s->window->commands()->action("btnUp")->isEnabled());
        // A first start's favorites pane is a list, not one row.
        auto* favorites = s->window->findChild<QListWidget*>("lvFavoriteFolders");
        // The favorites pane starts at least three text lines tall.
        QVERIFY(s->window->findChild<QSplitter*>("splDirList")->sizes().value(0) >=
                3 * favorites->fontMetrics().height());

        QWidget* list = s->active()->currentView();
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Up, Qt::AltModifier);
        QCOMPARE(s->active()->folder(), path("k/sub"));
        // Backspace in the list goes up, like Alt+Up.
        QTest::keyClick(s->active()->currentView(), Qt::Key_Backspace);
        QCOMPARE(s->active()->folder(), path("k"));
        QCOMPARE(bar->text(), path("k"));
        QCOMPARE(s->window->windowTitle(), "k - " + QGuiApplication::applicationDisplayName());
        // Alt+Left goes back to k/sub and Alt+Right forward again to k.
        QTest::keyClick(s->active()->currentView(), Qt::Key_Left, Qt::AltModifier);
        QCOMPARE(s->active()->folder(), path("k/sub"));
        QTest::keyClick(s->active()->currentView(), Qt::Key_Right, Qt::AltModifier);
        QCOMPARE(s->active()->folder(), path("k"));

        // Ctrl+L, a typed folder and Enter; Backspace edits the text there.
        QTest::keyClick(s->active()->currentView(), Qt::Key_L, Qt::ControlModifier);
        QVERIFY(bar->hasFocus());
        QTest::keyClicks(bar, path("k/other") + "x");
        // In the path bar Backspace only deletes the extra "x" and does not go up.
        QTest::keyClick(bar, Qt::Key_Backspace);
        QTest::keyClick(bar, Qt::Key_Return);
        QCOMPARE(s->active()->folder(), path("k/other"));
        QCOMPARE(ShownTexts(), QStringList());
        // A folder that is not there is said, and nothing moves.
        bar->setFocus();
        // A folder that does not exist: one message, the tab stays where it was, and the typed
        // text is left in the bar.
        bar->setText(path("k/missing"));
        QTest::keyClick(bar, Qt::Key_Return);
        QCOMPARE(s->active()->folder(), path("k/other"));
        QCOMPARE(ShownTexts().size(), 1);
        // The typed text stays for the user to correct.
        QCOMPARE(bar->text(), path("k/missing"));
        // Set only when screenshots are wanted; it changes nothing that the test checks.
        if (qEnvironmentVariableIsSet("DVX_SHOT_DIR")) {
            s->window->resize(1100, 640);
            s->window->grab().save(qEnvironmentVariable("DVX_SHOT_DIR") + "/window-path-bar.png");
        }
    }

    void listViewShowsLongNamesWhole() {
        const QString longName = QStringLiteral("a rather long file name that needs room.txt");
        WriteFile(path("lv/b.txt"), "b");
        WriteFile(path("lv/" + longName), "x");
        auto s = Start(path("lv"));
        QVERIFY(s);
        s->window->resize(1100, 600);
        s->window->commands()->action("mitmFileList")->trigger();
        QListView* view = s->active()->lvFilesList();
        QTRY_VERIFY(view->isVisible());
        const int row = int(Names(s->active()).indexOf(longName));
        QVERIFY(row >= 0);
        // The item's cell must be wider than the full name's text, so the name is not cut short.
        QVERIFY(view->visualRect(s->active()->model()->index(row, 0)).width() >
                view->fontMetrics().horizontalAdvance(longName));
    }

    void hintsGiveThePanelsBackAfterAWhile() {
        MakeFolder(path("h"));
        auto s = Start(path("h"));
        QVERIFY(s);
        auto* bar = s->window->statusBar();
        QStatusTipEvent tip(QStringLiteral("Click the right mouse button to add a Favorite Folder"));
        // A status tip replaces the panels with its text for a while.
        QCoreApplication::sendEvent(s->window.get(), &tip);
        QCOMPARE(bar->currentMessage(), tip.tip());
        // After kStatusTipMs the message clears and the panels show again.
        QTRY_COMPARE_WITH_TIMEOUT(bar->currentMessage(), QString(), TfrmCoffer::kStatusTipMs + 3000);
        QVERIFY(s->window->findChild<QLabel*>("sbMainPanel1")->isVisible());
    }

    // Whether a tab's folder is still there is found out on a worker: a tab
    // on a slow volume comes to the front while the window goes on, and
    // shows its folder once the volume answers.
    void aTabOnASlowVolumeComesToTheFrontWhileTheWindowGoesOn() {
        MakeFolder(path("slowvol/tabdir/inner"));
        WriteFile(path("slowvol/tabdir/a.txt"), "a");
        MakeFolder(path("here"));
        auto s = Start(path("slowvol/tabdir"));
        QVERIFY(s);
        FolderTree* tree = s->browser->tree();
        s->tabs()->mitmNewTabClick(true);
        QVERIFY(tree->NavigateTo(path("here"), true));
        QVERIFY(WaitForListing(s->browser));
        // From here a read that takes longer than the quick-read time shows its rows later instead
        // of being waited for.
        const LateRows late;
        {
            // beforeLook holds each look of the walk at tabdir, so checking whether the tab's
            // folder still exists stays blocked.
            ReadGate gate("/tabdir", &FolderReader::beforeLook);
            s->pager()->setCurrentIndex(0);
            // Bringing the tab forward starts a navigation that is still going on.
            QVERIFY(tree->navigating());
            bool fired = false;
            // A zero-delay timer fires while the worker is blocked, so the window's event loop
            // keeps running.
            QTimer::singleShot(0, s->window.get(), [&] { fired = true; });
            QTRY_VERIFY(fired);
            gate.release();
            QTRY_VERIFY(!tree->navigating());
        }
        QCOMPARE(tree->NodePath(tree->tree()->currentItem()), path("slowvol/tabdir"));
        QVERIFY(WaitForListing(s->browser));
        QCOMPARE(s->active()->folder(), path("slowvol/tabdir"));
        QCOMPARE(Names(s->active()), (QStringList{"inner", "a.txt"}));
    }

    void tabsAndTheirFoldersComeBackAtTheNextStart_data() {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<QStringList>("expected");
        // Tab folders listed in tab order.
        QTest::newRow("restored by default") << QByteArray() << QStringList{"r/one", "r/two"};
        // With RestoreTabs=0 only the start folder is shown at the next start.
        QTest::newRow("setting off") << QByteArray("RestoreTabs=0\n") << QStringList{"r/start"};
    }
    void tabsAndTheirFoldersComeBackAtTheNextStart() {
        QFETCH(QByteArray, setting);
        QFETCH(QStringList, expected);
        MakeFolder(path("r/one"));
        MakeFolder(path("r/two"));
        MakeFolder(path("r/start"));
        {
            auto s = Start(path("r/start"), setting);
            QVERIFY(s);
            QVERIFY(s->browser->ShowFolder(path("r/one")));
            s->window->commands()->action("mitmNewTab")->trigger();
            QVERIFY(s->browser->ShowFolder(path("r/two")));
            // Exiting writes the open tabs to the configuration file.
            s->window->mitmExitClick();
        }
        // Every folder read off the window's thread, as on a loaded machine:
        // each tab still comes back on its own folder.
        struct AllLate {
            AllLate() { FolderReader::quickRead() = std::chrono::milliseconds(0); }
            // Puts back the setting that waits for every read when the test ends, whatever
            // happened.
            ~AllLate() { LateRows::WaitForEveryRead(); }
        } allLate;
        auto s = Open();
        QVERIFY(s);
        QStringList wanted;
        for (const QString& folder : expected)
            wanted.append(path(folder));
        const auto folders = [&] {
            QStringList shown;
            for (int i = 0; i < s->pager()->count(); ++i)
                shown.append(s->tabs()->frame(i)->folder());
            return shown;
        };
        // Retried, because the tabs' folders may come back after Open returns.
        QTRY_COMPARE(folders(), wanted);
        // The last tab is the one in front.
        QCOMPARE(s->active()->folder(), wanted.constLast());
    }

    void foldersDroppedBesideTheFavoritesBecomeFavorites() {
        MakeFolder(path("fd/one"));
        MakeFolder(path("fd/two"));
        WriteFile(path("fd/file.txt"), "x");
        auto s = Start(path("fd"));
        QVERIFY(s);
        auto* list = s->window->findChild<QListWidget*>("lvFavoriteFolders");
        // Near the bottom left of the list's viewport, below any rows, where a drop adds
        // favorites.
        const QPoint beside(5, list->viewport()->height() - 5);
        const auto drop = [&](const QStringList& paths) {
            QMimeData mime;
            QList<QUrl> urls;
            for (const QString& p : paths)
                urls.append(QUrl::fromLocalFile(p));
            mime.setUrls(urls);
            QDragEnterEvent enter(beside, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(list->viewport(), &enter);
            // A refused entering means the drop is not sent.
            if (!enter.isAccepted()) return false;
            QDropEvent dropped(beside, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(list->viewport(), &dropped);
            return true;
        };
        // A file among them refuses the whole drop.
        QVERIFY(!drop({path("fd/one"), path("fd/file.txt")}));
        QCOMPARE(list->count(), 0);
        QVERIFY(drop({path("fd/two"), path("fd/one")}));
        QStringList captions;
        for (int i = 0; i < list->count(); ++i)
            captions.append(list->item(i)->text());
        // The test expects one before two, although two was dropped first.
        QCOMPARE(captions, (QStringList{"one", "two"}));
        // Both favorites are also in the configuration.
        QCOMPARE(s->config->FavoriteCount(), 2);
    }
    void aSlowFolderShowsReadingWhileTheWindowGoesOn() {
        MakeFolder(path("quick"));
        MakeFolder(path("slow/sub"));
        WriteFile(path("slow/a.txt"), "1");
        WriteFile(path("slow/b.txt"), "22");
        // By size, largest first: the late rows are sorted too.
        auto s = Start(path("quick"), "SortColumn=3\nSortAscending=0\n");
        QVERIFY(s);
        auto* panel1 = s->window->findChild<QLabel*>("sbMainPanel1");
        auto* reading = s->active()->findChild<QLabel*>("lblReading");
        QVERIFY(reading);
        QVERIFY(!reading->isVisible());

        const LateRows late;
        // Reads of the slow folder wait until release.
        ReadGate gate("/slow");
        // Navigation returns at once although the folder is still being read.
        QVERIFY(s->browser->tree()->NavigateTo(path("slow"), true));
        QVERIFY(s->active()->reading());
        QCOMPARE(panel1->text(), QStringLiteral("Reading..."));
        QVERIFY(reading->isVisible());
        // The tab's caption already shows the new folder while its rows are empty.
        QCOMPARE(s->pager()->tabText(0), QStringLiteral("slow"));
        QCOMPARE(Names(s->active()), QStringList());
        // The window's own timers run while the folder is read.
        bool fired = false;
        QTimer::singleShot(20, s->window.get(), [&] { fired = true; });
        QTRY_VERIFY(fired);
        QVERIFY(s->active()->reading());

        gate.release();
        QVERIFY(WaitForListing(s->browser));
        // The folder first, then b.txt (2 bytes) before a.txt (1 byte).
        QCOMPARE(Names(s->active()), (QStringList{"sub", "b.txt", "a.txt"}));
        QCOMPARE(panel1->text(), QStringLiteral("1 Folders, 2 File(s) (3 bytes)"));
        QVERIFY(!reading->isVisible());
        QVERIFY(s->active()->lvFiles()->isVisible());
        QCOMPARE(s->active()->folder(), path("slow"));
        QCOMPARE(ShownTexts(), QStringList());
    }

    void aFolderLeftWhileItIsReadNeverShowsItsRows() {
        MakeFolder(path("other"));
        WriteFile(path("other/o.txt"), "o");
        MakeFolder(path("slow"));
        WriteFile(path("slow/s.txt"), "s");
        auto s = Start(path("other"));
        QVERIFY(s);
        auto* panel1 = s->window->findChild<QLabel*>("sbMainPanel1");
        const LateRows late;
        {
            // Leaving this scope releases the gate, and the slow read then ends.
            ReadGate gate("/slow");
            QVERIFY(s->browser->tree()->NavigateTo(path("slow"), true));
            QVERIFY(s->active()->reading());
            // Going to other while slow is blocked: other's read is not held and shows its rows.
            QVERIFY(s->browser->tree()->NavigateTo(path("other"), true));
            QVERIFY(WaitForListing(s->browser));
            QCOMPARE(Names(s->active()), QStringList{"o.txt"});
        }
        // The slow read ends now; its rows must not replace the ones shown.
        QTest::qWait(300);
        QCOMPARE(Names(s->active()), QStringList{"o.txt"});
        QCOMPARE(s->active()->folder(), path("other"));
        // 0 folders and 1 file of 1 byte, the summary of other.
        QCOMPARE(panel1->text(), QStringLiteral("0 Folders, 1 File(s) (1 bytes)"));

        // A folder that goes away while it is read says so once.
        ReadGate gate("/slow");
        QVERIFY(s->browser->tree()->NavigateTo(path("slow"), true));
        QVERIFY(s->active()->reading());
        // The folder goes away while its read is held.
        QVERIFY(QDir(path("slow")).removeRecursively());
        gate.release();
        QVERIFY(WaitForListing(s->browser));
        // One message naming the folder, and an empty list.
        QCOMPARE(ShownTexts().size(), 1);
        QVERIFY2(ShownTexts().constFirst().contains(path("slow")), qPrintable(ShownTexts().join('\n')));
        QCOMPARE(Names(s->active()), QStringList());
    }

    void aSlowRefreshKeepsTheRowsAndWhatTheUserSelectsMeanwhile() {
        MakeFolder(path("slow"));
        WriteFile(path("slow/a.txt"), "a");
        WriteFile(path("slow/b.txt"), "b");
        auto s = Start(path("slow"));
        QVERIFY(s);
        TfraFileList* frame = s->active();
        // Row 1 is b.txt, the user's selection before the refresh.
        frame->lvFiles()->selectRow(1);
        auto* panel1 = s->window->findChild<QLabel*>("sbMainPanel1");
        const LateRows late;
        ReadGate gate("/slow");
        // Added after the listing, so only the refresh can show it.
        WriteFile(path("slow/c.txt"), "c");
        s->browser->Refresh(false);
        QVERIFY(frame->reading());
        // The status bar keeps the folder's summary for as long as a quick
        // read may take, then says why the rows have not changed.
        QCOMPARE(panel1->text(), QStringLiteral("0 Folders, 2 File(s) (2 bytes)"));
        QTRY_COMPARE(panel1->text(), QStringLiteral("Reading..."));
        // The old rows and the selection stay visible during the read.
        QCOMPARE(Names(frame), (QStringList{"a.txt", "b.txt"}));
        QVERIFY(frame->lvFiles()->isVisible());
        QCOMPARE(frame->viewState().selected, QStringList{"b.txt"});
        // The user's new choice while the read is held.
        frame->lvFiles()->selectRow(0);

        gate.release();
        QVERIFY(WaitForListing(s->browser));
        QCOMPARE(Names(frame), (QStringList{"a.txt", "b.txt", "c.txt"}));
        // The new rows keep what the user chose during the read, not the selection from before the
        // refresh.
        QCOMPARE(frame->viewState().selected, QStringList{"a.txt"});
        QCOMPARE(frame->viewState().current, QStringLiteral("a.txt"));
        QCOMPARE(panel1->text(), QStringLiteral("0 Folders, 3 File(s) (3 bytes)"));
    }

    // Expanding a node reads its folder on a worker too: a slow one says
    // "Reading..." under the node while the window goes on, then shows its
    // sub-folders, each with an expand button only when it has sub-folders.
    void aSlowFolderExpandsInTheTreeWhileTheWindowGoesOn() {
        MakeFolder(path("start"));
        MakeFolder(path("slowtree/a/inner"));
        MakeFolder(path("slowtree/b"));
        auto s = Start(path("start"));
        QVERIFY(s);
        FolderTree* tree = s->browser->tree();
        QTreeWidgetItem* node = tree->FindNodeForPath(path("slowtree"));
        QVERIFY(node);
        // Before expanding, the node has only the placeholder child.
        QCOMPARE(node->childCount(), 1);

        const LateRows late;
        ReadGate gate("/slowtree");
        node->setExpanded(true);
        // Expanding while the read is held shows one "Reading..." child under the node.
        QCOMPARE(node->childCount(), 1);
        QCOMPARE(node->child(0)->text(0), QStringLiteral("Reading..."));
        bool fired = false;
        QTimer::singleShot(0, [&] { fired = true; });
        QTRY_VERIFY(fired);

        gate.release();
        // a gets a placeholder child because it has a subfolder; b, having none, gets no expand
        // button.
        QTRY_COMPARE(node->childCount(), 2);
        QCOMPARE(node->child(0)->text(0), QStringLiteral("a"));
        QCOMPARE(node->child(0)->childCount(), 1);
        QCOMPARE(node->child(1)->text(0), QStringLiteral("b"));
        QCOMPARE(node->child(1)->childCount(), 0);
    }

    void aSlowFolderOnTheWayToAnotherLeavesTheWindowGoingOn() {
        MakeFolder(path("start"));
        MakeFolder(path("vol/deep/target/inner"));
        WriteFile(path("vol/deep/target/t.txt"), "t");
        MakeFolder(path("vol/other"));
        MakeFolder(path("vol2/x"));
        MakeFolder(path("vol3/y"));
        auto s = Start(path("start"));
        QVERIFY(s);
        FolderTree* tree = s->browser->tree();
        QTreeWidgetItem* vol = tree->FindNodeForPath(path("vol"));
        QVERIFY(vol);
        const LateRows late;
        {
            // Matches only the path of vol itself; vol/deep and vol2 are not held.
            ReadGate gate("/vol");
            // NavigateTo returns true while still walking, and the active tab keeps its old
            // folder.
            QVERIFY(tree->NavigateTo(path("vol/deep/target"), true));
            QVERIFY(tree->navigating());
            QVERIFY(vol->isExpanded());
            QCOMPARE(vol->childCount(), 1);
            QCOMPARE(vol->child(0)->text(0), QStringLiteral("Reading..."));
            QCOMPARE(s->active()->folder(), path("start"));
            bool fired = false;
            QTimer::singleShot(0, s->window.get(), [&] { fired = true; });
            QTRY_VERIFY(fired);

            gate.release();
            QTRY_VERIFY(!tree->navigating());
            QVERIFY(WaitForListing(s->browser));
            // Once the walk ends, the tree's current node, the tab's folder and its rows all
            // follow the target.
            QCOMPARE(tree->NodePath(tree->tree()->currentItem()), path("vol/deep/target"));
            QCOMPARE(s->active()->folder(), path("vol/deep/target"));
            QCOMPARE(Names(s->active()), (QStringList{"inner", "t.txt"}));
            // vol's placeholder is replaced by its real children.
            QCOMPARE(vol->childCount(), 2);
            QCOMPARE(vol->child(0)->text(0), QStringLiteral("deep"));
            QCOMPARE(vol->child(1)->text(0), QStringLiteral("other"));
        }

        // A node the user chooses meanwhile stays chosen; what was read
        // still goes into the tree.
        QTreeWidgetItem* vol2 = tree->FindNodeForPath(path("vol2"));
        QVERIFY(vol2);
        ReadGate gate("/vol2");
        QVERIFY(tree->NavigateTo(path("vol2/x"), true));
        QVERIFY(tree->navigating());
        // The user chooses another node while the walk is held.
        tree->tree()->setCurrentItem(tree->FindNodeForPath(path("start")));
        QVERIFY(WaitForListing(s->browser));
        gate.release();
        QTRY_VERIFY(!tree->navigating());
        // Gives a late result time to move the selection; it must not.
        QTest::qWait(100);
        QCOMPARE(tree->NodePath(tree->tree()->currentItem()), path("start"));
        QCOMPARE(s->active()->folder(), path("start"));
        // vol2's children are still filled in from what was read.
        QCOMPARE(vol2->childCount(), 1);
        QCOMPARE(vol2->child(0)->text(0), QStringLiteral("x"));

        // Another navigation meanwhile wins: the slow one never arrives.
        QTreeWidgetItem* vol3 = tree->FindNodeForPath(path("vol3"));
        QVERIFY(vol3);
        {
            ReadGate slow("/vol3");
            QVERIFY(tree->NavigateTo(path("vol3/y"), true));
            QVERIFY(tree->navigating());
            // A second navigation replaces the held one and ends at once, since vol2 is already
            // read.
            QVERIFY(tree->NavigateTo(path("vol2"), true));
            QVERIFY(!tree->navigating());
            QVERIFY(WaitForListing(s->browser));
            QCOMPARE(s->active()->folder(), path("vol2"));
            QVERIFY(!vol3->isExpanded());
            // vol3 is left unexpanded with its placeholder.
            QCOMPARE(vol3->child(0)->text(0), FolderTree::kPlaceholderCaption);
        }
        QTest::qWait(100);
        QCOMPARE(s->active()->folder(), path("vol2"));
        QCOMPARE(tree->NodePath(tree->tree()->currentItem()), path("vol2"));
        // After the gate opens, vol3 still has only its placeholder: the abandoned read changes
        // nothing.
        QCOMPARE(vol3->childCount(), 1);
        QCOMPARE(vol3->child(0)->text(0), FolderTree::kPlaceholderCaption);

        // A folder that is not there is known at once.
        QVERIFY(!tree->NavigateTo(path("nowhere"), true));
        QVERIFY(!tree->navigating());
    }
};

// Creates the application and runs each slot in turn, with init before every test.
QTEST_MAIN(FileBrowserTest)
#include "test_FileBrowser.moc"
