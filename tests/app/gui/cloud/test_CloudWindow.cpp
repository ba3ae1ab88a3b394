// The cloud folder in the real window, offscreen, against rclone serving
// WebDAV on loopback: the node's login loop and the listing with decrypted
// names, paste to and from the cloud through the transfer dialogs, rename,
// delete and create folder on cloud paths, and Unload Key closing the
// session and the cloud tabs. With DVX_SHOTS_DIR set, the cloud list is
// saved as cloud-list.png there.
#include "BrowserTestSupport.h"
#include "DavServer.h"
#include "FakeKeyService.h"
#include "ReversingProtection.h"

#include "cloud/NubridgeLibrary.h"
#include "fileops/EncryptedNames.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FolderTree.h"
#include "gui/browser/TfraFileList.h"
#include "gui/cloud/CloudDialogs.h"
#include "gui/cloud/CloudFolder.h"
#include "gui/commands/TfrmCreateDirectory.h"
#include "gui/window/CofferCommands.h"
#include "platform/DataProtection.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>

using namespace browsertest;
namespace fs = std::filesystem;

namespace {

// A single protection object shared by every config that Started creates. It lives for the whole
// process, so each config's pointer to it stays valid.
ReversingProtection g_protection;

// The started window plus a fake key service and helpers that reach the active file list, the
// folder tree and the cloud folder of the browser.
struct Started : StartedWindow {
    Started() { config = std::make_unique<qel::CofferConfig>(&g_protection); }
    FakeKeyService keys;

