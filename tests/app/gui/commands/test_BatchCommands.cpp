// The batch commands in the real window, offscreen, with a test key: what is
// on disk afterwards, what the user is asked and told, when the progress
// window shows, and which commands the selection enables.

#include "BrowserTestSupport.h"
#include "FakeKeyService.h"

#include "gui/commands/AutoEncryptCommands.h"
#include "gui/commands/BatchCommands.h"
#include "gui/commands/WindowHost.h"
#include "fileops/FileProtection.h"
#include "gui/commands/BatchJob.h"
#include "gui/commands/TfrmProgress.h"
#include "gui/commands/ProgressWindow.h"
#include "gui/window/CofferCommands.h"
#include "gui/commands/CommandState.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FolderTree.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "core/NativeName.h"
#include "fileops/EncryptedNames.h"
#include "fileops/TShredFile.h"
#include "platform/FileMetadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QDirIterator>
#include <QMenu>
#include <QProcess>
#include <QStatusBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <QTableView>
#include <QTemporaryDir>
#include <QTreeWidget>

using namespace browsertest;

namespace {

// Extends the shared started window with a fake key service owned by the fixture, so the service
// lives as long as the browser that holds a pointer to it; the helpers reach the active tab's
// list, the folder tree widget and a window command looked up by its object name.
struct Started : StartedWindow {
    FakeKeyService keys;

    TfraFileList* active() const { return browser->tabs()->ActiveFileList(); }
    QTreeWidget* tree() const { return browser->tree()->tree(); }
    QAction* action(const char* name) const { return window->commands()->action(QLatin1String(name)); }
};

// Starts the window on startFolder, passing extra on to StartWindow (the tests use it for settings
// text such as "EncryptFileName=1\n"); the callback hands the fake key service to the browser and
// sets its key before any command is triggered.
std::unique_ptr<Started> Start(const QString& startFolder, const QByteArray& extra = {}) {
    return StartWindow<Started>(startFolder, extra, [](Started& s) {
        s.browser->setKeyService(&s.keys);
        s.keys.SetKey();
    });
}

// Returns the names in the model's row order, not sorted, so a comparison with DiskNames must sort
// them first (as deleteAsksTheRightQuestion does).
QStringList Names(const TfraFileList* frame) {
    QStringList names;
    for (const FileListEntry& e : frame->model()->entries())
        names.append(e.name);
    return names;
}

// Lists files and folders, hidden ones included and "." and ".." left out, sorted by name; folders
// such as "sub" or "deep" therefore appear among the file names.
QStringList DiskNames(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    return names;
}

// Records each time a progress window is shown.
class ProgressWatcher : public QObject {
public:
    // Installs itself on the application, so it sees Show events of windows created later,
    // including progress windows built during a job; it must exist before the command is
    // triggered, and the destructor removes the filter.
    ProgressWatcher() { qApp->installEventFilter(this); }
    ~ProgressWatcher() override { qApp->removeEventFilter(this); }
    int shown = 0;
    QStringList captions;

protected:
    // Matches the progress window by its object name and returns false so the Show event still
    // reaches the window.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->objectName() == QLatin1String("frmProgress")) {
            ++shown;
            captions << static_cast<QWidget*>(watched)->windowTitle();
        }
        return false;
    }
};

// The three things a round trip must restore for each file: its bytes, its times and its mode
// bits.
struct Snapshot {
    QByteArray bytes;
    qel::FileTimes times;
    uint32_t mode;
};

// Walks files only, sub-folders included, and keys each by the path with the folder prefix cut
// off, so keys begin with a slash, e.g. "/f001.txt" or "/sub/f001.txt" (hence the mid(1) where the
// names are compared with disk). The stat result is not checked; a failed stat leaves mode 0 from
// the zeroed struct.
QMap<QString, Snapshot> Snap(const QString& folder) {
    QMap<QString, Snapshot> snap;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        snap.insert(path.mid(folder.size()), {ReadFile(path), qel::GetFileTimes(path), st.st_mode});
    }
    return snap;
}

} // namespace

class BatchCommandsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // Builds an absolute path under the current test's temporary directory.
    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

    // Creates the folder, then count files named f001.txt, f002.txt and so on, zero-padded to
    // three digits so name order matches number order; file 7 holds stem plus "7", e.g. "content
    // 7". A count of 0 creates only the folder.
    void makeFiles(const QString& folder, int count, const QByteArray& stem = "content ") {
        QVERIFY(QDir().mkpath(path(folder)));
        for (int i = 1; i <= count; ++i)
            WriteFile(path(folder + QStringLiteral("/f%1.txt").arg(i, 3, 10, QLatin1Char('0'))),
                      stem + QByteArray::number(i));
    }

