// Encrypting, decrypting and shredding from the command line, with the same
// operations the program runs.

#include "CommandLine.h"
#include "core/NativeName.h"
#include "Commands.h"
#include "Credentials.h"

#include "core/QelException.h"
#include "fileops/BatchWalk.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FileOpsHost.h"
#include "fileops/FileProtection.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/ProgressCounter.h"
#include "fileops/Reencryption.h"
#include "fileops/Rejoin.h"
#include "fileops/RemovalQueue.h"
#include "fileops/TShredFile.h"
#include "keys/KeyFile.h"
#include "platform/DeferredRelease.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QElapsedTimer>
#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>

namespace dvx {

namespace {

std::atomic<bool> g_stop{false};

void OnInterrupt(int) { g_stop.store(true); }

// The command line's stand-in for the main window: the key of one key file,
// settings from the options, progress on the terminal.
class DvxHost : public qel::FileOpsHost {
public:
    explicit DvxHost(bool edc) : m_key(edc) {}

    void OpenKeyFile(const QString& path, const QString& user, SecretText password) {
        m_user = user.toStdU16String();
        m_password = std::move(password);
        qel::KeyFile file;
        if (!file.OpenKey(path, m_user, View(m_password), m_key)) throw KeyFileFailure(file);
        m_loaded = true;
    }

    bool keyLoaded() const override { return m_loaded; }
    qel::CryptoModule& loadedKey() override { return m_key; }
    std::u16string_view keyUsername() const override { return m_user; }
    std::u16string_view keyPassword() const override { return View(m_password); }
    void EnsureKeyLoaded() override {
        if (!m_loaded) throw qel_exception(qel::err::kInvalidKeyComponent, "No key is loaded");
    }
    bool RunLoadKeyCommand() override { return m_loaded; }
    bool canAskForKey() const override { return false; }
    bool AskForKey(qel::CryptoModule&, QString&, QString&, QString&, const QString&) override { return false; }
    void AdoptLoadedKey(const qel::CryptoModule&, const QString&, const QString&, const QString&) override {}
    QStringList recentKeyFiles() const override { return {}; }
    void AddRecentKeyFile(const QString&) override {}

    bool encryptFileName() const override { return encryptNames; }
    bool encryptSubfolders() const override { return subfolders; }
    bool decryptSubfolders() const override { return subfolders; }
    int shredMode() const override { return shred; }
    int deletionMode() const override { return deletion; }
    int plaintextDeletionMode() const override { return deletion; }
    int fileFormat() const override { return format; }

    void StepProgress(uint32_t files) override {
        m_done += files;
        if (!m_progress) return;
        m_progress->Step(files);
        Draw(false);
    }
    bool stopRequested() const override { return g_stop.load(); }

    // A bar on standard error when it is a terminal and the batch is large.
    void PrepareProgress(const std::vector<qel::BatchWalk::Item>& items, bool decrypting) {
        if (!::isatty(STDERR_FILENO)) return;
        uint64_t files = 0, bytes = 0;
        qel::BatchWalk::CountBatch(items, decrypting, files, bytes);
        if (!qel::BatchNeedsProgress(files, bytes)) return;
        m_progress.emplace(files, decrypting ? qel::ProgressKind::Decrypt : qel::ProgressKind::Encrypt);
        m_totalBytes = bytes;
        m_clock.start();
        Draw(false);
    }
    void FinishProgress() {
        if (m_progress) Draw(true);
    }
    uint64_t done() const { return m_done; }

    bool encryptNames = false;
    bool subfolders = true;
    int shred = 1;
    int deletion = 1;
    int format = 1;

private:
    void Draw(bool last) {
        const uint64_t total = m_progress->total(), done = std::min(m_progress->done(), total);
        constexpr int kWidth = 30;
        const int filled = total ? int(kWidth * done / total) : kWidth;
        const double seconds = std::max<qint64>(1, m_clock.elapsed()) / 1000.0;
        const double mbPerSecond = total ? double(m_totalBytes) * double(done) / double(total) / seconds / 1e6 : 0;
        std::fprintf(stderr, "\r[%s%s] %llu/%llu files  %.1f MB/s%s", std::string(size_t(filled), '#').c_str(),
                     std::string(size_t(kWidth - filled), '.').c_str(), static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total), mbPerSecond, last ? "\n" : "");
        std::fflush(stderr);
    }

