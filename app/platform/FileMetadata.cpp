/*
 * Maps Linux file metadata onto Windows-style attribute bits, times and permissions, and tests
 * whether anyone else has a file open, first by a write lease and then, where no lease is
 * possible, by scanning /proc for descriptors. It also provides a rename that never replaces an
 * existing name, a flush of a file and its folder, and a byte copy between descriptors. The
 * metadata calls raise qel_exception through ThrowErrno, while the lease, rename and copy helpers
 * return errno values or false and leave the decision to the caller.
 */
#include "platform/FileMetadata.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "platform/TNTHandle.h"

#include <qel/SystemError.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel {

namespace {

QByteArray Native(const QString& path) {
    return qel::NativePath(path);
}

// The message reads "operation(path)"; ENOENT is marked as a missing folder only when the parent
// is absent too, so "/a/b/c" with "/a/b" gone reads differently from a missing "c" alone.
[[noreturn]] void ThrowErrno(int error, const char* operation, const QString& path) {
    // ENOENT of a missing folder reads as "path not found".
    const bool folderMissing = error == ENOENT && !qel::Exists(qel::ParentPath(path));
    throw qel_exception::FromErrno(error, QStringLiteral("%1(%2)").arg(QLatin1String(operation), path), folderMissing);
}

// Compares device and inode after following links, so a /proc/<pid>/fd/<n> link matches the file
// it points to even if that file was renamed after it was opened.
bool SameFile(const char* candidate, const struct stat& target) {
    struct stat st {};
    return ::stat(candidate, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

} // namespace

bool IsHiddenName(const QString& fileName) {
    return fileName.startsWith(u'.');
}

bool IsTemporaryName(const QString& fileName) {
    // Endings are tested before beginnings; "notes.txt~" matches by ending, ".~lock.report.odt#"
    // by beginning, and "a.tmp.txt" matches neither.
    static const char* const kEndings[] = {"~", ".swp", ".swx", ".part", ".crdownload", ".tmp"};
    static const char* const kBeginnings[] = {".~lock.", ".#", ".goutputstream-"};
    for (const char* e : kEndings) {
        if (fileName.endsWith(QLatin1String(e))) return true;
    }
    for (const char* b : kBeginnings) {
        if (fileName.startsWith(QLatin1String(b))) return true;
    }
    return false;
}

uint32_t GetFileAttributes(const QString& path) {
    struct stat st {};
    // lstat, not stat, so a final symbolic link is described itself rather than its target.
    if (::lstat(Native(path).constData(), &st) != 0) ThrowErrno(errno, "GetFileAttributes", path);
    uint32_t attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= attr::kReparsePoint;
        struct stat target {};
        // A dangling link makes stat fail and simply leaves the directory bit off, with no error
        // raised.
        if (::stat(Native(path).constData(), &target) == 0 && S_ISDIR(target.st_mode)) attributes |= attr::kDirectory;
    } else {
        if (S_ISDIR(st.st_mode)) attributes |= attr::kDirectory;
        // Only non-links get the read-only bit, because the mode of a link itself carries no
        // meaning here.
        if (!(st.st_mode & S_IWUSR)) attributes |= attr::kReadOnly;
    }
    const QString name = QFileInfo(path).fileName();
    if (IsHiddenName(name)) attributes |= attr::kHidden;
    if (IsTemporaryName(name)) attributes |= attr::kTemporary;
    // kNormal appears only when no other bit is set: a writable "a.txt" gives 0 and so kNormal,
    // while a read-only ".rc" gives kReadOnly|kHidden = 0x3 without it.
    return attributes ? attributes : attr::kNormal;
}

void SetFileAttributes(const QString& path, uint32_t attributes) {
    struct stat st {};
    const QByteArray native = Native(path);
    if (::stat(native.constData(), &st) != 0) ThrowErrno(errno, "SetFileAttributes", path);
    // 07777 keeps setuid, setgid and sticky along with the permission bits and drops the file
    // type, so chmod gets back exactly what it may set.
    mode_t mode = st.st_mode & 07777;
    // Only the owner's write bit moves: 0644 with kReadOnly becomes 0444, and clearing it restores
    // 0644, while the group and other write bits are never given back.
    mode = (attributes & attr::kReadOnly) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
    // chmod runs only when the mode actually changes; stat follows links, so a link's target is
    // the one changed.
    if (mode != (st.st_mode & 07777) && ::chmod(native.constData(), mode) != 0)
        ThrowErrno(errno, "SetFileAttributes", path);
}

FileTimes GetFileTimes(const QString& path) {
    struct stat st {};
    if (::stat(Native(path).constData(), &st) != 0) ThrowErrno(errno, "GetFileTime", path);
    return FileTimes{st.st_atim, st.st_mtim};
}

void SetFileTimes(const QString& path, const FileTimes& times) {
    const timespec both[2] = {times.lastAccess, times.lastWrite};
    // Flags 0 make utimensat follow a final symbolic link and set both times to the nanosecond.
    if (::utimensat(AT_FDCWD, Native(path).constData(), both, 0) != 0) ThrowErrno(errno, "SetFileTime", path);
}

void CopyAttributesAndTimes(const QString& from, const QString& to) {
    struct stat st {};
    if (::stat(Native(from).constData(), &st) != 0) ThrowErrno(errno, "GetFileAttributes", from);
    SetFileTimes(to, FileTimes{st.st_atim, st.st_mtim});
    if (::chmod(Native(to).constData(), st.st_mode & 07777) != 0) ThrowErrno(errno, "SetFileAttributes", to);
}

// The caller's own process is included in the scan, and processes whose fd folder cannot be opened
// are skipped, so they never count as holders; a file that cannot be stat'ed gives false.
bool FileIsOpenByAnyProcess(const QString& path) {
    struct stat target {};
    if (::stat(Native(path).constData(), &target) != 0) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (!found) {
        const dirent* process = ::readdir(proc);
        if (!process) break;
        const char* pid = process->d_name;
        // Only numeric entries are processes; names such as "self" or "sys" start with a letter
        // and are passed over.
        if (*pid < '0' || *pid > '9') continue;
        const QByteArray fdDir = QByteArray("/proc/") + pid + "/fd";
        DIR* fds = ::opendir(fdDir.constData());
        if (!fds) continue; // gone, or another user's process
        while (const dirent* fd = ::readdir(fds)) {
            // Skips "." and "..", which are not descriptors.
            if (fd->d_name[0] == '.') continue;
            if (SameFile((fdDir + '/' + fd->d_name).constData(), target)) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

namespace {

// While we hold a lease, another process opening the file makes the kernel
// signal us, with SIGIO unless told otherwise, and SIGIO ends a program that
// does not handle it. The lease here is only a question asked and let go at
// once; its signal tells us nothing, so it is ignored (unless the program
// has a use of its own for SIGIO).
void IgnoreLeaseBreakSignal() {
    // call_once makes the check run a single time per process even when threads race; a SIGIO
    // handler the program already installed is left untouched.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGIO, SIG_IGN);
    });
}

} // namespace

uint32_t ExclusiveOpenCheck(const QString& path) {
    IgnoreLeaseBreakSignal();
    const QByteArray native = Native(path);
    // O_NONBLOCK keeps this open from waiting on a lease that another process holds, and from
    // blocking on a FIFO or device.
    TNTHandle fd(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.IsValid()) {
        const int error = errno;
        // A denied open cannot take a lease, so the answer comes from the /proc scan alone, for
        // example for another user's file with mode 0600.
        if (error == EACCES || error == EPERM) return FileIsOpenByAnyProcess(path) ? syserr::kSharingViolation : 0;
        const bool folderMissing = error == ENOENT && !qel::Exists(qel::ParentPath(path));
        // Other failures are returned as a system code rather than raised.
        return ErrnoToSystemCode(error, folderMissing);
    }
    // The kernel grants a write lease only when no other descriptor has the file open; it is let
    // go at once because only the grant matters.
    if (::fcntl(fd.Get(), F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd.Get(), F_SETLEASE, F_UNLCK);
        return 0;
    }
    // EAGAIN or EBUSY means another opener exists, which is the sharing case.
    if (errno == EAGAIN || errno == EBUSY) return syserr::kSharingViolation;
    // No lease possible here (not the owner, no lease support, not a regular
    // file): look for other holders instead. Our own probe must not count.
    fd.Close();
    return FileIsOpenByAnyProcess(path) ? syserr::kSharingViolation : 0;
}

int TakeWriteLease(int fd) {
    IgnoreLeaseBreakSignal();
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return 0;
    // EBUSY is folded into EAGAIN so callers test a single code for "open elsewhere"; EACCES,
    // EINVAL and the like pass through unchanged.
    return errno == EBUSY ? EAGAIN : errno;
}

// A failed query returns -1, which also differs from F_WRLCK and therefore reads as broken.
bool WriteLeaseBroken(int fd) {
    // While a break is pending the query answers with the lease it is being
    // broken to.
    return ::fcntl(fd, F_GETLEASE) != F_WRLCK;
}

void ReleaseLease(int fd) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
}

// RENAME_NOREPLACE makes the kernel refuse a taken name with EEXIST in one step; EINVAL or ENOSYS
// means the file system or kernel lacks the flag.
int RenameNoReplace(const QString& from, const QString& to) {
    const QByteArray source = Native(from), target = Native(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) return error;
    // File systems without the no-replace flag: a hard link refuses a taken
    // name for files; folders are tested first, then renamed.
    struct stat st {};
    // A source that lstat cannot read falls through to the folder branch, where rename then
    // reports the error.
    if (::lstat(source.constData(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // link fails with EEXIST when the new name is taken, so "b" is never overwritten; the old
        // name is removed only after the new one exists.
        if (::link(source.constData(), target.constData()) != 0) return errno;
        ::unlink(source.constData());
        return 0;
    }
    if (qel::EntryExists(to)) return EEXIST;
    return ::rename(source.constData(), target.constData()) == 0 ? 0 : errno;
}

// The file is flushed before its folder, so its contents are on disk before the entry that names
// it.
void SyncFileAndFolder(const QString& path) {
    {
        TNTHandle fd(::open(Native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd.IsValid()) ThrowErrno(errno, "FlushFileBuffers", path);
        if (::fsync(fd.Get()) != 0) ThrowErrno(errno, "FlushFileBuffers", path);
    }
    const QString folder = qel::ParentPath(path);
    TNTHandle dir(::open(Native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.IsValid()) ThrowErrno(errno, "FlushFileBuffers", folder);
    // Some file systems cannot sync a directory; the file itself is safe then.
    if (::fsync(dir.Get()) != 0 && errno != EINVAL) ThrowErrno(errno, "FlushFileBuffers", folder);
}

// Both positions start at `offset` and are advanced by copy_file_range itself, so a switch to the
// manual path carries on from exactly where the kernel stopped.
bool CopyFileBytes(int from, int to, off_t offset, off_t length) {
    off_t in = offset, out = offset;
    bool kernel = true;
    while (length > 0) {
        if (kernel) {
            // The kernel may copy fewer bytes than asked; the loop repeats until `length` reaches
            // zero.
            const ssize_t n = ::copy_file_range(from, &in, to, &out, size_t(length), 0);
            if (n > 0) {
                length -= n;
                continue;
            }
            if (n == 0) {
                errno = EIO; // the source ended first
                return false;
            }
            // These codes mean the kernel cannot copy between these two descriptors, for example
            // EXDEV across file systems; the manual path is then used for the rest of the copy,
            // while any other error ends it.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EBADF) return false;
            kernel = false;
        }
        char buffer[65536];
        // At most 64 KiB per round: a length of 100000 reads 65536 bytes, then 34464.
        const ssize_t r = ::pread(from, buffer, size_t(std::min<off_t>(length, off_t(sizeof buffer))), in);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return false;
        }
        // A short write counts as a failure.
        if (::pwrite(to, buffer, size_t(r), out) != r) return false;
        in += r, out += r, length -= r;
    }
    return true;
}

} // namespace qel
