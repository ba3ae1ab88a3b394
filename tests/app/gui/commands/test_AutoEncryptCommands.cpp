// The auto-encrypt folders and the opening of encrypted files in the real
// window, offscreen: the folder dialog's rules, the start with its question
// and warnings, files arriving while the folders restart again and again,
// and a stand-in program that holds an opened file until the test lets it go.

#include "BrowserTestSupport.h"
#include "FakeKeyService.h"

#include "gui/commands/AutoEncryptCommands.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/TfraFileList.h"
#include "gui/commands/ShellCommands.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/WindowHost.h"
#include "fileops/FileProtection.h"
#include "gui/fileops/TfrmAutoDirEncrypt.h"
#include "platform/ProcessHolders.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTableView>
#include <QTimer>
#include <QHash>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <atomic>

using namespace browsertest;
using namespace std::chrono_literals;

namespace {

// The key double, counting how often the Load Key command was offered.
struct CountingKeys : FakeKeyService {
    bool RunLoadKeyCommand() override {
        ++loadKeyCommands;
        return FakeKeyService::RunLoadKeyCommand();
    }
    std::atomic<int> loadKeyCommands{0};
};

struct Started : StartedWindow {
    CountingKeys keys;

    AutoEncryptCommands* commands() const { return browser->autoEncrypt(); }
    QStringList submenu() const {
        QStringList texts;
        for (QAction* a : window->commands()->mnuAutoEncryptFolder->actions())
            texts << a->text();
        return texts;
    }
    ~Started() {
        // As the program ends: the threads are told to stop and waited for.
        if (window) window->mitmExitClick();
    }
};

std::unique_ptr<Started> Start(const QString& startFolder, const QStringList& autoFolders = {}) {
    QByteArray ini;
    for (int i = 0; i < autoFolders.size(); ++i)
        ini += "AutoDirEncryptPath" + QByteArray::number(i + 1) + "=" + autoFolders[i].toUtf8() + ",1\n";
    return StartWindow<Started>(startFolder, ini, [](Started& s) {
        s.keys.SetKey();
        s.browser->setKeyService(&s.keys);
        s.commands()->setRetryInterval(100ms);
        s.commands()->setHandOffTime(300ms);
    });
}

QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// A stand-in for the document's program: holds the file open until a flag
// file appears next to it, then ends. Started detached, as the desktop's
// program would be.
qint64 HoldUntilFlag(const QString& file, const QString& folder) {
    qint64 pid = 0;
    const bool started = QProcess::startDetached(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("exec 3<\"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done"),
         QStringLiteral("sh"), file, file + QStringLiteral(".release")},
        folder, &pid);
    if (!started) throw qel_exception(2, "ShellExecuteEx");
    return pid;
}

// A program that read its document and closed it, as most editors do: it
// names the file on its command line but holds no descriptor of it, and runs
// until the flag file appears.
qint64 RunUntilFlag(const QString& file, const QString& folder) {
    qint64 pid = 0;
    const bool started = QProcess::startDetached(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("while [ ! -e \"$0.release\" ]; do sleep 0.05; done"), file}, folder,
        &pid);
    if (!started) throw qel_exception(2, "ShellExecuteEx");
    return pid;
}

} // namespace

class AutoEncryptCommandsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

    QByteArray Decrypted(Started& s, const QString& encrypted) {
        QDir().mkpath(path("check"));
        const QString copy = path("check/") + QFileInfo(encrypted).fileName();
        QFile::remove(copy);
        if (!QFile::copy(encrypted, copy)) return "<no copy>";
        WindowHost host(s.keys, *s.config);
        QString plain;
        qel::FileProtection(host).DecryptFileInPlace(s.keys.key, copy, plain);
        const QByteArray content = ReadFile(plain);
        QFile::remove(plain);
        return content;
    }