    qel::CryptoModule m_key;
    bool m_loaded = false;
    std::u16string m_user;
    SecretText m_password;
    std::optional<qel::ProgressCounter> m_progress;
    uint64_t m_totalBytes = 0;
    uint64_t m_done = 0;
    QElapsedTimer m_clock;
};

const std::set<QString> kKeyOptions = {QStringLiteral("--key-file"), QStringLiteral("--user")};

void LoadKey(DvxHost& host, const CommandLine& cl) {
    if (!cl.hasValue(QStringLiteral("--user"))) throw UsageError("--user NAME is required");
    const QString keyFile = cl.value(QStringLiteral("--key-file"), qel::DefaultKeyFilePath());
    if (keyFile.isEmpty()) throw qel_exception(qel::err::kSuccess, "Please specify a valid key file.");
    PasswordSource passwords(cl.has(QStringLiteral("--password-stdin")));
    const QString user = cl.value(QStringLiteral("--user"));
    SecretText password = passwords.read("Password: ");
    CheckCredentialMinimum(user, password);
    host.OpenKeyFile(keyFile, user, std::move(password));
}

int ModeOption(const CommandLine& cl, const QString& name, int fallback) {
    if (!cl.hasValue(name)) return fallback;
    const QString v = cl.value(name);
    if (v != u"0" && v != u"1") throw UsageError(qPrintable(name + QStringLiteral(" takes 0 or 1")));
    return v.toInt();
}

int FormatOption(const CommandLine& cl) {
    if (!cl.hasValue(QStringLiteral("--format"))) return 1;
    const QString v = cl.value(QStringLiteral("--format"));
    if (v != u"1" && v != u"2") throw UsageError("--format takes 1 or 2");
    return v.toInt();
}

std::vector<qel::BatchWalk::Item> Items(const QStringList& paths) {
    if (paths.isEmpty()) throw UsageError("no path given");
    std::vector<qel::BatchWalk::Item> items;
    for (const QString& p : paths) {
        // A trailing "/" would double in the walk's joined paths, and would
        // make the name of a link to a folder stand for the folder.
        QString path = p;
        while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
        if (!qel::EntryExists(path))
            throw qel_exception(qel::syserr::kFileNotFound, "Cannot find %s", qUtf8Printable(qel::DisplayPath(p)));
        items.push_back({path, !qel::IsSymbolicLink(path) && qel::IsFolder(path)});
    }
    return items;
}

int Stopped(const DvxHost& host) {
    std::fprintf(stderr, "\ndvx: stopped at the user's request after %llu files\n",
                 static_cast<unsigned long long>(host.done()));
    return 130;
}

// Runs the batch; a stop request ends it between two files. The plaintexts
// still queued for removal go before the command ends, whatever happened;
// a failure there is the earlier one and is what the user hears about.
// For the kill test, in the test build of dvx only (dvx-killable): never
// in a program installed for users, whose environment others may set.
// DVX_TEST_KILL_AT=open:N, write:N, delete:N or power:N
// ends the process with SIGKILL at the N-th such step of the shredder (open:
// the outputs are on the disk, and this file's mark that its shredding
// begins; write: the plaintext is partly overwritten under its name; delete:
// the renames are done, the deletion is not; power: as delete, but with the
// renames undone first, which is what a power loss leaves of renames that
// never reached the disk: an overwritten plaintext under its own name).
#ifdef DVX_KILL_POINTS
void InstallKillPoint() {
    const QByteArray killAt = qgetenv("DVX_TEST_KILL_AT");
    if (killAt.isEmpty()) return;
    const QList<QByteArray> parts = killAt.split(':');
    if (parts.size() != 2) return;
    qel::TShredFile::Step step;
    const bool power = parts[0] == "power";
    if (parts[0] == "open") step = qel::TShredFile::Step::Open;
    else if (parts[0] == "write") step = qel::TShredFile::Step::Write;
    else if (parts[0] == "delete" || power) step = qel::TShredFile::Step::Delete;
    else return;
    struct State {
        int count;
        QString opened;
    };
    auto state = std::make_shared<State>(State{parts[1].toInt(), {}});
    qel::TShredFile::SetFaultHookForTesting(
        [step, power, state](qel::TShredFile::Step s, const QString& path, int64_t, size_t) {
            if (s == qel::TShredFile::Step::Open) state->opened = path;
            if (s == step && --state->count <= 0) {
                if (power && !state->opened.isEmpty())
                    ::rename(qel::NativePath(path).constData(), qel::NativePath(state->opened).constData());
                ::raise(SIGKILL);
            }
            return 0;
        });
}
// DVX_TEST_KILL_AT=written:N or named:N ends a re-encryption at the N-th
// file whose new form is whole on the disk without a name, or named beside
// (or over) the old one.
void InstallReencryptKillPoint() {
    const QList<QByteArray> parts = qgetenv("DVX_TEST_KILL_AT").split(':');
    if (parts.size() != 2 || (parts[0] != "written" && parts[0] != "named")) return;
    const auto step = parts[0] == "written" ? qel::Reencryption::Step::Written : qel::Reencryption::Step::Named;
    auto count = std::make_shared<int>(parts[1].toInt());
    qel::Reencryption::SetFaultHookForTesting([step, count](qel::Reencryption::Step s, const QString&) {
        if (s == step && --*count <= 0) ::raise(SIGKILL);
    });
}
#else
void InstallKillPoint() {}
void InstallReencryptKillPoint() {}
#endif

// What the batch finished of an interrupted run's work, never in silence.
void TellInterruptedWork(const DvxHost& host) {
    const QString text = host.interruptedWork.Text();
    if (!text.isEmpty()) std::fprintf(stderr, "dvx: %s\n", qUtf8Printable(QString(text).replace(u'\n', "\ndvx: ")));
}

// The folders of the single files among the items, each once: what an
// interrupted run left there is finished before the files are taken up.
template <class F>
void ForEachFileFolder(const std::vector<qel::BatchWalk::Item>& items, F&& perFolder) {
    std::set<QString> folders;
    for (const auto& item : items)
        if (!item.isFolder && folders.insert(qel::ParentPath(item.path)).second) perFolder(qel::ParentPath(item.path));
}

template <class F>
int RunBatch(DvxHost& host, const std::vector<qel::BatchWalk::Item>& items, F&& perItem,
             qel::RemovalQueue* queue = nullptr) {
    InterruptGuard interrupts(OnInterrupt);
    struct Tell {
        const DvxHost& host;
        ~Tell() { TellInterruptedWork(host); }
    } tell{host};
    try {
        for (const auto& item : items) {
            if (host.stopRequested()) break;
            perItem(item);
        }
        if (queue) queue->Flush();
    } catch (const qel_exception& e) {
        try {
            if (queue) queue->Flush(); // raises its own failure instead, when it has one
        } catch (const qel_exception& flushed) {
            // A stop heard by the flush too is still the user's stop.
            if (flushed.code() != qel::syserr::kCancelled || !host.stopRequested()) throw;
        }
        host.FinishProgress();
        if (e.code() == qel::syserr::kCancelled && host.stopRequested()) return Stopped(host);
        throw;
    }
    host.FinishProgress();
    qel::WaitForReleases(); // the removed files' space is free when the command ends
    return host.stopRequested() ? Stopped(host) : kExitOk;
}

} // namespace

