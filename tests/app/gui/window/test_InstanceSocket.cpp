// The running program's socket against another user of the machine: without
// a runtime folder, another user may make the names in the temporary folder
// first and listen on them. The program must never speak to such a socket,
// and must still find its own instance.

#include "BrowserTestSupport.h"

#include "gui/window/ProgramEntry.h"
#include "gui/window/SingleInstance.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <vector>

using namespace browsertest;

namespace {

constexpr uid_t kOtherUser = 65534; // nobody

// A process of another user that makes the given folders (open to all) and
// listens on the given socket paths (a name starting with '@' is in the
// abstract namespace). Whatever anyone connects and sends is passed back
// through a pipe, so the test sees what was spoken to it.
class ForeignListener {
public:
    ForeignListener(const QStringList& folders, const QStringList& sockets) {
        std::vector<QByteArray> dirs;
        for (const QString& f : folders)
            dirs.push_back(QFile::encodeName(f));
        std::vector<std::pair<sockaddr_un, socklen_t>> addresses;
        for (const QString& s : sockets) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(s);
            socklen_t length = 0;
            if (name.startsWith('@')) {
                std::memcpy(a.sun_path + 1, name.constData() + 1, size_t(name.size() - 1));
                length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()));
            } else {
                std::memcpy(a.sun_path, name.constData(), size_t(name.size()));
                length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()) + 1);
            }
            addresses.emplace_back(a, length);
        }
        int report[2], ready[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only system calls from here on: the parent has threads.
            ::close(report[0]);
            ::close(ready[0]);
            if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(1);
            ::umask(0);
            for (const QByteArray& d : dirs)
                ::mkdir(d.constData(), 0777);
            pollfd fds[16];
            nfds_t n = 0;
            for (auto& [a, length] : addresses) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 8) != 0)
                    ::_exit(2);
                fds[n++] = {fd, POLLIN, 0};
            }
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                if (::poll(fds, n, -1) <= 0) continue;
                for (nfds_t i = 0; i < n; ++i) {
                    if (!(fds[i].revents & POLLIN)) continue;
                    const int client = ::accept(fds[i].fd, nullptr, nullptr);
                    if (client < 0) continue;
                    (void)!::write(report[1], "[connected]", 11);
                    // Whatever the client says within a moment.
                    pollfd c{client, POLLIN, 0};
                    char buffer[512];
                    while (::poll(&c, 1, 500) > 0) {
                        const ssize_t got = ::read(client, buffer, sizeof buffer);
                        if (got <= 0) break;
                        (void)!::write(report[1], buffer, size_t(got));
                    }
                    ::close(client);
                }
            }
        }
        ::close(report[1]);
        ::close(ready[1]);
        m_report = report[0];
        char r = 0;
        m_listening = ::read(ready[0], &r, 1) == 1;
        ::close(ready[0]);
    }
    ~ForeignListener() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_report >= 0) ::close(m_report);
    }
    bool listening() const { return m_listening; }
    // What reached it so far; "[connected]" marks a connection. Only a
    // connection that stays silent may be one of ours looking at who
    // listens.
    QByteArray heard() {
        pollfd p{m_report, POLLIN, 0};
        char buffer[4096];
        while (::poll(&p, 1, 200) > 0) {
            const ssize_t got = ::read(m_report, buffer, sizeof buffer);
            if (got <= 0) break;
            m_heard.append(buffer, got);
        }
        return m_heard;
    }
    QByteArray spoken() { return heard().replace("[connected]", ""); }

private:
    pid_t m_pid = -1;
    int m_report = -1;
    bool m_listening = false;
    QByteArray m_heard;
};

// The environment of a session without a runtime folder, whose temporary
// folder other users share (sticky, like /tmp).
struct NoRuntimeFolder {
    QTemporaryDir tmp;
    QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    QByteArray savedTmp = qgetenv("TMPDIR");
    NoRuntimeFolder() {
        ::chmod(QFile::encodeName(tmp.path()).constData(), 01777);
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    }
    ~NoRuntimeFolder() {
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        if (savedTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp);
    }
    QString path(const QString& relative) const { return tmp.path() + u'/' + relative; }
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        return env;
    }
};

// Another user's process that connects to the abstract name and asks the
// program to exit, then goes.
void ForeignExitRequest(const QString& abstractName) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(abstractName);
    std::memcpy(a.sun_path + 1, name.constData(), size_t(name.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) ::_exit(2);
        (void)!::write(fd, "exit\n", 5);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

QString OwnUserName() {
    const passwd* user = ::getpwuid(::geteuid());
    return user ? QString::fromLocal8Bit(user->pw_name) : QString::number(::geteuid());
}

} // namespace

