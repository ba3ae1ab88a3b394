// Files and folders handed to Drovanix from outside: the single-instance
// channel that carries them to a running program, the window opening them,
// and a second start passing them on without a second window.

#include "BrowserTestSupport.h"
#include "FakeKeyService.h"

#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/TfraFileList.h"
#include "gui/commands/AutoEncryptCommands.h"
#include "gui/commands/WindowHost.h"
#include "gui/keys/TfrmLogin.h"
#include "gui/window/ProgramEntry.h"
#include "gui/window/SingleInstance.h"
#include "fileops/FileProtection.h"

#include <QLocalSocket>
#include <QProcess>

#include <memory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <future>

using namespace browsertest;

namespace {

struct Started : StartedWindow {
    FakeKeyService keys;
    QStringList started;
    ~Started() {
        if (window) window->mitmExitClick();
    }
};

// The client side runs on a thread of its own, as a second program would:
// its waits block, and the server answers from this thread's loop.
template <class F>
auto OnOtherThread(F f) {
    return std::async(std::launch::async, f);
}

template <class T>
bool Ready(std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace

class TestOpenFromOutside : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

private slots:
    void initTestCase() {
        ProgramEntry::setApplicationIdentity();
        QDir().mkpath(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    }

    void init() {
        FreshStart(m_dir);
    }

    void pathsArriveWholeThroughTheChannel() {
        auto running = std::make_unique<SingleInstance>();
        SingleInstance& server = *running;
        QCOMPARE(server.claim(), SingleInstance::Claim::Claimed);
        QSignalSpy opened(&server, &SingleInstance::openRequested);
        QSignalSpy exits(&server, &SingleInstance::exitRequested);

        // Names with a line break, a percent sign, spaces and non-ASCII
        // letters stay what they are.
        const QStringList paths{"/tmp/a b/report.pdf.dvx", "/tmp/two\nlines", "/tmp/100% Ünïcödé", "/srv/keys/k.uky"};
        auto sent = OnOtherThread([paths] { return SingleInstance::sendOpenRequest(paths); });
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened.first().first().toStringList(), paths);
        QTRY_VERIFY(Ready(sent));
        QVERIFY(sent.get());

        // A client that is not ours gets nothing done: an unknown request,
        // and a line longer than any path.
        for (const QByteArray& junk : {QByteArray("hello\n/etc/passwd\n\n"), QByteArray("open\n") +
                                                                               QByteArray(20000, 'x')}) {
            auto wrote = OnOtherThread([junk] {
                QLocalSocket socket;
                socket.connectToServer(SingleInstance::serverName());
                if (!socket.waitForConnected(3000)) return false;
                socket.write(junk);
                socket.waitForBytesWritten(3000);
                // The server hangs up on it.
                return socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(5000);
            });
            QTRY_VERIFY(Ready(wrote));
            QVERIFY(wrote.get());
        }
        QCOMPARE(opened.size(), 1);
        QCOMPARE(exits.size(), 0);

        // The exit request still works beside the new one; the one who
        // asked hears back once the program has ended.
        auto exitSent = OnOtherThread([] { return SingleInstance::sendExitRequest(); });
        QTRY_COMPARE(exits.size(), 1);
        QTest::qWait(200);
        QVERIFY(!Ready(exitSent));
        running.reset();
        QTRY_VERIFY(Ready(exitSent));
        QVERIFY(exitSent.get());
    }

    void argumentsBecomeAbsolutePaths() {
        QDir::setCurrent(m_dir->path());
        QCOMPARE(ProgramEntry::pathsFromArguments({"a.dvx", "sub/../b", "/x/y", "file:///tmp/c%20d.uky", "", "http://h/"}),
                 (QStringList{path("a.dvx"), path("b"), "/x/y", "/tmp/c d.uky"}));
    }

    // The real program's command line, as a file manager or a script gives
    // it; a program of this test stands for the running instance and sees
    // what arrives.
    void theCommandLineTakesFilesAfterTheSeparatorAndAbsoluteAddressesOnly_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("opened");
        QTest::addColumn<int>("exitCode");
        // "@" stands for the folder the program is started in.
        const QString dir = QStringLiteral("@");
        QTest::newRow("an option after -- is a file") << QStringList{"--", "-exit"} << QStringList{dir + "/-exit"} << 0;
        QTest::newRow("Qt's options after -- are files")
            << QStringList{"--", "-platform", "x"} << QStringList{dir + "/-platform", dir + "/x"} << 0;
        QTest::newRow("--exit after -- is a file") << QStringList{"a", "--", "--exit"}
                                                   << QStringList{dir + "/a", dir + "/--exit"} << 0;
        QTest::newRow("a relative address is refused") << QStringList{"file:%2e%2e%2fescape.txt"} << QStringList{} << 2;
        QTest::newRow("another computer's file is refused")
            << QStringList{"file://elsewhere/etc/passwd"} << QStringList{} << 2;
        QTest::newRow("a slash hidden in a name is refused")
            << QStringList{"file:///tmp/x%2F..%2F..%2Fetc"} << QStringList{} << 2;
        QTest::newRow("an absolute address is decoded once")
            << QStringList{"file:///tmp/a%2520b", "file://localhost/tmp/c%20d"}
            << QStringList{"/tmp/a%20b", "/tmp/c d"} << 0;
    }
    void theCommandLineTakesFilesAfterTheSeparatorAndAbsoluteAddressesOnly() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, opened);
        QFETCH(int, exitCode);
        opened.replaceInStrings(QRegularExpression(QStringLiteral("^@")), m_dir->path());
        SingleInstance server;
        QCOMPARE(server.claim(), SingleInstance::Claim::Claimed);
        QSignalSpy opens(&server, &SingleInstance::openRequested);
        QSignalSpy exits(&server, &SingleInstance::exitRequested);

        QProcess second;
        second.setProgram(QStringLiteral(DROVANIX_PROGRAM));
        second.setWorkingDirectory(m_dir->path());
        second.setArguments(arguments);
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start();
        QVERIFY(second.waitForStarted());
        // The loop runs meanwhile: this test's server answers.
        QVERIFY(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), exitCode);
        QCOMPARE(exits.size(), 0);
        if (opened.isEmpty()) {
            QCOMPARE(opens.size(), 0);
        } else {
            QCOMPARE(opens.size(), 1);
            QCOMPARE(opens.first().first().toStringList(), opened);
        }
    }

    void theWindowOpensFoldersKeyFilesAndEncryptedFiles() {
        WriteFile(path("start/plain.txt"), "start");
        WriteFile(path("other/x.txt"), "other");
        WriteFile(path("docs/report.doc"), "the report");
        WriteFile(path("keys/mine.uky"), "not really a key");
        auto s = StartWindow<Started>(path("start"), {}, [this](Started& s) {
            s.keys.SetKey();
            s.browser->setKeyService(&s.keys);
            // What the program got, and what the file held when it started.
            s.browser->autoEncrypt()->setProgramStarter([&s](const QString& file, const QString&) {
                s.started << file + u'=' + QString::fromUtf8(ReadFile(file));
                return AutoEncryptCommands::StartedProgram();
            });
            // Given on the command line: they wait for the start-up.
            s.browser->OpenFromOutside({path("other")});
        });
        QVERIFY(s);
        QTRY_COMPARE(s->browser->tabs()->count(), 2);
        QCOMPARE(s->browser->activeList()->folder(), path("other"));

        {
            WindowHost host(s->keys, *s->config);
            qel::FileProtection(host).EncryptFileInPlace(s->keys.key, path("docs/report.doc"), true);
        }
        QVERIFY(QFileInfo::exists(path("docs/report.doc.dvx")));

        SingleInstance server;
        QCOMPARE(server.claim(), SingleInstance::Claim::Claimed);
        connect(&server, &SingleInstance::openRequested, s->browser, &FileBrowser::OpenFromOutside);
        QString offeredKeyFile;
        DialogSeam::queueDialog(QDialog::Rejected, [&](QDialog* d) {
            if (auto* login = qobject_cast<TfrmLogin*>(d)) offeredKeyFile = login->keyFilePath();
        });
        // Closed to the taskbar (no tray offscreen): the request brings it back.
        s->window->close();
        QTRY_VERIFY(s->window->isMinimized());
        auto sent = OnOtherThread([this] {
            return SingleInstance::sendOpenRequest(
                {path("docs/report.doc.dvx"), path("keys/mine.uky"), path("missing.dvx")});
        });
        QTRY_VERIFY(Ready(sent));
        QVERIFY(sent.get());

        // The encrypted file is decrypted beside itself and handed to its
        // program, as the list opens it; the monitor encrypts it again.
        QTRY_COMPARE(s->started, QStringList{path("docs/report.doc") + "=the report"});
        // The key file opens the Load Key dialog with that file.
        QTRY_COMPARE(offeredKeyFile, path("keys/mine.uky"));
        // A path that is not there is reported, and the window came forward.
        QTRY_VERIFY(ShownTexts().join('\n').contains(path("missing.dvx") + " (2)."));
        QVERIFY(s->window->isVisible() && !s->window->isMinimized());
    }

    void aSecondStartHandsItsFilesToTheRunningProgram() {
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\nMainFormWidth=700\n");
        WriteFile(path("docs/a.txt"), "a");
        QProcess running;
        running.setProgram(QStringLiteral(DROVANIX_PROGRAM));
        running.setProcessChannelMode(QProcess::ForwardedChannels);
        running.start();
        QVERIFY(running.waitForStarted());
        QVERIFY(QTest::qWaitFor([] { return SingleInstance::isRunning(100); }, 20000));

        // No question and no window: an unanswered question would hang this
        // second program until the test's time runs out.
        QProcess second;
        second.setProgram(QStringLiteral(DROVANIX_PROGRAM));
        second.setWorkingDirectory(m_dir->path());
        second.setArguments({QStringLiteral("docs")});
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start();
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(running.state(), QProcess::Running);

        QVERIFY(SingleInstance::sendExitRequest());
        QVERIFY(running.waitForFinished(20000));
        QCOMPARE(running.exitCode(), 0);
    }
};

QTEST_MAIN(TestOpenFromOutside)
#include "test_OpenFromOutside.moc"
