// The cloud folder from the command line: list, upload, download and the
// folder commands, on the same session and transfer runs as the window.

#include "CommandLine.h"
#include "Commands.h"
#include "Credentials.h"

#include "cloud/CloudPaths.h"
#include "cloud/CloudSession.h"
#include "cloud/CloudTransfer.h"
#include "core/PrintableText.h"
#include "core/QelException.h"
#include "fileops/EncryptedNames.h"
#include "keys/KeyFile.h"
#include "settings/CofferConfig.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QDir>
#include <QFileInfo>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>

namespace dvx {

namespace {

using qel::CloudConflictAnswer;
using qel::CloudConflictChoice;
using qel::CloudTransfer;

// Shared with the SIGINT handler: Run publishes the running transfer only for the length of run().
// Atomics let the handler read it without a lock.
std::atomic<CloudTransfer*> g_running{nullptr};
// Set by the handler and never reset, so after one Ctrl+C every later run in the process is
// cancelled before it starts.
std::atomic<bool> g_interrupted{false};

// Installed through InterruptGuard. It records the interruption and asks the running transfer, if
// there is one, to cancel.
void OnInterrupt(int) {
    g_interrupted.store(true);
    if (CloudTransfer* job = g_running.load()) job->cancel();
}

// Options every cloud verb accepts. With adds each verb's own options.
const std::set<QString> kCloudValues = {QStringLiteral("--server"), QStringLiteral("--email")};
const std::set<QString> kCloudFlags = {QStringLiteral("--password-stdin")};

// base is taken by value and the enlarged copy is returned, so the shared sets stay unchanged.
// Example: With(kCloudFlags, {"--cut"}) gives {"--password-stdin", "--cut"}.
std::set<QString> With(std::set<QString> base, std::initializer_list<const char*> more) {
    for (const char* m : more) base.insert(QString::fromLatin1(m));
    return base;
}

// The configuration file gives the defaults of --server and --email and
// the deletion settings.
struct CloudContext {
    // A single PasswordSource serves both the account password and the key file password. With
    // --password-stdin they are consecutive lines, in the order Login and then Key asks for them.
    // cl is held by reference and must outlive the context.
    explicit CloudContext(const CommandLine& cl) : cl(cl), passwords(cl.has(QStringLiteral("--password-stdin"))) {
        config.LoadSettings();
    }

    // Signs in: the password is asked on the terminal (or is the first line
    // of standard input); a refusal is reported with the program's own text.
    void Login() {
        // Command-line values override the configured server and account. A missing value is a
        // usage error raised before any password is asked.
        const QString server = cl.value(QStringLiteral("--server"), config.gDataServiceURL);
        const QString email = cl.value(QStringLiteral("--email"), config.googleEmailAddress);
        if (server.isEmpty()) throw UsageError("no server: give --server URL or set GDataServiceURL");
        if (email.isEmpty()) throw UsageError("no account: give --email ADDR or set GoogleEmailAddress");
        SecretText password = passwords.read("Google Docs password: ");
        // The QString copy of the password is overwritten with zeros once Open has returned.
        QString text = QString::fromUtf16(password.data(), qsizetype(password.size()));
        // The megabyte setting is shifted by 20 bits into bytes: 5 becomes 5 × 1,048,576 =
        // 5,242,880.
        session.SetUnlistedDownloadLimit(uint64_t(config.unlistedDownloadLimitMB) << 20);
        const uint32_t result = session.Open(server, email, text);
        text.fill(QChar(0));
        // Any nonzero result from Open is reported with the fixed login-refused text, not with its
        // code.
        if (result != 0) throw qel_exception(0, qel::kLoginRefusedText);
        // The document list is fetched right after signing in, before any verb looks up paths.
        session.FetchList();
    }

