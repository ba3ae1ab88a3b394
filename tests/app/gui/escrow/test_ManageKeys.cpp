// Manage Keys in the real window, against a real key server process:
// the local keys and their buttons, escrow of a key file, the escrowed keys
// asked at each visit, download into a new key file (and the question
// before one is replaced), the key server login remembered until the key is
// unloaded, and the dialog without a key server.

#include "BrowserTestSupport.h"

#include "gui/browser/FolderTree.h"
#include "gui/escrow/TfrmKeyServerLogin.h"
#include "gui/escrow/TfrmManageKeys.h"
#include "gui/keys/LoadedKey.h"
#include "gui/window/CofferCommands.h"
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace browsertest;

namespace {

// Fed to the server tool on stdin whenever it needs the components: at init, at add-user and at
// serve.
const QByteArray kComponents = "the one holder's component\n";
// The key server account, created in initTestCase.
const QString kServerUser = QStringLiteral("carol");
const QString kServerPassword = QStringLiteral("carol's password");
// The credentials sealed into every key file MakeKeyFile writes.
const QString kKeyUser = QStringLiteral("dana");
const QString kKeyPassword = QStringLiteral("correct horse 42");

// Writes a new key file at path, creating its folder, with the fixed key user and password encoded
// as UTF-16 bytes; returns whether CreateKey succeeded.
bool MakeKeyFile(const QString& path) {
    const qel::SecureBytes u = qel::Utf16Bytes(qel::Chars(kKeyUser)), p = qel::Utf16Bytes(qel::Chars(kKeyPassword));
    qel::KeyFile file;
    qel::CryptoModule key(false);
    QDir().mkpath(QFileInfo(path).absolutePath());
    return file.CreateKey(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), key);
}

// Opens a key file with the given credentials and returns its raw key bytes, or an empty array if
// it will not open; used to compare keys across copies and downloads.
QByteArray KeyOf(const QString& path, const QString& user, const QString& password) {
    qel::KeyFile file;
    qel::CryptoModule key(false);
    if (!file.OpenKey(path, qel::Chars(user), qel::Chars(password), key)) return {};
    return QByteArray(reinterpret_cast<const char*>(file.PseudoBio.data()), qsizetype(file.PseudoBio.size()));
}

// Runs the server tool once with args and input on stdin; returns "ok" on exit code 0, otherwise
// the tool's stderr, so a failing comparison shows why.
QByteArray RunServerTool(const QStringList& args, const QByteArray& input) {
    QProcess p;
    p.start(QStringLiteral(KEYSERVER_PROGRAM), args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(30000);
    return p.exitCode() == 0 ? QByteArray("ok") : p.readAllStandardError();
}

// A named descendant of type T, or null if there is none.
template <class T> T* Child(QWidget* dialog, const char* name) {
    return dialog->findChild<T*>(QLatin1String(name));
}

void Fill(QDialog* d, const char* name, const QString& text) {
    Child<QLineEdit>(d, name)->setText(text);
}

// The login dialog answered with these credentials.
void QueueServerLogin(const QString& user, const QString& password) {
    DialogSeam::queueDialog(QDialog::Accepted, [=](QDialog* d) {
        Fill(d, "edtUsername", user);
        Fill(d, "edtPassword", password);
    });
}

// Each top-level row as its columns joined with '|'; a name and a folder column give "Alpha|"
// followed by the folder.
QStringList Rows(QTreeWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QStringList cells;
        for (int c = 0; c < list->columnCount(); ++c) cells << list->topLevelItem(i)->text(c);
        rows << cells.join(u'|');
    }
    return rows;
}

// Selects the rows whose first column is among captions and makes each match current in turn
// without touching the selection, so the last match ends up current for buttons that act on the
// current item.
void Select(QTreeWidget* list, const QStringList& captions) {
    list->clearSelection();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (captions.contains(list->topLevelItem(i)->text(0))) {
            list->topLevelItem(i)->setSelected(true);
            list->setCurrentItem(list->topLevelItem(i), 0, QItemSelectionModel::NoUpdate);
        }
}

// A missing or disabled button fails the test, and QVERIFY2 returns from Click before any click.
void Click(QDialog* d, const char* name) {
    QPushButton* b = Child<QPushButton>(d, name);
    QVERIFY2(b && b->isEnabled(), name);
    b->click();
}

