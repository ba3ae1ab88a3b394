#include "fileops/RemovalQueue.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "fileops/FileOpsHost.h"
#include "fileops/InterruptedWork.h"
#include "fileops/TShredFile.h"
#include "platform/DeferredRelease.h"
#include "platform/FileMetadata.h"
#include "platform/ProcessHolders.h"
#include "platform/TNTHandle.h"

#include <qel/SystemError.h>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cerrno>
#include <set>

namespace qel {

namespace {
std::atomic<int> g_syncs{0};
std::atomic<int> g_folderSyncs{0};
constexpr int64_t kFileByFileBytes = 64 << 20;

bool HoldsFile(const QString& path, const struct stat& st) {
    struct stat now {};
    return ::lstat(qel::NativePath(path).constData(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

void RemoveOutput(const QString& output) {
    ::unlink(qel::NativePath(output).constData());
    ::unlink(qel::NativePath(WorkRecordJournal(output)).constData());
}

// The message of a failure, which names the plaintext.
QString Failed(bool decrypting, const QString& output, const QString& source) {
    return decrypting ? QStringLiteral("Failed decrypting file %1").arg(output)
                      : QStringLiteral("Failed encrypting file %1").arg(source);
}

// Flushes each folder once: the removals (and the shredder's renames) reach
// the disk, so a power loss cannot bring a removed source back.
void SyncFolders(const std::set<QString>& folders) {
    for (const QString& folder : folders) {
        const int fd = ::open(qel::NativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
        ++g_folderSyncs;
    }
}

// Each queued item holds one or two descriptors: the queue never takes more
// than about half of what the process may open, so that the removed files
// still waiting for their release and the files in hand always find room.
size_t CapacityWithin(size_t wanted) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const size_t room = limit.rlim_cur > 256 ? size_t(limit.rlim_cur - 128) / 4 : 16;
    return std::max<size_t>(1, std::min(wanted, room));
}
} // namespace

void RemovePlaintext(TShredFile& shredder, const QString& output, const QString& source, const struct stat& before,
                     const struct stat* written, int recordFd, bool markShredding) {
    const QString failed = QStringLiteral("Failed encrypting file %1").arg(source);
    struct stat out {};
    if (::lstat(qel::NativePath(output).constData(), &out) != 0 || !S_ISREG(out.st_mode) ||
        (written && (out.st_dev != written->st_dev || out.st_ino != written->st_ino)))
        throw qel_exception(syserr::kFileNotFound, failed); // the encrypted copy is gone: keep the plaintext
    struct stat now {};
    const bool same = ::lstat(qel::NativePath(source).constData(), &now) == 0 && now.st_dev == before.st_dev &&
                      now.st_ino == before.st_ino && now.st_size == before.st_size &&
                      now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                      now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
    if (!same) {
        // Written to since it was encrypted: the copy is stale.
        RemoveOutput(output);
        throw qel_exception(syserr::kSharingViolation, failed);
    }
    // Another program with the file open may still write to it; shredding it
    // now would lose what it writes later (the sharing violation).
    if (const uint32_t code = ExclusiveOpenCheck(source)) {
        RemoveOutput(output);
        throw qel_exception(code, code == syserr::kSharingViolation ? WithFileHolders(failed, source) : failed);
    }
    const bool overwrites = shredder.deletionMode() == 1 && before.st_size > 0;
    // The mark that this file's shredding begins, written now and not a
    // batch ahead: a run that finds it after a crash shreds the plaintext
    // only while it is exactly what was encrypted. Before a byte is
    // overwritten it must be on the disk; a plain deletion destroys nothing
    // a crash could not also leave.
    if (recordFd >= 0 && markShredding) {
        WorkRecord record = WorkRecord::For(true, source, before, out);
        record.state = WorkRecord::State::Shredding;
        try {
            WriteWorkRecord(recordFd, output, record, failed, overwrites);
        } catch (...) {
            RemoveOutput(output);
            throw;
        }
    }
    // And once overwriting begins, that the plaintext's times no longer tell
    // anything (a crash from here on finishes the shredding).
    std::function<void(const struct stat&)> overwriting;
    if (recordFd >= 0 && overwrites)
        overwriting = [&](const struct stat& st) {
            WorkRecord record = WorkRecord::For(true, source, st, out);
            record.state = WorkRecord::State::Overwriting;
            WriteWorkRecord(recordFd, output, record, failed, false);
        };
    const uint32_t attributes = (before.st_mode & S_IWUSR) ? 0u : attr::kReadOnly;
    try {
        shredder.ShredFile(source, static_cast<int64_t>(before.st_size), attributes, &before, overwriting);
    } catch (const qel_exception& e) {
        // Once overwriting began the encrypted file holds the only whole copy.
        if (!shredder.overwriteStarted()) {
            RemoveOutput(output);
            throw;
        }
        // Another program opened it meanwhile (an open-append-close writer
        // waits for the shredder's lease, then writes): its bytes follow the
        // overwritten ones, and the user is told how to join them to the
        // content from before. Said now, so the next run leaves the pair.
        if (shredder.openedMeanwhile()) {
            if (recordFd >= 0) RemoveWorkRecord(recordFd, output);
            throw qel_exception(e.code(), AppendedWhileShredded(source, output));
        }
        throw qel_exception(e.code(), QStringLiteral("%1; the encrypted file %2 is kept").arg(e.message(), output));
    }
}

namespace {
std::function<void(const QString&)> g_beforeEncryptedRemoval;

// The encrypted file again under its name (or, when another file took the
// name meanwhile, beside it), copied from the descriptor that still holds
// its content after the removal. Returns where it is; empty when it could
// not be made.
QString RestoreEncrypted(int input, const QString& source, const struct stat& before) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path = attempt == 0 ? source : QStringLiteral("%1-restored-%2").arg(source).arg(attempt);
        TNTHandle out(::open(qel::NativePath(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.IsValid()) {
            if (errno == EEXIST) continue;
            return {};
        }
        struct stat in {};
        const bool copied = ::fstat(input, &in) == 0 && CopyFileBytes(input, out.Get(), 0, in.st_size);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::futimens(out.Get(), times);
        ::fchmod(out.Get(), before.st_mode & 0777);
        if (!copied || ::fsync(out.Get()) != 0) {
            ::unlink(qel::NativePath(path).constData());
            return {};
        }
        SyncFolders({qel::ParentPath(path)});
        return path;
    }
    return {};
}
} // namespace

void SetBeforeEncryptedRemovalHookForTesting(std::function<void(const QString&)> hook) {
    g_beforeEncryptedRemoval = std::move(hook);
}

void RemoveDecryptedSource(const QString& output, const struct stat& written, const QString& source,
                           const struct stat& before, TNTHandle& input, int recordFd) {
    const QString failed = Failed(true, output, source);
    const auto replacedOutput = [&] {
        return qel_exception(syserr::kSharingViolation,
                             QStringLiteral("%1: another program replaced the decrypted file; %2 is kept").arg(failed, source));
    };
    // The plaintext must be reachable under its name before the encrypted
    // file goes: in a folder others can write, the name may have been given
    // to something else meanwhile.
    if (!HoldsFile(output, written)) throw replacedOutput();
    // Only the encrypted file that was decrypted goes: a new one that another
    // program put under the name meanwhile stays, with the plaintext of the
    // old one beside it.
    if (!HoldsFile(source, before)) {
        if (recordFd >= 0) RemoveWorkRecord(recordFd, output);
        throw qel_exception(syserr::kSharingViolation,
                            QStringLiteral("Another program replaced %1 while it was decrypted; both %1 and %2 are kept")
                                .arg(source, output));
    }
    if (g_beforeEncryptedRemoval) g_beforeEncryptedRemoval(source);
    if (::unlink(qel::NativePath(source).constData()) != 0) {
        const int e = errno;
        RemoveOutput(output);
        throw qel_exception::FromErrno(e, QStringLiteral("Failed deleting file %1").arg(output));
    }
    // And after: a name swapped between the look and the removal would leave
    // the user with neither form under the names they know. The descriptor
    // still holds the encrypted content, which goes back.
    if (!HoldsFile(output, written)) {
        if (recordFd >= 0) RemoveWorkRecord(recordFd, output);
        const QString restored = RestoreEncrypted(input.Get(), source, before);
        if (restored.isEmpty())
            throw qel_exception(syserr::kSharingViolation,
                                QStringLiteral("%1: another program replaced the decrypted file, and %2 could not be "
                                               "written again")
                                    .arg(failed, source));
        throw qel_exception(syserr::kSharingViolation,
                            QStringLiteral("%1: another program replaced the decrypted file; %2 is kept").arg(failed, restored));
    }
    // The encrypted file's blocks are freed when its last descriptor closes.
    ReleaseAfterRemoval(input.Release());
}

RemovalQueue::RemovalQueue(TShredFile& shredder, size_t capacity, FileOpsHost* host)
    : m_shredder(shredder), m_capacity(CapacityWithin(capacity ? capacity : 1)), m_host(host) {}

RemovalQueue::~RemovalQueue() {
    TakeBack(m_items, 0);
    SyncRemovals({});
}

void RemovalQueue::TakeBack(const std::vector<Item>& items, size_t from) {
    for (size_t i = from; i < items.size(); ++i)
        if (!items[i].hasWritten || HoldsFile(items[i].output, items[i].written)) RemoveOutput(items[i].output);
}

bool RemovalQueue::StopBeforeShredding() const {
    return m_host && m_host->stopRequested();
}

void RemovalQueue::SyncRemovals(const std::set<QString>& folders) {
    std::set<QString> all = folders;
    for (const auto& [folder, dev] : m_unsyncedFolders)
        all.insert(folder);
    m_unsyncedFolders.clear();
    SyncFolders(all);
}

void RemovalQueue::Add(const QString& output, const QString& source, const struct stat& before,
                       const struct stat* written, TNTHandle fd) {
    if (m_items.empty()) m_oldest = std::chrono::steady_clock::now();
    ++m_added;
    m_items.push_back({output, source, before, written != nullptr, written ? *written : before, std::move(fd), false, {}});
    m_bytes += before.st_size;
}

void RemovalQueue::AddDecrypted(const QString& output, const QString& source, const struct stat& before,
                                const struct stat& written, TNTHandle fd, TNTHandle input, int64_t bytes) {
    if (m_items.empty()) m_oldest = std::chrono::steady_clock::now();
    ++m_added;
    m_items.push_back({output, source, before, true, written, std::move(fd), true, std::move(input)});
    m_bytes += bytes;
}

// Much data is flushed file by file, and more of it gains nothing from
// waiting; the encrypted files of decryptions also take their room until
// they go.
bool RemovalQueue::full() const {
    return m_items.size() >= m_capacity || FileByFile() ||
           (m_host && !m_items.empty() && std::chrono::steady_clock::now() - m_oldest >= kMaxHold);
}

bool RemovalQueue::FileByFile() const { return m_bytes >= kFileByFileBytes; }

int RemovalQueue::syncCountForTesting() { return g_syncs.load(); }

int RemovalQueue::folderSyncCountForTesting() {
    return g_folderSyncs.load();
}

void RemovalQueue::SyncFileSystems() {
    // Much data: flush each output and each of their folders once, so other
    // programs' unwritten data on the same file system is not flushed with
    // ours.
    if (FileByFile()) {
        std::set<QString> folders;
        for (const Item& item : m_items) {
            const QString failed = Failed(item.decrypting, item.output, item.source);
            try {
                if (!item.fd.IsValid()) {
                    SyncFileAndFolder(item.output);
                    continue;
                }
                if (::fsync(item.fd.Get()) != 0) throw qel_exception::FromErrno(errno, failed);
                const QString folder = qel::ParentPath(item.output);
                if (!folders.insert(folder).second) continue;
                const int fd = ::open(qel::NativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0) throw qel_exception::FromErrno(errno, failed);
                // Some file systems cannot sync a folder; the file itself is safe then.
                const int rc = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
                ::close(fd);
                if (rc != 0) throw qel_exception::FromErrno(rc, failed);
            } catch (const qel_exception& e) {
                throw qel_exception(e.code(), failed);
            }
        }
        ++g_syncs;
        return;
    }
    // Many small files: one flush per file system that holds an output; file
    // data, the new names and the times all reach the disk with it, for a
    // fraction of a flush per file. Each file system is opened once.
    std::set<dev_t> synced;
    for (const Item& item : m_items) {
        if (item.hasWritten && synced.count(item.written.st_dev)) continue;
        const QString failed = Failed(item.decrypting, item.output, item.source);
        const QByteArray folder = qel::NativePath(qel::ParentPath(item.output));
        const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw qel_exception::FromErrno(errno, failed);
        struct stat st {};
        const bool known = ::fstat(fd, &st) == 0 && !synced.insert(st.st_dev).second;
        const int rc = known ? 0 : ::syncfs(fd);
        const int e = errno;
        ::close(fd);
        if (rc != 0) throw qel_exception::FromErrno(e, failed);
        if (!known) ++g_syncs;
    }
    // The removals of earlier flushes went to the disk with it.
    std::erase_if(m_unsyncedFolders, [&synced](const auto& folder) { return synced.count(folder.second) != 0; });
}

void RemovalQueue::RemoveEncrypted(Item& item) {
    RemoveDecryptedSource(item.output, item.written, item.source, item.before, item.input, item.fd.Get());
}

void RemovalQueue::Flush(bool endOfBatch) {
    if (m_items.empty()) {
        if (endOfBatch) SyncRemovals({});
        return;
    }
    const bool fileByFile = FileByFile();
    const auto encrypting = [](const Item& item) { return !item.decrypting; };
    if (StopBeforeShredding() && std::any_of(m_items.begin(), m_items.end(), encrypting)) {
        // Stopped before anything of this flush was shredded: the queued
        // files go back to what they were, without waiting for the disk.
        TakeBack(m_items, 0);
        m_items.clear();
        m_bytes = 0;
        SyncRemovals({});
        throw qel_exception(syserr::kCancelled, "Stopped");
    }
    try {
        // First the outputs, whole; then the marks that the encrypted files
        // of decryptions may go, which must never reach the disk before the
        // plaintexts they vouch for. A plaintext's mark that its shredding
        // begins is written just before its own shredding.
        SyncFileSystems();
        bool marked = false;
        for (const Item& item : m_items) {
            if (!item.fd.IsValid() || !item.decrypting) continue;
            WorkRecord record = WorkRecord::For(false, item.source, item.before, item.written);
            record.state = WorkRecord::State::Complete;
            WriteWorkRecord(item.fd.Get(), item.output, record, Failed(item.decrypting, item.output, item.source),
                            fileByFile);
            marked = true;
        }
        if (marked && !fileByFile) SyncFileSystems();
    } catch (...) {
        for (const Item& item : m_items)
            if (!item.hasWritten || HoldsFile(item.output, item.written)) RemoveOutput(item.output);
        m_items.clear();
        m_bytes = 0;
        throw;
    }
    std::vector<Item> items;
    items.swap(m_items);
    m_bytes = 0;
    std::set<QString> folders;
    for (const Item& item : items) folders.insert(qel::ParentPath(item.source));
    const GatheredReleases gathered;
    for (size_t i = 0; i < items.size(); ++i) {
        bool stopped = false;
        try {
            if (items[i].decrypting) {
                RemoveEncrypted(items[i]);
            } else {
                // Shredding is the slow part of a flush: a stop is heard
                // before each file.
                stopped = StopBeforeShredding();
                if (stopped) throw qel_exception(syserr::kCancelled, "Stopped");
                RemovePlaintext(m_shredder, items[i].output, items[i].source, items[i].before,
                                items[i].hasWritten ? &items[i].written : nullptr,
                                items[i].fd.IsValid() ? items[i].fd.Get() : -1, true);
            }
            if (m_host) m_host->StepProgress(1);
        } catch (...) {
            // A stop takes the file in hand back too; a failure has dealt
            // with it already.
            TakeBack(items, stopped ? i : i + 1);
            SyncRemovals(folders);
            // The outputs of the files done keep no mark; the failing one
            // keeps its mark when its plaintext may be partly overwritten.
            for (size_t j = 0; j < i; ++j)
                if (items[j].fd.IsValid()) RemoveWorkRecord(items[j].fd.Get(), items[j].output);
            throw;
        }
    }
    if (endOfBatch) {
        SyncRemovals(folders);
    } else {
        for (const QString& folder : folders) {
            if (m_unsyncedFolders.count(folder)) continue;
            // A folder that cannot be looked at now waits for the last flush.
            struct stat st {};
            m_unsyncedFolders.emplace(folder,
                                      ::stat(qel::NativePath(folder).constData(), &st) == 0 ? st.st_dev : dev_t(-1));
        }
    }
    for (const Item& item : items)
        if (item.fd.IsValid()) RemoveWorkRecord(item.fd.Get(), item.output);
}

} // namespace qel