int EncryptCommand(const QStringList& args) {
    std::set<QString> values = kKeyOptions;
    values.insert({QStringLiteral("--delete-mode"), QStringLiteral("--shred-mode"), QStringLiteral("--format")});
    const CommandLine cl(args, values,
                         {QStringLiteral("--password-stdin"), QStringLiteral("--encrypt-names"), QStringLiteral("--edc"),
                          QStringLiteral("--no-subfolders")});
    const auto items = Items(cl.positional());
    DvxHost host(cl.has(QStringLiteral("--edc")));
    host.encryptNames = cl.has(QStringLiteral("--encrypt-names"));
    host.subfolders = !cl.has(QStringLiteral("--no-subfolders"));
    host.deletion = ModeOption(cl, QStringLiteral("--delete-mode"), 1);
    host.shred = ModeOption(cl, QStringLiteral("--shred-mode"), 1);
    host.format = FormatOption(cl);
    LoadKey(host, cl);
    host.PrepareProgress(items, false);
    // One shredder for the batch: its pattern buffers are prepared once. The
    // queue flushes the disk once for many files before their plaintexts go.
    InstallKillPoint();
    qel::TShredFile shredder(host.deletion, host.shred);
    qel::RemovalQueue queue(shredder, 1024, &host);
    ForEachFileFolder(items, [&](const QString& folder) { qel::BatchWalk(host).FinishInterruptedWork(folder, &shredder); });
    return RunBatch(
        host, items,
        [&](const qel::BatchWalk::Item& item) {
            if (item.isFolder)
                qel::BatchWalk(host).EncryptFolder(item.path, &shredder, &queue);
            else
                qel::FileProtection(host).EncryptWithLoadedKey(item.path, true, &shredder, &queue);
        },
        &queue);
}

