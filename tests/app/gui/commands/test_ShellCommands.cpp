// The shell commands in the real window, offscreen, over folders the tests
// build: what lands on disk, what is started with which arguments, what the
// user is told. The desktop's own programs (gio) are stand-in scripts on the
// PATH that record how they were called.

#include "BrowserTestSupport.h"
#include "FakeKeyService.h"

#include "gui/commands/AutoEncryptCommands.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FolderTree.h"
#include "gui/commands/ShellCommands.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/TfrmConnectNetworkDrive.h"
#include "gui/commands/TfrmProperties.h"
#include "gui/commands/TfrmSearch.h"
#include "gui/window/TfrmHelp.h"
#include "fileops/EncryptedNames.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>

using namespace browsertest;

namespace {

// Adds shortcuts to StartedWindow for what these tests touch: the shell commands, the file list of
// the active tab, the folder tree widget and a window action looked up by its object name.
struct Started : StartedWindow {

    ShellCommands* shell() const { return browser->shellCommands(); }
    TfraFileList* active() const { return browser->tabs()->ActiveFileList(); }
    QTreeWidget* tree() const { return browser->tree()->tree(); }
    QAction* action(const char* name) const { return window->commands()->action(QLatin1String(name)); }
};

// Builds the window over startFolder through StartWindow for this Started type. Every test checks
// the result with QVERIFY(s) before using it.
std::unique_ptr<Started> Start(const QString& startFolder) {
    return StartWindow<Started>(startFolder);
}

// Entry names in the model's order. A name's index here is the row the tests select, or compare
// against, in lvFiles.
QStringList Names(const TfraFileList* frame) {
    QStringList names;
    for (const FileListEntry& e : frame->model()->entries())
        names.append(e.name);
    return names;
}

// A name that is not listed fails the test, with the name as the message. A failed QVERIFY2
// returns from this helper only: the test is already marked failed, but the caller goes on.
void SelectInList(Started& s, const QString& name) {
    // indexOf gives a qsizetype, or -1 when absent; it is narrowed to int for selectRow.
    const int row = static_cast<int>(Names(s.active()).indexOf(name));
    QVERIFY2(row >= 0, qPrintable(name));
    s.active()->lvFiles()->selectRow(row);
}

// Prepends a shebang so the file runs under /bin/sh. setPermissions replaces every permission bit,
// so only the owner can read, write and run the script; without the execute bit PATH lookup or a
// direct start would fail.
void MakeScript(const QString& path, const QByteArray& body) {
    WriteFile(path, "#!/bin/sh\n" + body);
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// A fill for the one-line dialog that keeps the text it was opened with.
std::function<void(QDialog*)> TypeLine(const QString& text, QString* opened = nullptr) {
    // Built for DialogSeam::queueDialog. It finds the line edit named edtName, stores the text the
    // dialog opened with into *opened when a pointer was given, then types the new text. The Run
    // tests use *opened to see what the dialog offered.
    return [text, opened](QDialog* d) {
        auto* edit = d->findChild<QLineEdit*>("edtName");
        QVERIFY(edit);
        if (opened) *opened = edit->text();
        edit->setText(text);
    };
}

} // namespace

// Each test gets its own temporary folder and a bin folder inside it, put first on PATH. Scripts
// placed there are found before the system's programs of the same name.
class ShellCommandsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Read once, when the object is built, before any test changes PATH. init always prepends to
    // this saved value, so PATH does not grow from test to test, and cleanup can put it back
    // exactly.
    QByteArray m_path = qgetenv("PATH");

    // Valid only after init has created m_dir. Example: path("start/a") gives <tempdir>/start/a.
    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

private slots:
    // Clears the DialogSeam state, so queued answers and recorded texts of the previous test do
    // not carry over.
    void init() {
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        // Assigning a new QTemporaryDir destroys the previous one, which removes the previous
        // test's folder.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // bin goes in front of the saved PATH. The folder is created right after; it only has to
        // exist by the time a command is looked up.
        qputenv("PATH", path("bin").toUtf8() + ':' + m_path);
        QVERIFY(QDir().mkpath(path("bin")));
    }

    // Restores the PATH read at construction, so later tests and the desktop programs they start
    // see the usual PATH.
    void cleanup() { qputenv("PATH", m_path); }

    // Commands that need no selection are enabled right after start, in an empty folder.
    void alwaysAvailableCommandsAreEnabled() {
        QVERIFY(QDir().mkpath(path("start")));
        auto s = Start(path("start"));
        QVERIFY(s);
        for (const char* name :
             {"mitmRun", "pmitmRun", "mitmSelectAll", "mitmOptions", "btnOptions", "mitmSearch", "btnSearch",
              "mitmConnectNetworkDrive", "mitmDisconnectNetworkDrive", "mitmFormatDrive", "mitmCofferHelp"})
            QVERIFY2(s->action(name)->isEnabled(), name);
    }

