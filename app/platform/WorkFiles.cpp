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

int LockRetrying(int fd, int operation) {
    int result;
    do
        result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

} // namespace

void UseNamedWorkFilesForTesting(bool named) {
    g_namedForTesting = named;
}

int OpenUnnamedFile(const QString& folder, mode_t mode) {
    if (g_namedForTesting) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::open(NativePath(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

int LinkUnnamedFile(int fd, const QString& target) {
    // Linking a descriptor itself (AT_EMPTY_PATH) needs a privilege; its
    // /proc entry does not.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, NativePath(target).constData(), AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
}

bool ClaimWorkFile(int fd) {
    // Where the file system has no locks, the file stays unlocked, and a
    // sweep, which removes only what it could lock, leaves it alone.
    if (LockRetrying(fd, LOCK_EX) != 0) return true;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

int RemoveAbandonedWorkFiles(const QString& folder, const std::function<bool(const QString& name)>& isWorkName) {
    const int dirFd = ::open(NativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    int removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.' || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)) continue;
        if (!isWorkName(PathFromNative(e->d_name))) continue;
        const int fd = ::openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {}, named {};
        // Removed only while locked here, and only if the name still is the
        // file that was locked: a writer that made it meanwhile waits for
        // the lock and then sees that its name is gone.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            LockRetrying(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino && ::unlinkat(dirFd, e->d_name, 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

} // namespace qel