private slots:
    void init() {
        FreshStart(m_dir);
    }

    void dialogDropsNestedFoldersRefusesMountPointsAndRestarts() {
        QVERIFY(QDir().mkpath(path("Data/Sub")));
        QVERIFY(QDir().mkpath(path("Other")));
        QVERIFY(QDir().mkpath(path("Gone")));
        auto s = Start(m_dir->path(), {path("Gone")});
        QVERIFY(s);
        QCOMPARE(s->commands()->runningThreads(), 1);

        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        QStringList listed;
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            auto* form = qobject_cast<TfrmAutoDirEncrypt*>(d);
            QVERIFY(form);
            QCOMPARE(form->windowTitle(), QStringLiteral("Auto Encrypt Folders"));
            auto* add = form->findChild<QPushButton*>("btnAdd");
            for (const QString& folder :
                 {path("Data/Sub"), QStringLiteral("/"), path("Other"), path("Data"), path("Other")}) {
                DialogSeam::queueFolder(folder);
                add->click();
            }
            listed = form->folders();
            // Ticked and deleted.
            form->lvDirectories()->topLevelItem(int(listed.indexOf(path("Gone"))))->setCheckState(0, Qt::Checked);
            form->findChild<QPushButton*>("btnDelete")->click();
        });
        s->window->commands()->action("mitmCreateADE")->trigger();

        QCOMPARE(listed, (QStringList{path("Data"), path("Data/Sub"), path("Gone"), path("Other")}));
        QVERIFY(ShownTexts().contains(
            QStringLiteral("Invalid Folder|Cannot add the root of a drive as an auto-encrypt folder.")));
        QCOMPARE(s->config->AutoEncryptFolderCount(), 2);
        bool subfolders = false;
        QCOMPARE(s->config->GetAutoEncryptFolder(0, subfolders), path("Data"));
        QVERIFY(subfolders);
        QCOMPARE(s->config->GetAutoEncryptFolder(1, subfolders), path("Other"));
        // Restarted at once: one thread per folder, and the submenu follows.
        QCOMPARE(s->submenu(), (QStringList{path("Data"), path("Other")}));
        QTRY_COMPARE(s->commands()->runningThreads(), 2);
        QTRY_COMPARE(s->window->autoEncryptThreadCount().load(), 2);

        // Cancel changes nothing.
        DialogSeam::queueDialog(QDialog::Rejected, [&](QDialog* d) {
            DialogSeam::queueFolder(path("Data/Sub"));
            d->findChild<QPushButton*>("btnAdd")->click();
        });
        QVERIFY(!s->commands()->EditFolders(s->window.get()));
        QCOMPARE(s->config->AutoEncryptFolderCount(), 2);

        // The program's end waits for the threads, and they end.
        s->window->mitmExitClick();
        QCOMPARE(s->window->autoEncryptThreadCount().load(), 0);
        QCOMPARE(s->commands()->runningThreads(), 0);
    }

    void startAsksAboutPlainFilesWarnsOfMissingFoldersAndWatches() {
        WriteFile(path("watched/old.txt"), "old");
        WriteFile(path("watched/sub/older.txt"), "older");
        auto s = Start(m_dir->path());
        QVERIFY(s);
        s->config->AddAutoEncryptFolder(path("watched"), true);
        s->config->AddAutoEncryptFolder(path("deleted"), true);
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        DialogSeam::queueAnswer(QMessageBox::Yes);
        s->commands()->RestartAutoEncryptFolders();

        QCOMPARE(ShownTexts(),
                 (QStringList{s->window->windowTitle() +
                                  "|There are unencrypted files in your auto encrypt folders.\n\nDo you want to "
                                  "encrypt them now?",
                              "Automatic Directory Encryption|Cannot automatically encrypt files in folder '" +
                                  path("deleted") + "'.  The folder does not exist."}));
        QCOMPARE(Entries(path("watched")), QStringList{"old.txt.dvx"});
        QCOMPARE(Entries(path("watched/sub")), QStringList{"older.txt.dvx"});
        QCOMPARE(s->submenu(), QStringList{path("watched")});
        QTRY_COMPARE(s->commands()->runningThreads(), 1);

        // Another program copies a file in: taken once the copy is closed.
        QCOMPARE(QProcess::execute("sh", {"-c", "printf copied > \"$1\"", "sh", path("watched/sub/new.txt")}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(Entries(path("watched/sub")).contains("new.txt.dvx"), 20000);
        QCOMPARE(Decrypted(*s, path("watched/sub/new.txt.dvx")), QByteArray("copied"));
        QCOMPARE(DialogSeam::shown().size(), 2);

        // Without a key the Load Key command is offered; declined, the file
        // stays until a later change in the folder brings it up again.
        s->keys.loaded = false;
        QCOMPARE(QProcess::execute("sh", {"-c", "printf nokey > \"$1\"", "sh", path("watched/nokey.txt")}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(s->keys.loadKeyCommands.load() >= 1, 20000);
        QCOMPARE(Entries(path("watched")), (QStringList{"nokey.txt", "old.txt.dvx"}));
        s->keys.loaded = true;
        QCOMPARE(QProcess::execute("touch", {path("watched/later.txt")}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(Entries(path("watched")).contains("nokey.txt.dvx"), 20000);
        QCOMPARE(Decrypted(*s, path("watched/nokey.txt.dvx")), QByteArray("nokey"));
        // The file was brought up once for its arrival, not again for being
        // found in use and released (the later file came with a key).
        QCOMPARE(s->keys.loadKeyCommands.load(), 1);
        QCOMPARE(DialogSeam::shown().size(), 2);

        // Opening a file inside an auto-encrypt folder is refused.
        s->browser->openFile(path("watched/old.txt.dvx"));
        QCOMPARE(ShownTexts().last(), QGuiApplication::applicationDisplayName() +
                                          "|Cannot open a file from within an auto encrypt folder.\n\nYou must "
                                          "copy/move the file to another folder and then open it.");
        QVERIFY(QFileInfo::exists(path("watched/old.txt.dvx")));
    }

    void restartsWhileFilesArriveNeverLoseOrRepeatAFile() {
        QVERIFY(QDir().mkpath(path("inbox")));
        auto s = Start(m_dir->path(), {path("inbox")});
        QVERIFY(s);
        constexpr int kFiles = 60;
        QProcess writer;
        writer.start("sh", {"-c",
                            "i=1; while [ $i -le $2 ]; do printf \"content $i\" > \"$1/f$i.txt\"; sleep 0.03; "
                            "i=$((i+1)); done",
                            "sh", path("inbox"), QString::number(kFiles)});
        QVERIFY(writer.waitForStarted());
        for (int restart = 0; restart < 50; ++restart) {
            DialogSeam::queueAnswer(QMessageBox::Yes);
            s->commands()->RestartAutoEncryptFolders();
            QTest::qWait(10);
        }
        QVERIFY(writer.state() == QProcess::NotRunning || writer.waitForFinished(60000));
        QCOMPARE(writer.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(Entries(path("inbox")).filter(QRegularExpression("\\.txt$")).isEmpty(), 20000);
        QTRY_COMPARE(s->window->autoEncryptThreadCount().load(), 1);
        const QStringList names = Entries(path("inbox"));
        QCOMPARE(names.size(), kFiles);
        for (int i = 1; i <= kFiles; ++i) {
            const QString name = QStringLiteral("f%1.txt.dvx").arg(i);
            QVERIFY2(names.contains(name), qPrintable(name));
            QCOMPARE(Decrypted(*s, path("inbox/" + name)), QStringLiteral("content %1").arg(i).toUtf8());
        }
        for (const QString& text : ShownTexts())
            QVERIFY2(text.contains("Do you want to encrypt them now?"), qPrintable(text));

        // Settled, one thread watches the folder: a thread of an older start
        // that kept watching would offer every new file a second time.
        QHash<QString, int> offers;
        auto& hook = s->window->hooks().encryptNewFile;
        hook = [&offers, original = hook](const QString& file) {
            ++offers[file];
            original(file);
        };
        QVERIFY(QDir().mkpath(path("outside")));
        for (int i = 1; i <= 3; ++i) {
            const QString name = QStringLiteral("fresh%1.txt").arg(i);
            WriteFile(path("outside/" + name), "fresh");
            QVERIFY(QFile::rename(path("outside/" + name), path("inbox/" + name)));
            QTRY_VERIFY_WITH_TIMEOUT(Entries(path("inbox")).contains(name + ".dvx"), 20000);
        }
        QCOMPARE(s->window->autoEncryptThreadCount().load(), 1);
        QCOMPARE(s->commands()->runningThreads(), 1);
        for (int i = 1; i <= 3; ++i)
            QCOMPARE(offers.value(path(QStringLiteral("inbox/fresh%1.txt").arg(i))), 1);
    }

    void launcherGoneBeforeItsHandleIsFollowedToTheProgramItStarted() {
        WriteFile(path("docs/plan.txt"), "the plan");
        auto s = Start(path("docs"));
        QVERIFY(s);
        {
            WindowHost host(s->keys, *s->config);
            qel::FileProtection(host).EncryptFileInPlace(s->keys.key, path("docs/plan.txt"), true);
        }
        s->commands()->setHandOffTime(2s);
        // The launcher hands the file to the program and has ended by the
        // time the opening asks for a handle to it.
        s->commands()->setProgramStarter([](const QString& file, const QString& folder) -> qint64 {
            HoldUntilFlag(file, folder);
            QProcess launcher;
            launcher.start("true");
            if (!launcher.waitForStarted()) throw qel_exception(2, "ShellExecuteEx");
            const qint64 pid = launcher.processId();
            launcher.waitForFinished();
            return pid;
        });
        s->browser->openFile(path("docs/plan.txt.dvx"));
        QCOMPARE(s->commands()->runningMonitors(), 1);
        QTest::qWait(2500);
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(Entries(path("docs")), QStringList{"plan.txt"});
        WriteFile(path("docs/plan.txt.release"), "");
        QTRY_VERIFY_WITH_TIMEOUT(s->commands()->runningMonitors() == 0, 20000);
        QFile::remove(path("docs/plan.txt.release"));
        QCOMPARE(Entries(path("docs")), QStringList{"plan.txt.dvx"});
        QCOMPARE(ShownTexts(), QStringList());
    }

    void programGivenAnAddressIsFoundBehindItsLauncher() {
        // A desktop entry taking an address (%u) whose program hands the
        // file on to another process and ends at once.
        const QString flag = path("release-flag");
        const QString launcher = path("launcher.sh");
        // The program marks that it runs: until then the launcher and the
        // program's own start (a fork, then its exec) may show the address
        // one moment and not the next.
        WriteFile(launcher,
                  "#!/bin/sh\nsh -c ': >\"$1.started\"; while [ ! -e \"$1\" ]; do sleep 0.05; done' holder \"" +
                      flag.toUtf8() + "\" \"$1\" >/dev/null 2>&1 &\nexit 0\n");
        QVERIFY(QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString applications = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
        WriteFile(applications + "/dvx-test-viewer.desktop",
                  "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + launcher.toUtf8() + " %u\n");
        WriteFile(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/mimeapps.list",
                  "[Default Applications]\ntext/plain=dvx-test-viewer.desktop\n");

        WriteFile(path("docs/my notes.txt"), "notes");
        auto s = Start(path("docs"));
        QVERIFY(s);
        {
            WindowHost host(s->keys, *s->config);
            qel::FileProtection(host).EncryptFileInPlace(s->keys.key, path("docs/my notes.txt"), true);
        }
        s->browser->openFile(path("docs/my notes.txt.dvx"));
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(s->commands()->runningMonitors(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(flag + ".started"), 20000);
        QVERIFY(!qel::FileHolderProcesses(path("docs/my notes.txt")).empty());
        // Past the hand-off the program that took the address still has it.
        QTest::qWait(1000);
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(Entries(path("docs")), QStringList{"my notes.txt"});
        WriteFile(flag, "");
        QTRY_VERIFY_WITH_TIMEOUT(s->commands()->runningMonitors() == 0, 20000);
        QCOMPARE(Entries(path("docs")), QStringList{"my notes.txt.dvx"});
        QCOMPARE(ShownTexts(), QStringList());
        QFile::remove(applications + "/dvx-test-viewer.desktop");
        QFile::remove(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/mimeapps.list");
    }

    void openedFileIsPlainWhileItsProgramRunsAndEncryptedAfter() {
        WriteFile(path("docs/report.doc"), "the report");
        auto s = Start(path("docs"));
        QVERIFY(s);
        {
            WindowHost host(s->keys, *s->config);
            qel::FileProtection(host).EncryptFileInPlace(s->keys.key, path("docs/report.doc"), true);
        }
        s->browser->Refresh(true);
        QTRY_VERIFY(s->browser->activeList()->model()->entries().size() == 1);
        s->commands()->setProgramStarter(HoldUntilFlag);
        // Names are encrypted from now on; this file keeps the form it had.
        s->config->encryptFileName = true;

        s->browser->openFile(path("docs/report.doc.dvx"));
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(Entries(path("docs")), QStringList{"report.doc"});
        QCOMPARE(ReadFile(path("docs/report.doc")), QByteArray("the report"));
        QCOMPARE(s->browser->activeList()->model()->entries().front().name, QStringLiteral("report.doc"));
        QCOMPARE(s->commands()->runningMonitors(), 1);
        // The key changes meanwhile; the file goes back under its own.
        s->keys.SetKey(0x11);

        WriteFile(path("docs/report.doc.release"), "");
        QTRY_VERIFY_WITH_TIMEOUT(qel::FileHolderProcesses(path("docs/report.doc")).empty(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(s->commands()->runningMonitors() == 0, 20000);
        QFile::remove(path("docs/report.doc.release"));
        QCOMPARE(Entries(path("docs")), QStringList{"report.doc.dvx"});
        s->keys.SetKey();
        QCOMPARE(Decrypted(*s, path("docs/report.doc.dvx")), QByteArray("the report"));
        QCOMPARE(ShownTexts(), QStringList());
        // The list shows the encrypted file again.
        QTRY_COMPARE(s->browser->activeList()->model()->entries().front().name, QStringLiteral("report.doc.dvx"));

        // A plain file opens with its program and nobody watches it.
        WriteFile(path("docs/plain.txt"), "plain");
        s->browser->openFile(path("docs/plain.txt"));
        QCOMPARE(s->commands()->runningMonitors(), 0);
        WriteFile(path("docs/plain.txt.release"), "");
        QTRY_VERIFY_WITH_TIMEOUT(qel::FileHolderProcesses(path("docs/plain.txt")).empty(), 20000);
    }

    void deletedOrStoppedWhileOpenStaysAsItIs_data() {
        QTest::addColumn<bool>("deleteIt");
        QTest::newRow("deleted meanwhile") << true;
        QTest::newRow("program ends meanwhile") << false;
    }
    void deletedOrStoppedWhileOpenStaysAsItIs() {
        QFETCH(bool, deleteIt);
        WriteFile(path("docs/memo.txt"), "memo");
        auto s = Start(path("docs"));
        QVERIFY(s);
        {
            WindowHost host(s->keys, *s->config);
            qel::FileProtection(host).EncryptFileInPlace(s->keys.key, path("docs/memo.txt"), true);
        }
        s->commands()->setProgramStarter(HoldUntilFlag);
        s->browser->openFile(path("docs/memo.txt.dvx"));
        QCOMPARE(s->commands()->runningMonitors(), 1);
        if (deleteIt) {
            QVERIFY(QFile::remove(path("docs/memo.txt")));
        } else {
            // What the exit sequence does first.
            s->window->appMonitorStopEvent().set();
            QTRY_VERIFY_WITH_TIMEOUT(s->commands()->runningMonitors() == 0, 20000);
        }
        WriteFile(path("docs/memo.txt.release"), "");
        QTRY_VERIFY_WITH_TIMEOUT(qel::FileHolderProcesses(path("docs/memo.txt")).empty(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(s->commands()->runningMonitors() == 0, 20000);
        QFile::remove(path("docs/memo.txt.release"));
        QCOMPARE(Entries(path("docs")), deleteIt ? QStringList() : QStringList{"memo.txt"});
        QCOMPARE(ShownTexts(), QStringList());
    }

    // Nothing is left plain for want of a program: none found, nothing is
    // decrypted; found but not started, the file is encrypted again.
    void encryptedFileWithoutAProgramEndsEncrypted_data() {
        QTest::addColumn<bool>("found");
        QTest::newRow("no program found") << false;
        QTest::newRow("program fails to start") << true;
    }
    void encryptedFileWithoutAProgramEndsEncrypted() {
        QFETCH(bool, found);
        WriteFile(path("docs/odd.xyz"), "odd");
        auto s = Start(path("docs"));
        QVERIFY(s);
        {
            WindowHost host(s->keys, *s->config);
            qel::FileProtection(host).EncryptFileInPlace(s->keys.key, path("docs/odd.xyz"), true);
        }
        s->browser->Refresh(true);
        int started = 0;
        s->commands()->setProgramStarter([&started](const QString&, const QString&) -> qint64 {
            ++started;
            throw qel_exception(1155, "ShellExecuteEx");
        });
        QStringList asked;
        s->commands()->setProgramFinder([&asked, found](const QString& file) {
            asked.append(file);
            return found;
        });
        s->browser->openFile(path("docs/odd.xyz.dvx"));
        QCOMPARE(asked, QStringList{path("docs/odd.xyz")});
        QCOMPARE(started, found ? 1 : 0);
        QCOMPARE(ShownTexts(), QStringList{QGuiApplication::applicationDisplayName() +
                                           "|No application is associated with the file.\n\nUse the 'Open With' "
                                           "right-click menu option to open the file."});
        QCOMPARE(Entries(path("docs")), QStringList{"odd.xyz.dvx"});
        QCOMPARE(Decrypted(*s, path("docs/odd.xyz.dvx")), QByteArray("odd"));
        QCOMPARE(s->commands()->runningMonitors(), 0);
        QTRY_COMPARE(s->browser->activeList()->model()->entries().front().name, QStringLiteral("odd.xyz.dvx"));
    }

    // Open With on an encrypted file decrypts it, hands the chosen program
    // the plain file and encrypts it again when the program lets go.
    void openWithDecryptsAndWatchesLikeOpening() {
        WriteFile(path("docs/letter.txt"), "dear");
        auto s = Start(path("docs"));
        QVERIFY(s);
        {
            WindowHost host(s->keys, *s->config);
            qel::FileProtection(host).EncryptFileInPlace(s->keys.key, path("docs/letter.txt"), true);
        }
        s->browser->Refresh(true);
        QTRY_COMPARE(s->browser->activeList()->model()->entries().size(), size_t(1));
        s->browser->activeList()->lvFiles()->selectRow(0);
        QString offered;
        DialogSeam::queueDialog(QDialog::Accepted, [&offered](QDialog* d) {
            offered = d->windowTitle() + u'|' + d->findChild<QLineEdit*>("edtCommand")->text();
            for (QLabel* label : d->findChildren<QLabel*>())
                offered += u'|' + label->text();
            d->findChild<QLineEdit*>("edtCommand")
                ->setText("sh -c 'exec 3<\"$0\"; while [ ! -e \"$0.release\" ]; do sleep 0.05; done'");
        });
        s->browser->shellCommands()->mitmOpenWithClick();
        QVERIFY2(offered.contains("letter.txt") && !offered.contains("letter.txt.dvx"), qPrintable(offered));
        QCOMPARE(Entries(path("docs")), QStringList{"letter.txt"});
        QCOMPARE(ReadFile(path("docs/letter.txt")), QByteArray("dear"));
        // The list shows the plain file with its own size.
        QCOMPARE(s->browser->activeList()->model()->entries().front().name, QStringLiteral("letter.txt"));
        QCOMPARE(s->browser->activeList()->model()->entries().front().size, int64_t(4));
        QCOMPARE(s->commands()->runningMonitors(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!qel::FileHolderProcesses(path("docs/letter.txt")).empty(), 20000);

        // Past the hand-off time: a program that ends sooner counts as a
        // launcher, and whoever runs the same program file is waited for.
        QTest::qWait(600);
        WriteFile(path("docs/letter.txt.release"), "");
        QTRY_VERIFY_WITH_TIMEOUT(s->commands()->runningMonitors() == 0, 20000);
        QFile::remove(path("docs/letter.txt.release"));
        QCOMPARE(Entries(path("docs")), QStringList{"letter.txt.dvx"});
        QCOMPARE(Decrypted(*s, path("docs/letter.txt.dvx")), QByteArray("dear"));
    }

    // At exit the files still decrypted are named; Yes encrypts them, No
    // and an exit from outside leave what a program holds, remembered and
    // encrypted at the next start once the program let go; the one who
    // asked from outside hears which. Cancel keeps the program running
    // with everything as it was.
    void exitNamesFilesStillDecrypted_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Exit, Yes") << "yes";
        QTest::newRow("Exit, No") << "no";
        QTest::newRow("Exit, Cancel, then No") << "cancel";
        QTest::newRow("exit request") << "request";
    }
    void exitNamesFilesStillDecrypted() {
        QFETCH(QString, how);
        WriteFile(path("docs/draft.txt"), "draft");
        const QString plain = path("docs/draft.txt");
        {
            auto s = Start(path("docs"));
            QVERIFY(s);
            {
                WindowHost host(s->keys, *s->config);
                qel::FileProtection(host).EncryptFileInPlace(s->keys.key, plain, true);
            }
            s->commands()->setProgramStarter(RunUntilFlag);
            s->browser->openFile(plain + ".dvx");
            QCOMPARE(s->commands()->runningMonitors(), 1);
            // Its program still runs and names the file.
            QTRY_VERIFY_WITH_TIMEOUT(!qel::FileHolderProcesses(plain).empty(), 20000);
            const bool shoot = how == "no" && qEnvironmentVariableIsSet("DVX_SHOT_DIR");
            if (shoot) {
                // The real box, pictured and answered.
                DialogSeam::setAnswering(false);
                QTimer::singleShot(300, [] {
                    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    if (!box) return;
                    box->grab().save(qEnvironmentVariable("DVX_SHOT_DIR") + "/exit-question.png");
                    box->button(QMessageBox::No)->click();
                });
            } else if (how == "cancel") {
                DialogSeam::queueAnswer(QMessageBox::Cancel);
                s->window->mitmExitClick();
                // Nothing of the exit happened: the window and the file's
                // watch go on, and the question had all three answers.
                QVERIFY(s->window->isVisible());
                QCOMPARE(s->commands()->runningMonitors(), 1);
                QCOMPARE(Entries(path("docs")), QStringList{"draft.txt"});
                QCOMPARE(DialogSeam::shown().size(), 1);
                QCOMPARE(DialogSeam::shown().constFirst().buttons,
                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
                DialogSeam::reset();
                DialogSeam::queueAnswer(QMessageBox::No);
            } else if (how != "request") {
                DialogSeam::queueAnswer(how == "yes" ? QMessageBox::Yes : QMessageBox::No);
            }
            QList<QByteArray> told;
            s->window->setExitRequester([&told](const QByteArray& line) {
                told.append(line);
                return true;
            });
            if (how == "request")
                s->window->MsgExitRequest();
            else
                s->window->mitmExitClick();
            DialogSeam::setAnswering(true);
            if (how == "request" || shoot) {
                QCOMPARE(ShownTexts(), QStringList());
            } else {
                QCOMPARE(ShownTexts().size(), 1);
                QVERIFY2(ShownTexts().constFirst().startsWith("Files Still Decrypted|These files were opened from "
                                                              "their encrypted form and are still decrypted:\n\n" +
                                                              plain + "\n\nEncrypt them now?"),
                         qPrintable(ShownTexts().constFirst()));
            }
            QCOMPARE(told, how == "request" ? QList<QByteArray>{plain.toUtf8() +
                                                                " is still open in a program and stays decrypted; "
                                                                "it is encrypted at the next start."}
                                            : QList<QByteArray>());
            QCOMPARE(Entries(path("docs")), QStringList{how == "yes" ? "draft.txt.dvx" : "draft.txt"});
            QCOMPARE(AutoEncryptCommands::ReadLeftDecrypted(), how == "yes" ? QStringList() : QStringList{plain});
            WriteFile(plain + ".release", "");
            if (how != "yes") QTRY_VERIFY_WITH_TIMEOUT(qel::FileHolderProcesses(plain).empty(), 20000);
            // The program has seen its flag and gone.
            QTest::qWait(300);
            QFile::remove(plain + ".release");
        }
        if (how == "yes") {
            QCOMPARE(Decrypted(*Start(path("docs")), plain + ".dvx"), QByteArray("draft"));
            return;
        }
        // The next start: encrypted once a key is there.
        auto s = Start(path("docs"));
        QVERIFY(s);
        s->browser->keyChanged();
        QCOMPARE(Entries(path("docs")), QStringList{"draft.txt.dvx"});
        QCOMPARE(AutoEncryptCommands::ReadLeftDecrypted(), QStringList());
        QCOMPARE(Decrypted(*s, plain + ".dvx"), QByteArray("draft"));
    }

    // With the key closed, an encrypted name names no program: the key is
    // asked for, for that file, and then the file opens.
    void anEncryptedNameWithNoKeyLoadedAsksForTheKeyThenOpens() {
        WriteFile(path("docs/plainname.txt"), "hidden name");
        auto s = Start(path("docs"));
        QVERIFY(s);
        s->config->encryptFileName = true;
        {
            WindowHost host(s->keys, *s->config);
            qel::FileProtection(host).EncryptFileInPlace(s->keys.key, path("docs/plainname.txt"), true);
        }
        const QStringList names = Entries(path("docs"));
        QCOMPARE(names.size(), 1);
        QVERIFY(names.first().startsWith("orv"));
        const qel::CryptoModule key = s->keys.key;
        s->keys.loaded = false;
        s->keys.askForKey = [key](qel::CryptoModule& k, QString&, QString&, QString&) {
            k = key;
            return true;
        };
        QStringList asked, started;
        s->commands()->setProgramStarter([&started](const QString& file, const QString&) -> qint64 {
            started.append(file);
            throw qel_exception(1155, "ShellExecuteEx"); // the file goes back under the key
        });
        s->commands()->setProgramFinder([&asked](const QString& file) {
            asked.append(file);
            return true;
        });
        s->browser->openFile(path("docs/") + names.first());
        QCOMPARE(s->keys.askedFor, QStringList{path("docs/") + names.first()});
        QCOMPARE(asked, QStringList{path("docs/plainname.txt")});
        QCOMPARE(started, QStringList{path("docs/plainname.txt")});
    }

    void noProgramForTheFileGivesItsWarning() {
        WriteFile(path("docs/odd.xyz"), "odd");
        auto s = Start(path("docs"));
        QVERIFY(s);
        s->commands()->setProgramStarter(
            [](const QString&, const QString&) -> qint64 { throw qel_exception(1155, "ShellExecuteEx"); });
        s->browser->openFile(path("docs/odd.xyz"));
        QCOMPARE(ShownTexts(), QStringList{QGuiApplication::applicationDisplayName() +
                                           "|No application is associated with the file.\n\nUse the 'Open With' "
                                           "right-click menu option to open the file."});
    }
};

QTEST_MAIN(AutoEncryptCommandsTest)
#include "test_AutoEncryptCommands.moc"
