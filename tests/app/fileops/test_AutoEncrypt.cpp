// The auto-encrypt folder thread and the open-and-re-encrypt monitor on real
// folders: what a scan takes, files written by other processes, names of
// work in progress, renames, new sub-folders, stopping, and the monitor's
// wait for a program that holds the decrypted file.

#include "FileFixture.h"
#include "QtPrinters.h"
#include "TestHost.h"

#include "core/QelException.h"
#include "fileops/ApplicationMonitor.h"
#include "fileops/AutoEncryptDirectoryThread.h"
#include "fileops/FileProtection.h"
#include "platform/ProcessHolders.h"

#include <QProcess>
#include <QThread>
#include <QUrl>

#include <algorithm>

#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const uint8_t kKey[32] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                          2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

// Polls a condition for up to 20 s; the machines are shared and slow.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class AutoEncrypt : public FileFixture {
protected:
    void SetUp() override { host.SetKey(kKey, 32); }
    void TearDown() override {
        if (generation) generation->Stop();
        EXPECT_TRUE(WaitFor([this] { return running.load() == 0; }));
    }

    // Starts the thread on `folder`; the window's part (the encryption) runs
    // right on the thread, recorded.
    void Start(const QString& folder, bool tree, const QStringList& offered = {}) {
        generation = std::make_shared<qel::AutoEncryptGeneration>();
        auto info = std::make_unique<qel::AUTO_ENCRYPT_DIR_INFO>();
        info->folder = folder;
        info->includeSubfolders = tree;
        info->offered = offered;
        qel::AutoEncryptServices services;
        services.retryInterval = 100ms;
        services.stopPollInterval = 50ms;
        services.runningChanged = [this](int delta) { running += delta; };
        services.reportError = [this](uint32_t code, const QString& text) {
            std::lock_guard lock(mutex);
            errors << QStringLiteral("%1 %2").arg(code).arg(text);
        };
        services.encryptNewFile = [this](const QString& file) {
            {
                std::lock_guard lock(mutex);
                sent << file;
            }
            if (failAfterClaim.contains(file)) {
                // What an encryption that fails once it has claimed its
                // output leaves behind: an encrypted name made and removed.
                QFile(file + ".dvx").open(QIODevice::WriteOnly);
                QFile::remove(file + ".dvx");
                return;
            }
            try {
                qel::FileProtection(host).EncryptWithLoadedKey(file, true);
            } catch (const qel_exception& e) {
                std::lock_guard lock(mutex);
                errors << QStringLiteral("%1 %2").arg(e.code()).arg(e.message());
            }
        };
        qel::StartAutoEncryptDirectoryThread(std::move(info), generation, services);
    }

    int SentCount(const QString& path) {
        std::lock_guard lock(mutex);
        return int(sent.count(path));
    }
    QStringList Sent() {
        std::lock_guard lock(mutex);
        return sent;
    }
    QStringList Errors() {
        std::lock_guard lock(mutex);
        return errors;
    }
    QByteArray DecryptedContent(const QString& encrypted) {
        // Decrypted away from the watched folders, or it would be taken.
        QDir().mkpath(PathOf("copies"));
        const QString copy = PathOf("copies/") + QFileInfo(encrypted).fileName();
        QFile::remove(copy);
        QFile::copy(encrypted, copy);
        // A host of its own: the folder thread may still be finishing its
        // encryption with `host`.
        TestHost reader;
        reader.SetKey(kKey, 32);
        QString plain;
        qel::FileProtection(reader).DecryptFileInPlace(reader.key, copy, plain);
        const QByteArray content = Read(plain);
        QFile::remove(plain);
        return content;
    }

    TestHost host;
    QStringList failAfterClaim; // set before Start
    std::shared_ptr<qel::AutoEncryptGeneration> generation;
    std::atomic<int> running{0};
    std::mutex mutex;
    QStringList sent, errors;
};

