/*
 * Moves files between local folders and the documents service on a worker thread. CloudTransfer
 * owns the thread, the cancel flag, the conflict questions, the progress notes and the error
 * result. CloudUpload and CloudDownload each implement Work: it first queues every item in the
 * proxy library, then runs the queue with SinkSend as the progress callback, encrypting copies
 * before an upload or decrypting files after a download. The whole run holds the session's lock,
 * so no other call touches the handle meanwhile. The transfer owns its key copy and wipes it when
 * the run ends and again on destruction; results read from other threads go through m_resultLock.
 */
#include "cloud/CloudTransfer.h"
#include "core/NativeName.h"

#include "cloud/CloudPaths.h"
#include "cloud/NubridgeLibrary.h"
#include "core/QelException.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FileOpsHost.h"
#include "fileops/FileProtection.h"
#include "fileops/TShredFile.h"
#include "platform/TNTHandle.h"
#include "platform/WorkFiles.h"

#include <nubridge.h>

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <optional>

#include <fcntl.h>

namespace qel {

namespace {

// The message number handed to uploadFiles and downloadFiles; SinkSend answers 0 to any other
// message without calling OnSink.
constexpr uint32_t kTransferStatus = 2030;

// The pointer points into `s`, so each call site keeps its std::u16string in a named local that
// lives until the library call returns.
const uint16_t* W(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

// Texts for the conflict question; a missing file shows a fixed word instead of a made-up date or
// size.
QString LocalDate(const QFileInfo& info) {
    if (!info.exists()) return QStringLiteral("Unknown date");
    return QStringLiteral("modified: ") + info.lastModified().toString(QStringLiteral("yyyy/MM/dd HH:mm"));
}
QString LocalSize(const QFileInfo& info) {
    return info.exists() ? CloudSizeText(info.size()) : QStringLiteral("Unknown size");
}

// The file operations' view of the copied key: it asks nobody.
class KeyCopyHost : public FileOpsHost {
public:
    explicit KeyCopyHost(CloudKeyCopy& copy) : m_copy(copy) {}
    bool keyLoaded() const override { return m_copy.loaded; }
    CryptoModule& loadedKey() override { return m_copy.key; }
    std::u16string_view keyUsername() const override { return m_copy.user; }
    std::u16string_view keyPassword() const override { return m_copy.password; }
    // This host never prompts: with no copied key the operation is cancelled, AskForKey always
    // declines and the setters are no-ops, so FileProtection can only use the key it was given.
    void EnsureKeyLoaded() override {
        if (!m_copy.loaded) throw qel_exception(syserr::kCancelled, QStringLiteral("No key is loaded"));
    }
    bool RunLoadKeyCommand() override { return m_copy.loaded; }
    bool canAskForKey() const override { return false; }
    bool AskForKey(CryptoModule&, QString&, QString&, QString&, const QString&) override { return false; }
    void AdoptLoadedKey(const CryptoModule&, const QString&, const QString&, const QString&) override {}
    QStringList recentKeyFiles() const override { return m_copy.recentKeyFiles; }
    void AddRecentKeyFile(const QString&) override {}
    bool encryptFileName() const override { return m_copy.encryptNames; }
    // Sub-folders are always processed in both directions, whatever the window's settings are.
    bool encryptSubfolders() const override { return true; }
    bool decryptSubfolders() const override { return true; }
    int shredMode() const override { return m_copy.shredMode; }
    int deletionMode() const override { return m_copy.deletionMode; }
    int fileFormat() const override { return m_copy.fileFormat; }

private:
    // A reference, so the host must not outlive the CloudKeyCopy; in Work both live on the same
    // stack frame.
    CloudKeyCopy& m_copy;
};

// The trailing slash makes prefix tests match whole components: "/a/bc/" does not start with
// "/a/b/".
QString WithSlash(QString path) {
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    return path;
}

} // namespace

// The characters are overwritten before clear(), since clearing alone would leave them in the
// buffer.
void CloudKeyCopy::Wipe() {
    key.ZeroizeCipherKey();
    loaded = false;
    std::fill(user.begin(), user.end(), u'\0');
    std::fill(password.begin(), password.end(), u'\0');
    user.clear();
    password.clear();
}

// A listed folder matches itself; with flag 1 it also matches every folder below it. Example:
// listed "/u/secret" with flag 0 matches "/u/secret" but not "/u/secret/sub"; with flag 1 it
// matches both.
bool CloudKeyCopy::InAutoEncryptFolder(const QString& folder) const {
    const QString candidate = WithSlash(folder);
    for (const auto& f : autoEncryptFolders) {
        const QString listed = WithSlash(f.path);
        if (candidate.startsWith(listed) && (candidate.size() == listed.size() || f.flag == 1)) return true;
    }
    return false;
}

// ---------------------------------------------------------------- transfer

CloudTransfer::CloudTransfer(CloudSession& session, CloudKeyCopy&& key, bool cut)
    : m_session(session), m_key(std::make_unique<CloudKeyCopy>(std::move(key))), m_cut(cut) {
    // The caller's moved-from object is wiped as well, so nothing the move left in it lingers.
    key.Wipe();
}

// Cancel and join come before the wipe, so the worker never reads the key after it is gone.
CloudTransfer::~CloudTransfer() {
    cancel();
    wait();
    m_key->Wipe();
}

void CloudTransfer::start() {
    // The thread captures `this`; the destructor's wait() keeps the object alive until the thread
    // ends.
    m_thread = std::thread([this] { run(); });
}

void CloudTransfer::wait() {
    // std::thread cannot join itself, so a call made on the worker thread (for example from
    // onFinished) returns without waiting.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

// A qel_exception keeps its code, and kCancelled becomes Outcome::Cancelled; any other
// std::exception is reported as kIoDevice. The key is wiped once the lock is released, and the
// outcome is stored before onFinished runs, so the callback sees the final result.
void CloudTransfer::run() {
    Outcome outcome = Outcome::Done;
    {
        std::lock_guard sessionLock(m_session.lock());
        try {
            if (!m_session.isOpen()) throw qel_exception(syserr::kCancelled, QStringLiteral("No Google Docs session"));
            Work();
        } catch (const qel_exception& e) {
            std::lock_guard lock(m_resultLock);
            m_errorCode = e.code();
            m_errorMessage = e.message();
            outcome = e.code() == syserr::kCancelled ? Outcome::Cancelled : Outcome::Failed;
        } catch (const std::exception& e) {
            std::lock_guard lock(m_resultLock);
            m_errorCode = syserr::kIoDevice;
            m_errorMessage = QString::fromUtf8(e.what());
            outcome = Outcome::Failed;
        }
        // Items queued but never run (after a cancel or a failure) would otherwise stay in the
        // handle for the next operation.
        if (m_session.isOpen()) m_session.api().clearQueue(m_session.handle());
    }
    m_key->Wipe();
    m_outcome.store(outcome);
    if (onFinished) onFinished();
}

uint32_t CloudTransfer::errorCode() const {
    std::lock_guard lock(m_resultLock);
    return m_errorCode;
}

QString CloudTransfer::errorMessage() const {
    std::lock_guard lock(m_resultLock);
    return m_errorMessage;
}

// Runs on the worker thread, as onProgress and askConflict do.
void CloudTransfer::Note(int kind, const QString& label, int percent) {
    if (onProgress) onProgress(CloudProgress{kind, label, percent});
}

void CloudTransfer::CheckCancel() const {
    if (m_cancel.load()) throw qel_exception(syserr::kCancelled, QStringLiteral("Cancelled"));
}

// Once an answer comes "for all", m_asking goes false and m_lastChoice decides every later
// conflict without asking. Without askConflict, the default-constructed answer is used. Cancel
// aborts the whole run.
bool CloudTransfer::ShouldReplace(const CloudConflict& conflict) {
    if (m_asking) {
        const CloudConflictAnswer answer = askConflict ? askConflict(conflict) : CloudConflictAnswer{};
        if (answer.choice == CloudConflictChoice::Cancel) throw qel_exception(syserr::kCancelled, QStringLiteral("Cancelled"));
        m_lastChoice = answer.choice;
        if (answer.forAll) m_asking = false;
    }
    return m_lastChoice == CloudConflictChoice::Replace;
}

// Static trampoline: `context` is the transfer. It answers 0 once a cancel is seen, and 1 only
// while OnSink agrees and no cancel arrived during the call.
uint32_t CloudTransfer::SinkSend(void* context, uint32_t message, uintptr_t kind, uintptr_t value) {
    auto* self = static_cast<CloudTransfer*>(context);
    if (message != kTransferStatus || self->m_cancel.load()) return 0;
    return self->OnSink(kind, value) && !self->m_cancel.load() ? 1 : 0;
}

// ---------------------------------------------------------------- upload

CloudUpload::CloudUpload(CloudSession& session, CloudKeyCopy&& key, QString sourceFolder, std::vector<Entry> entries,
                         QString cloudFolder, bool cut)
    : CloudTransfer(session, std::move(key), cut), m_sourceFolder(std::move(sourceFolder)),
      m_entries(std::move(entries)), m_cloudFolder(std::move(cloudFolder)) {}

// Files that are already encrypted, and key files, go as they are.
bool CloudUpload::NeedsEncryption(const QString& path) { return !IsEncryptedFile(path) && !IsKeyFile(path); }

// A key is needed only if at least one file would be encrypted; folders never need one.
bool CloudUpload::NeedsKey(const std::vector<Entry>& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [](const Entry& e) { return !e.folder && NeedsEncryption(e.path); });
}

// Yields each folder before its content and, within a folder, sub-folders before files; symbolic
// links are skipped. With no names, sourceFolder is rewritten to its parent and the folder itself
// becomes the only top entry: "/home/u/Docs" gives top ["Docs"] and sourceFolder "/home/u". The
// upload depends on this parent-first order for folder creation and on its reverse for the cut.
std::vector<CloudUpload::Entry> CloudUpload::CollectLocal(QString& sourceFolder, const QStringList& names,
                                                          const BrowseFilter& filter) {
    std::vector<Entry> entries;
    std::function<void(const QString&)> walk = [&](const QString& folder) {
        std::vector<DirectoryEntry> folders, files;
        int64_t bytes = 0;
        EnumerateFolder(folder, &folders, &files, bytes, EnumerationMode::Browse, filter);
        for (const DirectoryEntry& f : folders) {
            const QString path = folder + QLatin1Char('/') + f.name;
            if (IsSymbolicLink(path)) continue;
            entries.push_back({path, true});
            walk(path);
        }
        for (const DirectoryEntry& f : files) {
            const QString path = folder + QLatin1Char('/') + f.name;
            if (!IsSymbolicLink(path) && QFileInfo(path).isFile()) entries.push_back({path, false});
        }
    };
    QStringList top = names;
    if (top.isEmpty()) {
        QFileInfo info(sourceFolder);
        top << info.fileName();
        sourceFolder = info.absolutePath();
    }
    for (const QString& name : top) {
        const QString path = QDir::cleanPath(sourceFolder + QLatin1Char('/') + name);
        const QFileInfo info(path);
        // Missing or linked top entries are skipped without an error.
        if (info.isSymLink() || !info.exists()) continue;
        if (info.isDir()) {
            entries.push_back({path, true});
            walk(path);
        } else if (info.isFile()) {
            entries.push_back({path, false});
        }
    }
    return entries;
}

// Kind 4 starts a file and kind 5 finishes one. The label takes the name at the index of files
// finished so far, so it follows the order in which Work filled m_sending.
bool CloudUpload::OnSink(uintptr_t kind, uintptr_t value) {
    if (kind == 4) {
        const QString source = m_sinkFiles < m_sending.size() ? m_sending[m_sinkFiles] : QString();
        Note(4, QStringLiteral("Uploading file: ") + source);
    } else if (kind == 5) {
        ++m_sinkFiles;
        m_transferred.store(m_sinkFiles);
        Note(5, QString(), int(std::min<uintptr_t>(value, 100)));
    }
    return true;
}

// Everything is queued first, without sending anything. Then the encrypted copies are written, the
// folders created, and the files sent; a cut shreds the sources last.
void CloudUpload::Work() {
    CloudKeyCopy& key = *m_key;
    // Checked before anything is queued, so no file goes out plain for want of a key.
    if (NeedsKey(m_entries) && !key.loaded) throw qel_exception(syserr::kCancelled, QStringLiteral("No key is loaded"));
    const NubridgeLibrary& api = m_session.api();
    void* handle = m_session.handle();

    // The list is read afresh: an earlier upload is not in the cached one.
    m_session.FetchList("GDataGetDocumentList failed [%s]");
    // Starts from an empty queue, so only this run's items are sent.
    api.clearQueue(handle);

    // The encrypted copies live in a folder of their own (mode 0700), each in
    // a numbered sub-folder, so no local file is ever replaced by one and two
    // sources of the same name never meet.
    // A killed upload leaves its folder behind; the next one removes those
    // that no running upload holds locked.
    const QString temporary = QDir::tempPath();
    // The pattern matches only names made from the template below, so no other temporary folder is
    // removed.
    RemoveAbandonedWorkFolders(temporary, [](const QString& name) {
        static const QRegularExpression pattern(QStringLiteral("^dvx-upload-[A-Za-z0-9]{6}$"));
        return pattern.match(name).hasMatch();
    });
    std::optional<QTemporaryDir> copies;
    TNTHandle held;
    // Each emplace destroys the previous QTemporaryDir, which removes its folder. A folder that
    // cannot be claimed is replaced; after ten attempts the last one is kept even if unclaimed.
    for (int attempt = 0; !held.IsValid(); ++attempt) {
        copies.emplace(temporary + QStringLiteral("/dvx-upload-XXXXXX"));
        if (!copies->isValid())
            throw qel_exception::FromErrno(errno, QStringLiteral("Failed creating a temporary folder"));
        held = TNTHandle(::open(NativePath(copies->path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!held.IsValid())
            throw qel_exception::FromErrno(errno, QStringLiteral("Failed creating a temporary folder"));
        if (!ClaimWorkFile(held.Get()) && attempt < 10) held = TNTHandle();
    }
    struct Sending {
        QString source;
        QString copy; // empty when the source is sent as it is
    };
    std::vector<Sending> sending;
    int folders = 0;
    // With the slash, stripping the base leaves no leading separator: base "/home/u/" and entry
    // "/home/u/Docs/a.txt" give "Docs\a.txt" under m_cloudFolder.
    const QString base = WithSlash(m_sourceFolder);

    for (const Entry& entry : m_entries) {
        CheckCancel();
        // An entry outside the base is sent under its file name alone.
        QString relative = entry.path.startsWith(base) ? entry.path.mid(base.size()) : QFileInfo(entry.path).fileName();
        relative.replace(QLatin1Char('/'), QLatin1Char('\\'));
        const QString target = CloudJoin(m_cloudFolder, relative);
        const QString parent = CloudParent(target);
        if (entry.folder) {
            // Creation is only queued here. It relies on parents coming before their content in
            // m_entries, and FolderExists consults the cached list fetched above.
            if (!m_session.FolderExists(target)) {
                const std::u16string p = CloudText(parent), n = CloudText(CloudName(target));
                api.queueFolderCreation(handle, W(p), W(n));
                ++folders;
            }
            continue;
        }
        // An empty file has no encrypted form (empty files stay plain on the
        // disk too): it goes as it is.
        const bool encrypt = NeedsEncryption(entry.path) && QFileInfo(entry.path).size() > 0;
        const QString cloudName =
            encrypt ? QFileInfo(MakeEncryptedPath(key.key, entry.path, key.encryptNames)).fileName() : CloudName(target);
        const QString cloudPath = CloudJoin(parent, cloudName);
        const std::optional<CloudDocument> existing = m_session.DocumentByName(cloudPath);
        // On a replace, the existing resourceId goes to queueUpload; a skipped file is neither
        // queued nor recorded in m_sending. A folder with the same name ends the run.
        if (existing && !existing->folder) {
            CloudConflict c;
            c.upload = true;
            c.folder = parent.isEmpty() ? QStringLiteral("Google Docs Root") : parent;
            c.fileName = QFileInfo(entry.path).fileName();
            c.existingSize = CloudSizeText(existing->size);
            c.existingDate = QStringLiteral("modified: ") + existing->updated;
            const QFileInfo local(entry.path);
            c.newSize = LocalSize(local);
            c.newDate = LocalDate(local);
            c.cloudPath = cloudPath;
            c.localPath = entry.path;
            if (!ShouldReplace(c)) continue;
        } else if (existing) {
            throw qel_exception(syserr::kFileExists, "Failed uploading file to Google Docs [%s]",
                                qUtf8Printable(QStringLiteral("a folder is named ") + cloudName));
        }
        Sending s{entry.path, {}};
        if (encrypt) {
            // One numbered sub-folder per queued file, so two sources with the same cloud name
            // never write the same copy.
            const QString folder = copies->path() + QLatin1Char('/') + QString::number(sending.size());
            if (!QDir().mkdir(folder)) throw qel_exception::FromErrno(errno, folder);
            s.copy = folder + QLatin1Char('/') + cloudName;
        }
        const std::u16string file = CloudText(encrypt ? s.copy : s.source), p = CloudText(parent);
        const std::u16string id = CloudText(existing ? existing->resourceId : QString());
        api.queueUpload(handle, W(file), W(p), existing ? W(id) : nullptr);
        sending.push_back(s);
        m_sending << entry.path;
    }
    // A run in which every item was skipped or already present ends as cancelled, not as done.
    if (folders == 0 && sending.empty()) throw qel_exception(syserr::kCancelled, QStringLiteral("Nothing to upload"));

    Note(300, QStringLiteral("Encrypting files..."));
    // Falls back to format 1 when the configured format is refused.
    if (!key.key.SetFileFormat(uint32_t(key.fileFormat))) key.key.SetFileFormat(1);
    for (const Sending& s : sending) {
        if (s.copy.isEmpty()) continue;
        CheckCancel();
        // The queue already names these copy paths, so every copy must be complete before
        // uploadFiles runs. A failed copy is removed and the run stops.
        if (!key.key.EncryptAFile(qel::NativePath(s.source).constData(), qel::NativePath(s.copy).constData())) {
            QFile::remove(s.copy);
            throw qel_exception(key.key.GetLastError(), "Failed encrypting file %s", qUtf8Printable(s.source));
        }
    }

    // Marked before sending, so even a failure partway through makes the next listing fetch again.
    m_session.MarkStale();
    if (folders > 0) {
        Note(6, QStringLiteral("Creating folders..."));
        const uint32_t result = api.createFolders(handle);
        CheckCancel();
        // Fail does not return: it raises with the proxy's text.
        if (result != 0) m_session.Fail(result, "Failed uploading file to Google Docs [%s]");
    }
    if (!sending.empty()) {
        GDataProgressSink sink{&CloudTransfer::SinkSend, this};
        const uint32_t result = api.uploadFiles(handle, &sink, kTransferStatus);
        CheckCancel();
        if (result != 0) m_session.Fail(result, "Failed uploading file to Google Docs [%s]");
        // After a full success, the count is set to the total, whatever the sink reported.
        m_transferred.store(int(sending.size()));
    }

    // Only a whole upload lets a cut remove what it sent.
    if (m_cut) {
        Note(400, QStringLiteral("Deleting source files..."));
        TShredFile shredder(key.deletionMode, key.shredMode);
        // Only files that were actually sent are shredded. rmdir removes only empty folders, so a
        // folder still holding skipped files stays.
        for (const Sending& s : sending) shredder.ShredFileByPath(s.source);
        // Folders that the cut emptied go too, deepest first.
        for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
            if (it->folder) QDir().rmdir(it->path);
    }
}

// ---------------------------------------------------------------- download

CloudDownload::CloudDownload(CloudSession& session, CloudKeyCopy&& key, QString cloudFolder, QStringList names,
                             QString localFolder, bool cut, bool decrypt)
    : CloudTransfer(session, std::move(key), cut), m_cloudFolder(std::move(cloudFolder)), m_names(std::move(names)),
      m_localFolder(std::move(localFolder)), m_decrypt(decrypt) {}

// Returns a copy taken under the lock, since the worker appends to it.
QStringList CloudDownload::undecrypted() const {
    std::lock_guard lock(m_resultLock);
    return m_undecrypted;
}

// Chooses the top entries as Work does and checks files only. Example: "\Reports\2011" with no
// names looks at "2011" inside "\Reports".
bool CloudDownload::HoldsEncryptedFile(CloudSession& session, const QString& cloudFolder, const QStringList& names) {
    QString folder = cloudFolder;
    QStringList top = names;
    // As the run takes them: a folder by itself, the root as its content.
    if (top.isEmpty() && !folder.isEmpty()) {
        top << CloudName(folder);
        folder = CloudParent(folder);
    }
    for (const CloudItem& item : session.CollectCloudItems(folder, top, true))
        if (IsEncryptedFile(item.relative)) return true;
    return false;
}

// Kind 2 carries a document index, whose path is read up to 260 UTF-16 units without relying on a
// terminator. Kind 3 finishes one file.
bool CloudDownload::OnSink(uintptr_t kind, uintptr_t value) {
    if (kind == 2) {
        _GDataDocumentInfo record;
        if (m_session.api().getDocument(m_session.handle(), uint32_t(value), &record) == 0) {
            size_t n = 0;
            while (n < 260 && record.szPath[n]) ++n;
            Note(2, QStringLiteral("Downloading file: ") +
                        QString::fromUtf16(reinterpret_cast<const char16_t*>(record.szPath), qsizetype(n)));
        }
    } else if (kind == 3) {
        m_transferred.fetch_add(1);
        Note(3, QString(), int(std::min<uintptr_t>(value, 100)));
    }
    return true;
}

// Checks every name, queues the downloads after conflict questions, runs the queue, then decrypts
// the queued files that are encrypted.
void CloudDownload::Work() {
    CloudKeyCopy& key = *m_key;
    const NubridgeLibrary& api = m_session.api();
    void* handle = m_session.handle();
    m_session.FetchList("GDataGetDocumentList failed [%s]");

    QString source = m_cloudFolder;
    QStringList top = m_names;
    // A folder with no names is downloaded as itself, the entry "Reports" inside its parent; only
    // the root is taken as its bare content.
    if (top.isEmpty()) {
        if (source.isEmpty()) {
            top.clear(); // the root: its whole content
        } else {
            top << CloudName(source);
            source = CloudParent(source);
        }
    }
    // Every top entry must exist before anything is queued.
    for (const QString& name : top)
        if (!m_session.DocumentByName(CloudJoin(source, name)))
            throw qel_exception(syserr::kFileNotFound, "Could not find document: %s",
                                qUtf8Printable(CloudJoin(source, name)));
    const std::vector<CloudItem> items = m_session.CollectCloudItems(source, top);
    // Decryption needs both the caller's request and the auto-decrypt setting of the copied key.
    const bool wantDecrypt = m_decrypt && key.autoDecryptDownloads;
    // Checked before queueing, so a run that would need the key fails before anything is fetched.
    if (wantDecrypt && !key.loaded &&
        std::any_of(items.begin(), items.end(), [](const CloudItem& i) { return !i.folder && IsEncryptedFile(i.relative); }))
        throw qel_exception(syserr::kCancelled, QStringLiteral("No key is loaded"));

    api.clearQueue(handle);
    struct Receiving {
        QString target; // the document's own name
        QString final;  // what the user ends up with
        bool decrypt = false;
        bool replaceFinal = false;
    };
    std::vector<Receiving> receiving;
    // Encrypted names that give no file name: their files stay encrypted.
    QStringList badNames;
    const QString localBase = QDir::cleanPath(m_localFolder);
    if (!QDir().mkpath(localBase))
        throw qel_exception::FromErrno(errno, QStringLiteral("Failed creating folder [%1]").arg(localBase));
    for (const CloudItem& item : items) {
        CheckCancel();
        // Each component of a name taken from the account listing is checked before it is joined
        // onto localBase.
        const QStringList parts = item.relative.split(QLatin1Char('\\'));
        if (!std::all_of(parts.begin(), parts.end(), IsPlainCloudName))
            throw qel_exception(syserr::kInvalidParameter, "Not a valid name: %s", qUtf8Printable(item.relative));
        const QString target = localBase + QLatin1Char('/') + parts.join(QLatin1Char('/'));
        if (item.folder) {
            if (!QDir().mkpath(target))
                throw qel_exception::FromErrno(errno, QStringLiteral("Failed creating folder [%1]").arg(target));
            continue;
        }
        const QString cloudPath = CloudJoin(source, item.relative);
        Receiving r{target, target, false, false};
        // Files whose local folder is an auto-encrypt folder stay encrypted. For the rest, the
        // decrypted name loses its last four characters to give the final path.
        if (wantDecrypt && IsEncryptedFile(target) && !key.InAutoEncryptFolder(QFileInfo(target).absolutePath())) {
            QString name = parts.last();
            const NameDecryption state = DecryptNameChecked(key.key, name);
            if (state == NameDecryption::Decrypted || state == NameDecryption::NotEncryptedName) {
                r.final = QFileInfo(target).path() + QLatin1Char('/') + name.chopped(4);
                r.decrypt = true;
            } else {
                // Decrypting would leave the plaintext under a made-up name,
                // or make a name the server chose to deceive: the download
                // keeps the encrypted file as it is.
                badNames << target;
            }
        }
        // A dangling symbolic link counts as present. The download target matters separately only
        // when decrypting, because then it differs from the final path.
        const bool finalExists = QFileInfo::exists(r.final) || QFileInfo(r.final).isSymLink();
        const bool targetExists = r.decrypt && (QFileInfo::exists(target) || QFileInfo(target).isSymLink());
        if (finalExists || targetExists) {
            const QString existing = finalExists ? r.final : target;
            if (QFileInfo(existing).isDir())
                throw qel_exception(syserr::kFileExists, "A folder is named %s", qUtf8Printable(existing));
            const std::optional<CloudDocument> doc = m_session.DocumentByName(cloudPath);
            CloudConflict c;
            c.upload = false;
            c.folder = QFileInfo(existing).absolutePath();
            c.fileName = QFileInfo(existing).fileName();
            const QFileInfo local(existing);
            c.existingSize = LocalSize(local);
            c.existingDate = LocalDate(local);
            c.newSize = doc ? CloudSizeText(doc->size) : QStringLiteral("Unknown size");
            c.newDate = doc ? QStringLiteral("modified: ") + doc->updated : QStringLiteral("Unknown date");
            c.cloudPath = cloudPath;
            c.localPath = existing;
            if (!ShouldReplace(c)) continue;
            // Only a decrypted file whose final path exists must later move the old file aside,
            // since the download writes to the target, not to the final path.
            r.replaceFinal = r.decrypt && finalExists;
        }
        const std::u16string from = CloudText(cloudPath), to = CloudText(target);
        api.queueDownload(handle, W(from), W(to));
        receiving.push_back(r);
    }
    if (receiving.empty()) throw qel_exception(syserr::kCancelled, QStringLiteral("Nothing to download"));

    GDataProgressSink sink{&CloudTransfer::SinkSend, this};
    // The cut flag goes to the library, and the list is marked stale whatever the result, since
    // documents may already be gone.
    const uint32_t result = api.downloadFiles(handle, &sink, kTransferStatus, m_cut ? 1 : 0);
    if (m_cut) m_session.MarkStale();
    CheckCancel();
    if (result != 0) m_session.Fail(result, "Failed downloading file from Google Docs [%s]");

    Note(300, QStringLiteral("Decrypting files..."));
    KeyCopyHost host(key);
    FileProtection protection(host);
    std::optional<qel_exception> wrongKey;
    for (const Receiving& r : receiving) {
        // Files that were not decrypted, or that never arrived, are skipped.
        if (!r.decrypt || !QFileInfo::exists(r.target)) continue;
        CheckCancel();
        // A replaced local file steps aside until its successor is whole.
        QString aside;
        // The old file is renamed aside and restored if decryption throws; a stale aside from an
        // earlier run is removed first.
        if (r.replaceFinal && QFileInfo::exists(r.final)) {
            aside = r.final + QStringLiteral(".dvx-replaced~");
            QFile::remove(aside);
            if (!QFile::rename(r.final, aside)) throw qel_exception::FromErrno(errno, r.final);
        }
        try {
            QString decrypted;
            protection.DecryptWithKeyFallback(r.target, decrypted);
            if (!aside.isEmpty()) QFile::remove(aside);
        } catch (const qel_exception& e) {
            if (!aside.isEmpty()) QFile::rename(aside, r.final);
            // Only a wrong key or a failed decryption is tolerated; any other error is rethrown
            // after the old file is restored.
            if (e.code() != err::kDecryptFailed && e.code() != err::kInvalidKeyComponent) throw;
            // No key opens it: it stays encrypted, and the run says so.
            if (!wrongKey) wrongKey = e;
            std::lock_guard lock(m_resultLock);
            m_undecrypted << r.target;
        }
    }
    if (!badNames.isEmpty()) {
        std::lock_guard lock(m_resultLock);
        m_undecrypted << badNames;
    }
    // A wrong key takes precedence in the report; either message counts every file left encrypted,
    // bad names included.
    if (!badNames.isEmpty() && !wrongKey) {
        throw qel_exception(err::kInvalidFileName,
                            QStringLiteral("The name of %1 does not decrypt to a usable file name with this key; %2 "
                                           "file(s) stay encrypted")
                                .arg(badNames.first())
                                .arg(undecrypted().size()));
    }
    if (wrongKey) {
        const QStringList left = undecrypted();
        throw qel_exception(wrongKey->code(), QStringLiteral("Failed decrypting file %1 (%2); %3 file(s) stay encrypted")
                                                  .arg(left.first(), wrongKey->message())
                                                  .arg(left.size()));
    }
}

} // namespace qel