    TfraFileList* active() const { return browser->tabs()->ActiveFileList(); }
    QTreeWidget* tree() const { return browser->tree()->tree(); }
    CloudFolder* cloud() const { return browser->cloud(); }
    QTreeWidgetItem* root() const { return cloud()->rootNode(); }
    // Looks up the command by name and fails the test with that name if it is absent. It enables
    // the action before triggering, so the command fires even if the current state has greyed it
    // out.
    void run(const char* action) const {
        QAction* a = window->commands()->action(QLatin1String(action));
        QVERIFY2(a, action);
        a->setEnabled(true);
        a->trigger();
    }
    // Navigates the tree to `folder`, passing true to NavigateTo, and returns whether it got
    // there.
    bool go(const QString& folder) const { return browser->tree()->NavigateTo(folder, true); }
    // Names in the model's row order. Tests compare this list to expected orders, for example
    // folders before files.
    QStringList listed() const {
        QStringList names;
        for (const FileListEntry& e : active()->model()->entries())
            names << e.name;
        return names;
    }
    // -1 when the name is not listed, since indexOf finds no match.
    int row(const QString& name) const {
        const QStringList names = listed();
        return int(names.indexOf(name));
    }
    // Clears the selection, then selects every whole row whose name is in `names`. Names with no
    // row are ignored. Focus goes to the list view so the commands act on this selection.
    void selectInList(const QStringList& names) const {
        // A transfer dialog had the focus: the window takes it back.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        TfraFileList* page = active();
        QItemSelectionModel* selection = page->lvFiles()->selectionModel();
        selection->clearSelection();
        for (int r = 0; r < page->model()->rowCount(); ++r)
            if (names.contains(page->model()->entry(r).name))
                selection->select(page->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        page->currentView()->setFocus();
    }
    // The next login dialog's answer.
    static void queueLogin(const QString& password) {
        // The password is captured by value because the callback runs later, when the dialog
        // appears. The cast result is not checked, so the next seam dialog must be the login.
        DialogSeam::queueDialog(QDialog::Accepted, [password](QDialog* d) {
            auto* login = qobject_cast<TfrmGoogleDocsLogin*>(d);
            login->edtEmail()->setText(QString::fromLatin1(davtest::kUser));
            login->edtPassword()->setText(password);
        });
    }
    // The user selects the "Google Docs" node and double-clicks it.
    void doubleClickRoot() const {
        tree()->setCurrentItem(root());
        emit tree()->itemDoubleClicked(root(), 0);
    }
    // Queues the right password, then double-clicks. The login dialog opened by the double-click
    // is answered by the seam.
    void logIn() const {
        queueLogin(QString::fromLatin1(davtest::kPassword));
        doubleClickRoot();
    }
};

// Writes the server URL as the GDataServiceURL line of the config text, followed by any `extra`
// lines. The setup sets the library folders, loads the test key into the fake service, and hands
// the browser both that service and a provider of the same key. It returns null if the window
// doesn't start or never becomes active, which each test checks with QVERIFY(s).
std::unique_ptr<Started> Start(const QString& startFolder, const std::string& serverUrl, const QByteArray& extra = {}) {
    auto s = StartWindow<Started>(startFolder, "GDataServiceURL=" + QByteArray::fromStdString(serverUrl) + "\n" + extra,
                                  [](Started& s) {
                                      s.browser->tree()->setLibraryFolders({QStringLiteral(DVX_NUBRIDGE_DIR)});
                                      s.keys.SetKey();
                                      s.browser->setKeyService(&s.keys);
                                      // The provider captures the fixture by reference. The
                                      // fixture stays at the same address while the returned
                                      // unique_ptr owns it.
                                      s.browser->setKeyProvider([&s]() -> qel::CryptoModule* { return &s.keys.key; });
                                  });
    if (!s) return nullptr;
    s->window->activateWindow();
    if (!QTest::qWaitForWindowActive(s->window.get())) return nullptr;
    return s;
}

// Every entry, including hidden and system ones but not . and .., sorted by name. This lets tests
// show that no stray files were left behind.
QStringList Names(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QString Q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// Encrypts `plain` with the test key into `folder` under its encrypted
// name (an "orv" name when `names`), and returns that name.
QString PutEncrypted(FakeKeyService& keys, const fs::path& scratch, const fs::path& folder, const char* name,
                     const std::string& plain, bool names) {
    // The plain file is written in scratch, not in `folder`, so only the ciphertext lands there.
    // The source is removed once encryption succeeds.
    const fs::path source = scratch / name;
    davtest::writeFile(source, plain);
    // The encrypted name is derived from the source path, and only its last component is kept as
    // the target's name.
    const QString encrypted = QFileInfo(qel::MakeEncryptedPath(keys.key, Q(source), names)).fileName();
    fs::create_directories(folder);
    const fs::path target = folder / encrypted.toStdString();
    // An empty QString on failure. The login test's startsWith("orv") check then fails.
    if (!keys.key.EncryptAFile(source.c_str(), target.c_str())) return {};
    fs::remove(source);
    return encrypted;
}

// The file of `folder` whose encrypted name stands for `plain`.
fs::path Named(FakeKeyService& keys, const fs::path& folder, const QString& plain) {
    // Only names starting with "orv" are decrypted. A file matches when its decrypted name equals
    // `plain` plus ".dvx", e.g. "a.txt" matches a name that decrypts to "a.txt.dvx".
    for (const auto& e : fs::directory_iterator(folder)) {
        QString name = QString::fromStdString(e.path().filename().string());
        if (name.startsWith(QLatin1String("orv")) && qel::DecryptNameText(keys.key, name) && name == plain + ".dvx")
            return e.path();
    }
    return folder / "<none>";
}

std::string Decrypt(FakeKeyService& keys, const fs::path& encrypted, const fs::path& scratch) {
    const fs::path out = scratch / "check.plain";
    // The previous output is removed first, so a failed decryption can't leave an old check.plain
    // to be read.
    fs::remove(out);
    // On failure the sentinel string is returned, which no expected plain text equals.
    if (!keys.key.DecryptAFile(encrypted.c_str(), out.c_str())) return "<undecryptable>";
    return davtest::readFile(out);
}

} // namespace

class CloudWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Builds a path inside this test's temporary folder.
    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

private slots:
    void initTestCase() { qel::NubridgeLibrary::SetFolders({QStringLiteral(DVX_NUBRIDGE_DIR)}); }
    // FreshStart is called with m_dir before every test.
    void init() { FreshStart(m_dir); }