TEST_F(AutoEncrypt, ScanTakesPlainFilesAndLeavesWorkInProgressAlone) {
    struct Case {
        const char* name;
        bool taken;
    };
    const Case cases[] = {
        {"report.doc", true},
        {".hidden", true},
        {"key.uky", true}, // the encryption skips it
        {"~$report.doc", false},
        {"done.dvx", false},
        {"LOUD.DVX", false},
        {"notes.txt.swp", false},
        {".notes.txt.swx", false},
        {"film.part", false},
        {"get.crdownload", false},
        {".~lock.x#", false},
        {".#draft", false},
        {"backup~", false},
        {"x.tmp", false},
        {".goutputstream-AB12", false},
        {"sub/inner.txt", true},
        {"sub/~$inner.txt", false},
        // Folders with names of work in progress hold ordinary files.
        {"old~/a.txt", true},
        {"y.tmp/b.txt", true},
        {"c.part/d.txt", true},
        {"c.part/e.part", false},
    };
    for (const Case& c : cases)
        Make(QStringLiteral("w/") + c.name, "data");
    ASSERT_EQ(::symlink(QFile::encodeName(PathOf("w/report.doc")).constData(),
                        QFile::encodeName(PathOf("w/link.doc")).constData()),
              0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(PathOf("w/pipe")).constData(), 0600), 0);

    QStringList flat, tree;
    qel::ScanAutoEncryptFolder(PathOf("w"), false, flat);
    qel::ScanAutoEncryptFolder(PathOf("w"), true, tree);
    for (const Case& c : cases) {
        const QString path = PathOf(QStringLiteral("w/") + c.name);
        const bool inSub = QString(c.name).contains(u'/');
        EXPECT_EQ(tree.contains(path), c.taken) << c.name;
        EXPECT_EQ(flat.contains(path), c.taken && !inSub) << c.name;
    }
    EXPECT_FALSE(tree.contains(PathOf("w/link.doc")));
    EXPECT_FALSE(tree.contains(PathOf("w/pipe")));

    QStringList none;
    try {
        qel::ScanAutoEncryptFolder(PathOf("missing"), true, none);
        ADD_FAILURE() << "no error for a missing folder";
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), 3u);
        EXPECT_EQ(e.message(),
                  "Cannot automatically encrypt files in folder " + PathOf("missing") + ".  FindFirstFile failed");
    }
}

TEST_F(AutoEncrypt, FileWrittenSlowlyByAnotherProcessIsEncryptedOnceAfterItIsClosed) {
    QDir().mkpath(PathOf("w"));
    Start(PathOf("w"), true);
    const QString file = PathOf("w/slow.bin");
    // Another program writes the file in pieces and holds it open meanwhile.
    QProcess writer;
    writer.start("sh", {"-c", "exec 3>\"$1\"; for i in 1 2 3 4 5 6; do printf 'piece%s\\n' $i >&3; sleep 0.2; done",
                        "sh", file});
    ASSERT_TRUE(writer.waitForStarted());
    ASSERT_TRUE(writer.waitForFinished(20000));
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(file + ".dvx") && !QFileInfo::exists(file); }));
    EXPECT_EQ(DecryptedContent(file + ".dvx"), "piece1\npiece2\npiece3\npiece4\npiece5\npiece6\n");
    // Later changes in the folder bring nothing more up: the encrypted
    // output is not taken, and the file went only once.
    Make("w/later.txt", "later");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/later.txt.dvx")); }));
    EXPECT_EQ(SentCount(file), 1);
    for (const QString& path : Sent())
        EXPECT_FALSE(path.endsWith(".dvx")) << qPrintable(path);
    EXPECT_EQ(Errors(), QStringList());
}

TEST_F(AutoEncrypt, WorkInProgressNamesAndKeyFilesStayAsTheyAre) {
    QDir().mkpath(PathOf("w"));
    Start(PathOf("w"), true);
    const QStringList untouched = {"~$memo.docx", "memo.txt.swp", "big.iso.part", ".~lock.x#", "key.uky"};
    for (const QString& name : untouched)
        Make("w/" + name, "keep me");
    // A file written last, to know that the thread has looked at the others.
    Make("w/zz-last.txt", "last");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/zz-last.txt.dvx")); }));
    for (const QString& name : untouched) {
        EXPECT_EQ(Read(PathOf("w/" + name)), "keep me") << qPrintable(name);
        EXPECT_FALSE(QFileInfo::exists(PathOf("w/" + name + ".dvx"))) << qPrintable(name);
    }
    EXPECT_EQ(Errors(), QStringList());
}

