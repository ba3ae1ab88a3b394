#include "fileops/RemovalQueue.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "fileops/InterruptedWork.h"
#include "fileops/TShredFile.h"
#include "platform/FileMetadata.h"

#include <qel/SystemError.h>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>

namespace qel {

namespace {
std::atomic<int> g_syncs{0};
constexpr int64_t kFileByFileBytes = 64 << 20;

void RemoveOutput(const QString& output) {
    ::unlink(qel::NativePath(output).constData());
    ::unlink(qel::NativePath(WorkRecordJournal(output)).constData());
}

// Flushes each folder once: the shredder's renames and deletions reach the
// disk, so a power loss cannot bring an overwritten plaintext back.
void SyncFolders(const std::set<QString>& folders) {
    for (const QString& folder : folders) {
        const int fd = ::open(qel::NativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
    }
}
} // namespace

void RemovePlaintext(TShredFile& shredder, const QString& output, const QString& source, const struct stat& before,
                     const struct stat* written) {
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
        throw qel_exception(code, failed);
    }
    const uint32_t attributes = (before.st_mode & S_IWUSR) ? 0u : attr::kReadOnly;
    try {
        shredder.ShredFile(source, static_cast<int64_t>(before.st_size), attributes, &before);
    } catch (const qel_exception& e) {
        // Once overwriting began the encrypted file holds the only whole copy.
        if (!shredder.overwriteStarted()) {
            RemoveOutput(output);
            throw;
        }
        throw qel_exception(e.code(), QStringLiteral("%1; the encrypted file %2 is kept").arg(e.message(), output));
    }
}

RemovalQueue::RemovalQueue(TShredFile& shredder, size_t capacity)
    : m_shredder(shredder), m_capacity(capacity ? capacity : 1) {}

RemovalQueue::~RemovalQueue() {
    for (const Item& item : m_items) RemoveOutput(item.output);
}

void RemovalQueue::Add(const QString& output, const QString& source, const struct stat& before,
                       const struct stat* written, TNTHandle fd) {
    m_items.push_back({output, source, before, written != nullptr, written ? *written : before, std::move(fd)});
}

bool RemovalQueue::FileByFile() const {
    int64_t bytes = 0;
    for (const Item& item : m_items) bytes += item.before.st_size;
    return bytes >= kFileByFileBytes;
}

int RemovalQueue::syncCountForTesting() { return g_syncs.load(); }

void RemovalQueue::SyncFileSystems() {
    // Much data: flush each output and each folder once, so other programs'
    // unwritten data on the same file system is not flushed with ours.
    if (FileByFile()) {
        for (const Item& item : m_items) {
            try {
                SyncFileAndFolder(item.output);
            } catch (const qel_exception& e) {
                throw qel_exception(e.code(), QStringLiteral("Failed encrypting file %1").arg(item.source));
            }
        }
        ++g_syncs;
        return;
    }
    // Many small files: one flush per file system that holds an output; file
    // data, the new names and the times all reach the disk with it, for a
    // fraction of a flush per file.
    std::set<dev_t> synced;
    for (const Item& item : m_items) {
        const QByteArray folder = qel::NativePath(qel::ParentPath(item.output));
        const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw qel_exception::FromErrno(errno, QStringLiteral("Failed encrypting file %1").arg(item.source));
        struct stat st {};
        const bool known = ::fstat(fd, &st) == 0 && !synced.insert(st.st_dev).second;
        const int rc = known ? 0 : ::syncfs(fd);
        const int e = errno;
        ::close(fd);
        if (rc != 0) throw qel_exception::FromErrno(e, QStringLiteral("Failed encrypting file %1").arg(item.source));
        if (!known) ++g_syncs;
    }
}

void RemovalQueue::Flush() {
    if (m_items.empty()) return;
    try {
        // First the outputs, whole; then the marks that shredding begins,
        // which must never reach the disk before the outputs they vouch for.
        SyncFileSystems();
        const bool fileByFile = FileByFile();
        for (const Item& item : m_items) {
            if (!item.fd.IsValid()) continue;
            WorkRecord record = WorkRecord::For(true, item.source, item.before, item.written);
            record.state = WorkRecord::State::Shredding;
            WriteWorkRecord(item.fd.Get(), item.output, record,
                            QStringLiteral("Failed encrypting file %1").arg(item.source), fileByFile);
        }
        if (!fileByFile) SyncFileSystems();
    } catch (...) {
        for (const Item& item : m_items) RemoveOutput(item.output);
        m_items.clear();
        throw;
    }
    std::vector<Item> items;
    items.swap(m_items);
    std::set<QString> folders;
    for (const Item& item : items) folders.insert(qel::ParentPath(item.source));
    for (size_t i = 0; i < items.size(); ++i) {
        try {
            RemovePlaintext(m_shredder, items[i].output, items[i].source, items[i].before,
                            items[i].hasWritten ? &items[i].written : nullptr);
        } catch (...) {
            for (size_t j = i + 1; j < items.size(); ++j) RemoveOutput(items[j].output);
            SyncFolders(folders);
            // The outputs of the files done keep no mark; the failing one
            // keeps its mark when its plaintext may be partly overwritten.
            for (size_t j = 0; j < i; ++j)
                if (items[j].fd.IsValid()) RemoveWorkRecord(items[j].fd.Get(), items[j].output);
            throw;
        }
    }
    SyncFolders(folders);
    for (const Item& item : items)
        if (item.fd.IsValid()) RemoveWorkRecord(item.fd.Get(), item.output);
}

} // namespace qel
