/*
 * Wraps a POSIX file descriptor for whole-buffer reads and writes. Each failure is recorded in
 * m_lastError as a system or module error code. OpenRead, CreateWrite and Borrow each call Close
 * first, so one object can be reused without leaking its previous descriptor. A descriptor from
 * Borrow is not owned: Close forgets it without closing it, and Size returns the size given to
 * Borrow without calling fstat. Read and Write loop until every byte has moved or a call fails,
 * and return the count actually transferred. ReadAt reads at an explicit offset and reports its
 * error through a parameter instead of a member.
 */
#include "qel/FileIO.h"

#include "Internal.h"
#include "qel/ErrorCodes.h"
#include "qel/SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel {

bool FileIO::OpenRead(const char* path, bool sequential) {
    // Close also resets m_knownSize to -1, so a size left by an earlier Borrow cannot leak into
    // this file.
    Close();
    m_path = path;
    // Without O_NONBLOCK opening a pipe waits for a writer that may never come.
    m_fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_fd < 0) {
        m_lastError = PathErrorCode(errno, path);
        return false;
    }
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A folder, pipe or device is not a file to read (the system refuses
        // to open a folder as such).
        Close();
        // A failed fstat and a non-regular file both report this same code, because errno is not
        // consulted here.
        m_lastError = syserr::kAccessDenied;
        return false;
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    // Offset 0 with length 0 covers the whole file; the advice is only a hint, so its result is
    // ignored.
    if (sequential) ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

void FileIO::Borrow(int fd, int64_t size) {
    Close();
    m_fd = fd;
    // Close sees m_owned false, drops the descriptor without closing it, and sets m_owned back to
    // true.
    m_owned = false;
    m_knownSize = size;
}

bool FileIO::CreateWrite(const char* path, unsigned mode) {
    Close();
    m_path = path;
    m_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (m_fd < 0) {
        // A folder gives kAccessDenied here, matching how OpenRead rejects non-regular files.
        m_lastError = errno == EISDIR ? syserr::kAccessDenied : PathErrorCode(errno, path);
        return false;
    }
    // A file that existed keeps its old mode through O_TRUNC; plaintext must
    // not land in a file others may read.
    ::fchmod(m_fd, static_cast<mode_t>(mode));
    return true;
}

void FileIO::RecordShortTransfer(const char* what, uint32_t done, uint32_t wanted, int errnoValue) {
    // An errnoValue of 0 means a read hit end of file with no OS error, which is reported as
    // err::kFileIo.
    m_lastError = errnoValue ? ErrnoToSystemCode(errnoValue) : err::kFileIo;
    DebugOutput("%s %u bytes, wanted %u bytes (%u).", what, done, wanted, m_lastError);
}

uint32_t FileIO::Read(void* buffer, uint32_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::read(m_fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file. For example, asking for 100 bytes of a 60-byte file returns 60
        // and sets err::kFileIo.
        if (n <= 0) {
            RecordShortTransfer("ReadFile read", done, count, n < 0 ? errno : 0);
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    return done;
}

uint32_t FileIO::ReadAt(void* buffer, uint32_t count, uint64_t offset, uint32_t& error) const {
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    error = 0;
    while (done < count) {
        // pread leaves the shared file position alone, and offset + done resumes right after the
        // bytes already read.
        ssize_t n = ::pread(m_fd, p + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? ErrnoToSystemCode(errno) : err::kFileIo;
            DebugOutput("ReadFile read %u bytes, wanted %u bytes (%u).", done, count, error);
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    return done;
}

uint32_t FileIO::Write(const void* buffer, uint32_t count) {
    auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(m_fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that moves zero bytes has no errno, so it is recorded as ENOSPC.
            RecordShortTransfer("WriteFile wrote", done, count, n < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    return done;
}

int64_t FileIO::Size() {
    // This is non-negative only after Borrow was given a non-negative size; otherwise the size
    // comes from fstat.
    if (m_knownSize >= 0) return m_knownSize;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        m_lastError = ErrnoToSystemCode(errno);
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

bool FileIO::Close() {
    m_knownSize = -1;
    if (m_fd < 0) return true;
    if (!m_owned) {
        m_fd = -1;
        m_owned = true;
        return true;
    }
    int rc = ::close(m_fd);
    m_fd = -1;
    // The descriptor is forgotten whatever close returns, and an EINTR result still reports
    // success.
    if (rc != 0 && errno != EINTR) {
        m_lastError = ErrnoToSystemCode(errno);
        return false;
    }
    return true;
}

} // namespace qel