    // The key of --key-file (default: the default key file) for --user; the
    // key file's password is the next line of standard input.
    qel::CloudKeyCopy Key(bool needed) {
        // The settings are copied even when no key is needed, so runs without a key still carry
        // the deletion, shred and format settings.
        qel::CloudKeyCopy copy;
        copy.deletionMode = config.deletionMode;
        copy.shredMode = config.shredMode;
        copy.autoDecryptDownloads = true;
        // Uploads are written in the format the settings name, as the
        // window writes them.
        copy.fileFormat = config.fileFormat;
        if (config.recentKeyFiles) copy.recentKeyFiles = *config.recentKeyFiles;
        // Without a key, loaded stays false, and list then prints names without decrypting them.
        if (!needed) return copy;
        if (!cl.hasValue(QStringLiteral("--user"))) throw UsageError("--user NAME is required for a key");
        const QString keyFile = cl.value(QStringLiteral("--key-file"), qel::DefaultKeyFilePath());
        if (keyFile.isEmpty()) throw qel_exception(qel::err::kSuccess, "Please specify a valid key file.");
        const QString user = cl.value(QStringLiteral("--user"));
        SecretText password = passwords.read("Key file password: ");
        // The length rule is checked before the key file is opened.
        CheckCredentialMinimum(user, password);
        qel::KeyFile file;
        copy.user = user.toStdU16String();
        // The copy holds the user and password besides the key. On failure, Wipe clears them
        // before the exception leaves.
        copy.password.assign(password.begin(), password.end());
        if (!file.OpenKey(keyFile, copy.user, View(password), copy.key)) {
            copy.Wipe();
            throw KeyFileFailure(file);
        }
        copy.loaded = true;
        return copy;
    }

    const CommandLine& cl;
    PasswordSource passwords;
    qel::CofferConfig config;
    qel::CloudSession session;
};

// A bar on standard error while a run lasts, when it is a terminal.
void ShowProgress(const qel::CloudProgress& p) {
    // Static so an update with a negative percent, which changes only the label, redraws at the
    // last known percent.
    static int percent = 0;
    if (!::isatty(STDERR_FILENO)) return;
    if (p.percent >= 0) percent = p.percent;
    constexpr int kWidth = 30;
    // The percent is scaled onto 30 cells in integer arithmetic: 47% gives 30*47/100 = 14 '#' and
    // 16 '.'.
    const int filled = kWidth * percent / 100;
    QString label = p.label.isEmpty() ? QString() : p.label;
    // "\r\033[K" returns to the start of the line and clears it, so each update overwrites the
    // last. The label is cut to 60 characters.
    std::fprintf(stderr, "\r\033[K[%s%s] %3d%% %s", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(kWidth - filled), '.').c_str(), percent, qUtf8Printable(label.left(60)));
    std::fflush(stderr);
}

// Runs one transfer; returns its exit code after reporting its end.
int Run(CloudTransfer& job, const CommandLine& cl, QStringList& refused) {
    // Conflicts: --replace wins, --skip comes next, and otherwise the conflicting path is recorded
    // and the run cancelled, which is reported after run() returns.
    const bool replace = cl.has(QStringLiteral("--replace")), skip = cl.has(QStringLiteral("--skip"));
    job.askConflict = [&](const qel::CloudConflict& c) -> CloudConflictAnswer {
        if (replace) return {CloudConflictChoice::Replace, true};
        if (skip) return {CloudConflictChoice::Skip, true};
        refused << (c.upload ? c.cloudPath : c.localPath);
        return {CloudConflictChoice::Cancel, false};
    };
    job.onProgress = ShowProgress;
    // The job is published before the flag is checked. A Ctrl+C that lands in between still
    // reaches the job through the handler, and an earlier one is caught by the check.
    g_running.store(&job);
    if (g_interrupted.load()) job.cancel();
    job.run();
    // Cleared right after run() so the handler never cancels a job that has ended.
    g_running.store(nullptr);
    if (::isatty(STDERR_FILENO)) std::fputs("\r\033[K", stderr);
    // A Cancelled outcome is sorted by cause in this order: a refused conflict, then Ctrl+C, then
    // a missing key. Any other cancel counts as success.
    switch (job.outcome()) {
    case CloudTransfer::Outcome::Done:
        return kExitOk;
    case CloudTransfer::Outcome::Cancelled:
        if (!refused.isEmpty()) {
            std::fprintf(stderr, "dvx cloud: %s already exists (give --replace or --skip)\n",
                         qUtf8Printable(refused.first()));
            return kExitFailure;
        }
        if (g_interrupted.load()) {
            std::fputs("dvx cloud: cancelled\n", stderr);
            return kExitFailure;
        }
        // A missing key is recognised by its message text and turned into a usage error that
        // points to --user when it was not given.
        if (job.errorMessage() == u"No key is loaded")
            throw UsageError(cl.hasValue(QStringLiteral("--user")) ? "a key is needed, but none was opened"
                                                                   : "a key is needed: give --user NAME");
        return kExitOk; // nothing left to do (every name skipped)
    default:
        PrintFailure(job.errorCode(), job.errorMessage());
        return kExitFailure;
    }
}

// An optional cloud prefix is stripped and slashes become the cloud path form. An empty result
// stands for the root.
QString CloudArgument(const QString& path) { return qel::CloudPathFromSlashes(qel::StripCloudPrefix(path)); }

} // namespace

