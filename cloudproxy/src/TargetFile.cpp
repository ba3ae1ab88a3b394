#include "TargetFile.h"

#include "DocumentsClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace nubridge {

namespace {

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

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

} // namespace

TargetFile::TargetFile(const std::string& path) : m_path(path) {
    auto slash = path.rfind('/');
    if (path.empty() || slash == path.size() - 1) throw ServiceError("Not a file name: " + path);
    // A fixed short name: the target's own may already be as long as a name can be.
    m_temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".nubridge-XXXXXX";
    m_fd = mkostemp(m_temporary.data(), O_CLOEXEC);
    if (m_fd < 0) throwFileError("Could not create", path);
    fchmod(m_fd, permissionsForNewFiles());
}

TargetFile::~TargetFile() {
    if (m_fd >= 0) {
        close(m_fd);
        unlink(m_temporary.c_str());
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
    if (close(m_fd) != 0) {
        m_fd = -1;
        unlink(m_temporary.c_str());
        throwFileError("Could not write", m_path);
    }
    m_fd = -1;
    if (std::rename(m_temporary.c_str(), m_path.c_str()) != 0) {
        int saved = errno;
        unlink(m_temporary.c_str());
        errno = saved;
        throwFileError("Could not create", m_path);
    }
    int folder = open(folderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

} // namespace nubridge