    // Names typed into the dialog are relative to the selected folder.
    void createFolderMakesEveryMissingParentAndListsTheResult() {
        QVERIFY(QDir().mkpath(path("start")));
        WriteFile(path("start/file.txt"), "x");
        auto s = Start(path("start"));
        QVERIFY(s);
        // "a/b/c" creates all three levels at once, and the list then shows the top one, "a".
        DialogSeam::queueDialog(QDialog::Accepted, TypeLine("a/b/c"));
        s->shell()->mitmCreateDirectoryClick();
        QVERIFY(QFileInfo(path("start/a/b/c")).isDir());
        QVERIFY(Names(s->active()).contains("a"));
        // Each shown text is "title|text". The only one is the Create Folder dialog itself: no
        // message follows a success.
        QCOMPARE(ShownTexts(), QStringList{"Create Folder|"});

        // Below a file there can be no folder: reported, nothing made.
        DialogSeam::reset();
        // file.txt is a file, so nothing can be made below it. The second text is the error, which
        // names ForceDirectories, and the file is left as it was.
        DialogSeam::queueDialog(QDialog::Accepted, TypeLine("file.txt/inner"));
        s->shell()->mitmCreateDirectoryClick();
        QCOMPARE(ShownTexts().size(), 2);
        QVERIFY2(ShownTexts().at(1).contains("ForceDirectories"), qPrintable(ShownTexts().at(1)));
        QVERIFY(QFileInfo(path("start/file.txt")).isFile());

        // A name that is taken is said, not silently passed over.
        DialogSeam::reset();
        // a/b exists from the first step. The message titled with the application name says so,
        // quoting the name as typed.
        DialogSeam::queueDialog(QDialog::Accepted, TypeLine("a/b"));
        s->shell()->mitmCreateDirectoryClick();
        QCOMPARE(ShownTexts(),
                 (QStringList{"Create Folder|", QGuiApplication::applicationDisplayName() + "|'a/b' already exists."}));

        // Cancelled: nothing.
        DialogSeam::reset();
        // Rejected: the fill still types "never", but nothing is created.
        DialogSeam::queueDialog(QDialog::Rejected, TypeLine("never"));
        s->shell()->mitmCreateDirectoryClick();
        QVERIFY(!QFileInfo::exists(path("start/never")));
        // Never above the selected folder.
        for (const QString& name :
             {QStringLiteral("../escaped"), QStringLiteral("a/../../escaped"), path("absolute")}) {
            DialogSeam::reset();
            DialogSeam::queueDialog(QDialog::Accepted, TypeLine(name));
            s->shell()->mitmCreateDirectoryClick();
            QCOMPARE(ShownTexts().size(), 2);
            QVERIFY(!QFileInfo::exists(path("escaped")) && !QFileInfo::exists(path("absolute")));
        }
    }

    // The script sits in a folder whose name has a space. It writes each of its arguments,
    // followed by "|", to a file named marker in its working folder.
    void runStartsTheCommandLineInTheSelectedFolder() {
        QVERIFY(QDir().mkpath(path("start")));
        MakeScript(path("tools dir/make marker"), "printf '%s|' \"$@\" > marker\n");
        auto s = Start(path("start"));
        QVERIFY(s);
        QString opened;
        DialogSeam::queueDialog(
            QDialog::Accepted, TypeLine("\"" + path("tools dir/make marker") + "\" one 'two words' \"$(x)\"", &opened));
        s->action("mitmRun")->trigger();
        // With nothing selected, the dialog opens with the current folder. The marker appearing in
        // start shows the command ran there.
        QCOMPARE(opened, path("start"));
        QCOMPARE(ShownTexts(), QStringList{"Run|"});
        // The program runs on its own, so the test waits until the marker has content before
        // reading it.
        QTRY_VERIFY(QFileInfo(path("start/marker")).size() > 0);
        QCOMPARE(ReadFile(path("start/marker")), QByteArray("one|two words|$(x)|"));
    }

