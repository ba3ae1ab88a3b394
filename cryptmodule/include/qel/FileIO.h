#pragma once

#include "qel/Export.h"

#include <cstdint>

namespace qel {

// Owner of one file descriptor with exact-length reads and writes. A short
// transfer is reported to the debug output; LastError() gives the failure as a
// system code (a short read at the end of the file, which sets no errno, is
// the module's "File I/O error.").
class QEL_API FileIO {
public:
    FileIO() = default;
    FileIO(const FileIO&) = delete;
    FileIO& operator=(const FileIO&) = delete;
    ~FileIO() { Close(); }

    // An existing regular file for reading; `sequential` hints the kernel to
    // read ahead. Anything else (a folder, a pipe, a device) is refused
    // without waiting for a writer.
    bool OpenRead(const char* path, bool sequential = true);
    // Works on a descriptor the caller owns and closes: Close() only lets go.
    // `size`, when known (not negative), answers Size() without asking again.
    void Borrow(int fd, int64_t size = -1);
    // Creates the file with `mode`, or truncates an existing one.
    bool CreateWrite(const char* path, unsigned mode = 0600);

    uint32_t Read(void* buffer, uint32_t count);
    // Positional read for several threads at once: the failure goes to
    // `error`, not into the object.
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, uint32_t& error) const;
    uint32_t Write(const void* buffer, uint32_t count);
    // The file's size, or -1 when the query fails.
    int64_t Size();
    // False when the system reports a failure on closing (a late write error).
    bool Close();

    bool IsOpen() const { return m_fd >= 0; }
    int Handle() const { return m_fd; }
    uint32_t LastError() const { return m_lastError; }

private:
    void RecordShortTransfer(const char* what, uint32_t done, uint32_t wanted, int errnoValue);

    int m_fd = -1;
    bool m_owned = true;
    int64_t m_knownSize = -1;
    uint32_t m_lastError = 0;
    const char* m_path = nullptr;
};

} // namespace qel