    // A double click runs the login loop: a wrong password, then the right one. The root then
    // lists with decrypted names, the tree gains its folders, and the status line sums the sizes.
    // A folder created by a second session appears after Refresh.
    void loginLoopThenTheListShowsDecryptedNamesAndStatus() {
        davtest::DavServer server;
        MakeFolder(path("home"));
        auto s = Start(path("home"), server.url());
        QVERIFY(s);
        const QString encrypted =
            PutEncrypted(s->keys, server.scratch(), server.root(), "report.doc", std::string(600, 'r'), true);
        QVERIFY(encrypted.startsWith(QLatin1String("orv")));
        davtest::writeFile(server.root() / "notes.txt", std::string(399, 'n'));
        fs::create_directories(server.root() / "Reports" / "2011");
        davtest::writeFile(server.root() / "Reports" / "small.txt", std::string(999, 's'));

        // Before the login the node lists nothing and says nothing.
        QVERIFY(s->go(QStringLiteral("Google Docs:")));
        QVERIFY(s->listed().isEmpty());
        QVERIFY(DialogSeam::shown().isEmpty());

        // A wrong password: the warning, then the dialog again with the
        // address kept and no password.
        QString emailShown, passwordShown = QStringLiteral("<not asked>");
        // Two answers are queued in order. The first dialog gets the wrong password. The second
        // records what it was shown, then enters the right one.
        s->queueLogin(QStringLiteral("wrong"));
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            auto* login = qobject_cast<TfrmGoogleDocsLogin*>(d);
            emailShown = login->edtEmail()->text();
            passwordShown = login->edtPassword()->text();
            login->edtPassword()->setText(QString::fromLatin1(davtest::kPassword));
        });
        // One double click runs the whole loop: two login dialogs with a failure message between
        // them.
        s->doubleClickRoot();
        QVERIFY(s->cloud()->loggedIn());
        // ShownTexts holds entries of the form caption|text, so this filter keeps only the login
        // failure boxes.
        QCOMPARE(ShownTexts().filter(QStringLiteral("Login Failure|")),
                 QStringList{"Login Failure|" + qel::kLoginRefusedText});
        QCOMPARE(emailShown, QString::fromLatin1(davtest::kUser));
        QCOMPARE(passwordShown, QString());
        QCOMPARE(s->config->googleEmailAddress, QString::fromLatin1(davtest::kUser));

        // The root is listed: folders first, the encrypted name decrypted.
        QTRY_COMPARE(s->listed().size(), 3);
        QCOMPARE(s->listed().first(), QStringLiteral("Reports"));
        const int r = s->row(encrypted);
        QVERIFY(r >= 0);
        // The decrypted-name column shows the plain name with ".dvx" on it. The type column takes
        // the extension from inside that name, ".doc".
        QCOMPARE(s->active()->model()->text(r, FileListModel::ColDecryptedName), QStringLiteral("report.doc.dvx"));
        QCOMPARE(s->active()->model()->text(r, FileListModel::ColType), QStringLiteral(".doc"));
        auto* pages = s->window->findChild<QTabWidget*>(QStringLiteral("pcFileView"));
        QCOMPARE(pages->tabText(pages->currentIndex()), QStringLiteral("Google Docs"));
        QCOMPARE(s->root()->childCount(), 1);
        QCOMPARE(s->root()->child(0)->childCount(), 1); // "2011" shows the expand button
        // total is the ciphertext's size plus the 399 bytes of notes.txt. The summary shows it in
        // KB with one decimal; a total of 2048 bytes would read "2.0 KB".
        const qint64 total = QFileInfo(Q(server.root() / encrypted.toStdString())).size() + 399;
        QCOMPARE(s->active()->folderSummary,
                 QStringLiteral("1 Folders, 2 File(s) (%1 KB)").arg(double(total) / 1024, 0, 'f', 1));
        const QByteArray shots = qgetenv("DVX_SHOTS_DIR");
        if (!shots.isEmpty()) s->window->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/cloud-list.png"));