// Messages since the last reset, without the dialogs and folder choosers.
QStringList Messages() {
    QStringList texts;
    for (const DialogSeam::Shown& s : DialogSeam::shown())
        if (!s.text.isEmpty() && s.caption != u"Select Folder") texts << s.caption + u'|' + s.text;
    return texts;
}
// The expected question before a different key file of the same name in folder is replaced.
QString ReplaceQuestion(const QString& name, const QString& folder) {
    return QStringLiteral("Manage Keys|The folder '%1' already holds a different key file named '%2.uky'.  Do you "
                          "want to replace it?\n\nNote: replacing it destroys that key, and every file encrypted "
                          "with it can no longer be decrypted unless another copy of it exists.")
        .arg(folder, name);
}

// Captions of the dialogs shown, the entries that carry no text.
QStringList DialogsShown() {
    QStringList captions;
    for (const DialogSeam::Shown& s : DialogSeam::shown())
        if (s.text.isEmpty()) captions << s.caption;
    return captions;
}

} // namespace

class TestManageKeys : public QObject {
    Q_OBJECT

private:
    // Holds the server's data and every key file the tests write.
    QTemporaryDir m_tmp;
    // The serve process, started once for all tests.
    QProcess m_server;
    // Taken from the server's first line of output.
    QString m_port;
    QString m_pin; // the server certificate's SHA-256 fingerprint

    QString dir(const QString& name) const { return m_tmp.filePath(name); }

    // Starts a window whose settings add the key server's address, port and pinned fingerprint,
    // unless withServer is false, and KeyEntry1, KeyEntry2 and so on naming the given key files;
    // the seam is cleared first.
    std::unique_ptr<StartedWindow> Open(const QStringList& keyFiles, bool withServer = true) {
        QByteArray extra;
        // The server speaks TLS with its own certificate, which the settings pin.
        if (withServer)
            extra += "ServerIP=tls://127.0.0.1\nServerPort=" + m_port.toUtf8() + "\nKeyServerCertSHA256=" +
                     m_pin.toUtf8() + "\n";
        // Key entries are numbered from 1.
        for (int i = 0; i < keyFiles.size(); ++i)
            extra += "KeyEntry" + QByteArray::number(i + 1) + "=" + keyFiles[i].toUtf8() + "\n";
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        return StartWindow(m_tmp.path(), extra);
    }

    // Opens Manage Keys and lets `work` drive it; the dialog ends with
    // `result` unless work ends it.
    static void ManageKeys(StartedWindow& w, const std::function<void(QDialog*)>& work,
                           int result = QDialog::Rejected) {
        // Queued before the trigger, so the Manage Keys dialog, run through the seam, gets work
        // and then result.
        DialogSeam::queueDialog(result, work);
        w.window->commands()->action(QStringLiteral("mitmManageKeys"))->trigger();
    }

    // Switches to page 0 first, so each call changes the page to the escrowed keys even if it was
    // already current, and each visit asks the server again.
    static void VisitEscrowedKeys(QDialog* d) {
        auto* pages = Child<QTabWidget>(d, "pgManageKeys");
        pages->setCurrentIndex(0);
        pages->setCurrentWidget(Child<QWidget>(d, "tsEscrowedKeys"));
    }

private slots:
    void initTestCase() {
        QVERIFY(m_tmp.isValid());
        const QString ks = dir("server");
        // Creates the server's data folder with one holder and the shared components.
        QCOMPARE(RunServerTool({"init", ks, "--holder", "hana", "--components-stdin"}, kComponents), "ok");
        // stdin carries the components and then the account's password line.
        QCOMPARE(RunServerTool({"add-user", ks, "--user", kServerUser, "--components-stdin", "--password-stdin"},
                               kComponents + kServerPassword.toUtf8() + "\n"),
                 "ok");
        // Port 0 lets the system pick a free port, which the server then prints.
        m_server.start(QStringLiteral(KEYSERVER_PROGRAM),
                       {"serve", ks, "--listen", "127.0.0.1:0", "--components-stdin"});
        m_server.write(kComponents);
        m_server.closeWriteChannel();
        QVERIFY(QTest::qWaitFor([&] { return m_server.canReadLine(); }, 20000));
        const QByteArray line = m_server.readLine().trimmed();
        QVERIFY2(line.startsWith("listening on 127.0.0.1:"), line.constData());
        m_port = QString::fromLatin1(line.mid(line.lastIndexOf(':') + 1));
        // The fingerprint is printed on stderr as the line's last word, and Open pins it in the
        // settings.
        m_server.setReadChannel(QProcess::StandardError);
        QVERIFY(QTest::qWaitFor([&] { return m_server.canReadLine(); }, 20000));
        const QByteArray tls = m_server.readLine().trimmed();
        QVERIFY2(tls.contains("SHA-256 fingerprint "), tls.constData());
        m_pin = QString::fromLatin1(tls.mid(tls.lastIndexOf(' ') + 1));
    }

