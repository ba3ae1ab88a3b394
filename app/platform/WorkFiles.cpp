#include "platform/WorkFiles.h"

#include "core/NativeName.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qel {

namespace {

std::atomic<bool> g_namedForTesting{false};
// Whether linking a descriptor itself may work here; false once refused.
std::atomic<bool> g_direct{true};

int LockRetrying(int fd, int operation) {
    int result;
    do
        result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

// Removes everything inside the open folder `dirFd` (which it closes), never
// following a link.
void EmptyFolder(int dirFd) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (::unlinkat(dirFd, e->d_name, 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
        const int inner = ::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        EmptyFolder(inner);
        ::unlinkat(dirFd, e->d_name, AT_REMOVEDIR);
    }
    ::closedir(dir);
}

// Calls `remove` for each entry of `folder` of the wanted kind with a work
// name that this user owns and nobody holds, with the entry locked and the
// name proven to still be it; counts the entries it removed.
int ForEachAbandoned(const QString& folder, bool folders, const std::function<bool(const QString&)>& isWorkName,
                     const std::function<bool(int dirFd, const char* name, int fd)>& remove) {
    const int dirFd = ::open(NativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    const unsigned char kind = folders ? DT_DIR : DT_REG;
    int removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        if ((e->d_type != kind && e->d_type != DT_UNKNOWN) || !isWorkName(PathFromNative(e->d_name))) continue;
        const int fd = ::openat(dirFd, e->d_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folders ? O_DIRECTORY : 0));
        if (fd < 0) continue;
        struct stat held {}, named {};
        // Removed only while locked here, and only if the name still is what
        // was locked: a writer that made it meanwhile waits for the lock and
        // then sees that its name is gone.
        if (::fstat(fd, &held) == 0 && (folders ? S_ISDIR(held.st_mode) : S_ISREG(held.st_mode)) &&
            held.st_uid == ::geteuid() && LockRetrying(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino && remove(dirFd, e->d_name, fd))
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

} // namespace

void UseNamedWorkFilesForTesting(bool named) {
    g_namedForTesting = named;
}

void LinkThroughProcForTesting(bool proc) {
    g_direct = !proc;
}

int OpenUnnamedFile(const QString& folder, mode_t mode) {
    if (g_namedForTesting) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::open(NativePath(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

int LinkUnnamedFile(int fd, const QString& target) {
    const QByteArray native = NativePath(target);
    // Linking the descriptor itself (AT_EMPTY_PATH) spares a look-up of its
    // /proc entry for every file; the kernel allows it to a privileged
    // process, and newer kernels also to the one that opened the file.
    // Where it is refused, the /proc entry does it, from then on at once.
    if (g_direct.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", AT_FDCWD, native.constData(), AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL) return errno;
        g_direct.store(false, std::memory_order_relaxed);
    }
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, native.constData(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

bool ClaimWorkFile(int fd) {
    // Where the file system has no locks, the file stays unlocked, and a
    // sweep, which removes only what it could lock, leaves it alone.
    if (LockRetrying(fd, LOCK_EX) != 0) return true;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

int RemoveAbandonedWorkFiles(const QString& folder, const std::function<bool(const QString& name)>& isWorkName) {
    return ForEachAbandoned(folder, false, isWorkName,
                            [](int dirFd, const char* name, int) { return ::unlinkat(dirFd, name, 0) == 0; });
}

int RemoveAbandonedWorkFolders(const QString& parent, const std::function<bool(const QString& name)>& isWorkName) {
    return ForEachAbandoned(parent, true, isWorkName, [](int dirFd, const char* name, int fd) {
        const int inside = ::dup(fd);
        if (inside >= 0) EmptyFolder(inside);
        return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
    });
}

} // namespace qel