TEST_F(AutoEncrypt, RenamedAndMovedInFilesAndFilesOfNewSubFoldersAreEncrypted) {
    // The start asked about `old.txt` and the user said No: it stays plain
    // until something changes its name.
    Make("w/old.txt", "old");
    Make("outside/moved.txt", "moved");
    Start(PathOf("w"), true, {PathOf("w/old.txt")});
    ASSERT_TRUE(WaitFor([&] { return generation->running() == 1; }));
    QThread::msleep(200);
    EXPECT_TRUE(QFileInfo::exists(PathOf("w/old.txt")));

    ASSERT_TRUE(QFile::rename(PathOf("w/old.txt"), PathOf("w/renamed.txt")));
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/renamed.txt.dvx")); }));
    ASSERT_TRUE(QFile::rename(PathOf("outside/moved.txt"), PathOf("w/moved.txt")));
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/moved.txt.dvx")); }));

    ASSERT_TRUE(QDir().mkpath(PathOf("w/new/deeper")));
    // Give the thread a moment to add its watches is not needed: a file that
    // beats the watch is found by the scan the new folder itself causes.
    Make("w/new/deeper/inside.txt", "inside");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/new/deeper/inside.txt.dvx")); }));
    Make("w/new/deeper/second.txt", "second");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/new/deeper/second.txt.dvx")); }));
    EXPECT_EQ(Errors(), QStringList());
}

TEST_F(AutoEncrypt, FilesThatCannotBeEncryptedAreOfferedOncePerChangeNotOverAndOver) {
    QDir().mkpath(PathOf("w"));
    // Empty (the encryption makes nothing of it), an output name taken by a
    // folder, and one whose encryption fails after claiming its output.
    const QString empty = Make("w/empty.txt", "");
    const QString blocked = Make("w/blocked.txt", "x");
    ASSERT_TRUE(QDir().mkpath(PathOf("w/blocked.txt.dvx")));
    const QString failing = Make("w/failing.txt", "x");
    failAfterClaim = {failing};
    Start(PathOf("w"), true);
    ASSERT_TRUE(WaitFor([&] { return SentCount(empty) >= 1 && SentCount(blocked) >= 1 && SentCount(failing) >= 1; }));
    // Two later files, one after the other: each is a name change of its
    // own (and its encryption one more), so each may bring the bad files up
    // again, but nothing else may.
    Make("w/marker1.txt", "1");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/marker1.txt.dvx")); }));
    Make("w/marker2.txt", "2");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/marker2.txt.dvx")); }));
    for (const QString& bad : {empty, blocked, failing}) {
        EXPECT_GE(SentCount(bad), 1) << qPrintable(bad);
        EXPECT_LE(SentCount(bad), 8) << qPrintable(bad);
    }
    EXPECT_TRUE(QFileInfo::exists(empty));
    EXPECT_EQ(Read(blocked), "x");
}

TEST_F(AutoEncrypt, FileInUseThroughSeveralChangesIsOfferedOnceWhenReleased) {
    // No key, and the user declines to load one: every offer would ask.
    host.loaded = false;
    QDir().mkpath(PathOf("w"));
    Start(PathOf("w"), true);
    const QString held = PathOf("w/held.txt");
    QProcess writer;
    writer.start("sh", {"-c", "exec 3>\"$1\"; echo open; read line; exit 0", "sh", held});
    ASSERT_TRUE(writer.waitForReadyRead(10000));
    // Two more arrivals while the file is still held: each looks at it again.
    Make("w/other1.txt", "1");
    ASSERT_TRUE(WaitFor([&] { return SentCount(PathOf("w/other1.txt")) >= 1; }));
    Make("w/other2.txt", "2");
    ASSERT_TRUE(WaitFor([&] { return SentCount(PathOf("w/other2.txt")) >= 1; }));
    EXPECT_EQ(SentCount(held), 0);
    writer.write("go\n");
    ASSERT_TRUE(writer.waitForFinished(10000));
    ASSERT_TRUE(WaitFor([&] { return SentCount(held) >= 1; }));
    // Several retries later, still the one offer.
    QThread::msleep(500);
    EXPECT_EQ(SentCount(held), 1);
    EXPECT_TRUE(QFileInfo::exists(held));
}

