// The window's clipboard through its own actions, offscreen, over folders
// the tests build: Cut and Copy, Paste, Quick Paste, the secure move across
// volumes, the decryption of files that leave an auto-encrypt folder, and
// dropping onto the tree, the lists, the tabs and the favorites.

#include "BrowserTestSupport.h"
#include "FakeKeyService.h"

#include "gui/commands/BatchJob.h"
#include "gui/commands/ClipboardCommands.h"
#include "gui/window/CofferCommands.h"
#include "gui/browser/FavoriteFolders.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FolderTree.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/FileJobLock.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/TfrmCopyProgress.h"
#include "gui/commands/WindowHost.h"
#include "fileops/FileProtection.h"

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QLabel>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTableView>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>

#include <atomic>

using namespace browsertest;

namespace {

// Adds shortcuts to the started window: each helper reaches the front tab's file list, the folder
// tree's widget or the clipboard commands through browser at the moment it is called.
struct Started : StartedWindow {

    // Follows whichever tab is at the front when called, so after a tab switch it returns a
    // different frame; tests compare it with frame(0) to check which tab came forward.
    TfraFileList* active() const { return browser->tabs()->ActiveFileList(); }
    QTreeWidget* tree() const { return browser->tree()->tree(); }
    ClipboardCommands* clip() const { return browser->clipboard(); }