int DecryptCommand(const QStringList& args) {
    const CommandLine cl(args, kKeyOptions, {QStringLiteral("--password-stdin"), QStringLiteral("--no-subfolders")});
    const auto items = Items(cl.positional());
    DvxHost host(false);
    host.subfolders = !cl.has(QStringLiteral("--no-subfolders"));
    LoadKey(host, cl);
    host.PrepareProgress(items, true);
    // The queue flushes the disk once for many plaintexts before their
    // encrypted files go; it deletes, never shreds.
    qel::TShredFile deletion(0, 0);
    qel::RemovalQueue queue(deletion, 1024, &host);
    ForEachFileFolder(items, [&](const QString& folder) { qel::BatchWalk(host).FinishInterruptedWork(folder); });
    return RunBatch(
        host, items,
        [&](const qel::BatchWalk::Item& item) {
            if (item.isFolder) {
                qel::BatchWalk(host).DecryptFolder(item.path, &queue);
            } else {
                QString decrypted;
                qel::FileProtection(host).DecryptWithKeyFallback(item.path, decrypted, nullptr, &queue);
            }
        },
        &queue);
}

int DecryptNamesCommand(const QStringList& args) {
    const CommandLine cl(args, kKeyOptions, {QStringLiteral("--password-stdin")});
    const auto items = Items(cl.positional());
    for (const auto& item : items)
        if (!item.isFolder) throw UsageError(qPrintable(item.path + QStringLiteral(" is not a folder")));
    DvxHost host(false);
    LoadKey(host, cl);
    return RunBatch(host, items, [&](const qel::BatchWalk::Item& item) { qel::DecryptNamesInFolder(host, item.path); });
}

int RejoinCommand(const QStringList& args) {
    const CommandLine cl(args, kKeyOptions, {QStringLiteral("--password-stdin")});
    if (cl.positional().size() != 1) throw UsageError("give the one encrypted file to put together");
    DvxHost host(false);
    LoadKey(host, cl);
    const QString plain = qel::RejoinShreddedFile(host.loadedKey(), cl.positional().first());
    std::fprintf(stderr, "dvx: %s holds its content from before followed by the other program's bytes\n",
                 qUtf8Printable(plain));
    return kExitOk;
}

int ReencryptCommand(const QStringList& args) {
    std::set<QString> values = kKeyOptions;
    values.insert({QStringLiteral("--format"), QStringLiteral("--new-key-file"), QStringLiteral("--new-user")});
    const CommandLine cl(args, values, {QStringLiteral("--password-stdin"), QStringLiteral("--no-subfolders")});
    const bool newKey = cl.hasValue(QStringLiteral("--new-key-file")) || cl.hasValue(QStringLiteral("--new-user"));
    if (newKey && !(cl.hasValue(QStringLiteral("--new-key-file")) && cl.hasValue(QStringLiteral("--new-user"))))
        throw UsageError("--new-key-file FILE and --new-user NAME go together");
    if (!newKey && !cl.hasValue(QStringLiteral("--format")))
        throw UsageError("give --format 1|2, a new key (--new-key-file FILE --new-user NAME), or both");
    const auto items = Items(cl.positional());
    DvxHost host(false);
    host.subfolders = !cl.has(QStringLiteral("--no-subfolders"));
    LoadKey(host, cl);
    qel::CryptoModule target(host.loadedKey());
    target.SetAppendEDC(false);
    if (newKey) {
        PasswordSource passwords(cl.has(QStringLiteral("--password-stdin")));
        const QString user = cl.value(QStringLiteral("--new-user"));
        const SecretText password = passwords.read("New key's password: ");
        CheckCredentialMinimum(user, password);
        const std::u16string u = user.toStdU16String();
        qel::KeyFile file;
        if (!file.OpenKey(cl.value(QStringLiteral("--new-key-file")), u, View(password), target))
            throw KeyFileFailure(file);
    }
    qel::Reencryption reencryption(host, host.loadedKey(), target);
    if (cl.hasValue(QStringLiteral("--format")))
        target.SetFileFormat(uint32_t(FormatOption(cl)));
    else
        reencryption.KeepEachFilesFormat();
    host.PrepareProgress(items, true);
    InstallReencryptKillPoint();
    const int rc = RunBatch(host, items, [&](const qel::BatchWalk::Item& item) {
        if (item.isFolder) {
            reencryption.ReencryptFolder(item.path);
        } else {
            reencryption.ReencryptFile(item.path);
            host.StepProgress(1);
        }
    });
    std::fprintf(stderr, "dvx: %d file%s re-encrypted, %d already done\n", reencryption.reencrypted(),
                 reencryption.reencrypted() == 1 ? "" : "s", reencryption.alreadyDone());
    return rc;
}