TEST_F(AutoEncrypt, FolderReachedThroughALinkIsWatchedAndWorkInProgressFoldersToo) {
    QDir().mkpath(PathOf("real"));
    ASSERT_EQ(::symlink(QFile::encodeName(PathOf("real")).constData(), QFile::encodeName(PathOf("link")).constData()),
              0);
    Start(PathOf("link"), true);
    Make("real/arrived.txt", "through the link");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("real/arrived.txt.dvx")); }));
    EXPECT_EQ(DecryptedContent(PathOf("real/arrived.txt.dvx")), "through the link");
    // A new folder named like a download in progress is watched as well.
    ASSERT_TRUE(QDir().mkpath(PathOf("real/album.part")));
    Make("real/album.part/track.txt", "track");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("real/album.part/track.txt.dvx")); }));
    Make("real/album.part/second.txt", "second");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("real/album.part/second.txt.dvx")); }));
    EXPECT_EQ(Errors(), QStringList());
}

TEST_F(AutoEncrypt, WithoutSubFoldersOnlyTheFolderItselfIsWatched) {
    QDir().mkpath(PathOf("w/sub"));
    Start(PathOf("w"), false);
    Make("w/sub/inner.txt", "inner");
    Make("w/top.txt", "top");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/top.txt.dvx")); }));
    EXPECT_TRUE(QFileInfo::exists(PathOf("w/sub/inner.txt")));
    EXPECT_FALSE(QFileInfo::exists(PathOf("w/sub/inner.txt.dvx")));
}

TEST_F(AutoEncrypt, FileHeldOpenForReadingIsTakenByTheRetry) {
    Make("w/held.txt", "held");
    Start(PathOf("w"), true, {PathOf("w/held.txt")});
    // A reader that holds the file, then lets go without writing: only the
    // retry of files found in use can notice.
    QProcess reader;
    reader.start("sh", {"-c", "exec 3<\"$1\"; echo open; read line; exit 0", "sh", PathOf("w/held.txt")});
    ASSERT_TRUE(reader.waitForReadyRead(10000));
    ASSERT_TRUE(QFile::rename(PathOf("w/held.txt"), PathOf("w/held2.txt")));
    Make("w/zz.txt", "z");
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/zz.txt.dvx")); }));
    EXPECT_TRUE(QFileInfo::exists(PathOf("w/held2.txt")));
    EXPECT_EQ(SentCount(PathOf("w/held2.txt")), 0);
    reader.write("go\n");
    ASSERT_TRUE(reader.waitForFinished(10000));
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(PathOf("w/held2.txt.dvx")); }));
    EXPECT_EQ(SentCount(PathOf("w/held2.txt")), 1);
}

TEST_F(AutoEncrypt, StoppedGenerationEndsItsThreadsAndADeletedFolderIsReported) {
    QDir().mkpath(PathOf("a"));
    QDir().mkpath(PathOf("b"));
    Start(PathOf("a"), true);
    auto first = generation;
    ASSERT_TRUE(WaitFor([&] { return first->running() == 1; }));
    first->Stop();
    ASSERT_TRUE(WaitFor([&] { return first->running() == 0 && running.load() == 0; }));
    Make("a/after-stop.txt", "x");

    // A folder that does not exist cannot be watched.
    Start(PathOf("gone"), true);
    ASSERT_TRUE(WaitFor([&] { return running.load() == 0; }));
    EXPECT_EQ(Errors(), QStringList{"3 Cannot automatically encrypt files in folder " + PathOf("gone") +
                                    ".  FindFirstChangeNotification failed"});
    EXPECT_TRUE(QFileInfo::exists(PathOf("a/after-stop.txt")));
    EXPECT_EQ(Sent(), QStringList());
}

// The application monitor.

class Monitor : public AutoEncrypt {
protected:
    // A stand-in for the document's program: opens the file, holds it until
    // told to go (a line on its input), then ends.
    void StartHolder(QProcess& program, const QString& file) {
        program.start("sh", {"-c", "exec 3<\"$1\"; echo open; read line; exit 0", "sh", file});
        ASSERT_TRUE(program.waitForReadyRead(10000));
    }