    // Stops the shared server after the last test.
    void cleanupTestCase() {
        m_server.terminate();
        m_server.waitForFinished(10000);
    }

    void localKeysAndTheirButtons() {
        // Gone never exists, so only the two files that do are listed.
        const QString a = dir("keys/Alpha.uky"), b = dir("other/Beta.uky"), gone = dir("keys/Gone.uky");
        QVERIFY(MakeKeyFile(a));
        QVERIFY(MakeKeyFile(b));
        const QString target = dir("copies");
        QDir().mkpath(target);
        WriteFile(target + "/Beta.uky", "an older Beta");
        // The settings order Beta, Gone, Alpha, yet the list below shows Alpha first, in name
        // order.
        auto w = Open({b, gone, a});
        QVERIFY(w);

        ManageKeys(*w, [&](QDialog* d) {
            auto* list = Child<QTreeWidget>(d, "lvManageKeys");
            QCOMPARE(Rows(list), QStringList({"Alpha|" + dir("keys"), "Beta|" + dir("other")}));
            // With nothing selected every action button is off.
            for (const char* name : {"btnUpdateKey", "btnCopyKeys", "btnEscrowKeys", "btnOpenKeyDirectory"})
                QVERIFY2(!Child<QPushButton>(d, name)->isEnabled(), name);
            Select(list, {"Alpha", "Beta"});
            // With two keys selected only Copy is on; the other buttons need a single key.
            QVERIFY(Child<QPushButton>(d, "btnCopyKeys")->isEnabled());
            for (const char* name : {"btnUpdateKey", "btnEscrowKeys", "btnOpenKeyDirectory"})
                QVERIFY2(!Child<QPushButton>(d, name)->isEnabled(), name);

            // The first copy: the folder is queued, and Yes for the question about the older Beta
            // already in target.
            DialogSeam::queueFolder(target);
            DialogSeam::queueAnswer(QMessageBox::Yes);
            Click(d, "btnCopyKeys");
            Select(list, {"Alpha"});
            // With one key selected all four buttons are on.
            for (const char* name : {"btnUpdateKey", "btnCopyKeys", "btnEscrowKeys", "btnOpenKeyDirectory"})
                QVERIFY2(Child<QPushButton>(d, name)->isEnabled(), name);
            // Copies Alpha alone again; the identical file already in target is not asked about.
            DialogSeam::queueFolder(target);
            Click(d, "btnCopyKeys");
            Click(d, "btnCopyKeys"); // the folder chooser cancelled: nothing happens
            // Update Key opens on the selected key file alone.
            DialogSeam::queueDialog(QDialog::Rejected, [&](QDialog* u) {
                auto* combo = u->findChild<QComboBox*>();
                QCOMPARE(combo->count(), 1);
                QCOMPARE(combo->currentText(), a);
            });
            Click(d, "btnUpdateKey");
        });
        // The older Beta is replaced only after a question; the identical
        // Alpha of the second copy counts as copied without one.
        QCOMPARE(Messages(), QStringList({ReplaceQuestion("Beta", target),
                                          "Manage Keys|2 keys were copied to the selected folder '" + target + "'.",
                                          "Manage Keys|1 key was copied to the selected folder '" + target + "'."}));
        // Both files in target now match their originals byte for byte.
        QCOMPARE(ReadFile(target + "/Beta.uky"), ReadFile(b));
        QCOMPARE(ReadFile(target + "/Alpha.uky"), ReadFile(a));

        // Go to Folder shows the key's folder in the window.
        ManageKeys(*w, [&](QDialog* d) {
            Select(Child<QTreeWidget>(d, "lvManageKeys"), {"Beta"});
            Click(d, "btnOpenKeyDirectory");
        }, QDialog::Accepted);
        QCOMPARE(w->browser->tree()->NodePath(w->browser->tree()->tree()->currentItem()), dir("other"));
    }