        // A file of 999 bytes in a sub-folder: the byte form.
        QVERIFY(s->go(QStringLiteral("Google Docs:\\Reports")));
        QCOMPARE(s->listed(), (QStringList{"2011", "small.txt"}));
        // The 999 bytes of small.txt are shown as bytes rather than KB.
        QCOMPARE(s->active()->folderSummary, QStringLiteral("1 Folders, 1 File(s) (999 bytes)"));
        QCOMPARE(pages->tabText(pages->currentIndex()), QStringLiteral("Reports"));

        // What another client adds shows after Refresh, in the list and the tree.
        qel::CloudSession other;
        QCOMPARE(other.Open(QString::fromStdString(server.url()), davtest::kUser, davtest::kPassword), 0u);
        other.FetchList();
        QVERIFY(other.CreateCloudFolder(QStringLiteral("\\Reports"), QStringLiteral("Fresh")));
        s->run("mitmRefresh");
        QCOMPARE(s->listed(), (QStringList{"2011", "Fresh", "small.txt"}));
        QVERIFY(s->browser->tree()->FindNodeForPath(QStringLiteral("Google Docs:\\Reports\\Fresh")));
    }

    // Copies a file and a folder onto the cloud root as ciphertext under encrypted names, then
    // cuts a file up. It pastes both back down decrypted and answers a repeat paste with Skip for
    // all. It then drops a file on the node, drags a cloud row onto a local folder, and cuts a
    // cloud file down.
    void pasteUploadsCiphertextAndPasteBackDownloadsThePlainFiles() {
        davtest::DavServer server;
        WriteFile(path("src/a.txt"), "alpha");
        WriteFile(path("src/inner/b.txt"), "beta");
        WriteFile(path("src/cut.txt"), "gone after the upload");
        MakeFolder(path("dst"));
        // EncryptFileName=1 makes uploads use "orv" names, which is all Named looks for.
        auto s = Start(path("src"), server.url(), "EncryptFileName=1\n");
        QVERIFY(s);
        s->logIn();
        QVERIFY(s->cloud()->loggedIn());

        // Copy a file and a folder, paste onto the cloud root: only
        // ciphertext under encrypted names arrives, and no local copy stays.
        QVERIFY(s->go(path("src")));
        s->selectInList({"a.txt", "inner"});
        s->run("mitmCopy");
        QVERIFY(s->go(QStringLiteral("Google Docs:")));
        s->run("mitmPaste");
        // Named finds the uploaded file by its decrypted name, so the test doesn't need to know
        // the encrypted form.
        const fs::path sentA = Named(s->keys, server.root(), "a.txt");
        QCOMPARE(Decrypt(s->keys, sentA, server.scratch()), std::string("alpha"));
        QCOMPARE(Decrypt(s->keys, Named(s->keys, server.root() / "inner", "b.txt"), server.scratch()),
                 std::string("beta"));
        QVERIFY(!fs::exists(server.root() / "a.txt"));
        // A copy leaves the source folder exactly as it was.
        QCOMPARE(Names(path("src")), (QStringList{"a.txt", "cut.txt", "inner"}));
        QCOMPARE(Names(path("src/inner")), QStringList{"b.txt"});
        const QString sentName = QString::fromStdString(sentA.filename().string());
        // The cloud list shows the folder first, then the file under its encrypted name. Row 1 is
        // therefore that file.
        QCOMPARE(s->listed(), (QStringList{"inner", sentName}));
        QCOMPARE(s->active()->model()->text(1, FileListModel::ColDecryptedName), QStringLiteral("a.txt.dvx"));
        QVERIFY(s->browser->tree()->childNamed(s->root(), QStringLiteral("inner")));

        // A cut leaves the local file only once the upload is stored.
        QVERIFY(s->go(path("src")));
        s->selectInList({"cut.txt"});
        s->run("mitmCut");
        QVERIFY(s->go(QStringLiteral("Google Docs:")));
        s->run("mitmPaste");
        QCOMPARE(Decrypt(s->keys, Named(s->keys, server.root(), "cut.txt"), server.scratch()),
                 std::string("gone after the upload"));
        QVERIFY(!QFileInfo::exists(path("src/cut.txt")));

        // Back down into a local folder: decrypted, the tree as it was.
        s->selectInList({sentName, "inner"});
        s->run("mitmCopy");
        QVERIFY(s->go(path("dst")));
        s->run("mitmPaste");
        QCOMPARE(ReadFile(path("dst/a.txt")), QByteArray("alpha"));
        QCOMPARE(ReadFile(path("dst/inner/b.txt")), QByteArray("beta"));
        QCOMPARE(Names(path("dst")), (QStringList{"a.txt", "inner"}));

        // Again: the names exist; Skip for all leaves the local files alone.
        WriteFile(path("dst/a.txt"), "local");
        // Both a.txt and inner/b.txt conflict. Checking "do for all" makes one question cover
        // both, which the count of one below confirms.
        DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) {
            auto* question = qobject_cast<TfrmFileExists*>(d);
            question->chkDoForAll()->setChecked(true);
            question->btnSkip()->click();
        });
        s->run("mitmPaste");
        QCOMPARE(ReadFile(path("dst/a.txt")), QByteArray("local"));
        QCOMPARE(ShownTexts().filter(QStringLiteral("Google Docs File Copy")).size(), 1);
        QCOMPARE(Names(path("dst")), (QStringList{"a.txt", "inner"}));
        QCOMPARE(Names(path("dst/inner")), QStringList{"b.txt"});
        // A file dropped on the cloud's node is copied up.
        WriteFile(path("src/dropped.txt"), "dropped");
        // The source file still exists afterwards, as checked below.
        emit s->browser->tree()->dropped(s->root(), {QUrl::fromLocalFile(path("src/dropped.txt"))}, false);
        QCOMPARE(Decrypt(s->keys, Named(s->keys, server.root(), "dropped.txt"), server.scratch()),
                 std::string("dropped"));
        QVERIFY(QFileInfo::exists(path("src/dropped.txt")));

        // A row dragged out of the cloud list onto a local folder comes down.
        MakeFolder(path("dragged"));
        QVERIFY(s->go(QStringLiteral("Google Docs:")));
        FileListModel* model = s->active()->model();
        // The model builds the drag data for the row. Its URLs are handed to listDropped as a drop
        // onto the local folder.
        std::unique_ptr<QMimeData> mime(model->mimeData({model->index(s->row(sentName), 0)}));
        emit s->browser->tabs()->listDropped(path("dragged"), mime->urls(), false, false);
        QCOMPARE(Names(path("dragged")), QStringList{"a.txt"});
        QCOMPARE(ReadFile(path("dragged/a.txt")), QByteArray("alpha"));

        // A cut from the cloud takes the document away once it is down.
        const fs::path droppedInCloud = Named(s->keys, server.root(), "dropped.txt");
        s->selectInList({QString::fromStdString(droppedInCloud.filename().string())});
        s->run("mitmCut");
        MakeFolder(path("cutdown"));
        QVERIFY(s->go(path("cutdown")));
        s->run("mitmPaste");
        QCOMPARE(ReadFile(path("cutdown/dropped.txt")), QByteArray("dropped"));
        QVERIFY(!fs::exists(droppedInCloud));

        // Nothing was refused or failed along the way.
        QCOMPARE(ShownTexts().filter(QStringLiteral("(")), QStringList());
    }

    // With the authenticated format chosen in the settings, Paste onto the
    // cloud sends format 2, and Paste back decrypts it.
    void pasteUploadsInTheFormatOfTheSetting() {
        davtest::DavServer server;
        WriteFile(path("src/a.txt"), "alpha in format 2");
        MakeFolder(path("dst"));
        auto s = Start(path("src"), server.url(), "FileFormat=2\n");
        QVERIFY(s);
        QCOMPARE(s->config->fileFormat, 2);
        s->logIn();
        QVERIFY(s->go(path("src")));
        s->selectInList({"a.txt"});
        s->run("mitmCopy");
        QVERIFY(s->go(QStringLiteral("Google Docs:")));
        s->run("mitmPaste");
        // The config here doesn't set EncryptFileName, so the upload keeps its plain name plus
        // ".dvx".
        const std::string sent = davtest::readFile(server.root() / "a.txt.dvx");
        // FileFormatOf reads the format from the bytes of the stored file.
        QCOMPARE(qel::CryptoModule::FileFormatOf(reinterpret_cast<const uint8_t*>(sent.data()), uint32_t(sent.size())),
                 2u);
        QCOMPARE(Decrypt(s->keys, server.root() / "a.txt.dvx", server.scratch()), std::string("alpha in format 2"));

        s->selectInList({"a.txt.dvx"});
        s->run("mitmCopy");
        QVERIFY(s->go(path("dst")));
        s->run("mitmPaste");
        QCOMPARE(Names(path("dst")), QStringList{"a.txt"});
        QCOMPARE(ReadFile(path("dst/a.txt")), QByteArray("alpha in format 2"));
        QCOMPARE(ShownTexts().filter(QStringLiteral("(")), QStringList());
    }

    // Creates folders, refuses to open a document, renames in the list and in the tree, and
    // deletes a selected file and then the whole root, all on the server through cloud paths.
    void renameDeleteAndCreateFolderWorkOnCloudPaths() {
        davtest::DavServer server;
        MakeFolder(path("home"));
        davtest::writeFile(server.root() / "old.txt", "o");
        davtest::writeFile(server.root() / "taken.txt", "t");
        davtest::writeFile(server.root() / "Docs" / "x.txt", "x");
        auto s = Start(path("home"), server.url());
        QVERIFY(s);
        s->logIn();
        QCOMPARE(s->listed(), (QStringList{"Docs", "old.txt", "taken.txt"}));

        // Create Folder: a new one, an existing one (nothing), and "A\B".
        for (const char* name : {"New", "Docs", "A\\B"}) {
            DialogSeam::queueDialog(QDialog::Accepted, [name](QDialog* d) {
                qobject_cast<TfrmCreateDirectory*>(d)->edtName()->setText(QString::fromLatin1(name));
            });
            s->run("mitmCreateDirectory");
        }
        QVERIFY(fs::is_directory(server.root() / "New"));
        QVERIFY(!fs::exists(server.root() / "A"));
        QCOMPARE(s->listed(), (QStringList{"Docs", "New", "old.txt", "taken.txt"}));
        QCOMPARE(ShownTexts().filter(QStringLiteral("can only create one folder")).size(), 1);
        QCOMPARE(ShownTexts().filter(QStringLiteral("failed")), QStringList());

        // Opening a cloud document is refused with its own box.
        emit s->active()->rowActivated(s->row("old.txt"));
        QVERIFY(ShownTexts().filter(QStringLiteral("Cannot open a file from within Google Docs.")).size() == 1);

        // Rename in the list; a name the server refuses leaves the old one.
        QTableView* view = s->active()->lvFiles();
        // Editing column 0 through the model is what renames the file on the server.
        view->model()->setData(view->model()->index(s->row("old.txt"), 0), QStringLiteral("new.txt"));
        QTRY_VERIFY(s->listed().contains(QStringLiteral("new.txt")));
        QVERIFY(fs::exists(server.root() / "new.txt") && !fs::exists(server.root() / "old.txt"));
        // "taken.txt" already exists, so the server refuses. The error box is shown, the list
        // keeps new.txt, and the other file's content stays "t".
        view->model()->setData(view->model()->index(s->row("new.txt"), 0), QStringLiteral("taken.txt"));
        QTRY_VERIFY(ShownTexts().filter(QStringLiteral("RenameGoogleDocsFile failed")).size() == 1);
        QVERIFY(s->listed().contains(QStringLiteral("new.txt")));
        QCOMPARE(davtest::readFile(server.root() / "taken.txt"), std::string("t"));

        // Rename a folder in the tree.
        QTreeWidgetItem* docs = s->browser->tree()->childNamed(s->root(), QStringLiteral("Docs"));
        QVERIFY(docs);
        // Editing the tree item's text renames the folder on the server, and its contents move
        // with it.
        docs->setText(0, QStringLiteral("Papers"));
        QVERIFY(fs::exists(server.root() / "Papers" / "x.txt"));
        QVERIFY(!fs::exists(server.root() / "Docs"));
        QCOMPARE(FolderTree::caption(docs), QStringLiteral("Papers"));
        QVERIFY(s->go(QStringLiteral("Google Docs:")));
        QCOMPARE(s->listed(), (QStringList{"New", "Papers", "new.txt", "taken.txt"}));

        // Delete a selected file with the command's question.
        s->selectInList({"new.txt"});
        // The queued Yes answers the delete command's confirmation.
        DialogSeam::queueAnswer(QMessageBox::Yes);
        s->run("mitmDelete");
        QVERIFY(!fs::exists(server.root() / "new.txt"));
        QVERIFY(ShownTexts().contains("Confirm File Delete|Are you sure you want to permanently delete 'new.txt'?"));
        QVERIFY(!s->listed().contains(QStringLiteral("new.txt")));

        // The root with nothing selected: the question says that everything
        // goes, and Enter (its default) keeps it all.
        s->active()->lvFiles()->clearSelection();
        s->tree()->setFocus();
        // Clears the record so the next command's single question can be counted.
        DialogSeam::reset();
        s->run("mitmDelete");
        QCOMPARE(DialogSeam::shown().size(), 1);
        QCOMPARE(DialogSeam::shown().constFirst().defaultButton, QMessageBox::No);
        QVERIFY2(DialogSeam::shown().constFirst().text.contains(
                     QStringLiteral("Nothing is selected, so the whole folder goes:\nGoogle Docs:\nand everything in it: ")),
                 qPrintable(DialogSeam::shown().constFirst().text));
        QVERIFY(!fs::is_empty(server.root()));
        // Everything goes, the root stays.
        DialogSeam::queueAnswer(QMessageBox::Yes);
        s->run("mitmDelete");
        QVERIFY(fs::is_empty(server.root()));
        QVERIFY(s->root());
        QCOMPARE(s->root()->childCount(), 0);
        QVERIFY(s->listed().isEmpty());
    }

    // Logs in with the password remembered, opens a second tab, then runs Unload Key. The session
    // closes, the tabs drop back to one on the local folder, and the node's children go. The next
    // double click offers the remembered password.
    void unloadKeyClosesTheSessionAndTheCloudTabs() {
        davtest::DavServer server;
        fs::create_directories(server.root() / "Docs");
        MakeFolder(path("home"));
        // SaveGDataPassword=1 makes the login store the password in the config.
        auto s = Start(path("home"), server.url(), "SaveGDataPassword=1\n");
        QVERIFY(s);
        s->logIn();
        QVERIFY(s->cloud()->loggedIn());
        // The remembered password is kept protected, never as it was typed.
        QVERIFY(!ReadFile(ConfigPath()).contains(davtest::kPassword));
        // The config still gives back the typed password through GetGDataPassword.
        QCOMPARE(s->config->GetGDataPassword(), QString::fromLatin1(davtest::kPassword));
        s->run("mitmNewTab");
        QVERIFY(s->go(path("home")));
        auto* pages = s->window->findChild<QTabWidget*>(QStringLiteral("pcFileView"));
        QCOMPARE(pages->count(), 2);

        s->run("mitmUnloadKey");
        QVERIFY(!s->cloud()->loggedIn());
        QCOMPARE(pages->count(), 1);
        QCOMPARE(s->active()->folder(), path("home"));
        QCOMPARE(s->root()->childCount(), 0);

        // The next double click asks again, with the address and the
        // remembered password filled in.
        QString passwordShown;
        // The callback only records the prefilled password. The seam accepts the dialog as it
        // stands, so the remembered password is what logs in.
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            passwordShown = qobject_cast<TfrmGoogleDocsLogin*>(d)->edtPassword()->text();
        });
        s->doubleClickRoot();
        QCOMPARE(passwordShown, QString::fromLatin1(davtest::kPassword));
        QVERIFY(s->cloud()->loggedIn());
        QCOMPARE(s->listed(), QStringList{"Docs"});
    }

    // Runs Unload Key 400 ms into the upload of a file of 3 << 20 = 3145728 bytes. The transfer
    // must have been running then. Afterwards the session is closed, the tree is empty, no error
    // was shown, and the local source still exists.
    void unloadKeyDuringATransferCancelsItAndThenCloses() {
        davtest::DavServer server(davtest::DavOptions{false, "1M"});
        WriteFile(path("src/big.bin.dvx"), QByteArray(3 << 20, 'x'));
        auto s = Start(path("src"), server.url());
        QVERIFY(s);
        s->logIn();
        QVERIFY(s->go(path("src")));
        s->selectInList({"big.bin.dvx"});
        s->run("mitmCopy");
        QVERIFY(s->go(QStringLiteral("Google Docs:")));
        bool runningThen = false;
        // The timer fires inside the paste's transfer dialog. It records whether a transfer was
        // running, then unloads the key.
        QTimer::singleShot(400, s->window.get(), [&] {
            runningThen = s->cloud()->transferRunning();
            s->run("mitmUnloadKey");
        });
        // run returns only after the paste's transfer has ended.
        s->run("mitmPaste");
        QVERIFY(runningThen);
        QVERIFY(!s->cloud()->loggedIn());
        QCOMPARE(s->root()->childCount(), 0);
        QCOMPARE(ShownTexts().filter(QStringLiteral("(")), QStringList());
        QVERIFY(QFileInfo::exists(path("src/big.bin.dvx")));
    }

    // The same upload and download against a second kind of WebDAV server. The test is skipped
    // when that server is not available.
    void roundTripThroughApacheModDav() {
        if (!davtest::ApacheDavServer::available()) QSKIP("apache2-bin is not installed");
        davtest::ApacheDavServer server;
        WriteFile(path("src/a.txt"), "through apache");
        MakeFolder(path("dst"));
        auto s = Start(path("src"), server.url());
        QVERIFY(s);
        s->logIn();
        QVERIFY(s->cloud()->loggedIn());
        QVERIFY(s->go(path("src")));
        s->selectInList({"a.txt"});
        s->run("mitmCopy");
        QVERIFY(s->go(QStringLiteral("Google Docs:")));
        s->run("mitmPaste");
        // The file name is not encrypted in this config, so the ciphertext is stored as a.txt.dvx.
        QCOMPARE(Decrypt(s->keys, server.root() / "a.txt.dvx", server.scratch()), std::string("through apache"));
        QCOMPARE(s->listed(), QStringList{"a.txt.dvx"});
        s->selectInList({"a.txt.dvx"});
        s->run("mitmCopy");
        QVERIFY(s->go(path("dst")));
        s->run("mitmPaste");
        QCOMPARE(ReadFile(path("dst/a.txt")), QByteArray("through apache"));
        QCOMPARE(ShownTexts().filter(QStringLiteral("(")), QStringList());
    }
};

// QTEST_MAIN builds the application and runs each private slot in order, calling init before each
// one.
QTEST_MAIN(CloudWindowTest)
#include "test_CloudWindow.moc"