    // Decrypts `encrypted` as the opening does, keeping the key for later.
    std::unique_ptr<qel::APP_MONITOR_INFO> Decrypted(const QString& encrypted) {
        auto info = std::make_unique<qel::APP_MONITOR_INFO>();
        qel::FileProtection(host).DecryptWithKeyFallback(encrypted, info->path, &info->key);
        return info;
    }

    qel::ApplicationMonitorServices Services() {
        qel::ApplicationMonitorServices services;
        services.handOff = 300ms;
        services.stopPollInterval = 20ms;
        services.stopRequested = [this] { return stop.load(); };
        // The real look for the holder, counted: the tests wait for the
        // monitor to have found the program instead of guessing how long it
        // takes on a loaded machine.
        services.findHolder = [this](const QString& path, bool quiet) {
            const int holder = qel::FindFileHolder(path, quiet);
            ++looks;
            if (holder >= 0) ++holdersFound;
            return holder;
        };
        services.finished = [this] { ++ends; };
        services.fileReleased = [this](const QString& path) {
            std::lock_guard lock(mutex);
            released << path;
            ++finished;
        };
        services.reportError = [this](uint32_t code, const QString& text) {
            std::lock_guard lock(mutex);
            errors << QStringLiteral("%1 %2").arg(code).arg(text);
            ++finished;
        };
        return services;
    }

    void Run(std::unique_ptr<qel::APP_MONITOR_INFO> info, qel::ApplicationMonitorServices services) {
        threads.emplace_back(
            [info = std::move(info), services]() mutable { qel::MonitorApplicationThread(std::move(info), services); });
    }
    void TearDown() override {
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }

    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::atomic<int> ends{0};
    std::atomic<int> looks{0};
    std::atomic<int> holdersFound{0};
    QStringList released;
    std::vector<std::thread> threads;
};

TEST_F(Monitor, FileHeldByItsProgramIsEncryptedAgainWithItsOwnKeyWhenTheProgramEnds) {
    Make("doc.txt", "the document");
    qel::FileProtection(host).EncryptFileInPlace(host.key, PathOf("doc.txt"), true);
    auto info = Decrypted(PathOf("doc.txt.dvx"));
    ASSERT_EQ(info->path, PathOf("doc.txt"));
    QProcess program;
    StartHolder(program, PathOf("doc.txt"));
    const std::vector<pid_t> holders = qel::FileHolderProcesses(PathOf("doc.txt"));
    ASSERT_FALSE(holders.empty());
    EXPECT_EQ(holders.front(), pid_t(program.processId()));
    // No handle from the start: the monitor finds the holder itself. The
    // loaded key changes meanwhile; the file's own key is kept.
    Run(std::move(info), Services());
    const uint8_t other[32] = {7};
    host.SetKey(other, 32);
    ASSERT_TRUE(WaitFor([&] { return holdersFound.load() == 1; }));
    EXPECT_TRUE(QFileInfo::exists(PathOf("doc.txt")));
    EXPECT_FALSE(QFileInfo::exists(PathOf("doc.txt.dvx")));

    program.write("go\n");
    ASSERT_TRUE(program.waitForFinished(10000));
    ASSERT_TRUE(WaitFor([&] { return finished.load() == 1; }));
    EXPECT_EQ(Errors(), QStringList());
    EXPECT_EQ(released, QStringList{PathOf("doc.txt")});
    EXPECT_FALSE(QFileInfo::exists(PathOf("doc.txt")));
    host.SetKey(kKey, 32);
    EXPECT_EQ(DecryptedContent(PathOf("doc.txt.dvx")), "the document");
}