class TestInstanceSocket : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        ProgramEntry::setApplicationIdentity();
        if (::geteuid() != 0) QSKIP("acting as another user needs root");
    }

    void init() { QFile::remove(ConfigPath()); }

    // Another user made every name in the temporary folder the program could
    // take: the socket of earlier versions and the private folder.
    void aForeignSocketInTheTemporaryFolderIsNeverSpokenTo() {
        NoRuntimeFolder session;
        const QString own = QStringLiteral("drovanix-") + QString::number(::geteuid());
        ForeignListener foreign({session.path(own)}, {session.path(QStringLiteral("QelCofferApp-") + OwnUserName()),
                                                      session.path(own + QStringLiteral("/QelCofferApp"))});
        QVERIFY(foreign.listening());

        {
            QVERIFY(!SingleInstance::isRunning(500));
            auto first = std::make_unique<SingleInstance>();
            QCOMPARE(first->claim(), SingleInstance::Claim::Claimed);
            SingleInstance second;
            QCOMPARE(second.claim(), SingleInstance::Claim::AlreadyRunning);

            // The abstract name is open to every user: another user's
            // request is hung up on, the user's own still works (and comes
            // after it, so the other one was seen by then).
            QVERIFY(SingleInstance::abstract());
            QSignalSpy exits(first.get(), &SingleInstance::exitRequested);
            ForeignExitRequest(SingleInstance::serverName());
            auto own = std::async(std::launch::async, [] { return SingleInstance::sendExitRequest(); });
            QTRY_COMPARE(exits.size(), 1);
            QCoreApplication::processEvents();
            QCOMPARE(exits.size(), 1);
            // The one who asked hears back once the program has ended.
            first.reset();
            QTRY_VERIFY(own.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
            QVERIFY(own.get());
        }
        QCOMPARE(foreign.spoken(), QByteArray());

        // The real program, started with a folder and then asked to exit:
        // both find the program itself and nothing else.
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\n");
        QProcess running;
        running.setProgram(QStringLiteral(DROVANIX_PROGRAM));
        running.setArguments({session.tmp.path()});
        running.setProcessEnvironment(session.environment());
        running.setProcessChannelMode(QProcess::ForwardedChannels);
        running.start();
        QVERIFY(running.waitForStarted());
        QVERIFY(QTest::qWaitFor(
            [&] { return SingleInstance::isRunning(100) || running.state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(running.state(), QProcess::Running);

        QProcess exit;
        exit.setProgram(QStringLiteral(DROVANIX_PROGRAM));
        exit.setArguments({QStringLiteral("--exit")});
        exit.setProcessEnvironment(session.environment());
        exit.start();
        QVERIFY(exit.waitForFinished(20000));
        QCOMPARE(exit.exitCode(), 0);
        QVERIFY(running.waitForFinished(20000));
        QCOMPARE(running.exitCode(), 0);
        QCOMPARE(foreign.spoken(), QByteArray());
    }

    // With the abstract name taken as well, the program cannot listen, and
    // still says nothing to the other user's socket.
    void aForeignAbstractNameIsNotTakenForTheProgram() {
        NoRuntimeFolder session;
        const QString own = QStringLiteral("drovanix-") + QString::number(::geteuid());
        ForeignListener foreign({session.path(own)}, {session.path(own + QStringLiteral("/QelCofferApp")),
                                                      QStringLiteral("@QelCofferApp-") + QString::number(::geteuid())});
        QVERIFY(foreign.listening());

        QVERIFY(!SingleInstance::isRunning(500));
        QVERIFY(!SingleInstance::sendExitRequest(500));
        QVERIFY(!SingleInstance::sendOpenRequest({QStringLiteral("/etc/hostname")}, 500));
        SingleInstance instance;
        QCOMPARE(instance.claim(), SingleInstance::Claim::Failed);
        QCOMPARE(foreign.spoken(), QByteArray());
    }

    // A runtime folder that others may write to is no place for the socket.
    void aRuntimeFolderOthersCanWriteIsNotUsed() {
        QTemporaryDir runtime;
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0777);
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QString name = SingleInstance::serverName();
        qputenv("XDG_RUNTIME_DIR", saved);
        QVERIFY2(!name.startsWith(runtime.path()), qPrintable(name));
    }
};

QTEST_MAIN(TestInstanceSocket)
#include "test_InstanceSocket.moc"