private slots:
    // QtTest calls init before each test function and before each data row, so every run starts
    // from what FreshStart leaves in m_dir.
    void init() {
        FreshStart(m_dir);
    }

    // A folder of 100 files, with a sub-folder, encrypted and decrypted from
    // the toolbar, is as it was: contents, times and permissions.
    void encryptAndDecryptWholeFolderRestoresIt() {
        // 103 files in all, which is above the file-count threshold that brings up the progress
        // window.
        makeFiles("work", 100);
        makeFiles("work/sub", 3);
        // Gives one file owner-only read and write, so the mode comparison after the round trip
        // covers a non-default permission.
        QFile::setPermissions(path("work/f007.txt"), QFile::ReadOwner | QFile::WriteOwner);
        // For utimensat the first timespec is the access time and the second the modification
        // time; the nanoseconds are set so the tv_nsec comparison below catches any loss of
        // sub-second precision.
        struct timespec old[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path("work/f001.txt")).constData(), old, 0) == 0);
        // Taken before the window starts, so the reference state is untouched by the browser.
        const QMap<QString, Snapshot> before = Snap(path("work"));
        auto s = Start(path("work"));
        QVERIFY(s);
        // Created after Start so that only windows shown by the batch jobs are counted.
        ProgressWatcher progress;

        // Nothing is selected, so the folder on show is the target and the whole tree under it is
        // encrypted.
        QVERIFY(s->action("btnEncrypt")->isEnabled());
        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        // Every entry except the sub-folder must carry the .dvx suffix; no plaintext is left
        // behind.
        for (const QString& name : DiskNames(path("work")))
            if (name != QLatin1String("sub")) QVERIFY2(name.endsWith(".dvx"), qPrintable(name));
        QCOMPARE(DiskNames(path("work/sub")), (QStringList{"f001.txt.dvx", "f002.txt.dvx", "f003.txt.dvx"}));
        // The list shows the new names.
        QVERIFY(Names(s->active()).contains("f050.txt.dvx"));
        // One encryption job shows one progress window, captioned after the command.
        QCOMPARE(progress.shown, 1);
        QCOMPARE(progress.captions, QStringList{"Encrypt Files"});

        s->action("btnDecrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        const QMap<QString, Snapshot> after = Snap(path("work"));
        // Equal key sets mean no .dvx file is left over and no original is missing after
        // decryption.
        QCOMPARE(after.keys(), before.keys());
        for (auto it = before.begin(); it != before.end(); ++it) {
            const Snapshot& a = after[it.key()];
            QCOMPARE(a.bytes, it->bytes);
            // Only the modification time is compared, to the nanosecond; access times are not
            // checked.
            QCOMPARE(a.times.lastWrite.tv_sec, it->times.lastWrite.tv_sec);
            QCOMPARE(a.times.lastWrite.tv_nsec, it->times.lastWrite.tv_nsec);
            QCOMPARE(a.mode, it->mode);
        }
        // The decryption showed a second window, and once the job ended no progress window
        // remains.
        QCOMPARE(progress.shown, 2);
        QVERIFY(!s->browser->progressWindow()->progress());
    }

    // Only the selected items are taken; a selected folder is walked.
    void encryptSelectionOnly() {
        makeFiles("sel", 3);
        makeFiles("sel/inner", 2);
        auto s = Start(path("sel"));
        QVERIFY(s);
        // Select picks rows in the active list by name; the folder "inner" is walked, while f001
        // and f003 stay plain.
        Select(s->active(), {"f002.txt", "inner"});
        s->action("mitmEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(DiskNames(path("sel")), (QStringList{"f001.txt", "f002.txt.dvx", "f003.txt", "inner"}));
        QCOMPARE(DiskNames(path("sel/inner")), (QStringList{"f001.txt.dvx", "f002.txt.dvx"}));
        // The list shows the sizes on disk, before and after a decryption.
        const auto listedSize = [&](const QString& name) {
            const int row = int(Names(s->active()).indexOf(name));
            return row < 0 ? -1 : s->active()->model()->entry(row).size;
        };
        // The encrypted file's size differs from the plaintext's, so equal sizes show that the
        // list took the size from disk after the job.
        QCOMPARE(listedSize("f002.txt.dvx"), QFileInfo(path("sel/f002.txt.dvx")).size());
        Select(s->active(), {"f002.txt.dvx"});
        s->action("mitmDecrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(listedSize("f002.txt"), QFileInfo(path("sel/f002.txt")).size());
        // Encrypting again restores the state that the final check expects for f002.
        Select(s->active(), {"f002.txt"});
        s->action("mitmEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        // Decrypting a selected plain file does nothing to it.
        Select(s->active(), {"f001.txt"});
        s->action("mitmDecrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(DiskNames(path("sel")), (QStringList{"f001.txt", "f002.txt.dvx", "f003.txt", "inner"}));
    }

    // Each pair sits on either side of a limit: 30 files do not bring the progress window up and
    // 31 do; one file of 1,000,000 bytes does not and one of 1,000,001 does.
    void progressWindowOnlyAboveTheThresholds_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("bigFileBytes");
        QTest::addColumn<bool>("shown");
        QTest::newRow("30 small files") << 30 << 0 << false;
        QTest::newRow("31 small files") << 31 << 0 << true;
        QTest::newRow("one file of 1,000,000 bytes") << 0 << 1000000 << false;
        QTest::newRow("one file of 1,000,001 bytes") << 0 << 1000001 << true;
    }
    void progressWindowOnlyAboveTheThresholds() {
        QFETCH(int, files);
        QFETCH(int, bigFileBytes);
        QFETCH(bool, shown);
        makeFiles("batch", files);
        // A zero byte count means no big file is written, so the small-file rows hold only their
        // numbered files.
        if (bigFileBytes) WriteFile(path("batch/big.bin"), QByteArray(bigFileBytes, 'x'));
        auto s = Start(path("batch"));
        QVERIFY(s);
        ProgressWatcher progress;
        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(progress.shown, shown ? 1 : 0);
    }

    // A plaintext left partly overwritten beside its whole encrypted file
    // (a shredding cut short, as by a kill or a power loss): the next
    // Encrypt finishes it without a question and says so in the status bar.
    void encryptFinishesWhatAnInterruptedRunLeft() {
        makeFiles("cut", 3);
        auto s = Start(path("cut"));
        QVERIFY(s);
        // The hook fails with EIO only on a Write step at offset 0 of a path ending in f002.txt;
        // every other step returns 0 and goes on normally.
        qel::TShredFile::SetFaultHookForTesting([](qel::TShredFile::Step step, const QString& file, int64_t offset,
                                                   size_t) {
            return step == qel::TShredFile::Step::Write && offset == 0 && file.endsWith("f002.txt") ? EIO : 0;
        });
        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        // Cleared before the second run so that run completes undisturbed.
        qel::TShredFile::SetFaultHookForTesting({});
        QCOMPARE(DialogSeam::shown().size(), 1);
        // The plaintext f002.txt is still there but no longer holds its original content.
        QVERIFY(DiskNames(path("cut")).contains("f002.txt"));
        QVERIFY(ReadFile(path("cut/f002.txt")) != QByteArray("content 2"));
        // Clears the recorded dialogs so the second run's ShownTexts starts empty.
        DialogSeam::reset();

        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(DiskNames(path("cut")), (QStringList{"f001.txt.dvx", "f002.txt.dvx", "f003.txt.dvx"}));
        QCOMPARE(s->window->statusBar()->currentMessage(), QStringLiteral("finished 1 file left by an interrupted run"));
        s->action("btnDecrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        // Decrypting gives back the original content, which shows the .dvx from the interrupted
        // run was whole.
        QCOMPARE(ReadFile(path("cut/f002.txt")), QByteArray("content 2"));
    }

    // The tenth of twenty files is in use by another program: nine are
    // encrypted, the error is shown once, and the list is not listed again.
    void failureStopsTheBatchAtTheFailingFile() {
        makeFiles("twenty", 20);
        auto s = Start(path("twenty"));
        QVERIFY(s);
        // Taken before the job, to show the list is left as it was after the failure.
        const QStringList listed = Names(s->active());
        // The shell opens f010.txt on descriptor 3 and keeps it open for up to 60 seconds; "held"
        // is printed only after the open, so waitForReadyRead confirms the file is held before the
        // encryption starts.
        QProcess holder;
        holder.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec 3<\"$0\"; echo held; sleep 60"),
                                            path("twenty/f010.txt")});
        QVERIFY(holder.waitForReadyRead(10000));

        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        // Killed only after the job has ended, so the file stays held for the whole run.
        holder.kill();
        holder.waitForFinished();

        QCOMPARE(DialogSeam::shown().size(), 1);
        // The sharing violation's box, naming the file instead of a deletion.
        QCOMPARE(DialogSeam::shown().constFirst().caption, QCoreApplication::applicationName());
        QVERIFY2(DialogSeam::shown().constFirst().text.contains(path("twenty/f010.txt")),
                 qPrintable(DialogSeam::shown().constFirst().text));
        const QStringList disk = DiskNames(path("twenty"));
        // Exactly nine encrypted files, f001 to f009; f010 through f020 remain plain, so nothing
        // after the failing file was touched.
        QCOMPARE(disk.filter(".dvx").size(), 9);
        for (int i = 1; i <= 9; ++i)
            QVERIFY(disk.contains(QStringLiteral("f%1.txt.dvx").arg(i, 3, 10, QLatin1Char('0'))));
        for (int i = 10; i <= 20; ++i)
            QVERIFY(disk.contains(QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0'))));
        QCOMPARE(Names(s->active()), listed);
    }

    // Stop in the progress window, or the program's exit, after the 120th
    // of 300 files: those 120 are encrypted, the rest are as they were,
    // nothing is lost and nothing is reported. Meanwhile the window's loop
    // turns and the commands that change files wait.
    void stopEndsTheBatchAfterTheFileInHand_data() {
        QTest::addColumn<bool>("byExit");
        QTest::newRow("Stop button") << false;
        QTest::newRow("program exit") << true;
    }
    void stopEndsTheBatchAfterTheFileInHand() {
        QFETCH(bool, byExit);
        // 300 files, far above the progress threshold, with the stop asked for after file 120.
        constexpr int kFiles = 300;
        constexpr uint64_t kStopAfter = 120;
        makeFiles("many", kFiles);
        const QMap<QString, Snapshot> before = Snap(path("many"));
        auto s = Start(path("many"));
        QVERIFY(s);
        // The 0 ms timer fires on the GUI thread only while its event loop runs, so a rising tick
        // count proves the window kept turning while the worker waited.
        std::atomic<int> ticks{0};
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(0);
        std::atomic<bool> sawTicks{false};
        // A raw pointer is captured because the lambda cannot copy the unique_ptr.
        Started* started = s.get();
        // At the 120th file the worker waits until the window's timer has
        // ticked (it never would if the window waited for the batch), then
        // has Stop pressed, or the program exit, and goes on only once the
        // stop was asked for.
        BatchJob::SetFileDoneHookForTesting([&, started](BatchJob& job, uint64_t done) {
            // done is the number of files finished; the hook acts once, at 120. Each wait loop
            // polls every millisecond for at most 60000 tries, about a minute.
            if (done != kStopAfter) return;
            const int seen = ticks;
            for (int i = 0; i < 60000 && ticks == seen; ++i)
                QThread::msleep(1);
            sawTicks = ticks != seen;
            if (byExit) {
                // Queued to the window's thread; the worker then polls stopRequested, so it goes
                // on only once the exit has reached the job.
                QMetaObject::invokeMethod(started->window.get(), [started] { started->window->mitmExitClick(); });
                for (int i = 0; i < 60000 && !job.stopRequested(); ++i)
                    QThread::msleep(1);
            } else {
                // BlockingQueuedConnection makes the worker wait until the Stop button's click has
                // run on the window's thread.
                QMetaObject::invokeMethod(
                    started->window.get(),
                    [started] { started->browser->progressWindow()->progress()->btnStop()->click(); },
                    Qt::BlockingQueuedConnection);
            }
        });
        // The hook is static, so the guard clears it at scope exit, even when a failed check
        // returns early, and it never reaches later tests.
        const auto noHook = qScopeGuard([] { BatchJob::SetFileDoneHookForTesting({}); });

        s->action("btnEncrypt")->trigger();
        // The job runs asynchronously, so right after trigger the commands report busy and the
        // file-changing actions are disabled.
        QVERIFY(s->browser->batchCommands()->busy());
        for (const char* name : {"btnEncrypt", "mitmDecrypt", "btnDelete", "mitmRename", "mitmCreateDirectory"})
            QVERIFY2(!s->action(name)->isEnabled(), name);
        QVERIFY(WaitForBatchJob(s->browser));
        QVERIFY(sawTicks);
        QCOMPARE(ShownTexts(), QStringList());
        QVERIFY(!s->browser->progressWindow()->progress());

        const QStringList disk = DiskNames(path("many"));
        QCOMPARE(disk.size(), kFiles);
        // Exactly 120 files are encrypted: the file in hand at the stop is finished and no further
        // one is started.
        QCOMPARE(disk.filter(QRegularExpression("\\.dvx$")).size(), int(kStopAfter));
        for (auto it = before.begin(); it != before.end(); ++it) {
            const QString name = it.key().mid(1);
            // Each original is present either plain or encrypted, never both and never neither.
            QVERIFY2(disk.contains(name) != disk.contains(name + ".dvx"), qPrintable(name));
            if (disk.contains(name)) QCOMPARE(ReadFile(path("many/") + name), it->bytes);
        }
        // After an exit the window is closing, so the list checks and the decryption are skipped.
        if (byExit) return;

        // The list shows what was done, the commands are back, and the
        // encrypted files decrypt to what they were.
        QVERIFY(Names(s->active()).filter(QRegularExpression("\\.dvx$")).size() == int(kStopAfter));
        QVERIFY(s->action("btnDecrypt")->isEnabled());
        s->action("btnDecrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        const QMap<QString, Snapshot> after = Snap(path("many"));
        QCOMPARE(after.keys(), before.keys());
        for (auto it = before.begin(); it != before.end(); ++it)
            QCOMPARE(after[it.key()].bytes, it->bytes);
    }

    // While a job works on files, the auto-encrypt folders dialog does not
    // open, a changed folder list starts only after the job (its plain files
    // would be offered for encryption), and an encrypted file is not opened
    // (that decrypts it in place).
    void autoEncryptFoldersAndOpeningWaitForTheJob() {
        // 60 files; the hook below acts at the 30th, while the job is still running.
        makeFiles("many", 60);
        WriteFile(path("other/sealed.txt"), "sealed");
        QVERIFY(QDir().mkpath(path("watched")));
        auto s = Start(path("many"));
        QVERIFY(s);
        {
            // The host is scoped so it is gone before the window is used; the file is sealed in
            // advance so there is an encrypted file to try to open during the job.
            WindowHost host(s->keys, *s->config);
            qel::FileProtection(host).EncryptFileInPlace(s->keys.key, path("other/sealed.txt"), true);
        }
        AutoEncryptCommands* autoEncrypt = s->browser->autoEncrypt();
        QCOMPARE(autoEncrypt->runningThreads(), 0);
        bool createEnabled = true;
        int threadsDuring = -1;
        QStringList otherDuring, shownDuring;
        Started* started = s.get();
        // Runs on the window's thread while the worker blocks. It records whether the
        // create-folder command is enabled, tries to open the dialog, adds a watched folder and
        // restarts watching, tries to open the sealed file, and records the thread count, the
        // other folder's names and any dialogs, all mid-job.
        BatchJob::SetFileDoneHookForTesting([&, started](BatchJob&, uint64_t done) {
            if (done != 30) return;
            QMetaObject::invokeMethod(
                started->window.get(),
                [&, started] {
                    createEnabled = started->action("mitmCreateADE")->isEnabled();
                    autoEncrypt->mitmCreateADEClick();
                    started->config->AddAutoEncryptFolder(path("watched"), true);
                    started->browser->RestartAutoEncryptFolders();
                    started->browser->openFile(path("other/sealed.txt.dvx"));
                    threadsDuring = autoEncrypt->runningThreads();
                    otherDuring = DiskNames(path("other"));
                    shownDuring = ShownTexts();
                },
                Qt::BlockingQueuedConnection);
        });
        const auto noHook = qScopeGuard([] { BatchJob::SetFileDoneHookForTesting({}); });

        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QVERIFY(!createEnabled);
        QCOMPARE(threadsDuring, 0);
        // The encrypted file was not opened, so it is still sealed under its .dvx name.
        QCOMPARE(otherDuring, QStringList{"sealed.txt.dvx"});
        QCOMPARE(shownDuring, QStringList());
        QCOMPARE(DiskNames(path("many")).filter(QRegularExpression("\\.dvx$")).size(), 60);
        // After the job: the folder starts, and the command is back.
        QTRY_COMPARE(autoEncrypt->runningThreads(), 1);
        QVERIFY(s->action("mitmCreateADE")->isEnabled());
        QCOMPARE(DiskNames(path("other")), QStringList{"sealed.txt.dvx"});
        QCOMPARE(ShownTexts(), QStringList());
        s->window->mitmExitClick();
    }

    // The rows probe the prefix match: /usr itself, a folder below /etc and /var/lib ask, while
    // /usr2/data, which only begins with the same letters, does not, and neither does a home
    // folder.
    void systemFolderAsksFirst_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("asks");
        QTest::newRow("/usr itself") << "/usr" << true;
        QTest::newRow("below /etc") << "/etc/ssl" << true;
        QTest::newRow("/var/lib") << "/var/lib" << true;
        QTest::newRow("a name that only begins like one") << "/usr2/data" << false;
        QTest::newRow("home") << "/home/someone" << false;
    }
    void systemFolderAsksFirst() {
        QFETCH(QString, folder);
        QFETCH(bool, asks);
        // Answering No makes the check return false when it asks, and it returns true when there
        // is no question, hence the comparison with !asks.
        DialogSeam::queueAnswer(QMessageBox::No);
        QCOMPARE(BatchCommands::ConfirmSystemFolder(nullptr, folder, "encrypt"), !asks);
        if (asks) {
            // The expected text is "caption|text"; the two spaces between the sentences are part
            // of it.
            QCOMPARE(ShownTexts(), QStringList{"System File|The selected item(s) may be part of the operating system.  "
                                               "Are you sure you want to encrypt?"});
        } else {
            QVERIFY(ShownTexts().isEmpty());
        }
    }

    void decryptFileNamesRenamesWholeFolder() {
        makeFiles("names", 2);
        makeFiles("names/deep", 1);
        // The settings line turns on encrypted file names, so the encrypted files get new names.
        auto s = Start(path("names"), "EncryptFileName=1\n");
        QVERIFY(s);
        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        // Every encrypted file's name begins with the prefix the test expects; the folder "deep"
        // keeps its name.
        for (const QString& name : DiskNames(path("names")))
            if (name != QLatin1String("deep")) QVERIFY2(name.startsWith("orv"), qPrintable(name));
        // Offered over the tree's node, and works on the whole folder
        // whatever the list has selected.
        QTreeWidget* tree = s->tree();
        // Opening the context menu over the tree's current node enables the decrypt-names command
        // for that node.
        s->window->commands()->prepareContextMenu(
            tree, tree->viewport()->mapToGlobal(tree->visualItemRect(tree->currentItem()).center()));
        QVERIFY(s->action("pmitmDecryptFilenames")->isEnabled());
        // Selecting a list row shows that the command still works on the whole folder and ignores
        // the list selection.
        Select(s->active(), {Names(s->active()).constLast()});
        // Called directly, and the names are checked at once without waiting for a batch job.
        s->browser->batchCommands()->mitmDecryptFilenamesClick();
        QCOMPARE(DiskNames(path("names")), (QStringList{"deep", "f001.txt.dvx", "f002.txt.dvx"}));
        QCOMPARE(DiskNames(path("names/deep")), QStringList{"f001.txt.dvx"});
        // Only the names are restored; the contents stay encrypted.
        QCOMPARE(ReadFile(path("names/f001.txt.dvx")).left(8) == QByteArray("content "), false);
    }

    void deleteAsksTheRightQuestion_data() {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one file") << QStringList{"a.txt"}
                                  << "Confirm File Delete|Are you sure you want to permanently delete 'a.txt'?";
        // An empty folder gets the same single-item question as one file.
        QTest::newRow("one empty folder")
            << QStringList{"empty"} << "Confirm File Delete|Are you sure you want to permanently delete 'empty'?";
        // A folder holding files counts as several items.
        QTest::newRow("one folder with files")
            << QStringList{"full"}
            << "Confirm Multiple File Delete|Are you sure you want to permanently delete these items?";
        QTest::newRow("two files")
            << QStringList{"a.txt", "b.txt"}
            << "Confirm Multiple File Delete|Are you sure you want to permanently delete these items?";
        // The folder on show, said plainly: its path and what it holds.
        QTest::newRow("nothing selected")
            << QStringList{}
            << "Confirm Folder Delete|Are you sure you want to remove the folder 'del' and all its contents?\n\n"
               "Nothing is selected, so the whole folder goes:\n{del}\nand everything in it: 4 files and 2 folders.";
    }
    void deleteAsksTheRightQuestion() {
        QFETCH(QStringList, selected);
        QFETCH(QString, expected);
        // The placeholder becomes the absolute path of the folder on show.
        expected.replace(QStringLiteral("{del}"), path("del"));
        QVERIFY(QDir().mkpath(path("del/empty")));
        makeFiles("del/full", 2);
        WriteFile(path("del/a.txt"), "a");
        WriteFile(path("del/b.txt"), "b");
        auto s = Start(path("del"));
        QVERIFY(s);
        const QStringList before = DiskNames(path("del"));
        Select(s->active(), selected);
        // No: nothing changes and nothing else is said.
        DialogSeam::queueAnswer(QMessageBox::No);
        s->action("mitmDelete")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList{expected});
        // Enter says No.
        QCOMPARE(DialogSeam::shown().constFirst().defaultButton, QMessageBox::No);
        QCOMPARE(DiskNames(path("del")), before);
        // Yes: exactly the selection goes.
        DialogSeam::reset();
        DialogSeam::queueAnswer(QMessageBox::Yes);
        Select(s->active(), selected);
        s->action("mitmDelete")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList{expected});
        // With nothing selected the folder itself goes: it is gone from disk, and the tree's
        // current item is no longer its node.
        if (selected.isEmpty()) {
            QVERIFY(!QFileInfo::exists(path("del")));
            QVERIFY(!s->browser->tree()->FindNodeForPath(path("del")) ||
                    s->browser->tree()->FindNodeForPath(path("del")) != s->tree()->currentItem());
        } else {
            // Deleted folders leave the tree as well.
            QTreeWidgetItem* node = s->tree()->currentItem();
            for (const QString& name : selected)
                QVERIFY2(!s->browser->tree()->childNamed(node, name), qPrintable(name));
            // Expected remainder: the names on disk before, minus the selection.
            QStringList left = before;
            for (const QString& name : selected)
                left.removeAll(name);
            QCOMPARE(DiskNames(path("del")), left);
            // Sorted, because the model's row order need not match DiskNames' order.
            QStringList listed = Names(s->active());
            listed.sort();
            QCOMPARE(listed, left);
        }
    }

    // With nothing selected the folder itself goes and the folder above it
    // in the tree is selected; the first folder of its parent hands the
    // selection to the parent.
    void deleteWholeFolderSelectsPreviousSibling_data() {
        QTest::addColumn<QString>("victim");
        QTest::addColumn<QString>("selectedAfter");
        // Deleting the second child moves the selection to its previous sibling; deleting the
        // first child hands it to the parent.
        QTest::newRow("second child") << "b-victim"
                                      << "parent/a-first";
        QTest::newRow("first child") << "a-first"
                                     << "parent";
    }
    void deleteWholeFolderSelectsPreviousSibling() {
        QFETCH(QString, victim);
        QFETCH(QString, selectedAfter);
        QVERIFY(QDir().mkpath(path("parent/a-first")));
        makeFiles("parent/b-victim/sub", 2);
        // Starting in the folder to be deleted, with nothing selected, makes that folder the
        // target.
        auto s = Start(path("parent/") + victim, "DeletionMode=1\nShredMode=0\n");
        QVERIFY(s);
        DialogSeam::queueAnswer(QMessageBox::Yes);
        s->action("btnDelete")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        // Exactly one question is asked before the folder goes.
        QCOMPARE(ShownTexts().size(), 1);
        QVERIFY(!QFileInfo::exists(path("parent/") + victim));
        QCOMPARE(s->browser->selectedFolder(), path(selectedAfter));
        QTreeWidgetItem* parent = s->browser->tree()->FindNodeForPath(path("parent"));
        QVERIFY(parent);
        QVERIFY(!s->browser->tree()->childNamed(parent, victim));
    }

    // A link to a folder elsewhere is listed like a folder; Delete removes
    // the link only, and Encrypt does not follow it.
    void linksAreNeverFollowed() {
        makeFiles("outside", 2);
        QVERIFY(QDir().mkpath(path("here")));
        // A symbolic link in "here" pointing at the folder "outside".
        QVERIFY(QFile::link(path("outside"), path("here/link")));
        auto s = Start(path("here"));
        QVERIFY(s);
        Select(s->active(), {"link"});
        // The link counts as one selected item, like a folder.
        QCOMPARE(s->browser->selectedItems().size(), 1);
        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        // Encrypting the link left the folder it points at untouched.
        QCOMPARE(DiskNames(path("outside")), (QStringList{"f001.txt", "f002.txt"}));
        Select(s->active(), {"link"});
        DialogSeam::queueAnswer(QMessageBox::Yes);
        s->action("btnDelete")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList{"Confirm File Delete|Are you sure you want to permanently delete 'link'?"});
        QVERIFY(!QFileInfo(path("here/link")).isSymLink());
        QCOMPARE(DiskNames(path("outside")), (QStringList{"f001.txt", "f002.txt"}));
        QCOMPARE(ReadFile(path("outside/f001.txt")), QByteArray("content 1"));
        // The tree folder reached through a link: the link goes, the folder
        // it points at keeps its files.
        QVERIFY(QFile::link(path("outside"), path("here/link2")));
        // The refresh lets the tree see link2 before the test navigates to it.
        s->browser->Refresh(true);
        QVERIFY(s->browser->tree()->NavigateTo(path("here/link2"), true));
        DialogSeam::reset();
        DialogSeam::queueAnswer(QMessageBox::Yes);
        QVERIFY(s->action("btnDelete")->isEnabled());
        s->action("btnDelete")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        // The question ends after its first sentence, unlike the nothing-selected row of
        // deleteAsksTheRightQuestion, which adds the path and the counts.
        QCOMPARE(ShownTexts(), QStringList{"Confirm Folder Delete|Are you sure you want to remove the folder 'link2' "
                                           "and all its contents?"});
        QVERIFY(!QFileInfo(path("here/link2")).isSymLink());
        QCOMPARE(DiskNames(path("outside")), (QStringList{"f001.txt", "f002.txt"}));
    }

    // In the list view a click selects the row the commands take.
    void listViewSelectionIsTheTarget() {
        makeFiles("view", 3);
        auto s = Start(path("view"));
        QVERIFY(s);
        // Switches to the list view, whose view object is named lvFilesList.
        s->action("mitmFileList")->trigger();
        QAbstractItemView* view = s->active()->currentView();
        QCOMPARE(view->objectName(), QStringLiteral("lvFilesList"));
        // Looks up f002.txt's row by scanning the model, since rows are not in a known order.
        int row = -1;
        for (int r = 0; r < s->active()->model()->rowCount(); ++r)
            if (s->active()->model()->entry(r).name == QLatin1String("f002.txt")) row = r;
        QVERIFY(row >= 0);
        const QRect rect = view->visualRect(s->active()->model()->index(row, 0));
        // A real mouse click at the row's centre, so the selection comes through the view itself.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
        QCOMPARE(s->browser->selectedItems().size(), 1);
        // Hash is enabled, which needs exactly one file selected.
        QVERIFY(s->action("mitmHash")->isEnabled());
        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(DiskNames(path("view")), (QStringList{"f001.txt", "f002.txt.dvx", "f003.txt"}));
    }

    // A few rows of each column of the enabling table.
    void commandsFollowTheSelection() {
        makeFiles("state", 2);
        QVERIFY(QDir().mkpath(path("state/folder")));
        auto s = Start(path("state"));
        QVERIFY(s);
        const auto on = [&](const char* name) { return s->action(name)->isEnabled(); };
        // A folder node, nothing selected: the folder is the target.
        QVERIFY(on("btnEncrypt") && on("mitmDecrypt") && on("btnDelete") && on("mitmRename") && on("mitmCopy"));
        QVERIFY(!on("btnCompress") && !on("mitmHash") && !on("mitmPaste"));
        QVERIFY(on("mitmCreateDirectory") && on("mitmProperties"));
        QVERIFY(!on("mitmCheckForUpdates"));
        // One file: Hash and Compress; two: no Hash, no Rename.
        Select(s->active(), {"f001.txt"});
        QVERIFY(on("mitmHash") && on("btnCompress") && on("mitmRename"));
        Select(s->active(), {"f001.txt", "f002.txt"});
        QVERIFY(!on("mitmHash") && on("btnCompress") && !on("mitmRename") && on("btnEncrypt"));
        // A volume's root with nothing selected is not a target itself.
        s->active()->lvFiles()->selectionModel()->clearSelection();
        QTreeWidgetItem* root = s->browser->tree()->FindNodeForPath("/");
        QVERIFY(root);
        s->tree()->setCurrentItem(root);
        s->active()->lvFiles()->selectionModel()->clearSelection();
        QVERIFY(!on("btnEncrypt") && !on("btnDelete") && !on("mitmRename") && !on("mitmCut"));
        QVERIFY(on("mitmProperties") && on("mitmCreateDirectory"));
    }

    // Names that are not UTF-8 (a Latin-1 file from an old archive) are
    // encrypted, decrypted, renamed and deleted like any other, under the
    // bytes they have; the list shows their stray bytes as U+FFFD.
    void namesThatAreNotUtf8WorkInEveryCommand() {
        const QByteArray raw = QFile::encodeName(path("raw"));
        // The folders are made through POSIX calls so their names are exact bytes and not passed
        // through Qt's file-name encoding.
        QVERIFY(::mkdir(raw.constData(), 0700) == 0 && ::mkdir((raw + "/sub\xfe").constData(), 0700) == 0);
        // Creates a file under raw with the given byte name and checks that all of its content was
        // written.
        const auto make = [&](const QByteArray& name, const QByteArray& bytes) {
            const int fd = ::open((raw + '/' + name).constData(), O_CREAT | O_WRONLY, 0600);
            QVERIFY(fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size());
            ::close(fd);
        };
        make("bad\xff.txt", "bad content");
        make("caf\xe9.doc", "latin-1");
        make("sub\xfe/in\xe9.txt", "inner");
        // Reads names straight from readdir, leaving out those starting with a dot, and sorts the
        // bytes, so the check does not depend on how Qt decodes names.
        const auto onDisk = [&](const QByteArray& folder) {
            QList<QByteArray> names;
            if (DIR* d = ::opendir((raw + folder).constData())) {
                while (const dirent* e = ::readdir(d))
                    if (e->d_name[0] != '.') names << QByteArray(e->d_name);
                ::closedir(d);
            }
            std::sort(names.begin(), names.end());
            return names;
        };
        // Selects the row whose displayed name converts back to the given bytes, and returns true
        // only if exactly one row ends up selected.
        const auto selectNative = [](TfraFileList* frame, const QByteArray& name) {
            QItemSelectionModel* selection = frame->lvFiles()->selectionModel();
            selection->clearSelection();
            for (int row = 0; row < frame->model()->rowCount(); ++row)
                if (qel::NativePath(frame->model()->entry(row).name) == name)
                    selection->select(frame->model()->index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
            return selection->selectedRows().size() == 1;
        };
        auto s = Start(path("raw"));
        QVERIFY(s);
        // The stray byte shows as U+FFFD in the displayed name, and exactly one row matches.
        QVERIFY(s->active()->model()->match(s->active()->model()->index(0, 0), Qt::DisplayRole,
                                            QString::fromUtf16(u"bad\xfffd.txt")).size() == 1);

        QVERIFY(selectNative(s->active(), "bad\xff.txt"));
        s->action("mitmEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(onDisk(""), (QList<QByteArray>{"bad\xff.txt.dvx", "caf\xe9.doc", "sub\xfe"}));
        QVERIFY(selectNative(s->active(), "bad\xff.txt.dvx"));
        s->action("mitmDecrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        // 32 bytes is more than the 11 of "bad content"; the count read becomes the length of the
        // compared array.
        char back[32] = {};
        const int fd = ::open((raw + "/bad\xff.txt").constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        QCOMPARE(QByteArray(back, int(::read(fd, back, sizeof back))), QByteArray("bad content"));
        ::close(fd);

        // The whole folder, sub-folder included.
        s->active()->lvFiles()->selectionModel()->clearSelection();
        s->action("btnEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(onDisk(""), (QList<QByteArray>{"bad\xff.txt.dvx", "caf\xe9.doc.dvx", "sub\xfe"}));
        QCOMPARE(onDisk("/sub\xfe"), QList<QByteArray>{"in\xe9.txt.dvx"});

        // Rename: the old name is the one on disk, the new one is typed.
        QVERIFY(selectNative(s->active(), "caf\xe9.doc.dvx"));
        FileListModel* model = s->active()->model();
        const QModelIndex index = s->active()->lvFiles()->selectionModel()->selectedRows().first();
        // setData with the row's current edit text returns false and renames nothing; the check is
        // repeated after processEvents so no queued rename can slip through.
        QVERIFY(!model->setData(index, model->data(index, Qt::EditRole), Qt::EditRole)); // unchanged text: nothing
        QCOMPARE(onDisk(""), (QList<QByteArray>{"bad\xff.txt.dvx", "caf\xe9.doc.dvx", "sub\xfe"}));
        QCoreApplication::processEvents();
        QCOMPARE(onDisk(""), (QList<QByteArray>{"bad\xff.txt.dvx", "caf\xe9.doc.dvx", "sub\xfe"}));
        // The typed name replaces the raw one; QTRY polls because the rename may finish later.
        model->setData(index, QStringLiteral("renamed.doc.dvx"), Qt::EditRole);
        QTRY_COMPARE(onDisk(""), (QList<QByteArray>{"bad\xff.txt.dvx", "renamed.doc.dvx", "sub\xfe"}));
        QCOMPARE(ShownTexts(), QStringList());

        // Deletes the sub-folder with its non-UTF-8 name and the file inside it.
        QVERIFY(selectNative(s->active(), "sub\xfe"));
        DialogSeam::queueAnswer(QMessageBox::Yes);
        s->action("mitmDelete")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(onDisk(""), (QList<QByteArray>{"bad\xff.txt.dvx", "renamed.doc.dvx"}));
    }

    void contextMenuFollowsWhereItOpens() {
        makeFiles("ctx", 1);
        QVERIFY(QDir().mkpath(path("ctx/folder")));
        auto s = Start(path("ctx"));
        QVERIFY(s);
        CofferCommands* commands = s->window->commands();
        const auto item = [&](const char* name) { return commands->action(QLatin1String(name)); };
        QTableView* list = s->active()->lvFiles();

        Select(s->active(), {"f001.txt"});
        // Opens the menu at a point in the list's viewport while f001.txt is selected.
        commands->prepareContextMenu(list, list->viewport()->mapToGlobal(QPoint(5, 5)));
        QVERIFY(item("pmitmEncrypt")->isEnabled() && item("pmitmDelete")->isEnabled());
        QVERIFY(item("pmitmOpenWith")->isVisible() && item("pmitmOpenWith")->isEnabled());
        QVERIFY(!item("pmitmDecryptFilenames")->isEnabled() && !item("pmitmPaste")->isEnabled());
        QVERIFY(item("pmitmRun")->isEnabled());

        Select(s->active(), {"folder"});
        commands->prepareContextMenu(list, list->viewport()->mapToGlobal(QPoint(5, 5)));
        // For a folder Open With is disabled, while Send To Favorite Folders is enabled.
        QVERIFY(!item("pmitmOpenWith")->isEnabled() && item("pmitmSendToFavoriteFolders")->isEnabled());

        // Over the tree's selected node: the node is the target, and the
        // list's selection is let go.
        QTreeWidget* tree = s->tree();
        // Scrolled into view so the node's rectangle lies inside the viewport.
        tree->scrollToItem(tree->currentItem());
        const QPoint onNode = tree->viewport()->mapToGlobal(tree->visualItemRect(tree->currentItem()).center());
        commands->prepareContextMenu(tree, onNode);
        QVERIFY(s->active()->selectedRows().isEmpty());
        QVERIFY(!item("pmitmOpenWith")->isVisible());
        QVERIFY(item("pmitmEncrypt")->isEnabled() && item("pmitmDecryptFilenames")->isEnabled());
        QVERIFY(item("pmitmDelete")->isEnabled() && item("pmitmProperties")->isEnabled());
        // Over another node than the selected one: nothing but Run.
        commands->prepareContextMenu(tree, tree->viewport()->mapToGlobal(QPoint(1, 1) + QPoint(0, 10000)));
        QVERIFY(!item("pmitmEncrypt")->isEnabled() && !item("pmitmDelete")->isEnabled());
        QVERIFY(item("pmitmRun")->isEnabled());
    }
};

// QTEST_MAIN creates the application and runs each private slot; the moc include is needed because
// the Q_OBJECT class is declared in this file.
QTEST_MAIN(BatchCommandsTest)
#include "test_BatchCommands.moc"