TEST_F(Monitor, LauncherThatHandsTheFileOnIsFollowedToTheRealHolder) {
    Make("doc.txt", "handed on");
    QProcess launcher, program;
    launcher.start("sh", {"-c", "read line"});
    ASSERT_TRUE(launcher.waitForStarted());
    auto info = std::make_unique<qel::APP_MONITOR_INFO>();
    info->path = PathOf("doc.txt");
    info->key = host.key;
    info->process = qel::OpenProcessHandle(pid_t(launcher.processId()));
    ASSERT_GE(info->process, 0);
    StartHolder(program, PathOf("doc.txt"));
    qel::ApplicationMonitorServices services = Services();
    services.handOff = 2s; // the launcher's end counts as a hand-off even on a loaded machine
    Run(std::move(info), services);
    launcher.write("go\n");
    ASSERT_TRUE(launcher.waitForFinished(10000));
    // Past the hand-off time the monitor finds the program that took the
    // file over, and the file stays plain while it runs.
    ASSERT_TRUE(WaitFor([&] { return holdersFound.load() == 1; }));
    EXPECT_TRUE(QFileInfo::exists(PathOf("doc.txt")));
    EXPECT_EQ(finished.load(), 0);
    program.write("go\n");
    ASSERT_TRUE(program.waitForFinished(10000));
    ASSERT_TRUE(WaitFor([&] { return finished.load() == 1; }));
    EXPECT_TRUE(QFileInfo::exists(PathOf("doc.txt.dvx")));
    EXPECT_EQ(Errors(), QStringList());
}

TEST_F(Monitor, LauncherGoneBeforeItsHandleIsTakenIsTreatedAsAHandOff) {
    // The launcher had ended before the opening could take a handle to it;
    // the program it started opens the file a little later.
    Make("doc.txt", "handed on");
    auto info = std::make_unique<qel::APP_MONITOR_INFO>();
    info->path = PathOf("doc.txt");
    info->key = host.key;
    info->launcherEnded = true;
    // The stand-in program is already running (starting a process can take
    // seconds on a loaded machine) and opens the file when told, after the
    // monitor began.
    QProcess program;
    program.start("sh", {"-c", "read line; exec 3<\"$1\"; echo open; read line; exit 0", "sh", PathOf("doc.txt")});
    ASSERT_TRUE(program.waitForStarted(10000));
    qel::ApplicationMonitorServices services = Services();
    services.handOff = 2s; // room for the stand-in program to open the file
    Run(std::move(info), services);
    program.write("open\n");
    ASSERT_TRUE(program.waitForReadyRead(10000));
    // Past the hand-off the program holds the file: it was followed, not
    // missed (which would end in an error, the file being in use).
    ASSERT_TRUE(WaitFor([&] { return looks.load() == 1; }));
    EXPECT_EQ(holdersFound.load(), 1);
    EXPECT_EQ(Errors(), QStringList());
    EXPECT_TRUE(QFileInfo::exists(PathOf("doc.txt")));
    program.write("go\n");
    ASSERT_TRUE(program.waitForFinished(10000));
    ASSERT_TRUE(WaitFor([&] { return finished.load() == 1; }));
    EXPECT_EQ(Errors(), QStringList());
    EXPECT_EQ(released, QStringList{PathOf("doc.txt")});
    EXPECT_EQ(DecryptedContent(PathOf("doc.txt.dvx")), "handed on");
}

TEST_F(Monitor, InstanceAlreadyRunningThatTookTheFileIsFoundByItsProgram) {
    // The running instance neither keeps the file open nor names it: only
    // its program file tells it apart.
    const QString viewer = PathOf("bin/dvx-viewer");
    QDir().mkpath(PathOf("bin"));
    ASSERT_TRUE(QFile::copy("/bin/sleep", viewer));
    ASSERT_TRUE(QFile::setPermissions(viewer, QFile::ReadOwner | QFile::ExeOwner));
    QProcess running;
    running.start(viewer, {"1000"});
    ASSERT_TRUE(running.waitForStarted());

    Make("doc.txt", "handed to a running instance");
    auto info = std::make_unique<qel::APP_MONITOR_INFO>();
    info->path = PathOf("doc.txt");
    info->key = host.key;
    info->launcherEnded = true;
    info->program = viewer;
    Run(std::move(info), Services());
    // Past the hand-off nobody holds the file; the monitor goes on to the
    // running instance of the program and waits for it.
    ASSERT_TRUE(WaitFor([&] { return looks.load() == 1; }));
    EXPECT_EQ(holdersFound.load(), 0);
    QThread::msleep(200);
    EXPECT_TRUE(QFileInfo::exists(PathOf("doc.txt")));
    EXPECT_EQ(finished.load(), 0);
    running.terminate();
    ASSERT_TRUE(running.waitForFinished(10000));
    ASSERT_TRUE(WaitFor([&] { return finished.load() == 1; }));
    EXPECT_EQ(Errors(), QStringList());
    EXPECT_EQ(DecryptedContent(PathOf("doc.txt.dvx")), "handed to a running instance");
}

