/*
 * Runs one copy or move of several sources into a target folder on a worker thread of its own. run
 * checks the target, counts the files and bytes of every source for progress, clears abandoned
 * work files and then hands each source to Transfer, which settles name collisions, tries a plain
 * rename for moves and otherwise copies recursively. Each file or link is written under an unnamed
 * or hidden work name, given the source's mode and times, and renamed into place last. Results are
 * read from other threads under m_resultLock; a cancel becomes JobCancelled, caught only in run,
 * whose unwinding removes half-made work files.
 */
#include "fileops/CopyJob.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "platform/FileMetadata.h"
#include "platform/WorkFiles.h"

#include <qel/SystemError.h>

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <cstring>
#include <optional>

#include <vector>

namespace qel {

namespace {

// Thrown inside the worker when the user stops the job; never leaves it.
struct JobCancelled {};

// One piece of a file between two looks at the cancel flag.
constexpr size_t kChunk = size_t(1) << 20;

QByteArray Native(const QString& path) {
    return qel::NativePath(path);
}

QString FileName(const QString& path) {
    return path.mid(path.lastIndexOf(u'/') + 1);
}

// For example "/d/a.txt" gives "/d", while "/a.txt" (slash at 0) and a bare name (no slash) both
// give "/".
QString ParentOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

bool Lstat(const QString& path, struct stat& st) {
    return ::lstat(Native(path).constData(), &st) == 0;
}

// The exception carries the errno and the message; run catches it and keeps both as the job's
// error.
[[noreturn]] void Fail(int error, const QString& what) {
    throw qel_exception::FromErrno(error, what);
}

// Owns one file descriptor and closes it on destruction, so every early exit by exception closes
// what was opened.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and says whether the close reported a failed write.
    int close() {
        const int fd = m_fd;
        m_fd = -1;
        // errno is read straight after the failed close, before anything else can change it; a
        // close can report a write the file system deferred.
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int m_fd;
};

// Removes a half-made entry unless the copy got as far as its final name.
class RemoveUnlessKept {
public:
    explicit RemoveUnlessKept(QString path) : m_path(std::move(path)) {}
    ~RemoveUnlessKept() {
        if (!m_kept) ::unlink(Native(m_path).constData());
    }
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    void keep() { m_kept = true; }

private:
    QString m_path;
    bool m_kept = false;
};

// A hidden work name beside the target that says what it is (".part" also
// makes it a temporary file to the browser), short enough for any name.
QString TemporaryName(const QString& target) {
    // For example "/d/report.txt" becomes "/d/.report.txt.0a1b2c3d.part", with the random 32-bit
    // value always padded to eight hex digits and the name cut to 40 characters.
    return ParentOf(target) + QStringLiteral("/.") + FileName(target).left(40) +
           QStringLiteral(".%1.part").arg(QRandomGenerator::global()->generate(), 8, 16, QChar(u'0'));
}

bool IsCopyWorkName(const QString& name) {
    // Matches just the shape TemporaryName produces: a dot, one to 40 characters of any kind
    // including newlines, a dot, eight lowercase hex digits and ".part".
    static const QRegularExpression pattern(QStringLiteral("^\\..{1,40}\\.[0-9a-f]{8}\\.part$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    return pattern.match(name).hasMatch();
}

// Flushing the folder itself makes the entries created or renamed in it durable, not only the file
// contents.
void SyncFolder(const QString& folder) {
    Descriptor fd(::open(Native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) Fail(errno, QStringLiteral("Cannot flush folder %1").arg(folder));
    // Some file systems cannot flush a folder and say so with EINVAL; their
    // entries are as safe as they get.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) Fail(errno, QStringLiteral("Cannot flush folder %1").arg(folder));
}

QStringList ChildrenOf(const QString& folder) {
    DIR* dir = ::opendir(Native(folder).constData());
    if (!dir) Fail(errno, QStringLiteral("Cannot read folder %1").arg(folder));
    QStringList names;
    // readdir returns null both at the end and on failure; clearing errno first is the only way to
    // tell them apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.append(qel::PathFromNative(e->d_name));
    }
    // Saved before closedir, which may set errno itself.
    const int error = errno;
    ::closedir(dir);
    if (error) Fail(error, QStringLiteral("Cannot read folder %1").arg(folder));
    return names;
}

// Returns 0 or an errno so the caller can treat EXDEV as a fallback rather than a failure; without
// replace an entry that already exists at the target is never overwritten.
int Rename(const QString& from, const QString& to, bool replace) {
    if (!replace) return RenameNoReplace(from, to);
    return ::rename(Native(from).constData(), Native(to).constData()) == 0 ? 0 : errno;
}

} // namespace

CopyJob::CopyJob(Operation operation, QStringList sources, QString targetFolder)
    : m_operation(operation), m_sources(std::move(sources)), m_targetFolder(std::move(targetFolder)) {}

CopyJob::~CopyJob() {
    // The worker uses this object, so it is told to stop and joined before any member is
    // destroyed.
    cancel();
    wait();
}

void CopyJob::start() {
    // The thread captures this; start may be called only once, since assigning over a joinable
    // std::thread terminates the program.
    m_thread = std::thread([this] { run(); });
}

void CopyJob::wait() {
    if (m_thread.joinable()) m_thread.join();
}

uint32_t CopyJob::errorCode() const {
    // Each getter copies under the lock, so the window may read results while the worker still
    // appends them.
    std::lock_guard lock(m_resultLock);
    return m_errorCode;
}

QString CopyJob::errorMessage() const {
    std::lock_guard lock(m_resultLock);
    return m_errorMessage;
}

QStringList CopyJob::placed() const {
    std::lock_guard lock(m_resultLock);
    return m_placed;
}

QList<WrittenEntry> CopyJob::written() const {
    std::lock_guard lock(m_resultLock);
    return m_written;
}

// Keeps the source's device and inode beside both paths, the identity the source had when it was
// copied or moved.
void CopyJob::Record(const QString& original, const QString& copy, uint64_t device, uint64_t inode) {
    std::lock_guard lock(m_resultLock);
    m_written.append({original, copy, device, inode});
}

void CopyJob::CheckCancel() const {
    // Unwinds the whole recursion to run, letting Descriptor and RemoveUnlessKept clean up on the
    // way.
    if (m_cancel.load()) throw JobCancelled{};
}

void CopyJob::Report(const QString& current) {
    // Called on the worker thread, so onProgress must not touch the window directly.
    if (onProgress) onProgress(Progress{m_done.bytes, m_total.bytes, m_done.files, m_total.files, current});
}

void CopyJob::run() {
    Outcome outcome = Outcome::Done;
    try {
        struct stat st {};
        // stat follows links, so a target folder reached through a symbolic link is accepted.
        if (::stat(Native(m_targetFolder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw qel_exception(syserr::kPathNotFound,
                                QStringLiteral("The folder %1 does not exist").arg(m_targetFolder));
        // All sources are counted before anything moves, so each progress report has a fixed total
        // to measure against.
        for (const QString& source : m_sources) {
            CheckCancel();
            const Tally t = Count(source);
            m_total.bytes += t.bytes;
            m_total.files += t.files;
        }
        Report(QString());
        // Clears work names left by killed jobs before this job makes its own, so none of this
        // job's files are taken for abandoned ones.
        RemoveAbandonedWorkFiles(m_targetFolder, IsCopyWorkName);
        for (const QString& source : m_sources) {
            const QString arrived = Transfer(source, m_targetFolder);
            // An empty result means the source was skipped, so it is not listed as placed.
            if (arrived.isEmpty()) continue;
            std::lock_guard lock(m_resultLock);
            m_placed.append(arrived);
        }
    } catch (const JobCancelled&) {
        outcome = Outcome::Cancelled;
    } catch (const qel_exception& e) {
        std::lock_guard lock(m_resultLock);
        m_errorCode = e.code();
        m_errorMessage = e.message();
        outcome = Outcome::Failed;
    }
    // Stored before onFinished so the callback already sees the final outcome.
    m_outcome.store(outcome);
    if (onFinished) onFinished();
}

CopyJob::Tally CopyJob::Count(const QString& path) {
    Tally tally;
    CountInto(path, tally);
    return tally;
}

void CopyJob::CountInto(const QString& path, Tally& tally) {
    struct stat st {};
    // What cannot be read now fails later, with its own message.
    if (!Lstat(path, st)) return;
    if (!S_ISDIR(st.st_mode)) {
        ++tally.files;
        // Only regular files add bytes; for example a folder holding files of 10 and 20 bytes and
        // one link counts 3 files and 30 bytes, and the folder itself counts nothing.
        if (S_ISREG(st.st_mode)) tally.bytes += uint64_t(st.st_size);
        return;
    }
    DIR* dir = ::opendir(Native(path).constData());
    if (!dir) return;
    QStringList names;
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.append(qel::PathFromNative(e->d_name));
    ::closedir(dir);
    for (const QString& name : names) {
        CheckCancel();
        CountInto(path + u'/' + name, tally);
    }
}

CopyJob::Collision CopyJob::Ask(const QString& existing) {
    // A ReplaceAll or SkipAll answer is remembered, so later collisions in the same job are not
    // asked again.
    if (m_replaceAll) return Collision::Replace;
    if (m_skipAll) return Collision::Skip;
    // With no callback every collision is skipped; Stop and plain answers pass straight through.
    const Collision answer = askCollision ? askCollision(existing) : Collision::Skip;
    switch (answer) {
    case Collision::ReplaceAll:
        m_replaceAll = true;
        return Collision::Replace;
    case Collision::SkipAll:
        m_skipAll = true;
        return Collision::Skip;
    default:
        return answer;
    }
}

QString CopyJob::FreeName(const QString& folder, const QString& name, bool isFolder) const {
    // For example "photo.jpg" gives "photo (2).jpg", then "photo (3).jpg"; ".bashrc" gives
    // ".bashrc (2)", and a folder "v1.2" gives "v1.2 (2)".
    QString base = name, extension;
    // A leading dot starts a hidden name, not an extension.
    if (const qsizetype dot = name.lastIndexOf(u'.'); !isFolder && dot > 0) {
        base = name.left(dot);
        extension = name.mid(dot);
    }
    for (int n = 2;; ++n) {
        const QString candidate = folder + u'/' + base + QStringLiteral(" (%1)").arg(n) + extension;
        struct stat st {};
        if (!Lstat(candidate, st)) {
            // Only a missing entry counts as free; any other lstat failure stops the job instead
            // of looping on.
            if (errno == ENOENT) return candidate;
            Fail(errno, QStringLiteral("Cannot read %1").arg(candidate));
        }
    }
}

// Returns the path the source ended up at, or an empty string when it was skipped; recursive calls
// from TransferFolder discard this result.
QString CopyJob::Transfer(const QString& source, const QString& folder) {
    CheckCancel();
    struct stat st {};
    if (!Lstat(source, st)) Fail(errno, QStringLiteral("Cannot read %1").arg(source));
    const bool isFolder = S_ISDIR(st.st_mode);
    const QString name = FileName(source);
    QString target = folder + u'/' + name;

    if (isFolder) {
        // A folder into itself or below itself would never end.
        const QString from = qel::CanonicalPath(source);
        const QString into = qel::CanonicalPath(folder);
        if (!from.isEmpty() && (into == from || into.startsWith(from + u'/')))
            throw qel_exception(syserr::kInvalidParameter,
                                QStringLiteral("The folder %1 cannot go inside itself").arg(source));
    }

    bool replace = false, merge = false;
    struct stat existing {};
    if (Lstat(target, existing)) {
        // The same device and inode means the target is the source itself, as when copying into
        // the source's own folder.
        const bool sameEntry = existing.st_dev == st.st_dev && existing.st_ino == st.st_ino;
        if (sameEntry && m_operation == Operation::Move) {
            // A move onto itself changes nothing but still counts as done, so progress reaches its
            // total.
            const Tally t = Count(source);
            m_done.bytes += t.bytes;
            m_done.files += t.files;
            Report(source);
            return target;
        }
        if (sameEntry || m_renameOnCollision) {
            target = FreeName(folder, name, isFolder);
        } else if (isFolder && S_ISDIR(existing.st_mode)) {
            merge = true;
        } else if (isFolder || S_ISDIR(existing.st_mode)) {
            // Only like for like: a folder is never thrown away for a file or
            // the other way round.
            throw qel_exception(syserr::kFileExists, QStringLiteral("Cannot replace %1").arg(target));
        } else {
            switch (Ask(target)) {
            case Collision::Stop:
                throw JobCancelled{};
            case Collision::Replace:
            case Collision::ReplaceAll:
                replace = true;
                break;
            default: {
                // A skipped source is still counted as done, so the progress figures still add up
                // to the total.
                const Tally t = Count(source);
                m_done.bytes += t.bytes;
                m_done.files += t.files;
                Report(source);
                return {};
            }
            }
        }
    } else if (errno != ENOENT) {
        Fail(errno, QStringLiteral("Cannot read %1").arg(target));
    }

    const bool moving = m_operation == Operation::Move;
    if (moving && !merge) {
        // Counted before the rename, since the source path no longer exists afterwards.
        const Tally t = Count(source);
        const int error = Rename(source, target, replace);
        if (error == 0) {
            Record(source, target, st.st_dev, st.st_ino);
            m_done.bytes += t.bytes;
            m_done.files += t.files;
            Report(target);
            return target;
        }
        // Another file system: copy, then remove.
        if (error != EXDEV) Fail(error, QStringLiteral("Cannot move %1").arg(source));
    }

    if (isFolder) {
        TransferFolder(source, target, !merge, moving);
    } else if (S_ISREG(st.st_mode)) {
        Report(source);
        // A move always writes through to disk, so the copy is durable before the original is
        // unlinked.
        CopyFile(source, target, replace, m_syncWrites || moving);
        if (moving && ::unlink(Native(source).constData()) != 0)
            Fail(errno, QStringLiteral("Cannot remove %1").arg(source));
        // Only the file is counted here; its bytes were added piece by piece inside CopyFile.
        ++m_done.files;
    } else if (S_ISLNK(st.st_mode)) {
        CopyLink(source, target, replace, m_syncWrites || moving);
        if (moving && ::unlink(Native(source).constData()) != 0)
            Fail(errno, QStringLiteral("Cannot remove %1").arg(source));
        ++m_done.files;
    } else {
        // Pipes, sockets and devices stay where they are: opening a pipe
        // would wait for a writer that never comes.
        ++m_done.files;
        Report(source);
        return {};
    }
    Report(target);
    return target;
}

// A new folder starts with mode 0700 while it is filled and gets the source's mode only at the
// end; a merge into an existing folder keeps that folder's own attributes.
void CopyJob::TransferFolder(const QString& source, const QString& target, bool created, bool moving) {
    const bool sync = m_syncWrites || moving;
    if (created) {
        if (::mkdir(Native(target).constData(), 0700) != 0)
            Fail(errno, QStringLiteral("Cannot create folder %1").arg(target));
        // The new folder's own entry reaches the disk before any original
        // inside it is removed.
        if (sync) SyncFolder(ParentOf(target));
    } else {
        // Clears abandoned work names only when merging into an existing folder, since a new one
        // has none.
        RemoveAbandonedWorkFiles(target, IsCopyWorkName);
    }
    for (const QString& child : ChildrenOf(source))
        Transfer(source + u'/' + child, target);
    if (created) {
        // Last, since every entry made inside changed its times.
        struct stat st {};
        if (!Lstat(source, st)) Fail(errno, QStringLiteral("Cannot read %1").arg(source));
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (::chmod(Native(target).constData(), st.st_mode & 07777) != 0 ||
            ::utimensat(AT_FDCWD, Native(target).constData(), times, 0) != 0)
            Fail(errno, QStringLiteral("Cannot set the attributes of %1").arg(target));
        if (sync) SyncFolder(target);
    }
    // Whatever was skipped keeps the old folder.
    if (moving && ::rmdir(Native(source).constData()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
        Fail(errno, QStringLiteral("Cannot remove folder %1").arg(source));
}

void CopyJob::CopyFile(const QString& source, const QString& target, bool replace, bool sync) {
    // O_NOFOLLOW keeps a link swapped in after the lstat from being followed; fstat then reads the
    // attributes of exactly what is being copied.
    Descriptor in(::open(Native(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) Fail(errno, QStringLiteral("Cannot open %1").arg(source));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) Fail(errno, QStringLiteral("Cannot read %1").arg(source));

    // Without a name while it is written where the file system allows, so
    // that a killed job leaves nothing; elsewhere under a work name that
    // the next job into this folder removes.
    QString temporary;
    Descriptor out(OpenUnnamedFile(ParentOf(target), 0600));
    if (out.get() >= 0) ClaimWorkFile(out.get());
    // Runs only when no unnamed file could be made; a clash of random names is retried up to about
    // a hundred times, and a named file that cannot be claimed is given up for another name.
    for (int attempt = 0; out.get() < 0; ++attempt) {
        temporary = TemporaryName(target);
        out.reset(::open(Native(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0 && (errno != EEXIST || attempt > 100))
            Fail(errno, QStringLiteral("Cannot create %1").arg(target));
        if (out.get() >= 0 && !ClaimWorkFile(out.get())) out.reset(-1);
    }
    std::optional<RemoveUnlessKept> partial;
    // An unnamed file needs no guard because it vanishes when closed; only a named one must be
    // removed on failure.
    if (!temporary.isEmpty()) partial.emplace(temporary);

    bool kernelCopy = true;
    std::vector<char> buffer;
    for (;;) {
        CheckCancel();
        ssize_t n = -1;
        if (kernelCopy) {
            // With null offsets both descriptors' own offsets advance, so a switch to read and
            // write continues exactly where the kernel copy stopped.
            n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kChunk, 0);
            // Some file systems and kernels cannot; the plain way always can.
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
                kernelCopy = false;
                continue;
            }
            if (n < 0) Fail(errno, QStringLiteral("Cannot copy %1").arg(source));
        } else {
            if (buffer.empty()) buffer.resize(kChunk);
            n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Fail(errno, QStringLiteral("Cannot read %1").arg(source));
            // Loops over short writes and retries interrupted ones until the whole piece is
            // written.
            for (ssize_t written = 0; written < n;) {
                const ssize_t w = ::write(out.get(), buffer.data() + written, size_t(n - written));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) Fail(errno, QStringLiteral("Cannot write %1").arg(target));
                written += w;
            }
        }
        if (n == 0) break;
        m_done.bytes += uint64_t(n);
        Report(source);
    }

    // Mode and times come from the source's fstat and are applied to the descriptor before the
    // copy gets its name.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0)
        Fail(errno, QStringLiteral("Cannot set the attributes of %1").arg(target));
    // Flushed before the copy becomes visible, so a named target is always complete on disk.
    if (sync && ::fsync(out.get()) != 0) Fail(errno, QStringLiteral("Cannot write %1").arg(target));
    CheckCancel();
    // An unnamed file is given a work name only now, once complete; a taken name is retried up to
    // about a hundred times.
    for (int attempt = 0; temporary.isEmpty(); ++attempt) {
        const QString name = TemporaryName(target);
        const int error = LinkUnnamedFile(out.get(), name);
        if (error == 0) {
            temporary = name;
            partial.emplace(temporary);
        } else if (error != EEXIST || attempt > 100) {
            Fail(error, QStringLiteral("Cannot create %1").arg(target));
        }
    }
    // The lock stays until the copy has its name: a complete work file
    // nobody holds would look abandoned.
    const Descriptor holder(::dup(out.get()));
    if (const int error = out.close()) Fail(error, QStringLiteral("Cannot write %1").arg(target));
    if (const int error = Rename(temporary, target, replace))
        Fail(error, QStringLiteral("Cannot create %1").arg(target));
    // temporary is never empty by now, so partial is always engaged and the work name survives as
    // the target.
    partial->keep();
    Record(source, target, st.st_dev, st.st_ino);
    if (sync) SyncFolder(ParentOf(target));
}

void CopyJob::CopyLink(const QString& source, const QString& target, bool replace, bool sync) {
    struct stat st {};
    if (!Lstat(source, st)) Fail(errno, QStringLiteral("Cannot read %1").arg(source));
    // A link's st_size is the length of what it points to, or zero on some file systems, then 4096
    // is used; for "../x" the buffer is 5 bytes and n is 4.
    QByteArray link(qsizetype(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(Native(source).constData(), link.data(), size_t(link.size()));
    if (n < 0) Fail(errno, QStringLiteral("Cannot read %1").arg(source));
    // readlink writes no terminator; the truncate leaves QByteArray's own terminator after the n
    // bytes, so constData is a proper C string.
    link.truncate(n);

    QString temporary;
    // The link is made under a work name and renamed, so the replace or no-replace rule of Rename
    // applies to links as it does to files.
    for (int attempt = 0;; ++attempt) {
        temporary = TemporaryName(target);
        if (::symlink(link.constData(), Native(temporary).constData()) == 0) break;
        if (errno != EEXIST || attempt > 100) Fail(errno, QStringLiteral("Cannot create %1").arg(target));
    }
    RemoveUnlessKept partial(temporary);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // The link's own times; some file systems keep none, which is no loss.
    ::utimensat(AT_FDCWD, Native(temporary).constData(), times, AT_SYMLINK_NOFOLLOW);
    if (const int error = Rename(temporary, target, replace))
        Fail(error, QStringLiteral("Cannot create %1").arg(target));
    partial.keep();
    Record(source, target, st.st_dev, st.st_ino);
    if (sync) SyncFolder(ParentOf(target));
}

} // namespace qel
