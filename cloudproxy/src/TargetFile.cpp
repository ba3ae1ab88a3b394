#include "TargetFile.h"

#include "DocumentsClient.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <fstream>
#include <random>

namespace nubridge {

namespace {

[[noreturn]] void throwFileError(const std::string& what, const std::string& path) {
    throw ServiceError(what + " " + path + ": " + std::strerror(errno));
}

// mkstemp makes the file private; a downloaded file gets the permissions any
// new file of the user would get.
mode_t permissionsForNewFiles() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 0644;
}

constexpr char kWorkPrefix[] = ".nubridge-";

int lockRetrying(int fd, int operation) {
    int result;
    do
        result = flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

// Locks the temporary file for its whole life (a sweep removes only what it
// can lock) and says whether it still has its name: a sweep may have taken
// it between its creation and the lock. A file system without locks leaves
// it unlocked, and unswept.
bool claim(int fd) {
    if (lockRetrying(fd, LOCK_EX) != 0) return true;
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

bool isWorkName(const char* name) {
    if (std::strncmp(name, kWorkPrefix, sizeof kWorkPrefix - 1) != 0) return false;
    const char* rest = name + sizeof kWorkPrefix - 1;
    if (std::strlen(rest) != 6) return false;
    for (; *rest; ++rest)
        if (!std::isalnum(static_cast<unsigned char>(*rest))) return false;
    return true;
}

} // namespace

std::string TargetFile::folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void TargetFile::removeAbandoned(const std::string& folder) {
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return;
    }
    while (const dirent* e = readdir(dir)) {
        if (!isWorkName(e->d_name)) continue;
        int fd = openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {}, named {};
        // Only while locked here and only if the name is still that file: a
        // writer that made it meanwhile waits for the lock and then finds
        // its name gone.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
            lockRetrying(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            unlinkat(dirFd, e->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

TargetFile::TargetFile(const std::string& path) : m_path(path) {
    auto slash = path.rfind('/');
    if (path.empty() || slash == path.size() - 1) throw ServiceError("Not a file name: " + path);
    m_fd = open(folderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (m_fd >= 0) {
        claim(m_fd);
    } else {
        for (int attempt = 0; m_fd < 0; ++attempt) {
            m_temporary = workName();
            m_fd = mkostemp(m_temporary.data(), O_CLOEXEC);
            if (m_fd < 0) throwFileError("Could not create", path);
            if (!claim(m_fd) && attempt < 100) {
                close(m_fd);
                m_fd = -1;
            }
        }
    }
    fchmod(m_fd, permissionsForNewFiles());
}

// A fixed short name: the target's own may already be as long as a name can be.
std::string TargetFile::workName() const {
    auto slash = m_path.rfind('/');
    return (slash == std::string::npos ? std::string() : m_path.substr(0, slash + 1)) + kWorkPrefix + "XXXXXX";
}

TargetFile::~TargetFile() {
    if (m_fd >= 0) {
        close(m_fd);
        if (!m_temporary.empty()) unlink(m_temporary.c_str());
    }
}

void TargetFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(m_fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwFileError("Could not write", m_path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void TargetFile::commit() {
    if (fsync(m_fd) != 0) throwFileError("Could not write", m_path);
    if (m_temporary.empty()) linkUnnamed();
    // The lock stays until the file has its name: a complete temporary file
    // nobody holds would look abandoned.
    const int holder = dup(m_fd);
    const int closed = close(m_fd);
    m_fd = -1;
    const int renamed = closed == 0 ? std::rename(m_temporary.c_str(), m_path.c_str()) : -1;
    const int saved = errno;
    if (renamed != 0) unlink(m_temporary.c_str());
    if (holder >= 0) close(holder);
    errno = saved;
    if (closed != 0) throwFileError("Could not write", m_path);
    if (renamed != 0) throwFileError("Could not create", m_path);
    int folder = open(folderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

// The complete file gets a work name, never an existing one, from which it is
// renamed over the target.
void TargetFile::linkUnnamed() {
    static thread_local std::minstd_rand random(std::random_device{}());
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    for (int attempt = 0;; ++attempt) {
        std::string name = workName();
        for (auto i = name.size() - 6; i < name.size(); ++i)
            name[i] = letters[random() % (sizeof letters - 1)];
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_temporary = name;
            return;
        }
        if (errno != EEXIST || attempt > 100) throwFileError("Could not create", m_path);
    }
}

} // namespace nubridge