    // A selected program offered by its name runs itself, not a program of
    // that name on the PATH.
    void runStartsTheSelectedProgram() {
        // A script named ls in the folder. Selecting it must run this file and not /bin/ls found
        // on PATH.
        QVERIFY(QDir().mkpath(path("start")));
        MakeScript(path("start/ls"), "echo mine > marker\n");
        auto s = Start(path("start"));
        QVERIFY(s);
        // The text offered depends on which control is active, so the window is made active and
        // the list focused before selecting.
        s->window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s->window.get()));
        s->active()->lvFiles()->setFocus();
        QTRY_VERIFY(s->browser->listIsActiveControl());
        SelectInList(*s, "ls");
        QString opened;
        DialogSeam::queueDialog(QDialog::Accepted, TypeLine(QStringLiteral("ls"), &opened));
        s->action("mitmRun")->trigger();
        QCOMPARE(opened, QStringLiteral("ls"));
        // "mine" in the marker proves the folder's own ls ran.
        QTRY_COMPARE(ReadFile(path("start/marker")), QByteArray("mine\n"));
    }

    // What the Run dialog starts with depends on the active control and on the selection in the
    // list.
    void runOffersTheFolderOrTheSelectedItem() {
        QVERIFY(QDir().mkpath(path("start/inner")));
        WriteFile(path("start/tool.sh"), "x");
        auto s = Start(path("start"));
        QVERIFY(s);
        s->window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s->window.get()));
        // Queues a rejected answer so nothing runs, and returns the text the dialog opened with.
        const auto offered = [&] {
            QString text;
            DialogSeam::queueDialog(QDialog::Rejected, TypeLine(QString(), &text));
            s->action("pmitmRun")->trigger();
            return text;
        };
        s->active()->lvFiles()->setFocus();
        QTRY_VERIFY(s->browser->listIsActiveControl());
        // List active, nothing selected: the current folder's full path.
        QCOMPARE(offered(), path("start"));
        SelectInList(*s, "inner");
        // A selected folder is offered by its full path.
        QCOMPARE(offered(), path("start/inner"));
        // A file is offered by name: the command runs in its folder.
        SelectInList(*s, "tool.sh");
        // A selected file is offered by its bare name, so it runs with the current folder as its
        // working folder.
        QCOMPARE(offered(), QStringLiteral("tool.sh"));
        // From the tree, the folder whatever the list holds.
        s->tree()->setFocus();
        QTRY_VERIFY(s->browser->treeIsActiveControl());
        // With the tree active, the folder shown is offered even though tool.sh is still selected
        // in the list.
        QCOMPARE(offered(), path("start"));
    }

    // The link is named after the file without its extension, report.pdf giving report.desktop, in
    // the desktop folder QStandardPaths reports.
    void sendToDesktopLinksTheSelectedItem() {
        WriteFile(path("start/report.pdf"), "%PDF");
        auto s = Start(path("start"));
        QVERIFY(s);
        SelectInList(*s, "report.pdf");
        s->shell()->mitmSendToDesktopClick();
        const QString link = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + "/report.desktop";
        QVERIFY2(ReadFile(link).contains("\nURL=" + QUrl::fromLocalFile(path("start/report.pdf")).toEncoded() + '\n'),
                 ReadFile(link).constData());
        // Nothing is shown to the user on success.
        QCOMPARE(ShownTexts(), QStringList());
    }

    // Applications are read from .desktop files under XDG_DATA_HOME, which the test environment
    // must set.
    void openWithListsTheTypesApplicationsAndPassesTheFileAsOneArgument() {
        const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
        QVERIFY(!dataHome.isEmpty());
        const QString recorder = path("bin/recorder");
        // The recorder writes its working folder to recorder.pwd, and to recorder.args its
        // argument count followed by each argument on its own line.
        MakeScript(recorder, "pwd > \"$0.pwd\"\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\n");
        // The recorder claims text/plain. Its Exec line holds a quoted path, an option, and %f for
        // the file.
        WriteFile(dataHome + "/applications/dvx-test-recorder.desktop",
                  "[Desktop Entry]\nType=Application\nName=DVX Recorder\nIcon=text-x-generic\nExec=\"" +
                      recorder.toUtf8() + "\" --open %f\nMimeType=text/plain;\n");
        // This one claims only image/png, so it must not be listed for a .txt file.
        WriteFile(dataHome + "/applications/dvx-test-images.desktop",
                  "[Desktop Entry]\nType=Application\nName=DVX Images\nExec=images %f\nMimeType=image/png;\n");
        QVERIFY(QDir().mkpath(path("start")));
        // The name holds an apostrophe, double quotes, a $() substitution and backticks. The
        // checks below show it reaches the program unchanged, as one argument, and that none of
        // these is run.
        const QString name = "it's a \"quoted\" $(touch pwned) `touch pwned2` name.txt";
        WriteFile(path("start/" + name), "text");
        auto s = Start(path("start"));
        QVERIFY(s);
        SelectInList(*s, name);

        QStringList listed;
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            auto* list = d->findChild<QListWidget*>("lvApplications");
            QVERIFY(list);
            for (int i = 0; i < list->count(); ++i)
                listed.append(list->item(i)->text());
            // Exactly one item matches the name, and it becomes the chosen application.
            const auto found = list->findItems("DVX Recorder", Qt::MatchExactly);
            QCOMPARE(found.size(), 1);
            list->setCurrentItem(found.first());
        });
        s->shell()->mitmOpenWithClick();
        QVERIFY(listed.contains("DVX Recorder"));
        QVERIFY(!listed.contains("DVX Images"));
        QTRY_VERIFY(QFileInfo(recorder + ".args").size() > 0 && QFileInfo(recorder + ".pwd").size() > 0);
        // Expected: 2 arguments, "--open" and the file's full path. So %f became the whole path as
        // one argument.
        QCOMPARE(QString::fromUtf8(ReadFile(recorder + ".args")), "2\n--open\n" + path("start/" + name) + "\n");
        // The program runs with the file's folder as its working folder.
        QCOMPARE(QString::fromUtf8(ReadFile(recorder + ".pwd")).trimmed(), path("start"));

        // A command of the user's own: the file goes last, as one argument.
        QFile::remove(recorder + ".args");
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            // A typed command: the single-quoted recorder path and -x. The file is appended as the
            // last argument.
            d->findChild<QLineEdit*>("edtCommand")->setText("'" + recorder + "' -x");
        });
        s->shell()->mitmOpenWithClick();
        QTRY_VERIFY(QFileInfo(recorder + ".args").size() > 0);
        QCOMPARE(QString::fromUtf8(ReadFile(recorder + ".args")), "2\n-x\n" + path("start/" + name) + "\n");
        // Neither file exists, so neither the $() nor the backticks in the name were run.
        QVERIFY(!QFileInfo::exists(path("start/pwned")));
        QVERIFY(!QFileInfo::exists(path("start/pwned2")));
        // Only the two Open With dialogs were shown; no message.
        QCOMPARE(ShownTexts(), (QStringList{"Open With|", "Open With|"}));
    }

    // The tree below s is built by the test below. Example: "?.txt" matches a one-character name
    // before .txt, so a.txt, b.TXT and d.txt, but not .hidden.txt. "deep", with no wildcard,
    // matches part of a name and finds only the folder.
    void searchFindsNamesByPatternBelowTheFolder_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("wildcard, any case")
            << "*.txt" << true << QStringList{".hidden.txt", "a.txt", "sub/b.TXT", "sub/deep/d.txt"};
        QTest::newRow("hidden left out") << "*.txt" << false << QStringList{"a.txt", "sub/b.TXT", "sub/deep/d.txt"};
        QTest::newRow("part of a name") << "deep" << true << QStringList{"sub/deep"};
        QTest::newRow("two patterns") << "c.doc; ?.txt" << true
                                      << QStringList{"a.txt", "sub/b.TXT", "sub/c.doc", "sub/deep/d.txt"};
        QTest::newRow("nothing") << "*.pdf" << true << QStringList{};
    }

    // Every row builds the same tree. hidden decides whether dot-names count.
    void searchFindsNamesByPatternBelowTheFolder() {
        QFETCH(QString, pattern);
        QFETCH(bool, hidden);
        QFETCH(QStringList, found);
        WriteFile(path("s/a.txt"), "a");
        WriteFile(path("s/.hidden.txt"), "h");
        WriteFile(path("s/sub/b.TXT"), "b");
        WriteFile(path("s/sub/c.doc"), "c");
        WriteFile(path("s/sub/deep/d.txt"), "d");
        // A link back up is not followed, so the walk ends.
        QVERIFY(QFile::link(path("s"), path("s/sub/loop")));
        TfrmSearch search;
        search.setFolder(path("s"));
        search.setIncludeHidden(hidden);
        search.edtSearchFor()->setText(pattern);
        QSignalSpy finished(&search, &TfrmSearch::searchFinished);
        // The search runs on its own. searchFinished says it ended, and searching() must already
        // be false then.
        search.btnSearchClick();
        QVERIFY(finished.wait(20000));
        QVERIFY(!search.searching());
        QStringList results;
        // Results are made relative to s and sorted, because the test does not rely on the order
        // of the walk.
        for (const QString& p : search.results())
            results.append(QDir(path("s")).relativeFilePath(p));
        results.sort();
        QCOMPARE(results, found);
    }

    // openFile is replaced so that opening a file is recorded instead of starting a program.
    void searchResultsOpenLikeListItems() {
        WriteFile(path("start/x/inner/file.dat"), "f");
        auto s = Start(path("start"));
        QVERIFY(s);
        QStringList opened;
        s->browser->openFile = [&](const QString& p) { opened.append(p); };
        s->action("btnSearch")->trigger();
        // The search window starts with the current folder as the place to look.
        TfrmSearch* search = s->shell()->searchWindow();
        QVERIFY(search);
        QCOMPARE(search->edtLookIn()->text(), path("start"));
        QSignalSpy finished(search, &TfrmSearch::searchFinished);
        search->btnSearchClick();
        QVERIFY(finished.wait(20000));
        QTreeWidget* results = search->lvResults();
        // With the search text left as the window opened it, x, inner and file.dat are listed:
        // three items.
        QCOMPARE(results->topLevelItemCount(), 3);
        // A file opens as the list opens it; a folder is shown in the tree
        // and the list.
        QString lastFolder;
        // The tooltip of a result holds its full path. lastFolder ends as the last folder
        // activated, which the list and the tree must then show.
        for (int i = 0; i < results->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = results->topLevelItem(i);
            if (item->text(0) != "file.dat") lastFolder = item->toolTip(0);
            emit results->itemActivated(item, 0);
        }
        // Only the file went to openFile; folders did not.
        QCOMPARE(opened, QStringList{path("start/x/inner/file.dat")});
        QCOMPARE(s->active()->folder(), lastFolder);
        QCOMPARE(s->browser->selectedFolder(), lastFolder);
    }

    // Encrypted files are found by the names the user knows them by, and a
    // result can be shown selected in its folder.
    void searchFindsEncryptedFilesByDecryptedNameAndShowsThem() {
        // other.txt has a plain name. budget.xls.dvx carries the .dvx suffix, which is dropped for
        // matching, so "*.xls" finds it.
        WriteFile(path("enc/a/other.txt"), "o");
        WriteFile(path("enc/b/budget.xls.dvx"), "e");
        auto s = Start(path("enc"));
        QVERIFY(s);
        FakeKeyService keys;
        keys.SetKey();
        // The browser gets the key, and the search uses it to read encrypted names.
        s->browser->setKeyProvider([&]() -> qel::CryptoModule* { return &keys.loadedKey(); });
        // Encrypts the file name. The check confirms the stored name does not hold the plain
        // words.
        const QString hidden = qel::EncryptNameText(keys.loadedKey(), path("enc/a/quarterly report.txt"));
        QVERIFY(!hidden.contains("report"));
        WriteFile(hidden, "e");

        s->action("btnSearch")->trigger();
        TfrmSearch* search = s->shell()->searchWindow();
        QVERIFY(search);
        // Runs one search. Each result becomes "column 0|column 2": the name on disk and the
        // decrypted name, which is empty for plain names. If nothing finishes within 20 seconds,
        // the result is "timed out".
        const auto find = [&](const QString& pattern) {
            search->edtSearchFor()->setText(pattern);
            QSignalSpy finished(search, &TfrmSearch::searchFinished);
            search->btnSearchClick();
            if (!finished.wait(20000)) return QStringList{"timed out"};
            QStringList found;
            for (int i = 0; i < search->lvResults()->topLevelItemCount(); ++i)
                found << search->lvResults()->topLevelItem(i)->text(0) + u'|' + search->lvResults()->topLevelItem(i)->text(2);
            return found;
        };
        // "*report*" can only match through the decrypted name.
        QCOMPARE(find("*report*"), QStringList{QFileInfo(hidden).fileName() + "|quarterly report.txt"});
        QCOMPARE(find("*.xls"), QStringList{"budget.xls.dvx|budget.xls"});
        // A plain name matches as it stands, with no decrypted name.
        QCOMPARE(find("other"), QStringList{"other.txt|"});

        // Show opens the result's folder in the list and selects exactly the encrypted entry.
        find("quarterly");
        search->lvResults()->setCurrentItem(search->lvResults()->topLevelItem(0));
        search->findChild<QPushButton*>("btnShow")->click();
        QCOMPARE(s->active()->folder(), path("enc/a"));
        const QList<int> rows = s->active()->selectedRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(s->active()->model()->entry(rows[0]).name, QFileInfo(hidden).fileName());
    }

    void searchStopsWhenAskedAndAddsNothingAfterwards() {
        // 300 folders with a file each make the walk long enough to stop partway through.
        for (int i = 0; i < 300; ++i)
            WriteFile(path(QStringLiteral("many/d%1/f%1.txt").arg(i)), "x");
        TfrmSearch search;
        search.setFolder(path("many"));
        search.edtSearchFor()->setText("*");
        QSignalSpy finished(&search, &TfrmSearch::searchFinished);
        search.btnSearchClick();
        // Stop right after start: searching() is false at once, and searchFinished has fired.
        search.btnStopClick();
        QVERIFY(!search.searching());
        QVERIFY(finished.count() >= 1);
        const int count = search.lvResults()->topLevelItemCount();
        // Two event-loop passes deliver anything still queued. The count staying the same shows
        // nothing is added after Stop.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(search.lvResults()->topLevelItemCount(), count);
    }

    void networkCommandsRunGioWithTheAddressAsOneArgument() {
        MakeScript(path("bin/gio"),
                   "printf '%s\\n' \"$@\" >> \"$0.log\"\n"
                   "if [ \"$2\" = -l ]; then\n"
                   "  echo 'Drive(0): Disk'\n"
                   "  echo '  Volume(0): Data'\n"
                   "  echo '    Mount(0): Data -> file:///media/data'\n"
                   "  echo 'Mount(1): share on server -> smb://server/share/'\n"
                   "  exit 0\n"
                   "fi\n"
                   "case \"$*\" in *fail*) echo \"gio: $2: Failed to mount Windows share\" >&2; exit 2;; esac\n");
        QVERIFY(QDir().mkpath(path("start")));
        auto s = Start(path("start"));
        QVERIFY(s);
        // Each network command signals networkCommandFinished when gio has ended, and the test
        // waits on that.
        QSignalSpy done(s->shell(), &ShellCommands::networkCommandFinished);

        DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) {
            // The spaces around the address are trimmed, and the inner one is kept. The log shows
            // "mount" and the address as one argument.
            d->findChild<QLineEdit*>("edtAddress")->setText(" smb://server/share name ");
        });
        s->action("mitmConnectNetworkDrive")->trigger();
        QVERIFY(done.wait(10000));
        QCOMPARE(ReadFile(path("bin/gio.log")), QByteArray("mount\nsmb://server/share name\n"));
        QCOMPARE(ShownTexts(), QStringList{"Connect Network Drive|"});

        // gio's own words reach the user.
        DialogSeam::reset();
        DialogSeam::queueDialog(QDialog::Accepted,
                                [](QDialog* d) { d->findChild<QLineEdit*>("edtAddress")->setText("smb://fail/x"); });
        s->action("mitmConnectNetworkDrive")->trigger();
        QVERIFY(done.wait(10000));
        QCOMPARE(ShownTexts().size(), 2);
        // The error shown carries gio's stderr after a "GVfs failed - " prefix.
        QVERIFY2(ShownTexts().at(1).contains("GVfs failed - gio: smb://fail/x: Failed to mount Windows share"),
                 qPrintable(ShownTexts().at(1)));

        // Disconnect offers the network mounts only, and unmounts the chosen.
        QFile::remove(path("bin/gio.log"));
        DialogSeam::reset();
        QStringList offered;
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            auto* list = d->findChild<QListWidget*>("lvMounts");
            for (int i = 0; i < list->count(); ++i)
                offered.append(list->item(i)->text());
        });
        s->action("mitmDisconnectNetworkDrive")->trigger();
        QVERIFY(done.wait(10000));
        QCOMPARE(offered, QStringList{"share on server (smb://server/share/)"});
        // Accepted with the list as offered, the one mount is unmounted: "mount -l" first, then
        // "mount -u <url>".
        QCOMPARE(ReadFile(path("bin/gio.log")), QByteArray("mount\n-l\nmount\n-u\nsmb://server/share/\n"));
        QCOMPARE(ShownTexts(), QStringList{"Disconnect Network Drive|"});
    }

    // Options, names without a scheme, empty text and a bare scheme are refused; sftp and davs
    // addresses are accepted.
    void connectRefusesWhatIsNotAnAddress_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("option") << "-u" << false;
        QTest::newRow("no scheme") << "server/share" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("scheme only") << "smb://" << false;
        QTest::newRow("sftp") << "sftp://me@host/home/me" << true;
        QTest::newRow("webdav") << "davs://dav.example.org/files" << true;
    }

    void connectRefusesWhatIsNotAnAddress() {
        QFETCH(QString, address);
        QFETCH(bool, accepted);
        TfrmConnectNetworkDrive dialog;
        DialogSeam::queueDialog(QDialog::Accepted,
                                [&](QDialog* d) { d->findChild<QLineEdit*>("edtAddress")->setText(address); });
        // The dialog is run through the seam with the address typed in. A refusal shows one more
        // text, the message, after the dialog.
        QCOMPARE(DialogSeam::execDialog(&dialog) == QDialog::Accepted, accepted);
        QCOMPARE(ShownTexts().size(), accepted ? 1 : 2);
    }

    // No help file: said so. A help file but no program that can show it
    // (none for PDF files, or only one that is not installed): the help
    // opens in the program's own window, never nothing at all.
    void helpWithoutAViewerOpensInTheProgramsOwnWindow() {
        QVERIFY(QDir().mkpath(path("start")));
        auto s = Start(path("start"));
        QVERIFY(s);
        const QString title = QGuiApplication::applicationDisplayName();
        // The help folder does not exist yet, so the command reports that the help file is
        // missing.
        s->shell()->setHelpFolder(path("share"));
        s->action("mitmCofferHelp")->trigger();
        QCOMPARE(ShownTexts(), QStringList{title + "|The Drovanix help file could not be located.  Please report "
                                                   "this error to Torvane technical support."});

        // Now a PDF help file exists. gone.desktop claims PDF files, but its program does not
        // exist.
        WriteFile(path("share/Drovanix.pdf"), "%PDF-1.4\n");
        // A viewer whose program is gone, and, in the second round, none.
        WriteFile(path("data/applications/gone.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Gone\nExec=/nonexistent/pdfviewer %f\n"
                  "MimeType=application/pdf;\n");
        // Saved so that each round can point the XDG folders elsewhere and then restore them. They
        // are restored before the checks, because a failed check leaves the test.
        const QByteArray dataDirs = qgetenv("XDG_DATA_DIRS");
        const QByteArray configDirs = qgetenv("XDG_CONFIG_DIRS");
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        // First round: a data folder with only the missing viewer. Second: a folder that does not
        // exist, so no viewer at all. XDG_DATA_HOME and XDG_CONFIG_DIRS point at missing folders,
        // so the user's own associations do not count.
        for (const QString& data : {path("data"), path("no-data")}) {
            qputenv("XDG_DATA_DIRS", data.toUtf8());
            qputenv("XDG_DATA_HOME", path("no-home").toUtf8());
            qputenv("XDG_CONFIG_DIRS", path("no-config").toUtf8());
            DialogSeam::reset();
            s->action("mitmCofferHelp")->trigger();
            qputenv("XDG_DATA_DIRS", dataDirs);
            qputenv("XDG_CONFIG_DIRS", configDirs);
            qputenv("XDG_DATA_HOME", dataHome);
            QCOMPARE(ShownTexts(), QStringList());
            // The visible help window among the top-level widgets, if there is one.
            TfrmHelp* help = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* h = qobject_cast<TfrmHelp*>(w); h && h->isVisible()) help = h;
            QVERIFY2(help, qPrintable(data));
            QCOMPARE(help->windowTitle(), title + " Help");
            const QString shown = help->browser()->toPlainText();
            QVERIFY2(shown.startsWith("Drovanix Help\n"), qPrintable(shown.left(80)));
            QVERIFY(shown.contains("1. Your key\n"));
            // Lines of a paragraph are joined, not broken where the file breaks them.
            QVERIFY(shown.contains("Every encryption uses your key: 32 random bytes kept in a key file that your "
                                   "user name and password protect."));
            // Asked again: the same window comes to the front, no second one.
            s->action("mitmCofferHelp")->trigger();
            int windows = 0;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (qobject_cast<TfrmHelp*>(w) && w->isVisible()) ++windows;
            QCOMPARE(windows, 1);
            // QPointer becomes null once the window is deleted. Closing it deletes it, and QTRY
            // lets the event loop carry that out.
            const QPointer<TfrmHelp> closing(help);
            help->close();
            QTRY_VERIFY(!closing); // gone with its window
        }
    }

    void formatIsRefusedForSpecialRoots() {
        QVERIFY(QDir().mkpath(path("start")));
        auto s = Start(path("start"));
        QVERIFY(s);
        QTreeWidget* tree = s->tree();
        QTreeWidgetItem* desktop = nullptr;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            if (FolderTree::nodeKind(tree->topLevelItem(i)) & FolderTree::kDesktop) desktop = tree->topLevelItem(i);
        QVERIFY(desktop);
        tree->setCurrentItem(desktop);
        // Only what the command itself says.
        DialogSeam::reset();
        s->action("mitmFormatDrive")->trigger();
        // The only text is the refusal; nothing asks for confirmation first.
        QCOMPARE(ShownTexts(), QStringList{"Error|The system cannot format the type of drive you selected."});
    }

    // The selected folder's full path goes into the favourites configuration and into the
    // favourites list in the window.
    void sendToFavoritesAddsTheSelectedFolderItem() {
        QVERIFY(QDir().mkpath(path("start/inner")));
        auto s = Start(path("start"));
        QVERIFY(s);
        SelectInList(*s, "inner");
        s->shell()->mitmSendToFavoriteFoldersClick();
        QVERIFY(s->config->favoriteFolders->contains(path("start/inner")));
        auto* list = s->window->findChild<QListWidget*>("lvFavoriteFolders");
        QStringList shown;
        // Tooltip and text are joined, so the check passes whether the path or the name is shown.
        for (int i = 0; i < list->count(); ++i)
            shown.append(list->item(i)->toolTip() + list->item(i)->text());
        QVERIFY2(shown.join('\n').contains("inner"), qPrintable(shown.join('\n')));
    }

    void renameStartsEditingWhereTheFocusIs() {
        WriteFile(path("start/one.txt"), "1");
        WriteFile(path("start/two.txt"), "2");
        auto s = Start(path("start"));
        QVERIFY(s);
        s->window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s->window.get()));
        // A visible QLineEdit inside a view means an editor is open there.
        const auto editing = [](QWidget* view) {
            const auto editors = view->findChildren<QLineEdit*>();
            return std::any_of(editors.cbegin(), editors.cend(), [](QLineEdit* e) { return e->isVisible(); });
        };
        s->tree()->setFocus();
        QTRY_VERIFY(s->browser->treeIsActiveControl());
        // A disabled action ignores trigger(), so the action is enabled by hand to reach the
        // rename code with the tree focused.
        s->action("mitmRename")->setEnabled(true);
        s->action("mitmRename")->trigger();
        QVERIFY(editing(s->tree()));
        QVERIFY(!editing(s->active()->lvFiles()));
        // Ends the tree's edit before moving to the list.
        s->tree()->closePersistentEditor(s->tree()->currentItem());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);

        SelectInList(*s, "two.txt");
        s->active()->lvFiles()->setFocus();
        QTRY_VERIFY(s->browser->listIsActiveControl());
        // The editor opens in the list, on the row of the selected two.txt.
        s->shell()->mitmRenameClick();
        QVERIFY(editing(s->active()->lvFiles()));
        QCOMPARE(s->active()->lvFiles()->currentIndex().row(), int(Names(s->active()).indexOf("two.txt")));
    }

    void propertiesOfSeveralItemsShowOneWindowForAll() {
        WriteFile(path("start/one.txt"), "1");
        WriteFile(path("start/two.txt"), "22");
        auto s = Start(path("start"));
        QVERIFY(s);
        // Both files are selected, and both reach the browser's selection.
        s->active()->lvFiles()->selectAll();
        QCOMPARE(s->browser->selectedItems().size(), 2);
        // No message, and exactly one properties window for the two items.
        s->shell()->mitmPropertiesClick();
        QCOMPARE(ShownTexts(), QStringList());
        // Without a file manager on the session bus, the program's own.
        QList<TfrmProperties*> shown;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<TfrmProperties*>(w); p && p->isVisible()) shown.append(p);
        QCOMPARE(shown.size(), 1);
        // Closed so that later tests, which look for visible top-level windows in the same
        // process, do not find it.
        for (TfrmProperties* p : shown)
            p->close();
    }

    // One file with an encrypted name: the program's own window, which
    // says what the name stands for.
    void propertiesOfAnEncryptedNameShowTheDecryptedName() {
        QVERIFY(QDir().mkpath(path("start")));
        FakeKeyService keys;
        keys.SetKey();
        // Stores a file under an encrypted name made with the test key.
        const QString hidden = qel::EncryptNameText(keys.loadedKey(), path("start/plan.txt"));
        WriteFile(hidden, "e");
        auto s = Start(path("start"));
        QVERIFY(s);
        // The key is given after start, so the list is refreshed to read names with it.
        s->browser->setKeyProvider([&]() -> qel::CryptoModule* { return &keys.loadedKey(); });
        s->browser->Refresh(true);
        SelectInList(*s, QFileInfo(hidden).fileName());
        s->shell()->mitmPropertiesClick();
        QCOMPARE(ShownTexts(), QStringList());
        TfrmProperties* shown = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<TfrmProperties*>(w); p && p->isVisible()) shown = p;
        QVERIFY(shown);
        // The window title and lblDecryptedName give the decrypted name, which keeps the .dvx
        // suffix; lblName gives the name on disk.
        QCOMPARE(shown->windowTitle(), QStringLiteral("plan.txt.dvx Properties"));
        QCOMPARE(shown->findChild<QLabel*>("lblName")->text(), QFileInfo(hidden).fileName());
        QCOMPARE(shown->findChild<QLabel*>("lblDecryptedName")->text(), QStringLiteral("plan.txt.dvx"));
        shown->close();
    }

    // The auto-encrypt folders dialog writes its list when it closes with
    // OK; the threads follow that list even when Options is then cancelled.
    void autoEncryptFoldersChangedInACancelledOptionsStillRestart() {
        QVERIFY(QDir().mkpath(path("start")));
        QVERIFY(QDir().mkpath(path("watched")));
        auto s = Start(path("start"));
        QVERIFY(s);
        // The auto-encrypt submenu starts empty.
        QMenu* submenu = s->window->commands()->mnuAutoEncryptFolder;
        QVERIFY(submenu->actions().isEmpty());
        // The answers are used in the order the dialogs open. Options opens first; its fill clicks
        // the auto-encrypt button, which opens the folders dialog, and Options is then rejected.
        // The folders dialog takes the second answer: Add is clicked, it asks for a folder, which
        // comes from queueFolder, and the dialog is accepted.
        DialogSeam::queueDialog(QDialog::Rejected, [](QDialog* options) {
            options->findChild<QPushButton*>("btnAutoDirEncrypt")->click();
        });
        DialogSeam::queueDialog(QDialog::Accepted,
                                [](QDialog* folders) { folders->findChild<QPushButton*>("btnAdd")->click(); });
        DialogSeam::queueFolder(path("watched"));
        s->action("mitmOptions")->trigger();
        // The configuration, the submenu and the running threads all follow the accepted list,
        // though Options was cancelled.
        QCOMPARE(s->config->AutoEncryptFolderCount(), 1);
        QCOMPARE(submenu->actions().size(), 1);
        QCOMPARE(submenu->actions().constFirst()->text(), path("watched"));
        QCOMPARE(s->browser->autoEncrypt()->runningThreads(), 1);
        // Stopped so that the watching thread does not outlive this test's window.
        s->browser->autoEncrypt()->StopAutoEncryptFolders();
    }

    void selectAllSelectsEveryItemOfTheActiveList() {
        WriteFile(path("start/a"), "a");
        WriteFile(path("start/b"), "b");
        WriteFile(path("start/c"), "c");
        auto s = Start(path("start"));
        QVERIFY(s);
        // Nothing was selected before; all three rows of the active list are selected afterwards.
        s->action("mitmSelectAll")->trigger();
        QCOMPARE(s->active()->selectedRows().size(), 3);
    }
};

// Creates the application and runs each private slot as a test, with init before it and cleanup
// after it. The included moc file provides the Q_OBJECT code for this class, which is declared in
// a .cpp file.
QTEST_MAIN(ShellCommandsTest)
#include "test_ShellCommands.moc"
