#include "fileops/Reencryption.h"

#include "core/NativeName.h"
#include "core/QelException.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FileOpsHost.h"
#include "fileops/FolderEnumerator.h"
#include "platform/TNTHandle.h"
#include "platform/WorkFiles.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <cstring>

namespace qel {

namespace {

std::function<void(Reencryption::Step, const QString&)>& FaultHook() {
    static std::function<void(Reencryption::Step, const QString&)> hook;
    return hook;
}

void Fault(Reencryption::Step step, const QString& path) {
    if (FaultHook()) FaultHook()(step, path);
}

// The hidden name a new file has for a moment before it is renamed over the
// old one of the same name; it ends in ".dvx" so that no walk ever takes it
// for a plaintext.
const QLatin1String kWorkSuffix(".reencrypting.dvx");

bool IsWorkName(const QString& name) {
    return name.startsWith(u'.') && name.endsWith(kWorkSuffix);
}

QString WorkNameFor(const QString& path) {
    const int slash = path.lastIndexOf(u'/');
    return path.left(slash + 1) + u'.' + path.mid(slash + 1) + kWorkSuffix;
}

// Two key objects with one key encrypt a block alike.
bool SameKey(CryptoModule& a, CryptoModule& b) {
    const uint8_t zero[16] = {};
    uint8_t x[16], y[16];
    return a.EncryptRaw(zero, 16, x) && b.EncryptRaw(zero, 16, y) && std::memcmp(x, y, 16) == 0;
}

void SyncFolder(const QString& path) {
    TNTHandle folder(::open(NativePath(ParentPath(path)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.IsValid()) ::fsync(folder.Get());
}

// A new file under a new name says which file it replaces, so that a run
// that finds it after a kill removes that file and no other: one of the same
// plain name that the new key had encrypted before is another file.
constexpr char kReplacesAttribute[] = "user.drovanix.reencrypted";

QByteArray Replaces(const struct stat& st) {
    return QByteArray::number(qulonglong(st.st_dev), 16) + ' ' + QByteArray::number(qulonglong(st.st_ino), 16) + ' ' +
           QByteArray::number(qlonglong(st.st_size), 16) + ' ' + QByteArray::number(qlonglong(st.st_mtim.tv_sec), 16) +
           '.' + QByteArray::number(qlonglong(st.st_mtim.tv_nsec), 16);
}

bool MarkedAsReplacing(int fd, const struct stat& old) {
    char value[128];
    const ssize_t n = ::fgetxattr(fd, kReplacesAttribute, value, sizeof value);
    return n > 0 && QByteArray(value, int(n)) == Replaces(old);
}

uint32_t FormatOfOpenFile(int fd) {
    uint8_t head[8] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    return got > 0 ? CryptoModule::FileFormatOf(head, uint32_t(got)) : 0;
}

} // namespace

void Reencryption::SetFaultHookForTesting(std::function<void(Step, const QString&)> hook) {
    FaultHook() = std::move(hook);
}

Reencryption::Reencryption(FileOpsHost& host, CryptoModule& from, CryptoModule& to)
    : m_host(host), m_from(from), m_to(to), m_keyChanges(!SameKey(from, to)) {}

// The whole file decrypts with the target key (read to nowhere).
bool Reencryption::OpensWithTarget(int fd) {
    TNTHandle nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    CryptoModule probe(m_to);
    return nowhere.IsValid() && probe.DecryptOpenFile(fd, nowhere.Get());
}

Reencryption::~Reencryption() {
    DropPending();
}

Reencryption::Result Reencryption::ReencryptFile(const QString& path) {
    const Result result = Prepare(path);
    if (result == Result::Reencrypted) FlushPending(false);
    return result;
}

Reencryption::Result Reencryption::Prepare(const QString& path) {
    const QString failed = QStringLiteral("Failed re-encrypting file %1").arg(path);
    if (!IsEncryptedFile(path) || IsWorkName(path.mid(path.lastIndexOf(u'/') + 1))) return Result::Skipped;
    struct stat st {};
    if (::lstat(NativePath(path).constData(), &st) != 0) throw qel_exception::FromErrno(errno, failed);
    if (!S_ISREG(st.st_mode)) return Result::Skipped; // links are never followed, as in every walk

    TNTHandle in(::open(NativePath(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.IsValid() || ::fstat(in.Get(), &st) != 0) throw qel_exception::FromErrno(errno, failed);
    if (!S_ISREG(st.st_mode)) return Result::Skipped;
    const uint32_t format = FormatOfOpenFile(in.Get());
    if (m_keepFormat && format != 0) m_to.SetFileFormat(format);
    if (!m_keyChanges && format == m_to.GetFileFormat()) {
        ++m_alreadyDone;
        return Result::AlreadyDone;
    }

    // An encrypted name is encrypted again under the new key; a name that
    // does not decrypt with the old key stays (the content decides below).
    Pending p;
    p.path = path;
    p.target = path;
    p.st = st;
    const int slash = path.lastIndexOf(u'/');
    QString name = path.mid(slash + 1);
    if (m_keyChanges && name.startsWith(QLatin1String(kEncryptedNamePrefix)) && DecryptNameText(m_from, name)) {
        const QString plain = path.left(slash + 1) + name.left(name.size() - 4);
        p.target = EncryptNameText(m_to, plain);
    }

    const QString folder = ParentPath(path);
    p.work = WorkNameFor(path);
    p.out = TNTHandle(OpenUnnamedFile(folder, 0600));
    if (!p.out.IsValid()) {
        // A file system without unnamed files: the work name from the start.
        ::unlink(NativePath(p.work).constData());
        p.out = TNTHandle(
            ::open(NativePath(p.work).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!p.out.IsValid()) throw qel_exception::FromErrno(errno, failed);
        p.named = true;
    }
    ClaimWorkFile(p.out.Get());

    if (!m_from.ReencryptOpenFile(in.Get(), p.out.Get(), m_to)) {
        const uint32_t code = m_from.GetLastError();
        p.Drop();
        // A killed run may have finished this file already: it is then the
        // new key's, whole.
        if (m_keyChanges && (code == err::kDecryptFailed || code == err::kEdcMismatch) && OpensWithTarget(in.Get())) {
            ++m_alreadyDone;
            return Result::AlreadyDone;
        }
        throw qel_exception(code, failed);
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(p.out.Get(), st.st_mode & 0777) != 0 || ::futimens(p.out.Get(), times) != 0) {
        const int e = errno;
        p.Drop();
        throw qel_exception::FromErrno(e, failed);
    }
    m_pendingBytes += uint64_t(st.st_size);
    m_pending.push_back(std::move(p));
    return Result::Reencrypted;
}

void Reencryption::Pending::Drop() {
    if (named) ::unlink(NativePath(work).constData());
    named = false;
    out = TNTHandle();
}

void Reencryption::DropPending() {
    for (Pending& p : m_pending)
        p.Drop();
    m_pending.clear();
    m_pendingBytes = 0;
}

// The new files reach the disk before any of them takes a name: a few
// flushes for a whole group of small files instead of several for each.
// Then each is named; a stop asked for meanwhile leaves the rest as they
// were (their new forms were never named, and go). The files of a walk
// count as done for the host when named.
void Reencryption::FlushPending(bool stoppable) {
    if (m_pending.empty()) return;
    try {
        if (m_pendingBytes < kFlushBytes) {
            // Many small files: one flush of each file system that holds
            // them carries their data, times and modes.
            std::set<dev_t> synced;
            for (const Pending& p : m_pending) {
                if (!synced.insert(p.st.st_dev).second) continue;
                if (::syncfs(p.out.Get()) != 0)
                    throw qel_exception::FromErrno(errno, QStringLiteral("Failed re-encrypting file %1").arg(p.path));
            }
        } else {
            for (const Pending& p : m_pending)
                if (::fsync(p.out.Get()) != 0)
                    throw qel_exception::FromErrno(errno, QStringLiteral("Failed re-encrypting file %1").arg(p.path));
        }
        std::map<QString, QString> folders; // a file of each folder that changed
        for (Pending& p : m_pending) {
            if (stoppable && m_host.stopRequested()) throw qel_exception(syserr::kCancelled, "Re-encrypt");
            Fault(Step::Written, p.path);
            Name(p);
            folders.emplace(ParentPath(p.target), p.target);
            folders.emplace(ParentPath(p.path), p.path);
            ++m_reencrypted;
            if (stoppable) m_host.StepProgress(1);
        }
        // The new names reach the disk once per folder; until then a kill
        // leaves the old file or the new one under each name, whole.
        for (const auto& folder : folders)
            SyncFolder(folder.second);
    } catch (...) {
        DropPending();
        throw;
    }
    DropPending();
}

void Reencryption::Name(Pending& p) {
    const QString failed = QStringLiteral("Failed re-encrypting file %1").arg(p.path);
    const QString& path = p.path;
    const QString& target = p.target;
    const QString& work = p.work;
    const struct stat& st = p.st;
    auto dropWork = [&] { p.Drop(); };

    if (target == path) {
        if (!p.named) {
            ::unlink(NativePath(work).constData()); // one a killed run left: encrypted, never anything's only copy
            if (const int e = LinkUnnamedFile(p.out.Get(), work)) throw qel_exception::FromErrno(e, failed);
            p.named = true;
        }
        Fault(Step::Named, path);
        // The old file must still be the one that was read.
        struct stat now {};
        if (::lstat(NativePath(path).constData(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
            dropWork();
            throw qel_exception(syserr::kSharingViolation, failed);
        }
        // Atomic: the name holds the old file or the new one, whole.
        if (::rename(NativePath(work).constData(), NativePath(path).constData()) != 0) {
            const int e = errno;
            dropWork();
            throw qel_exception::FromErrno(e, failed);
        }
        p.named = false;
        return;
    }

    // A new name: the new file is named beside the old one, then the old
    // one goes. A killed run may have named it already; it was whole then,
    // and says which file it replaces.
    const QByteArray replaces = Replaces(st);
    const bool marked =
        ::fsetxattr(p.out.Get(), kReplacesAttribute, replaces.constData(), size_t(replaces.size()), 0) == 0;
    if (EntryExists(target)) {
        dropWork();
        TNTHandle other(::open(NativePath(target).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!other.IsValid() || !MarkedAsReplacing(other.Get(), st) || !OpensWithTarget(other.Get()))
            throw qel_exception(syserr::kFileExists,
                                QStringLiteral("%1: %2 exists; both were left as they are").arg(failed, target));
    } else if (p.named) {
        if (::rename(NativePath(work).constData(), NativePath(target).constData()) != 0) {
            const int e = errno;
            dropWork();
            throw qel_exception::FromErrno(e, failed);
        }
        p.named = false;
    } else if (const int e = LinkUnnamedFile(p.out.Get(), target)) {
        throw qel_exception::FromErrno(e, failed);
    }
    // The new name must be on the disk before the old one goes: the mark
    // it carries is what lets a later run tell it from another file.
    SyncFolder(target);
    Fault(Step::Named, path);
    if (::unlink(NativePath(path).constData()) != 0) throw qel_exception::FromErrno(errno, failed);
    if (marked) ::lremovexattr(NativePath(target).constData(), kReplacesAttribute);
}

void Reencryption::Run(const std::vector<BatchWalk::Item>& items) {
    QStringList swept;
    try {
        for (const BatchWalk::Item& item : items) {
            if (m_host.stopRequested()) throw qel_exception(syserr::kCancelled, "Re-encrypt");
            if (item.isFolder) {
                FlushPending(true);
                ReencryptFolder(item.path);
                continue;
            }
            const QString folder = ParentPath(item.path);
            if (!swept.contains(folder)) {
                RemoveAbandonedWorkFiles(folder, IsWorkName);
                swept << folder;
            }
            Take(item.path);
        }
        FlushPending(true);
    } catch (...) {
        DropPending();
        throw;
    }
}

void Reencryption::Take(const QString& path) {
    if (Prepare(path) != Result::Reencrypted)
        m_host.StepProgress(1);
    else if (m_pending.size() >= kFlushFiles || m_pendingBytes >= kFlushBytes)
        FlushPending(true);
}

void Reencryption::ReencryptFolder(const QString& folder) {
    try {
        RemoveAbandonedWorkFiles(folder, IsWorkName);
        std::vector<DirectoryEntry> folders, files;
        int64_t bytes = 0;
        if (const uint32_t code = EnumerateFolder(folder, m_host.decryptSubfolders() ? &folders : nullptr, &files,
                                                  bytes, EnumerationMode::Decrypt))
            throw qel_exception(code, QStringLiteral("Cannot read folder %1").arg(folder));
        for (const auto& sub : folders)
            ReencryptFolder(folder + u'/' + sub.name);
        for (const auto& file : files) {
            if (m_host.stopRequested()) throw qel_exception(syserr::kCancelled, "Re-encrypt");
            Take(folder + u'/' + file.name);
        }
        FlushPending(true);
    } catch (...) {
        DropPending();
        throw;
    }
}

} // namespace qel
