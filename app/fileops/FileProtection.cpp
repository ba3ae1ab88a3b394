#include "fileops/FileProtection.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FileOpsHost.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/InterruptedWork.h"
#include "fileops/RemovalQueue.h"
#include "fileops/TDeleteFile.h"
#include "fileops/TShredFile.h"
#include "keys/KeyFile.h"
#include "platform/DeferredRelease.h"
#include "platform/FileMetadata.h"
#include "platform/ProcessHolders.h"
#include "platform/TNTHandle.h"
#include "platform/WorkFiles.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

namespace qel {

namespace {

bool HoldsFile(const QString& path, const struct stat& st) {
    struct stat now {};
    return ::lstat(qel::NativePath(path).constData(), &now) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

qel_exception NotARegularFile(const QString& path) {
    return qel_exception(syserr::kAccessDenied,
                         QStringLiteral("'%1' is not a regular file; only regular files are encrypted or decrypted")
                             .arg(path));
}

// The output, created once under its name (never over an existing file or
// through a link) and written only through the descriptor that created it.
// Unless released, it is removed when the scope ends, but only while its
// name still holds the file we made: in a folder others can write, the
// name may lead elsewhere by then.
//
// It carries the record of the work from the moment its name appears (made
// without a name, recorded, then linked under the name, where the file
// system allows), so that a run killed at any moment leaves no output the
// next run cannot account for. While it is open it is locked, so that
// another run never takes it for the output of an interrupted one.
void CarryOver(const struct stat& source, const struct stat& out, int fd, const char* attributesMessage);

class Output {
public:
    Output(const QString& path, const QString& message, const std::function<WorkRecord(const struct stat&)>& record)
        : m_path(path) {
        const QByteArray native = qel::NativePath(path);
        if (!CreateRecorded(record)) {
            m_fd.Reset(::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
            if (!m_fd.IsValid()) {
                const int e = errno;
                const bool folderMissing = e == ENOENT && !qel::IsFolder(qel::ParentPath(path));
                throw qel_exception::FromErrno(e, message, folderMissing);
            }
            if (::fstat(m_fd.Get(), &m_st) != 0) {
                const int e = errno;
                ::unlink(native.constData());
                throw qel_exception::FromErrno(e, message);
            }
            LockWorkOutput(m_fd.Get());
            m_record = record(m_st);
            Record(m_record, message, false);
        }
    }
    ~Output() {
        if (!m_released && HoldsFile(m_path, m_st)) {
            ::unlink(qel::NativePath(m_path).constData());
            if (m_recorded) ::unlink(qel::NativePath(WorkRecordJournal(m_path)).constData());
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    int fd() const { return m_fd.Get(); }
    const struct stat& status() const { return m_st; }
    void Release() { m_released = true; }
    void Record(const WorkRecord& record, const QString& message, bool sync) {
        m_recorded = true;
        WriteWorkRecord(m_fd.Get(), m_path, record, message, sync);
    }
    // The file's data on the disk, before a record that vouches for it.
    void SyncData(const QString& message) {
        if (::fsync(m_fd.Get()) != 0) throw qel_exception::FromErrno(errno, message);
    }
    // A second descriptor that keeps the output locked after Close.
    TNTHandle Keep() const { return TNTHandle(::fcntl(m_fd.Get(), F_DUPFD_CLOEXEC, 0)); }
    // The data and the name on the disk.
    void Sync(const QString& message) {
        if (::fsync(m_fd.Get()) != 0) throw qel_exception::FromErrno(errno, message);
        TNTHandle folder(::open(qel::NativePath(qel::ParentPath(m_path)).constData(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.IsValid()) throw qel_exception::FromErrno(errno, message);
        // Some file systems cannot sync a folder; the file itself is safe then.
        if (::fsync(folder.Get()) != 0 && errno != EINVAL) throw qel_exception::FromErrno(errno, message);
    }
    // Ends writing; a late write error surfaces here.
    void Close(const QString& message) {
        const int fd = m_fd.Release();
        if (::close(fd) != 0 && errno != EINTR) throw qel_exception::FromErrno(errno, message);
    }
    // A whole output: its data on the disk, then the record that vouches
    // for it (`state`), the source's attributes, and the name. Returns a
    // descriptor that keeps the output locked after it is closed.
    TNTHandle Seal(WorkRecord::State state, const struct stat& source, const char* attributesMessage,
                   const QString& message) {
        SyncData(message);
        m_record.state = state;
        Record(m_record, message, false);
        CarryOver(source, m_st, fd(), attributesMessage);
        Sync(message);
        TNTHandle kept = Keep();
        Close(message);
        return kept;
    }

private:
    QString m_path;
    TNTHandle m_fd;
    struct stat m_st {};
    // What is being done to the output, for a run that finds it after this
    // one was killed or the power went.
    WorkRecord m_record;
    bool m_released = false;
    bool m_recorded = false;

    // The output made without a name, its record on it, then linked under
    // the name (never over an existing one). False where that cannot be (no
    // unnamed files or no attributes on this file system, no /proc, or the
    // name is taken): the caller then creates it under its name, which
    // reports a taken name as creating always did, and records at once.
    bool CreateRecorded(const std::function<WorkRecord(const struct stat&)>& record) {
        const QByteArray folder = qel::NativePath(qel::ParentPath(m_path));
        TNTHandle fd(::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (!fd.IsValid() || ::fstat(fd.Get(), &m_st) != 0) return false;
        LockWorkOutput(fd.Get());
        m_record = record(m_st);
        if (!WriteWorkRecordAttribute(fd.Get(), m_path, m_record)) return false;
        if (LinkUnnamedFile(fd.Get(), m_path) != 0) return false;
        m_fd = std::move(fd);
        m_recorded = true;
        return true;
    }
};

// Opens the source that is to be transformed; only a regular file is read
// (a pipe would block, a device never end). `follow` says whether a final
// symbolic link is followed.
TNTHandle OpenSource(const QString& source, bool follow, struct stat& st, const QString& message) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    TNTHandle fd(::open(qel::NativePath(source).constData(), flags));
    if (!fd.IsValid()) throw qel_exception::FromErrno(errno, message);
    if (::fstat(fd.Get(), &st) != 0) throw qel_exception::FromErrno(errno, message);
    if (!S_ISREG(st.st_mode)) throw NotARegularFile(source);
    return fd;
}

// The source's times and permission bits onto the output, through its
// descriptor (`out`: the output's status as it was made). Set-user-ID,
// set-group-ID and sticky bits are never carried:
// a copy made by another user (root above all) must not run with its
// rights. Run as root, the owner and group are carried too, so the file
// stays its owner's; otherwise the group is carried where the user may
// set it, and the group's bits are dropped where it cannot be.
void CarryOver(const struct stat& source, const struct stat& out, int fd, const char* attributesMessage) {
    const QLatin1String message(attributesMessage);
    mode_t mode = source.st_mode & 0777;
    static const bool root = ::geteuid() == 0;
    if (root) {
        if ((out.st_uid != source.st_uid || out.st_gid != source.st_gid) &&
            ::fchown(fd, source.st_uid, source.st_gid) != 0)
            throw qel_exception::FromErrno(errno, message);
    } else if (out.st_gid != source.st_gid && ::fchown(fd, uid_t(-1), source.st_gid) != 0) {
        mode &= ~mode_t(0070);
    }
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(fd, times) != 0) throw qel_exception::FromErrno(errno, "SetFileTime");
    if (::fchmod(fd, mode) != 0) throw qel_exception::FromErrno(errno, message);
}

// A file in use, said with the programs that have it: the user can do
// something about it once they know which.
[[noreturn]] void FailInUse(uint32_t code, const QString& path, const QString& message) {
    throw qel_exception(code, code == syserr::kSharingViolation ? WithFileHolders(message, path) : message);
}

// Another program with the file open may still write to it; encrypting and
// shredding it now would lose what it writes later (the sharing violation).
// The probe is a write lease on the descriptor `in` that reads the file,
// which only a file nobody else has open accepts; where no lease can be
// taken, the descriptor is closed for the slower search of every process's
// open files (ours must not count) and opened again (`st` with it).
void CheckNotInUse(const QString& path, TNTHandle& in, struct stat& st, const QString& message) {
    const int lease = TakeWriteLease(in.Get());
    if (lease == 0) {
        ReleaseLease(in.Get());
        return;
    }
    if (lease == EAGAIN) FailInUse(syserr::kSharingViolation, path, message);
    const struct stat first = st;
    in.Close();
    if (const uint32_t code = ExclusiveOpenCheck(path)) FailInUse(code, path, message);
    in = OpenSource(path, false, st, message);
    if (st.st_dev != first.st_dev || st.st_ino != first.st_ino)
        throw qel_exception(syserr::kSharingViolation, message); // replaced meanwhile
}

bool IsWrongKey(const qel_exception& e) {
    return e.code() == err::kDecryptFailed;
}

// The renames and the deletion of the shredder reach the disk, so that a
// power loss cannot bring an overwritten plaintext back under its name.
void SyncFolderOf(const QString& path) {
    TNTHandle folder(::open(qel::NativePath(qel::ParentPath(path)).constData(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.IsValid()) ::fsync(folder.Get());
}

// A pair that finishing an interrupted run kept in both forms is left as
// it is for the rest of the batch; the user has been told which is which.
bool KeptByInterruptedWork(const FileOpsHost& host, const QString& path) {
    return !host.interruptedWork.kept.empty() && host.interruptedWork.kept.count(InterruptedWorkReport::Key(path));
}

} // namespace

void FileProtection::EncryptFileInPlace(CryptoModule& key, const QString& source, bool removeSource,
                                        TShredFile* shredder, RemovalQueue* queue) {
    // Symbolic links are never followed or touched, as in the folder walks.
    if (IsKeyFile(source) || IsEncryptedFile(source) || IsWorkRecordJournal(source)) return;

    const QString failed = QStringLiteral("Failed encrypting file %1").arg(source);
    struct stat first {};
    if (::lstat(qel::NativePath(source).constData(), &first) != 0) throw qel_exception::FromErrno(errno, failed);
    if (S_ISLNK(first.st_mode)) return;
    if (!S_ISREG(first.st_mode)) throw NotARegularFile(source);
    // An empty file stays as it is; asking before the output name is claimed
    // leaves no trace of it in the folder (a watched folder would see one).
    if (first.st_size == 0) return;
    if (removeSource && first.st_nlink > 1)
        throw qel_exception(syserr::kAccessDenied,
                            QStringLiteral("%1: it has other names (hard links) that share its content, which "
                                           "shredding would destroy; it was left as it is")
                                .arg(failed));
    // Times are taken before the encryption reads the file, which may move
    // its last-access time.
    struct stat st {};
    TNTHandle in = OpenSource(source, false, st, failed);
    CheckNotInUse(source, in, st, failed);
    if (st.st_dev != first.st_dev || st.st_ino != first.st_ino || st.st_size == 0)
        throw qel_exception(syserr::kSharingViolation, failed); // replaced meanwhile
    const QString output = MakeEncryptedPath(key, source, m_host.encryptFileName());
    Output out(output, failed, [&](const struct stat& o) { return WorkRecord::For(true, source, st, o); });
    if (!key.SetFileFormat(uint32_t(m_host.fileFormat()))) key.SetFileFormat(1);
    if (!key.EncryptOpenFile(in.Get(), out.fd())) throw qel_exception(key.GetLastError(), failed);
    in.Close(); // the in-use checks of the removal must find nobody, us included

    if (!removeSource) {
        RemoveWorkRecord(out.fd(), output);
        CarryOver(st, out.status(), out.fd(), "Failed setting encrypted file's attributes");
        out.Sync(failed);
        out.Close(failed);
        out.Release();
        return;
    }
    if (queue) {
        // The queue flushes many outputs at once before their plaintexts go,
        // and marks them then.
        CarryOver(st, out.status(), out.fd(), "Failed setting encrypted file's attributes");
        TNTHandle kept = out.Keep();
        out.Close(failed);
        out.Release();
        queue->Add(output, source, st, &out.status(), std::move(kept));
        if (queue->full()) queue->Flush(false);
        return;
    }
    // The encrypted file must be on the disk before the plaintext goes, and
    // the mark that shredding begins after it and before the first byte of
    // the plaintext is overwritten.
    TNTHandle kept = out.Seal(WorkRecord::State::Shredding, st, "Failed setting encrypted file's attributes", failed);
    std::optional<TShredFile> own;
    if (!shredder) shredder = &own.emplace(m_host.plaintextDeletionMode(), m_host.shredMode());
    out.Release(); // from here RemovePlaintext decides what happens to the output
    RemovePlaintext(*shredder, output, source, st, &out.status(), kept.Get());
    SyncFolderOf(source);
    RemoveWorkRecord(kept.Get(), output);
}

void FileProtection::EncryptWithLoadedKey(const QString& source, bool removeSource, TShredFile* shredder,
                                          RemovalQueue* queue) {
    if (KeptByInterruptedWork(m_host, source)) {
        m_host.StepProgress(1);
        return;
    }
    if (!m_host.keyLoaded()) m_host.RunLoadKeyCommand();
    if (!m_host.keyLoaded()) throw qel_exception(syserr::kCancelled, "Encrypt file");
    const uint64_t queued = queue ? queue->added() : 0;
    EncryptFileInPlace(m_host.loadedKey(), source, removeSource, shredder, queue);
    // A queued file is done when the queue has shredded its plaintext.
    if (!queue || !queue->countsProgress() || queue->added() == queued) m_host.StepProgress(1);
}

void FileProtection::DecryptFileInPlace(CryptoModule& key, const QString& source, QString& decryptedPath,
                                        RemovalQueue* queue) {
    QString named;
    MakeDecryptedPath(key, source, named);
    decryptedPath = named.left(named.size() - 4);
    const QString failed = QStringLiteral("Failed decrypting file %1").arg(decryptedPath);
    if (decryptedPath.isEmpty() || decryptedPath.endsWith(u'/'))
        throw qel_exception(syserr::kInvalidParameter, failed); // ".dvx" alone names no file

    // What the name holds now (a link to an encrypted file is read through,
    // and only the link goes at the end); the plaintext takes its mode and
    // times from the file that is read, never from a link.
    const QByteArray in = qel::NativePath(source);
    struct stat name {};
    if (::lstat(in.constData(), &name) != 0)
        throw qel_exception::FromErrno(errno, QStringLiteral("Failed retrieving file attributes for %1").arg(decryptedPath));
    struct stat st {};
    TNTHandle input = OpenSource(source, true, st, failed);
    Output out(decryptedPath, failed, [&](const struct stat& o) { return WorkRecord::For(false, source, name, o); });
    if (!key.DecryptOpenFile(input.Get(), out.fd())) throw qel_exception(key.GetLastError(), failed);

    if (queue) {
        // The queue flushes many plaintexts at once, marks them complete,
        // and only then deletes their encrypted files.
        CarryOver(st, out.status(), out.fd(), "Failed setting decrypted file's attributes");
        TNTHandle kept = out.Keep();
        out.Close(failed);
        out.Release();
        queue->AddDecrypted(decryptedPath, source, name, out.status(), std::move(kept), std::move(input),
                            static_cast<int64_t>(st.st_size));
        if (queue->full()) queue->Flush(false);
        if (!queue->countsProgress()) m_host.StepProgress(1);
        return;
    }
    // The plain file must be on the disk before the encrypted one goes, and
    // before the mark that says so.
    TNTHandle kept = out.Seal(WorkRecord::State::Complete, st, "Failed setting decrypted file's attributes", failed);

    try {
        RemoveDecryptedSource(decryptedPath, out.status(), source, name, input, kept.Get());
    } catch (...) {
        // Once the encrypted file the plaintext came from is no longer under
        // its name (replaced by another, or written back elsewhere), the
        // plaintext stays whatever happened.
        if (!HoldsFile(source, name)) out.Release();
        throw;
    }
    out.Release();
    RemoveWorkRecord(kept.Get(), decryptedPath);
    m_host.StepProgress(1);
}

void FileProtection::DecryptWithKeyFallback(const QString& source, QString& decryptedPath, CryptoModule* usedKey,
                                            RemovalQueue* queue) {
    if (!IsEncryptedFile(source)) return;
    if (KeptByInterruptedWork(m_host, source)) {
        m_host.StepProgress(1);
        return;
    }
    std::optional<qel_exception> wrongKey;
    // A key saved for single sign-on is the loaded key once asked for, for
    // decryption as for encryption.
    const bool hadKey = m_host.keyLoaded() || (m_host.canAskForKey() && m_host.LoadSingleSignOnKey());

    if (hadKey) {
        try {
            DecryptFileInPlace(m_host.loadedKey(), source, decryptedPath, queue);
            if (usedKey) *usedKey = m_host.loadedKey();
            return;
        } catch (const qel_exception& e) {
            if (!IsWrongKey(e)) throw;
            wrongKey = e;
        }
    }

    const std::u16string_view user = m_host.keyUsername(), password = m_host.keyPassword();
    if (!user.empty() && !password.empty()) {
        for (const QString& keyFile : m_host.recentKeyFiles()) {
            if (!qel::IsRegularFile(keyFile)) continue;
            KeyFile file;
            CryptoModule candidate(false);
            if (!file.OpenKey(keyFile, user, password, candidate)) continue;
            try {
                DecryptFileInPlace(candidate, source, decryptedPath, queue);
                if (usedKey) *usedKey = candidate;
                return;
            } catch (const qel_exception& e) {
                if (!IsWrongKey(e)) throw;
                wrongKey = e;
            }
        }
    }

    if (!m_host.canAskForKey()) {
        if (wrongKey) throw *wrongKey;
        throw qel_exception(err::kInvalidKeyComponent, "No key is loaded");
    }
    CryptoModule chosen(false);
    QString keyFile, chosenUser, chosenPassword;
    if (!m_host.AskForKey(chosen, keyFile, chosenUser, chosenPassword, source))
        throw qel_exception(syserr::kCancelled, "Load Key");
    DecryptFileInPlace(chosen, source, decryptedPath, queue);
    if (usedKey) *usedKey = chosen;
    m_host.AddRecentKeyFile(keyFile);
    if (!hadKey) m_host.AdoptLoadedKey(chosen, keyFile, chosenUser, chosenPassword);
}

} // namespace qel