int CloudCommand(const QStringList& args) {
    if (args.isEmpty()) throw UsageError("no cloud command given");
    const QString verb = args.first();
    const QStringList rest = args.mid(1);

    if (verb == u"list") {
        // list takes at most one folder (the root when none is given). A key is opened only when
        // --user is given, to show decrypted names.
        const CommandLine cl(rest, With(kCloudValues, {"--key-file", "--user"}), kCloudFlags);
        if (cl.positional().size() > 1) throw UsageError("list takes one folder");
        CloudContext ctx(cl);
        ctx.Login();
        const QString folder = CloudArgument(cl.positional().value(0));
        // The root is never checked for existence.
        if (!folder.isEmpty() && !ctx.session.FolderExists(folder))
            throw qel_exception(qel::syserr::kPathNotFound, "Cannot find %s", qUtf8Printable(folder));
        qel::CloudKeyCopy key = ctx.Key(cl.hasValue(QStringLiteral("--user")));
        qel::CloudFolderContent content = ctx.session.CollectCloudFolder(folder);
        // Folders are sorted by path, ignoring case. Files keep the order the session returns.
        std::sort(content.folders.begin(), content.folders.end(), [](const auto& a, const auto& b) {
            return a.path.compare(b.path, Qt::CaseInsensitive) < 0;
        });
        for (const auto& d : content.folders)
            std::printf("%-16s %12s  %s/\n", qUtf8Printable(qel::PrintableText(d.updated)), "",
                        qUtf8Printable(qel::PrintableText(d.path)));
        for (const auto& d : content.files) {
            QString shown = d.path;
            if (key.loaded && qel::IsEncryptedFile(d.path)) {
                QString name = d.path;
                // The decrypted name is added only when decryption succeeds and actually changes
                // the name.
                if (qel::DecryptNameText(key.key, name) && name != d.path) shown += QStringLiteral("  -> ") + name;
            }
            // Names come from the server and from decryption: printed escaped.
            std::printf("%-16s %12lld  %s\n", qUtf8Printable(qel::PrintableText(d.updated)),
                        static_cast<long long>(d.size), qUtf8Printable(qel::PrintableText(shown)));
        }
        key.Wipe();
        return kExitOk;
    }

    // upload checks and collects the local paths before signing in, so a missing file fails
    // without any password prompt.
    if (verb == u"upload") {
        const CommandLine cl(rest, With(kCloudValues, {"--to", "--key-file", "--user"}),
                             With(kCloudFlags, {"--encrypt-names", "--replace", "--skip", "--cut"}));
        if (cl.positional().isEmpty()) throw UsageError("no path given");
        if (!cl.hasValue(QStringLiteral("--to"))) throw UsageError("--to FOLDER is required");
        if (cl.has(QStringLiteral("--replace")) && cl.has(QStringLiteral("--skip")))
            throw UsageError("--replace and --skip exclude each other");
        // The paths, grouped by the folder that holds them.
        std::map<QString, QStringList> groups;
        // Gathers the entries of every group only to decide once whether a key is needed.
        std::vector<qel::CloudUpload::Entry> all;
        for (const QString& p : cl.positional()) {
            const QFileInfo info(p);
            if (!info.exists()) throw qel_exception(qel::syserr::kFileNotFound, "Cannot find %s", qUtf8Printable(p));
            const QString clean = QDir::cleanPath(info.absoluteFilePath());
            // Each path goes under the parent of its cleaned absolute path. Example: a/x, a/y and
            // b/z become two runs, one from a with names x and y and one from b with z. std::map
            // orders the runs by folder path.
            groups[QFileInfo(clean).path()] << QFileInfo(clean).fileName();
        }
        std::vector<std::pair<QString, std::vector<qel::CloudUpload::Entry>>> runs;
        for (auto& [folder, names] : groups) {
            QString source = folder;
            auto entries = qel::CloudUpload::CollectLocal(source, names);
            all.insert(all.end(), entries.begin(), entries.end());
            runs.emplace_back(source, std::move(entries));
        }
        CloudContext ctx(cl);
        ctx.Login();
        const QString target = CloudArgument(cl.value(QStringLiteral("--to")));
        if (!target.isEmpty() && !ctx.session.FolderExists(target))
            throw qel_exception(qel::syserr::kPathNotFound, "Cannot find %s", qUtf8Printable(target));
        // Whether a key is needed is decided over all runs before any starts, so the key file
        // password is asked at most once.
        qel::CloudKeyCopy key = ctx.Key(qel::CloudUpload::NeedsKey(all));
        key.encryptNames = cl.has(QStringLiteral("--encrypt-names"));
        // The handler is active only while the runs go. The earlier SIGINT handling returns when
        // the guard is destroyed.
        InterruptGuard interrupts(OnInterrupt);
        QStringList refused;
        for (auto& [source, entries] : runs) {
            // The job consumes its copy, so key stays intact for the next run and is wiped at the
            // end.
            qel::CloudKeyCopy copy = key; // each run wipes its own copy
            qel::CloudUpload job(ctx.session, std::move(copy), source, entries, target, cl.has(QStringLiteral("--cut")));
            // The first nonzero exit code stops the remaining runs.
            if (const int rc = Run(job, cl, refused)) {
                key.Wipe();
                return rc;
            }
        }
        key.Wipe();
        return kExitOk;
    }

    if (verb == u"download") {
        const CommandLine cl(rest, With(kCloudValues, {"--to", "--key-file", "--user"}),
                             With(kCloudFlags, {"--no-decrypt", "--replace", "--skip", "--cut"}));
        if (cl.positional().isEmpty()) throw UsageError("no cloud path given");
        if (!cl.hasValue(QStringLiteral("--to"))) throw UsageError("--to LOCALFOLDER is required");
        if (cl.has(QStringLiteral("--replace")) && cl.has(QStringLiteral("--skip")))
            throw UsageError("--replace and --skip exclude each other");
        CloudContext ctx(cl);
        ctx.Login();
        // Checking whether cloud paths exist needs the session, so download signs in before
        // looking at its arguments.
        std::map<QString, QStringList> groups;
        for (const QString& p : cl.positional()) {
            const QString path = CloudArgument(p);
            if (path.isEmpty()) {
                // Creates the root group with an empty name list.
                groups[QString()]; // the whole account
                continue;
            }
            if (!ctx.session.DocumentByName(path))
                throw qel_exception(qel::syserr::kFileNotFound, "Cannot find %s", qUtf8Printable(p));
            // Each path is grouped under its parent folder with its last name, as upload groups
            // local paths.
            groups[qel::CloudParent(path)] << qel::CloudName(path);
        }
        const bool decrypt = !cl.has(QStringLiteral("--no-decrypt"));
        bool needsKey = false;
        // With --no-decrypt, needsKey stays false and no key password is asked. Once it is true,
        // the remaining groups are not checked.
        for (const auto& [folder, names] : groups)
            needsKey = needsKey || (decrypt && qel::CloudDownload::HoldsEncryptedFile(ctx.session, folder, names));
        qel::CloudKeyCopy key = ctx.Key(needsKey);
        InterruptGuard interrupts(OnInterrupt);
        QStringList refused;
        // The destination is made absolute and cleaned once, for all runs.
        const QString to = QDir::cleanPath(QFileInfo(cl.value(QStringLiteral("--to"))).absoluteFilePath());
        for (const auto& [folder, names] : groups) {
            qel::CloudKeyCopy copy = key; // each run wipes its own copy
            // Key always sets automatic decryption on, so --no-decrypt has to switch it off again
            // here.
            copy.autoDecryptDownloads = decrypt;
            qel::CloudDownload job(ctx.session, std::move(copy), folder, names, to, cl.has(QStringLiteral("--cut")),
                                   decrypt);
            if (const int rc = Run(job, cl, refused)) {
                key.Wipe();
                return rc;
            }
        }
        key.Wipe();
        return kExitOk;
    }

    if (verb == u"mkdir") {
        const CommandLine cl(rest, kCloudValues, kCloudFlags);
        if (cl.positional().size() != 1) throw UsageError("mkdir takes FOLDER/NAME");
        const QString path = CloudArgument(cl.positional().first());
        if (path.isEmpty()) throw UsageError("mkdir takes FOLDER/NAME");
        CloudContext ctx(cl);
        ctx.Login();
        // A folder that already exists is reported on standard output, not treated as an error,
        // and the command still exits with kExitOk.
        if (!ctx.session.CreateCloudFolder(qel::CloudParent(path), qel::CloudName(path)))
            std::printf("%s already exists\n", qUtf8Printable(cl.positional().first()));
        return kExitOk;
    }

    if (verb == u"rename") {
        const CommandLine cl(rest, kCloudValues, kCloudFlags);
        if (cl.positional().size() != 2) throw UsageError("rename takes CLOUDPATH NEWNAME");
        const QString path = CloudArgument(cl.positional()[0]);
        // An empty path after CloudArgument means the root.
        if (path.isEmpty()) throw UsageError("the root cannot be renamed");
        CloudContext ctx(cl);
        ctx.Login();
        // The new name is passed exactly as typed, without CloudArgument's path conversion.
        ctx.session.RenameCloudItem(path, cl.positional()[1]);
        return kExitOk;
    }

    if (verb == u"delete") {
        const CommandLine cl(rest, kCloudValues, kCloudFlags);
        if (cl.positional().isEmpty()) throw UsageError("no cloud path given");
        CloudContext ctx(cl);
        ctx.Login();
        for (const QString& p : cl.positional()) {
            const QString path = CloudArgument(p);
            // For the root, every item it holds is collected and deleted. The third argument is
            // true here, as for a folder below.
            if (path.isEmpty()) {
                ctx.session.DeleteCloudItems(QString(), ctx.session.CollectCloudItems(QString()), true);
                continue;
            }
            const std::optional<qel::CloudDocument> doc = ctx.session.DocumentByName(path);
            if (!doc) throw qel_exception(qel::syserr::kFileNotFound, "Cannot find %s", qUtf8Printable(p));
            // A folder is deleted with everything collected under it. A file is deleted as a
            // single entry of its parent folder, with false for the third argument.
            if (doc->folder)
                ctx.session.DeleteCloudItems(path, ctx.session.CollectCloudItems(path), true);
            else
                ctx.session.DeleteCloudItems(qel::CloudParent(path), {{qel::CloudName(path), false}}, false);
        }
        return kExitOk;
    }

    // Reached by any verb not matched above.
    throw UsageError(qPrintable(QStringLiteral("unknown cloud command ") + verb));
}

} // namespace dvx