    // As the user would: the command is there and enabled when it is run.
    void run(const char* action) const {
        // When the name is unknown, QVERIFY2 records the failure and returns from run only, so
        // trigger is never called on a null action but the calling test goes on.
        QAction* a = window->commands()->action(QLatin1String(action));
        QVERIFY2(a, action);
        // A disabled QAction ignores trigger(), so the action is switched on first rather than
        // relying on the enabled state the window computed for its selection and focus.
        a->setEnabled(true);
        a->trigger();
    }
    // The tests wrap each call in QVERIFY, so a navigation that returns false ends the test before
    // anything is pasted into the wrong folder.
    bool go(const QString& folder) const { return browser->tree()->NavigateTo(folder, true); }
    // Selects the named rows of the active list and gives the list the
    // focus, so Cut and Copy take the rows.
    void selectInList(const QStringList& names) const {
        // Matching is by entry name; a name with no row is skipped without notice, so a misspelled
        // name leaves an empty or smaller selection.
        TfraFileList* page = active();
        QItemSelectionModel* selection = page->lvFiles()->selectionModel();
        // Clearing first makes the selection exactly the named rows, whatever the list had
        // selected before.
        selection->clearSelection();
        for (int row = 0; row < page->model()->rowCount(); ++row)
            if (names.contains(page->model()->entry(row).name))
                selection->select(page->model()->index(row, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The focus goes to currentView, not always to lvFiles, so whichever view the list shows
        // takes the command.
        page->currentView()->setFocus();
    }
    // With no rows selected and the tree focused, Cut takes the folder shown in the tree: the tree
    // test below finds no names and the current folder as the source.
    void focusTree() const {
        active()->lvFiles()->selectionModel()->clearSelection();
        tree()->setFocus();
    }
};

// Returns null when the window cannot be started or does not become active, and every test checks
// that with QVERIFY(s) before going on.
std::unique_ptr<Started> Start(const QString& startFolder) {
    auto s = StartWindow<Started>(startFolder);
    if (!s) return nullptr;
    s->window->activateWindow();
    // Waiting for activation lets the focus set by selectInList and focusTree land in an active
    // window, where the commands read it.
    if (!QTest::qWaitForWindowActive(s->window.get())) return nullptr;
    return s;
}

// Hidden and system entries count, and . and .. do not, so a comparison with an expected list
// catches any stray file a paste leaves behind.
QStringList Names(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// lstat reports a link itself rather than what it points to; when the call fails, st stays
// zero-filled and the result is 0.
ino_t Inode(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_ino;
}

// The captions of a tree node's children.
QStringList ChildTexts(const QTreeWidgetItem* node) {
    // Reads column 0 of the direct children only; deeper levels are not walked.
    QStringList texts;
    for (int i = 0; i < node->childCount(); ++i)
        texts.append(node->child(i)->text(0));
    return texts;
}

} // namespace

// Each private slot is one test over folders built under m_dir, which FreshStart sets up again
// before every test.
class ClipboardTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // Joins with a forward slash, so relative may hold subfolders such as "pi/src/f.txt".
    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

private slots:
    // QtTest calls init before every test function, so each test starts from FreshStart's state
    // rather than from the folders an earlier test left.
    void init() {
        FreshStart(m_dir);
    }

    void aCutIsPastedOnceAndACopyAgainAndAgain() {
        WriteFile(path("src/a.txt"), "alpha");
        WriteFile(path("src/b.txt"), "beta");
        MakeFolder(path("one"));
        MakeFolder(path("two"));
        auto s = Start(path("src"));
        QVERIFY(s);

        s->selectInList({"a.txt"});
        // Confirms the list, not the tree, holds the focus, so Cut takes the selected row rather
        // than the current folder.
        QVERIFY(s->browser->listIsActiveControl());
        s->run("mitmCut");
        QVERIFY(s->clip()->cutFlag());
        QCOMPARE(s->clip()->sourceFolder(), path("src"));
        QCOMPARE(s->clip()->names(), QStringList{"a.txt"});
        // The cut entry looks disabled until it is pasted.
        QVERIFY(s->active()->model()->isCut(0));
        // Rows are in name order here, a.txt at 0 and b.txt at 1, so only the cut row is marked.
        QVERIFY(!s->active()->model()->isCut(1));

        // Pasted from a tab of its own: the tab that shows the source is
        // listed again when it comes to the front.
        s->browser->tabs()->mitmNewTabClick(true);
        QVERIFY(s->go(path("one")));
        s->run("mitmPaste");
        QVERIFY(s->browser->tabs()->frame(0)->needsRefresh);
        QCOMPARE(Names(path("one")), QStringList{"a.txt"});
        QCOMPARE(ReadFile(path("one/a.txt")), QByteArray("alpha"));
        QCOMPARE(Names(path("src")), QStringList{"b.txt"});
        // A pasted cut empties the clipboard entirely, which is why the paste into "two" below
        // finds nothing to do.
        QCOMPARE(s->clip()->sourceFolder(), QString());
        QCOMPARE(s->clip()->names(), QStringList());
        QVERIFY(!s->clip()->cutFlag());
        // A second paste has nothing to paste.
        QVERIFY(s->go(path("two")));
        // The popup-menu variant of Paste goes through the same empty clipboard.
        s->run("pmitmPaste");
        QCOMPARE(Names(path("two")), QStringList());

        QVERIFY(s->go(path("src")));
        s->selectInList({"b.txt"});
        s->run("pmitmCopy");
        QVERIFY(!s->clip()->cutFlag());
        // A copy leaves the row as it is; only a cut marks rows.
        QVERIFY(!s->active()->model()->isCut(0));
        // The same copy pastes into both folders in turn, and the source stays.
        for (const char* target : {"one", "two"}) {
            QVERIFY(s->go(path(target)));
            s->run("mitmPaste");
            QCOMPARE(ReadFile(path(target) + "/b.txt"), QByteArray("beta"));
        }
        QCOMPARE(s->clip()->names(), QStringList{"b.txt"});
        QCOMPARE(ReadFile(path("src/b.txt")), QByteArray("beta"));
        // ShownTexts holds the texts of the messages shown during the test; an empty list means no
        // message or question came up.
        QCOMPARE(ShownTexts(), QStringList());
    }

    // A tab that shows the folder a paste went into (by Quick Paste, from
    // another tab) shows what arrived, and counts it, when it comes to the
    // front.
    void aTabShowingThePastedIntoFolderShowsWhatArrived() {
        WriteFile(path("pi/src/f.txt"), "f");
        MakeFolder(path("pi/dst"));
        auto s = Start(path("pi/dst"));
        QVERIFY(s);
        // The check is taken before the paste, so the later count of one file can only come from
        // the re-listing.
        QVERIFY(s->active()->folderSummary.startsWith("0 Folders, 0 File(s)"));
        s->browser->tabs()->mitmNewTabClick(true);
        QVERIFY(s->go(path("pi/src")));
        s->selectInList({"f.txt"});
        s->run("mitmCopy");
        CofferCommands* commands = s->window->commands();
        // The folder just added comes first in the Quick Paste menu, so constFirst() pastes into
        // pi/dst without going there.
        commands->addQuickPasteFolder(path("pi/dst"));
        commands->mnuQuickPaste->actions().constFirst()->trigger();
        QCOMPARE(ShownTexts(), QStringList());
        QVERIFY(QFileInfo::exists(path("pi/dst/f.txt")));
        TfraFileList* first = s->browser->tabs()->frame(0);
        // frame(0) shows pi/dst but stays behind the pi/src tab, so the paste only marks it.
        QVERIFY(first->needsRefresh);
        // Bringing tab 0 forward through the tab widget is what makes the marked list read its
        // folder again.
        s->window->findChild<QTabWidget*>("pcFileView")->setCurrentIndex(0);
        QCOMPARE(s->active(), first);
        QCOMPARE(first->model()->rowCount(), 1);
        QCOMPARE(first->model()->entry(0).name, QStringLiteral("f.txt"));
        QVERIFY2(first->folderSummary.startsWith("0 Folders, 1 File(s)"), qPrintable(first->folderSummary));
    }

    void pastingIntoTheFolderItCameFromMakesNumberedCopies() {
        WriteFile(path("same/report.doc"), "r");
        WriteFile(path("same/sub/inner.txt"), "i");
        auto s = Start(path("same"));
        QVERIFY(s);
        // A file and a folder together: the copy number goes before the file's extension and at
        // the end of the folder's name.
        s->selectInList({"report.doc", "sub"});
        s->run("mitmCopy");
        s->run("mitmPaste");
        // The second paste finds "(2)" taken and uses "(3)", for the file and the folder alike.
        s->run("mitmPaste");
        QCOMPARE(Names(path("same")),
                 (QStringList{"report (2).doc", "report (3).doc", "report.doc", "sub", "sub (2)", "sub (3)"}));
        // The numbered folder copies are whole, not empty shells.
        QCOMPARE(ReadFile(path("same/sub (3)/inner.txt")), QByteArray("i"));
        QCOMPARE(ReadFile(path("same/report (2).doc")), QByteArray("r"));
        // The list shows them after the paste's refresh.
        QCOMPARE(s->active()->model()->rowCount(), 6);
    }

    void theSixthQuickPasteTargetPushesTheOldestOut() {
        WriteFile(path("qp/src/f.txt"), "f");
        WriteFile(path("qp/src/g.txt"), "g");
        QStringList targets;
        // Six targets, one more than the five the Quick Paste list keeps.
        for (int i = 1; i <= 6; ++i) {
            targets.append(path(QStringLiteral("qp/t%1").arg(i)));
            MakeFolder(targets.last());
        }
        {
            auto s = Start(path("qp/src"));
            QVERIFY(s);
            s->selectInList({"f.txt"});
            s->run("mitmCopy");
            for (const QString& target : targets) {
                QVERIFY(s->go(target));
                s->run("mitmPaste");
                QVERIFY(QFileInfo::exists(target + "/f.txt"));
            }
            CofferCommands* commands = s->window->commands();
            // Newest first, t6 to t2: t1, the oldest, has been pushed out.
            const QStringList newestFirst{targets[5], targets[4], targets[3], targets[2], targets[1]};
            QCOMPARE(commands->quickPasteFolders(), newestFirst);

            // Again into the first: the list stays as it is (the file is there
            // already and the question's default keeps it).
            s->run("mitmPaste");
            QCOMPARE(commands->quickPasteFolders(), newestFirst);

            // A Quick Paste item copies the selection there and moves to the top.
            QVERIFY(s->go(path("qp/src")));
            s->selectInList({"g.txt"});
            // Index 2 of [t6, t5, t4, t3, t2] is t4, that is targets[3]; after the paste it goes
            // to the top: [t4, t6, t5, t3, t2].
            commands->mnuQuickPaste->actions().at(2)->trigger();
            QCOMPARE(ReadFile(targets[3] + "/g.txt"), QByteArray("g"));
            // A Quick Paste copies; it never moves the source.
            QVERIFY(QFileInfo::exists(path("qp/src/g.txt")));
            QCOMPARE(commands->quickPasteFolders(),
                     (QStringList{targets[3], targets[5], targets[4], targets[2], targets[1]}));
            // Exiting inside the block lets the window save its settings and be destroyed before
            // they are read again below.
            s->window->mitmExitClick();
        }
        // Kept for the next start.
        qel::CofferConfig saved;
        // A new config object reads what was stored, so the order must survive the exit, with t4
        // at index 0 and t2 at index 4.
        QVERIFY(saved.LoadSettings());
        QCOMPARE(saved.GetQuickPasteDirectory(0), targets[3]);
        QCOMPARE(saved.GetQuickPasteDirectory(4), targets[1]);
    }

    void failuresAreReportedAndACopyStays() {
        WriteFile(path("e/src/sub/in.txt"), "i");
        auto s = Start(path("e/src"));
        QVERIFY(s);
        s->selectInList({"sub"});
        s->run("mitmCopy");
        // Into itself.
        QVERIFY(s->go(path("e/src/sub")));
        // Pasting a folder into itself fails with exactly one message, and the folder's content is
        // unchanged.
        s->run("mitmPaste");
        QCOMPARE(ShownTexts().size(), 1);
        QVERIFY2(ShownTexts().constFirst().contains("Failure pasting files (87)"), qPrintable(ShownTexts().join(';')));
        QCOMPARE(Names(path("e/src/sub")), QStringList{"in.txt"});
        // To a folder that went away (a remembered Quick Paste target).
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        // The added target was never created, so the paste meets a missing folder.
        s->window->commands()->addQuickPasteFolder(path("e/gone"));
        QVERIFY(s->go(path("e/src")));
        s->selectInList({"sub"});
        s->window->commands()->mnuQuickPaste->actions().constFirst()->trigger();
        QCOMPARE(ShownTexts().size(), 1);
        QVERIFY2(ShownTexts().constFirst().contains("Cannot paste to " + path("e/gone")),
                 qPrintable(ShownTexts().join(';')));
        // The failed paste does not create the missing target.
        QVERIFY(!QFileInfo::exists(path("e/gone")));
        // A failed paste of a copy keeps the copy for the next one.
        QCOMPARE(s->clip()->names(), QStringList{"sub"});
    }

    void sendToAnAutoEncryptFolderCopiesThereWithoutRememberingIt() {
        WriteFile(path("st/src/a.txt"), "a");
        MakeFolder(path("st/vault"));
        auto s = Start(path("st/src"));
        QVERIFY(s);
        QMenu* menu = s->window->commands()->mnuAutoEncryptFolder;
        // The added action's text is the folder path, and triggering the last action sends the
        // selection there.
        menu->addAction(path("st/vault"));
        s->selectInList({"a.txt"});
        menu->actions().constLast()->trigger();
        QCOMPARE(ReadFile(path("st/vault/a.txt")), QByteArray("a"));
        // The source file stays: sending copies.
        QCOMPARE(ReadFile(path("st/src/a.txt")), QByteArray("a"));
        // Unlike Paste and drops, sending leaves the Quick Paste list empty.
        QCOMPARE(s->window->commands()->quickPasteFolders(), QStringList());
    }

    void theProgressWindowCountsLargeCopiesAndCancelsOnce() {
        TfrmCopyProgress progress(QStringLiteral("Copying Files..."));
        QSignalSpy cancels(&progress, &TfrmCopyProgress::cancelClicked);
        qel::CopyJob::Progress p;
        // Beyond what an int holds: the bar still shows the share done.
        p.bytesTotal = 6'000'000'000ull;
        p.bytesDone = 4'500'000'000ull;
        p.current = QStringLiteral("/a/b/c.bin");
        progress.setProgress(p);
        QCOMPARE(progress.pbCopy()->value(), progress.pbCopy()->maximum() * 3 / 4);
        QCOMPARE(progress.lblCurrent()->text(), p.current);
        // No bytes (only empty files): the files count.
        p = {};
        p.filesTotal = 4;
        p.filesDone = 1;
        progress.setProgress(p);
        QCOMPARE(progress.pbCopy()->value(), progress.pbCopy()->maximum() / 4);
        // Cancel, Escape and the close box stop the job once; the job's end
        // closes the window.
        progress.show();
        QTest::mouseClick(progress.btnCancel(), Qt::LeftButton);
        QTest::keyClick(&progress, Qt::Key_Escape);
        progress.close();
        // Three ways to cancel give one signal: the first sets the request, and the later two see
        // it already set.
        QCOMPARE(cancels.count(), 1);
        QVERIFY(progress.cancelRequested());
        // The label replaces the current file's path once a cancel has been requested.
        QCOMPARE(progress.lblCurrent()->text(), QStringLiteral("Cancelling..."));
    }

    void aCutOntoAnotherVolumeShredsOnlyOriginalsWhoseCopiesMatch_data() {
        QTest::addColumn<bool>("shift");
        // Without Shift a cut onto another volume is a secure move, with Shift a plain move; both
        // rows expect the same files kept and removed.
        QTest::newRow("secure move") << false;
        QTest::newRow("Shift: a plain move") << true;
    }

    void aCutOntoAnotherVolumeShredsOnlyOriginalsWhoseCopiesMatch() {
        QFETCH(bool, shift);
        WriteFile(path("vol1/same.txt"), "identical");
        WriteFile(path("vol1/changed.txt"), "the original");
        WriteFile(path("vol1/folder/deep.txt"), "deep");
        // The copy of changed.txt at the destination is not the original's
        // (the user keeps the one that is there).
        WriteFile(path("vol2/changed.txt"), "something else");
        // Taken before the cut, to be compared with the destination's inode afterwards.
        const ino_t sameInode = Inode(path("vol1/same.txt"));
        auto s = Start(path("vol1"));
        QVERIFY(s);
        // Both stubs replace the clipboard's checks, so the temporary folders, really on one file
        // system, count as two volumes and Shift reads as the row's value.
        s->clip()->sameVolume = [](const QString&, const QString&) { return false; };
        s->clip()->shiftHeld = [shift] { return shift; };
        s->selectInList({"same.txt", "changed.txt", "folder"});
        s->run("mitmCut");
        QVERIFY(s->go(path("vol2")));
        // No to the replace question for changed.txt keeps the destination's own copy, so the
        // original's content never reached it.
        DialogSeam::queueAnswer(QMessageBox::No);
        s->run("mitmPaste");
        QCOMPARE(ShownTexts().size(), 1);
        QVERIFY(ShownTexts().constFirst().startsWith("Confirm File Replace|"));

        QCOMPARE(ReadFile(path("vol2/same.txt")), QByteArray("identical"));
        QCOMPARE(ReadFile(path("vol2/folder/deep.txt")), QByteArray("deep"));
        QCOMPARE(ReadFile(path("vol2/changed.txt")), QByteArray("something else"));
        // The original whose copy differs stays; the others are gone.
        QCOMPARE(Names(path("vol1")), QStringList{"changed.txt"});
        QCOMPARE(ReadFile(path("vol1/changed.txt")), QByteArray("the original"));
        // A plain move renames; a secure move writes a new file.
        QCOMPARE(Inode(path("vol2/same.txt")) == sameInode, shift);
        // As with any pasted cut, the clipboard is emptied afterwards.
        QCOMPARE(s->clip()->sourceFolder(), QString());
    }

    void stoppingThePasteLeavesNoPartialFile() {
        WriteFile(path("stop/src/a.txt"), "new a");
        WriteFile(path("stop/src/b.txt"), "new b");
        WriteFile(path("stop/dst/a.txt"), "old a");
        auto s = Start(path("stop/src"));
        QVERIFY(s);
        s->selectInList({"a.txt", "b.txt"});
        s->run("mitmCut");
        QVERIFY(s->go(path("stop/dst")));
        // Cancel answers the replace question for a.txt, the first file, and that ends the whole
        // paste before b.txt is reached.
        DialogSeam::queueAnswer(QMessageBox::Cancel);
        s->run("mitmPaste");
        // Stopped at the first file: nothing written, nothing half-written,
        // nothing lost, and no error shown for the user's own stop.
        QCOMPARE(Names(path("stop/dst")), QStringList{"a.txt"});
        QCOMPARE(ReadFile(path("stop/dst/a.txt")), QByteArray("old a"));
        QCOMPARE(Names(path("stop/src")), (QStringList{"a.txt", "b.txt"}));
        // The one recorded text is the replace question itself.
        QCOMPARE(ShownTexts().size(), 1);
    }

    void aFolderCutInTheTreeMovesWholeAndLeavesTheTree() {
        WriteFile(path("t/src/moved/inner/file.txt"), "x");
        WriteFile(path("t/src/moved/top.txt"), "y");
        MakeFolder(path("t/dst/existing"));
        auto s = Start(path("t/src/moved"));
        QVERIFY(s);
        FolderTree* tree = s->browser->tree();
        s->focusTree();
        s->run("mitmCut");
        // A cut in the tree records the folder as its source and no names.
        QCOMPARE(s->clip()->names(), QStringList());
        QCOMPARE(s->clip()->sourceFolder(), path("t/src/moved"));
        QVERIFY(s->go(path("t/dst")));
        // Expanding the destination node lets the tree show what arrives under it.
        s->tree()->currentItem()->setExpanded(true);
        s->run("mitmPaste");
        QCOMPARE(ReadFile(path("t/dst/moved/inner/file.txt")), QByteArray("x"));
        QCOMPARE(ReadFile(path("t/dst/moved/top.txt")), QByteArray("y"));
        QVERIFY(!QFileInfo::exists(path("t/src/moved")));
        // The moved folder's node is gone from the tree, not only the folder from the disk.
        QVERIFY(!tree->FindNodeForPath(path("t/src/moved")));
        QCOMPARE(ShownTexts(), QStringList());
    }

    void filesPastedOutOfAnAutoEncryptFolderArriveDecrypted() {
        WriteFile(path("auto/secret.txt"), "plain secret");
        WriteFile(path("auto/nested/inner.txt"), "inner secret");
        MakeFolder(path("plain"));
        MakeFolder(path("alsoauto"));
        FakeKeyService keys;
        // The fake key service provides keys.key, used both to encrypt here and, through
        // setKeyService, by the window.
        keys.SetKey();
        {
            const qel::CofferConfig defaults;
            WindowHost host(keys, defaults);
            qel::FileProtection protection(host);
            protection.EncryptFileInPlace(keys.key, path("auto/secret.txt"), true);
            protection.EncryptFileInPlace(keys.key, path("auto/nested/inner.txt"), true);
        }
        // An encrypted file gets the .dvx suffix; a folder keeps its name, and only its files
        // change.
        QCOMPARE(Names(path("auto")), (QStringList{"nested", "secret.txt.dvx"}));
        auto s = Start(path("auto"));
        QVERIFY(s);
        s->browser->setKeyService(&keys);
        // Both folders are registered as auto-encrypt after the start, on the running window's
        // config.
        s->config->AddAutoEncryptFolder(path("auto"), true);
        s->config->AddAutoEncryptFolder(path("alsoauto"), true);

        s->selectInList({"secret.txt.dvx", "nested"});
        s->run("mitmCopy");
        QVERIFY(s->go(path("plain")));
        s->run("mitmPaste");
        // Leaving the auto-encrypt folder for a plain one drops the .dvx suffix, in nested folders
        // as well.
        QCOMPARE(Names(path("plain")), (QStringList{"nested", "secret.txt"}));
        QCOMPARE(ReadFile(path("plain/secret.txt")), QByteArray("plain secret"));
        QCOMPARE(ReadFile(path("plain/nested/inner.txt")), QByteArray("inner secret"));
        // The originals stay encrypted where they were.
        QCOMPARE(Names(path("auto")), (QStringList{"nested", "secret.txt.dvx"}));

        // Into another auto-encrypt folder they stay encrypted.
        QVERIFY(s->go(path("alsoauto")));
        s->run("mitmPaste");
        // The same clipboard copy pastes again, and this time the names keep .dvx.
        QCOMPARE(Names(path("alsoauto")), (QStringList{"nested", "secret.txt.dvx"}));
        QCOMPARE(ShownTexts(), QStringList());
    }

    // The decryption that follows such a paste runs on a worker: the window
    // goes on meanwhile, and the progress window's Stop ends it after the
    // file in hand, the rest staying encrypted.
    void aDecryptionAfterAPasteRunsOnAWorkerAndStops() {
        FakeKeyService keys;
        keys.SetKey();
        QStringList encrypted;
        {
            const qel::CofferConfig defaults;
            WindowHost host(keys, defaults);
            qel::FileProtection protection(host);
            // Five files, so that stopping after the second leaves three still encrypted.
            for (int i = 0; i < 5; ++i) {
                const QString file = path(QStringLiteral("auto/f%1.txt").arg(i));
                WriteFile(file, QByteArray("secret ") + QByteArray::number(i));
                protection.EncryptFileInPlace(keys.key, file, true);
                encrypted.append(QStringLiteral("f%1.txt.dvx").arg(i));
            }
        }
        MakeFolder(path("plain"));
        auto s = Start(path("auto"));
        QVERIFY(s);
        s->browser->setKeyService(&keys);
        s->config->AddAutoEncryptFolder(path("auto"), true);

        std::atomic<bool> windowWentOn{false};
        // The hook runs after each file with the count done so far; at one, it queues a call to
        // the window and waits up to 500 times 10 ms for it, which can only run if the window's
        // thread is free while the job goes on.
        BatchJob::SetFileDoneHookForTesting([&](BatchJob& job, uint64_t done) {
            if (done == 1) {
                QMetaObject::invokeMethod(
                    s->window.get(), [&] { windowWentOn = true; }, Qt::QueuedConnection);
                for (int i = 0; i < 500 && !windowWentOn; ++i)
                    QThread::msleep(10);
            }
            // At two files done the job is asked to stop, so exactly two arrive decrypted.
            if (done == 2) job.RequestStop();
        });
        // The guard removes the hook however the test ends, so later tests run without it.
        const auto noHook = qScopeGuard([] { BatchJob::SetFileDoneHookForTesting({}); });
        s->selectInList(encrypted);
        s->run("mitmCopy");
        QVERIFY(s->go(path("plain")));
        s->run("mitmPaste");
        QVERIFY(windowWentOn);
        QStringList plain, still;
        for (const QString& name : Names(path("plain")))
            (name.endsWith(".dvx") ? still : plain).append(name);
        QCOMPARE(plain.size(), 2);
        QCOMPARE(still.size(), 3);
        for (const QString& name : plain)
            QCOMPARE(ReadFile(path("plain/") + name), QByteArray("secret ") + name.mid(1, 1).toLatin1());
        // The job's lock is released once the stopped job has ended.
        QVERIFY(!FileJobLock::held());
        QCOMPARE(ShownTexts(), QStringList());
    }

    void filesAlreadyInTheTargetAreNotDecryptedWithThePaste() {
        WriteFile(path("auto/secret.txt"), "new secret");
        WriteFile(path("auto/nested/inner.txt"), "inner secret");
        // The target holds encrypted files of its own: one in the folder the
        // paste merges into, one the user keeps instead of the pasted one.
        WriteFile(path("plain/nested/own.txt"), "their own");
        WriteFile(path("plain/secret.txt"), "their secret");
        FakeKeyService keys;
        keys.SetKey();
        {
            const qel::CofferConfig defaults;
            WindowHost host(keys, defaults);
            qel::FileProtection protection(host);
            for (const char* file :
                 {"auto/secret.txt", "auto/nested/inner.txt", "plain/nested/own.txt", "plain/secret.txt"})
                protection.EncryptFileInPlace(keys.key, path(file), true);
        }
        // The bytes are read before the paste, so any later rewrite of these files shows as a
        // difference.
        const QByteArray ownEncrypted = ReadFile(path("plain/nested/own.txt.dvx"));
        const QByteArray keptEncrypted = ReadFile(path("plain/secret.txt.dvx"));
        auto s = Start(path("auto"));
        QVERIFY(s);
        s->browser->setKeyService(&keys);
        s->config->AddAutoEncryptFolder(path("auto"), true);

        s->selectInList({"secret.txt.dvx", "nested"});
        s->run("mitmCopy");
        QVERIFY(s->go(path("plain")));
        // No to the question about secret.txt.dvx keeps the target's own encrypted file.
        DialogSeam::queueAnswer(QMessageBox::No);
        s->run("mitmPaste");
        QCOMPARE(ShownTexts().size(), 1);
        QVERIFY(ShownTexts().constFirst().startsWith("Confirm File Replace|"));
        // What the paste brought is decrypted; what was there stays as it was.
        QCOMPARE(ReadFile(path("plain/nested/inner.txt")), QByteArray("inner secret"));
        // The pasted inner.txt arrives decrypted while own.txt.dvx, already in the merged folder,
        // is left encrypted.
        QCOMPARE(Names(path("plain/nested")), (QStringList{"inner.txt", "own.txt.dvx"}));
        QCOMPARE(ReadFile(path("plain/nested/own.txt.dvx")), ownEncrypted);
        QCOMPARE(Names(path("plain")), (QStringList{"nested", "secret.txt.dvx"}));
        // The kept file is byte for byte the one that was there, not re-encrypted.
        QCOMPARE(ReadFile(path("plain/secret.txt.dvx")), keptEncrypted);
    }

    void aDragWithinAListMovesOnlyOnOneVolume_data() {
        QTest::addColumn<bool>("otherVolume");
        QTest::addColumn<bool>("ctrl");
        QTest::addColumn<bool>("copied");
        // Each row gives whether the target counts as another volume, Ctrl, and the expected
        // outcome: copied when Ctrl and another volume differ.
        QTest::newRow("same volume moves") << false << false << false;
        QTest::newRow("same volume, Ctrl copies") << false << true << true;
        QTest::newRow("a mount point's row copies") << true << false << true;
        QTest::newRow("a mount point's row, Ctrl moves") << true << true << false;
    }

    void aDragWithinAListMovesOnlyOnOneVolume() {
        QFETCH(bool, otherVolume);
        QFETCH(bool, ctrl);
        QFETCH(bool, copied);
        WriteFile(path("w/a.txt"), "a");
        MakeFolder(path("w/mnt"));
        auto s = Start(path("w"));
        QVERIFY(s);
        // Set to 0 for the reason the drop test below gives: what is checked is move or copy, not
        // a secure move's shredding.
        s->config->deletionMode = 0;
        // With otherVolume, any path at w/mnt reports another volume; without it, every pair
        // reports one volume.
        s->clip()->sameVolume = [this, otherVolume](const QString& a, const QString& b) {
            return !otherVolume || (a != path("w/mnt") && b != path("w/mnt"));
        };
        // As the list reports a drop of its own rows onto one of its folder
        // rows.
        emit s->active()->filesDropped(path("w/mnt"), {QUrl::fromLocalFile(path("w/a.txt"))}, ctrl, true);
        QCOMPARE(ReadFile(path("w/mnt/a.txt")), QByteArray("a"));
        QCOMPARE(QFileInfo::exists(path("w/a.txt")), copied);
        QCOMPARE(ShownTexts(), QStringList());
    }

    void dropsMoveOnOneVolumeAndCopyWithCtrl_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("ctrl");
        QTest::addColumn<bool>("otherVolume");
        // Five drop places, each moved and copied, plus two rows for the tree on another volume:
        // twelve rows.
        for (const char* where : {"tree", "list background", "list folder row", "tab", "favorite"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, moved").arg(where))) << QString(where) << false << false;
            QTest::newRow(qPrintable(QStringLiteral("%1, Ctrl copies").arg(where))) << QString(where) << true << false;
        }
        QTest::newRow("tree, another volume copies") << QStringLiteral("tree") << false << true;
        QTest::newRow("tree, another volume, Ctrl moves") << QStringLiteral("tree") << true << true;
    }

    void dropsMoveOnOneVolumeAndCopyWithCtrl() {
        QFETCH(QString, where);
        QFETCH(bool, ctrl);
        QFETCH(bool, otherVolume);
        // Copied when Ctrl and another volume differ: the tree row with another volume and Ctrl
        // gives true != true, so a move.
        const bool copied = ctrl != otherVolume;
        WriteFile(path("d/src/a.txt"), "a");
        WriteFile(path("d/src/f/inner.txt"), "i");
        WriteFile(path("d/target/sub/keep.txt"), "k");
        auto s = Start(path("d/target"));
        QVERIFY(s);
        // d/target holds only sub, so in the list its row 0 is sub, and a drop on that row goes
        // into sub.
        const QString into = where == "list folder row" ? path("d/target/sub") : path("d/target");
        // A secure move would copy and shred; this is about move or copy.
        s->config->deletionMode = 0;
        // Without the stub the clipboard's own check decides, and the temporary folders are on one
        // volume.
        if (otherVolume) s->clip()->sameVolume = [](const QString&, const QString&) { return false; };

        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path("d/src/a.txt")), QUrl::fromLocalFile(path("d/src/f"))});
        const Qt::KeyboardModifiers modifiers = ctrl ? Qt::ControlModifier : Qt::NoModifier;
        QWidget* receiver = nullptr;
        QPoint at;
        if (where == "tree") {
            // The tree branch drops from d/src onto the d/target node, so the window shows d/src
            // at the time.
            QVERIFY(s->go(path("d/src")));
            QTreeWidgetItem* target = s->browser->tree()->FindNodeForPath(path("d/target"));
            QVERIFY(target);
            // Open, so that the folder that arrives shows under it.
            target->setExpanded(true);
            // QTRY polls until the node's children are loaded, here its one folder, sub.
            QTRY_COMPARE(target->childCount(), 1);
            s->tree()->scrollToItem(target);
            receiver = s->tree()->viewport();
            at = s->tree()->visualItemRect(target).center();
        } else if (where.startsWith("list")) {
            QTableView* view = s->active()->lvFiles();
            receiver = view->viewport();
            // The background point (5, height - 5) lies below the single row, so it drops onto the
            // folder the list shows.
            at = where == "list folder row" ? view->visualRect(s->active()->model()->index(0, 0)).center()
                                            : QPoint(5, receiver->height() - 5);
        } else if (where == "tab") {
            // The new tab takes the front and shows d/src; tab 0, still on d/target, is the drop
            // target.
            s->browser->tabs()->mitmNewTabClick(true);
            QVERIFY(s->go(path("d/src")));
            QTabBar* bar = s->window->findChild<QTabWidget*>("pcFileView")->tabBar();
            receiver = bar;
            at = bar->tabRect(0).center();
        } else {
            s->browser->favorites()->addFolders({path("d/target")});
            auto* list = s->window->findChild<QListWidget*>("lvFavoriteFolders");
            receiver = list->viewport();
            at = list->visualItemRect(list->item(0)).center();
        }
        // The enter event must be accepted first; the drop then goes to the same point with the
        // same modifiers.
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, modifiers);
        QCoreApplication::sendEvent(receiver, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, modifiers);
        QCoreApplication::sendEvent(receiver, &drop);
        // The program did the work; the drag's source is told not to.
        QCOMPARE(drop.dropAction(), Qt::CopyAction);

        QCOMPARE(ReadFile(into + "/a.txt"), QByteArray("a"));
        QCOMPARE(ReadFile(into + "/f/inner.txt"), QByteArray("i"));
        QCOMPARE(QFileInfo::exists(path("d/src/a.txt")), copied);
        QCOMPARE(QFileInfo::exists(path("d/src/f")), copied);
        // Every drop place records its target in the Quick Paste list.
        QCOMPARE(s->window->commands()->quickPasteFolders(), QStringList{into});
        // The tab dropped onto stays in the background, so it is only marked.
        if (where == "tab") QVERIFY(s->browser->tabs()->frame(0)->needsRefresh);
        if (where == "tree") {
            QTreeWidgetItem* target = s->browser->tree()->FindNodeForPath(path("d/target"));
            QVERIFY(target);
            QStringList children;
            // QTRY repeats the assignment until both children are there, since the tree updates
            // after the drop.
            QTRY_VERIFY((children = ChildTexts(target)).size() == 2);
            QCOMPARE(children, (QStringList{"f", "sub"}));
        }
        QCOMPARE(ShownTexts(), QStringList());
    }

    void dropsWhereTheEntriesAreAlreadyAreRefused() {
        WriteFile(path("r/folder/a.txt"), "a");
        auto s = Start(path("r/folder"));
        QVERIFY(s);
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path("r/folder"))});
        // Only the enter event is sent: a refused enter means the drop would never be offered.
        const auto accepted = [&](QWidget* receiver, QPoint at) {
            QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(receiver, &enter);
            return enter.isAccepted();
        };
        // The folder onto itself and onto its own parent.
        FolderTree* tree = s->browser->tree();
        QTreeWidgetItem* self = tree->FindNodeForPath(path("r/folder"));
        QVERIFY(!accepted(s->tree()->viewport(), s->tree()->visualItemRect(self).center()));
        QTreeWidgetItem* parent = self->parent();
        // The folder is already in its parent, so a drop there is refused too.
        QVERIFY(!accepted(s->tree()->viewport(), s->tree()->visualItemRect(parent).center()));
        // Its own list is its inside.
        QVERIFY(!accepted(s->active()->lvFiles()->viewport(), QPoint(5, 5)));
        // The refused drops moved nothing.
        QVERIFY(QFileInfo::exists(path("r/folder/a.txt")));
    }

    // Last: it lets the application exit, as the program's end does, and
    // runs it once more afterwards.
    void theProgramsEndStopsAPasteUnderWay() {
        WriteFile(path("x/src/a.txt"), "new a");
        WriteFile(path("x/src/b.txt"), "new b");
        WriteFile(path("x/dst/a.txt"), "old a");
        WriteFile(path("x/dst/b.txt"), "old b");
        auto s = Start(path("x/src"));
        QVERIFY(s);
        // As the program's entry ends the application.
        connect(
            s->window.get(), &TfrmCoffer::programEnded, qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        QSignalSpy ended(s->window.get(), &TfrmCoffer::programEnded);
        s->selectInList({"a.txt", "b.txt"});
        s->run("mitmCopy");
        QVERIFY(s->go(path("x/dst")));
        // A real question: while it is open the user chooses Exit in the
        // tray menu, and then answers Yes.
        DialogSeam::setAnswering(false);
        bool exited = false;
        QTimer watch;
        // The timer polls every 10 ms for the modal box; exited makes it act once: Exit first,
        // then Yes.
        connect(&watch, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || exited) return;
            exited = true;
            s->window->mitmExitClick();
            box->button(QMessageBox::Yes)->click();
        });
        watch.start(10);
        // Returns only after the modal box and the paste are done, the timer's clicks running
        // inside that wait.
        s->run("mitmPaste");
        watch.stop();
        QVERIFY(exited);
        // One end of the program, though it was begun while the question was open.
        QCOMPARE(ended.count(), 1);
        // Nothing was written once the end began, nothing half-written is
        // left, and the originals are whole.
        QCOMPARE(Names(path("x/dst")), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(ReadFile(path("x/dst/a.txt")), QByteArray("old a"));
        QCOMPARE(ReadFile(path("x/dst/b.txt")), QByteArray("old b"));
        QCOMPARE(Names(path("x/src")), (QStringList{"a.txt", "b.txt"}));
        // The exit is queued before exec, so exec returns on its first pass instead of waiting for
        // good.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
};

// QTEST_MAIN creates the widgets application and runs the private slots in declaration order, with
// init before each, which is why the exiting test stays last.
QTEST_MAIN(ClipboardTest)
#include "test_Clipboard.moc"