int ShredCommand(const QStringList& args) {
    const CommandLine cl(args, {QStringLiteral("--passes")}, {});
    const QString passes = cl.value(QStringLiteral("--passes"), QStringLiteral("3"));
    if (passes != u"1" && passes != u"3") throw UsageError("--passes takes 1 or 3");
    const auto items = Items(cl.positional());
    for (const auto& item : items)
        if (item.isFolder) throw UsageError(qPrintable(item.path + QStringLiteral(" is a folder")));
    qel::TShredFile shredder(1, passes == u"3" ? 1 : 0);
    for (const auto& item : items) shredder.ShredFileByPath(item.path);
    return kExitOk;
}

// Format 2: version, chunk size and the chunks the size gives; whether the
// chunks are whole and unchanged only a decryption tells.
bool InfoFormat2(const QString& path, const uint8_t* header, ssize_t got, qint64 size) {
    const uint32_t chunk =
        uint32_t(header[12]) | uint32_t(header[13]) << 8 | uint32_t(header[14]) << 16 | uint32_t(header[15]) << 24;
    const qint64 stored = qint64(chunk) + 16, body = size - 80;
    if (got < 80 || header[8] != 2 || header[9] || header[10] || header[11] || chunk < 16 || chunk > 1048576 ||
        body % stored < 16) {
        PrintFailure(qel::err::kInvalidInput, QStringLiteral("%1: a damaged format 2 file").arg(path));
        return false;
    }
    const qint64 chunks = body / stored + 1;
    std::printf("%s: format 2 (authenticated), chunk size %u, %lld chunk%s\n", qUtf8Printable(path), chunk,
                static_cast<long long>(chunks), chunks == 1 ? "" : "s");
    return true;
}

int InfoCommand(const QStringList& args) {
    const CommandLine cl(args, {}, {});
    if (cl.positional().isEmpty()) throw UsageError("no file given");
    int status = kExitOk;
    for (const QString& path : cl.positional()) {
        const int fd = ::open(qel::NativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat st {};
        // Only a regular file is read: a pipe could wait for ever.
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            const int e = fd < 0 ? errno : EISDIR;
            if (fd >= 0) ::close(fd);
            PrintFailure(e == EISDIR ? qel::syserr::kAccessDenied : qel::ErrnoToSystemCode(e),
                         QStringLiteral("Cannot open %1").arg(path));
            status = kExitFailure;
            continue;
        }
        // The header as the library reads it: format 2 by its magic; format 1
        // by its first byte, which says how long it is (fields beyond that
        // length count as zero).
        uint8_t header[80] = {};
        const ssize_t got = ::pread(fd, header, sizeof header, 0);
        ::close(fd);
        const qint64 size = st.st_size;
        if (got > 0 && qel::CryptoModule::FileFormatOf(header, uint32_t(got)) == 2) {
            if (!InfoFormat2(path, header, got, size)) status = kExitFailure;
            continue;
        }
        const int h = got > 0 ? header[0] : 0;
        for (int i = h; i < 12; ++i) header[i] = 0;
        const uint32_t chunk =
            uint32_t(header[8]) | uint32_t(header[9]) << 8 | uint32_t(header[10]) << 16 | uint32_t(header[11]) << 24;
        if (size == 0 || h == 0 || h > 12 || got < h || chunk == 0 || chunk % 16 || chunk > 524320) {
            PrintFailure(qel::err::kNotEncrypted, path);
            status = kExitFailure;
            continue;
        }
        if (size <= h) {
            // Every encrypted file has a chunk; a header alone was cut short.
            PrintFailure(qel::err::kInvalidInput, QStringLiteral("%1: no chunk after the header, the file is damaged").arg(path));
            status = kExitFailure;
            continue;
        }
        const qint64 chunks = (size - h + chunk - 1) / chunk;
        std::printf("%s: format 1, header %d bytes, EDC %s, chunk size %u, %lld chunk%s\n", qUtf8Printable(path), h,
                    header[4] == 1 ? "yes" : "no", chunk, static_cast<long long>(chunks),
                    chunks == 1 ? "" : "s");
    }
    return status;
}

} // namespace dvx