TEST_F(Monitor, HolderNamingTheFileByAddressIsFoundWhateverTheEscaping) {
    const QString file = Make("my doc \u00e9t\u00e9.txt", "x");
    const QUrl url = QUrl::fromLocalFile(file);
    for (const QString& argument : {QString::fromUtf8(url.toEncoded()), url.toString(), file}) {
        QProcess program;
        program.start("sh", {"-c", "echo up; read line", "sh", argument});
        ASSERT_TRUE(program.waitForReadyRead(10000));
        const std::vector<pid_t> holders = qel::FileHolderProcesses(file);
        EXPECT_NE(std::find(holders.begin(), holders.end(), pid_t(program.processId())), holders.end())
            << qPrintable(argument);
        const int handle = qel::FindFileHolder(file, true);
        EXPECT_GE(handle, 0) << qPrintable(argument);
        if (handle >= 0) ::close(handle);
        program.write("go\n");
        ASSERT_TRUE(program.waitForFinished(10000));
    }
    // A holder that has gone yields no handle, quietly.
    EXPECT_EQ(qel::FindFileHolder(file, true), -1);
}

TEST_F(Monitor, DeletedFileStopAndMissingHolderEndAsDesigned) {
    // Deleted while the program runs: nothing to encrypt, nothing to say.
    Make("gone.txt", "x");
    QProcess first;
    StartHolder(first, PathOf("gone.txt"));
    auto info = std::make_unique<qel::APP_MONITOR_INFO>();
    info->path = PathOf("gone.txt");
    info->key = host.key;
    Run(std::move(info), Services());
    ASSERT_TRUE(WaitFor([&] { return holdersFound.load() == 1; }));
    ASSERT_TRUE(QFile::remove(PathOf("gone.txt")));
    first.write("go\n");
    ASSERT_TRUE(first.waitForFinished(10000));
    threads.back().join();
    threads.pop_back();
    EXPECT_EQ(Errors(), QStringList());
    EXPECT_EQ(released, QStringList());
    EXPECT_EQ(Names(), QStringList());

    // Nobody holds the file: the program's message, and the file stays plain.
    Make("lonely.txt", "x");
    info = std::make_unique<qel::APP_MONITOR_INFO>();
    info->path = PathOf("lonely.txt");
    info->key = host.key;
    Run(std::move(info), Services());
    ASSERT_TRUE(WaitFor([&] { return finished.load() == 1; }));
    EXPECT_EQ(Errors(), QStringList{"0 Could not determine which application has '" + PathOf("lonely.txt") +
                                    "' open.\n\nYou will have to manually re-encrypt the file when you are finished "
                                    "with it."});
    EXPECT_TRUE(QFileInfo::exists(PathOf("lonely.txt")));

    // The program's exit stops the wait and leaves the file decrypted.
    Make("open.txt", "x");
    QProcess held;
    StartHolder(held, PathOf("open.txt"));
    info = std::make_unique<qel::APP_MONITOR_INFO>();
    info->path = PathOf("open.txt");
    info->key = host.key;
    Run(std::move(info), Services());
    ASSERT_TRUE(WaitFor([&] { return holdersFound.load() == 2; }));
    stop = true;
    threads.back().join();
    threads.pop_back();
    held.write("go\n");
    ASSERT_TRUE(held.waitForFinished(10000));
    EXPECT_TRUE(QFileInfo::exists(PathOf("open.txt")));
    EXPECT_FALSE(QFileInfo::exists(PathOf("open.txt.dvx")));
    EXPECT_EQ(finished.load(), 1);
    // Every one of the three ends was announced.
    EXPECT_EQ(ends.load(), 3);
}

} // namespace