    // A different key file of the same name in the target folder stays
    // unless the user says Yes; No skips it, Cancel ends the copying with
    // the copies made so far, and Enter means No.
    void copyKeysAsksBeforeReplacingAnotherKey_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("message");
        // No skips Alpha and copies only Beta.
        QTest::newRow("no") << int(QMessageBox::No) << "Manage Keys|1 key was copied to the selected folder '%1'.";
        QTest::newRow("cancel") << int(QMessageBox::Cancel) << QString();
        // Nothing is queued for Enter, so the question ends on its default button, which the loop
        // below checks is No.
        QTest::newRow("enter") << int(QMessageBox::NoButton)
                               << "Manage Keys|1 key was copied to the selected folder '%1'.";
    }

    void copyKeysAsksBeforeReplacingAnotherKey() {
        QFETCH(int, answer);
        QFETCH(QString, message);
        const QString a = dir("keys2/Alpha.uky"), b = dir("keys2/Beta.uky");
        QVERIFY(MakeKeyFile(a));
        QVERIFY(MakeKeyFile(b));
        const QString target = dir("copies2");
        // Cleared first because every data row reuses the folder.
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        // A foreign Alpha whose bytes match no key.
        WriteFile(target + "/Alpha.uky", "the only copy of another Alpha");
        auto w = Open({a, b});
        QVERIFY(w);
        ManageKeys(*w, [&](QDialog* d) {
            Select(Child<QTreeWidget>(d, "lvManageKeys"), {"Alpha", "Beta"});
            DialogSeam::queueFolder(target);
            if (answer != QMessageBox::NoButton) DialogSeam::queueAnswer(QMessageBox::StandardButton(answer));
            Click(d, "btnCopyKeys");
        });
        QStringList expected{ReplaceQuestion("Alpha", target)};
        // Cancel stops before Beta, so no count message follows the question.
        if (!message.isEmpty()) expected << message.arg(target);
        QCOMPARE(Messages(), expected);
        for (const DialogSeam::Shown& shown : DialogSeam::shown())
            if (shown.text.startsWith(u"The folder")) QCOMPARE(shown.defaultButton, QMessageBox::No);
        // The foreign Alpha survives every answer.
        QCOMPARE(ReadFile(target + "/Alpha.uky"), QByteArray("the only copy of another Alpha"));
        // Beta is copied after No or Enter, but not after Cancel.
        QCOMPARE(QFileInfo::exists(target + "/Beta.uky"), answer != QMessageBox::Cancel);
    }

    void escrowListAndDownload() {
        const QString work = dir("mine/Work.uky");
        QVERIFY(MakeKeyFile(work));
        // The key itself is 32 bytes.
        const QByteArray original = KeyOf(work, kKeyUser, kKeyPassword);
        QCOMPARE(original.size(), 32);
        auto w = Open({work});
        QVERIFY(w);

        const QString saved = dir("restored");
        QDir().mkpath(saved);
        const QString newUser = QStringLiteral("erin");
        const QString newPassword = QStringLiteral("a new password for Work");
        // Queues the save dialog filled with the target folder and the new credentials, ending
        // with result.
        const auto saveInto = [&](int result) {
            DialogSeam::queueDialog(result, [=](QDialog* d) {
                Fill(d, "edtKeyFileLoc", saved);
                Fill(d, "edtUsername", newUser);
                Fill(d, "edtPassword", newPassword);
                Fill(d, "edtConfPassword", newPassword);
            });
        };
        ManageKeys(*w, [&](QDialog* d) {
            Select(Child<QTreeWidget>(d, "lvManageKeys"), {"Work"});
            // The key server login, then the key file's own credentials.
            QueueServerLogin(kServerUser, kServerPassword);
            // The second dialog must be the one asking for the key file's own credentials.
            DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) {
                QCOMPARE(d->windowTitle(), QStringLiteral("Open Key for Escrow"));
                Fill(d, "edtUsername", kKeyUser);
                Fill(d, "edtPassword", kKeyPassword);
            });
            Click(d, "btnEscrowKeys");
            // The local file is deleted, so the key downloaded later can only come from the
            // server.
            QFile::remove(work);

            VisitEscrowedKeys(d);
            auto* escrowed = Child<QTreeWidget>(d, "lvEscrowedKeys");
            QCOMPARE(Rows(escrowed), QStringList({"Work"}));
            Select(escrowed, {"Work"});
            saveInto(QDialog::Accepted);
            Click(d, "btnDownloadKey");
        });
        // The order of dialogs: Manage Keys itself, the server login, the key credentials, then
        // the save dialog.
        QCOMPARE(DialogsShown(), QStringList({"Manage Keys", "Drovanix Key Server Login", "Open Key for Escrow",
                                              "Save Downloaded Key"}));
        const QString path = saved + "/Work.uky";
        QCOMPARE(Messages(), QStringList({"Manage Keys|Key 'Work.uky' escrowed on the Drovanix key server.",
                                          "Manage Keys|The selected key was saved in file '" + path + "'."}));
        // The downloaded file opens with the new credentials and holds the same key bytes as the
        // original.
        QCOMPARE(KeyOf(path, newUser, newPassword), original);
        // The key file's credentials typed for the escrow are remembered.
        QCOMPARE(QString::fromStdU16String(std::u16string(w->browser->loadedKey()->keyUsername())), kKeyUser);

        // A second download into the same folder asks first; No keeps the
        // file as it is.
        const QByteArray before = ReadFile(path);
        // Clears the record so that only the second visit's messages are counted.
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        // No login is queued, since the one remembered from the first visit is used.
        ManageKeys(*w, [&](QDialog* d) {
            VisitEscrowedKeys(d);
            Select(Child<QTreeWidget>(d, "lvEscrowedKeys"), {"Work"});
            DialogSeam::queueAnswer(QMessageBox::No);
            saveInto(QDialog::Accepted);
            Click(d, "btnDownloadKey");
        });
        // The Key Exists question is the only message, so after No no saved-file message follows.
        QCOMPARE(Messages().size(), 1);
        QVERIFY2(Messages().first().startsWith("Key Exists|The selected folder already contains a key file named "
                                               "'Work'"),
                 qPrintable(Messages().first()));
        QCOMPARE(ReadFile(path), before);
    }

    void refusedLoginIsRetriedUntilUnload() {
        auto w = Open({});
        QVERIFY(w);
        ManageKeys(*w, [&](QDialog* d) {
            // A wrong password, which the server refuses.
            QueueServerLogin(kServerUser, QStringLiteral("not the password"));
            VisitEscrowedKeys(d);
            Child<QTabWidget>(d, "pgManageKeys")->setCurrentIndex(0);
            VisitEscrowedKeys(d); // no dialog: the same credentials again
        });
        const QString refused = "Manage Keys|Receive - Server error (536870923).\n\nUser not found.  Verify username "
                                "and password.";
        // The login dialog showed once, although the server was asked twice.
        QCOMPARE(DialogsShown(), QStringList({"Manage Keys", "Drovanix Key Server Login"}));
        QCOMPARE(Messages(), QStringList({refused, refused}));

        // Unloading the key forgets the remembered login.
        w->window->commands()->action(QStringLiteral("mitmUnloadKey"))->trigger();
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        ManageKeys(*w, [&](QDialog* d) {
            QueueServerLogin(kServerUser, kServerPassword);
            VisitEscrowedKeys(d);
        });
        // After the unload the login dialog shows again, and the right password gives no error.
        QCOMPARE(DialogsShown(), QStringList({"Manage Keys", "Drovanix Key Server Login"}));
        QCOMPARE(Messages(), QStringList());
    }

    // A server that takes the connection and never answers: the request
    // runs on a worker, the window keeps running meanwhile, and the
    // progress window's Cancel ends it at once, silently.
    void cancelEndsARequestToAServerThatDoesNotAnswer() {
        // A listening socket that nothing ever accepts from: connections complete in the kernel's
        // backlog, but no byte is ever answered.
        const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Binding to port 0 lets the system choose one, which getsockname reads back.
        QVERIFY(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(silent, 4) == 0);
        ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
        // Open reads m_port, so it points at the silent socket only while this window starts, then
        // is restored for later tests.
        const QString port = m_port;
        m_port = QString::number(ntohs(a.sin_port));
        auto w = Open({});
        m_port = port;
        QVERIFY(w);

        // ticksWhenCancelled stays -1 if the progress window never shows.
        int ticks = 0, ticksWhenCancelled = -1;
        QTimer heartbeat;
        // A 20 ms heartbeat counts how long the event loop keeps running while the request waits.
        QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
        heartbeat.start(20);
        QTimer canceller;
        // Every 50 ms, looks for a visible progress window and presses its Cancel, once.
        QObject::connect(&canceller, &QTimer::timeout, [&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->objectName() != u"frmKeyServerProgress" || !top->isVisible()) continue;
                canceller.stop();
                ticksWhenCancelled = ticks;
                top->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
            }
        });
        canceller.start(50);
        ManageKeys(*w, [&](QDialog* d) {
            QueueServerLogin(kServerUser, kServerPassword);
            VisitEscrowedKeys(d);
            // After Cancel the escrowed list is still empty.
            QVERIFY(Rows(Child<QTreeWidget>(d, "lvEscrowedKeys")).isEmpty());
        });
        ::close(silent);
        // More than ten heartbeats, about 200 ms, before Cancel shows the event loop kept running
        // while the request waited.
        QVERIFY2(ticksWhenCancelled > 10, "the progress window came up while the window kept running");
        // Cancelling shows no error message.
        QCOMPARE(Messages(), QStringList());
    }

    void loginDialogNeedsBothFields() {
        // With an empty sign-up address the sign-up label stays hidden.
        TfrmKeyServerLogin dialog(nullptr, QString());
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        QVERIFY(!Child<QLabel>(&dialog, "lblSignUp")->isVisibleTo(&dialog));
        Fill(&dialog, "edtUsername", kServerUser);
        // With the password left empty, accept is refused: the result stays Rejected and a message
        // asks for both fields.
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(Messages(), QStringList({"Drovanix Key Server Login|Please enter your username and password."}));
        TfrmKeyServerLogin withLink(nullptr, QStringLiteral("https://keys.example.org/signup"));
        QVERIFY(Child<QLabel>(&withLink, "lblSignUp")->isVisibleTo(&withLink));
    }

    // Without server settings both the escrowed keys page and the escrow button are hidden.
    void withoutKeyServerThereIsNoEscrow() {
        const QString a = dir("keys/Alpha.uky");
        QVERIFY(MakeKeyFile(a));
        auto w = Open({a}, false);
        QVERIFY(w);
        ManageKeys(*w, [&](QDialog* d) {
            auto* pages = Child<QTabWidget>(d, "pgManageKeys");
            QVERIFY(!pages->isTabVisible(pages->indexOf(Child<QWidget>(d, "tsEscrowedKeys"))));
            QVERIFY(!Child<QPushButton>(d, "btnEscrowKeys")->isVisibleTo(d));
        });
    }

    // Pictures of the dialogs for the record, when asked for.
    void screenshots() {
        // Runs only when the variable names a folder for the pictures.
        const QString folder = qEnvironmentVariable("DVX_SCREENSHOT_DIR");
        if (folder.isEmpty()) QSKIP("DVX_SCREENSHOT_DIR not set");
        const QString work = dir("mine/Work.uky");
        QVERIFY(MakeKeyFile(work));
        QVERIFY(MakeKeyFile(dir("keys/Alpha.uky")));
        auto w = Open({work, dir("keys/Alpha.uky")});
        QVERIFY(w);
        ManageKeys(*w, [&](QDialog* d) {
            Select(Child<QTreeWidget>(d, "lvManageKeys"), {"Work"});
            // Shown for real so that grab has painted content to save.
            d->show();
            QTest::qWait(100);
            d->grab().save(folder + "/manage-keys-local.png");
            QueueServerLogin(kServerUser, kServerPassword);
            VisitEscrowedKeys(d);
            Select(Child<QTreeWidget>(d, "lvEscrowedKeys"), {"Work"});
            QTest::qWait(100);
            d->grab().save(folder + "/manage-keys-escrowed.png");
            d->hide();
        });
        TfrmKeyServerLogin login(w->window.get(), QStringLiteral("https://keys.example.org/signup"));
        Fill(&login, "edtUsername", kServerUser);
        Fill(&login, "edtPassword", kServerPassword);
        login.show();
        QTest::qWait(100);
        login.grab().save(folder + "/keyserver-login.png");
    }
};

QTEST_MAIN(TestManageKeys)
#include "test_ManageKeys.moc"
