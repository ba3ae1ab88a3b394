// A downloaded file comes into being whole or not at all: the content goes to
// a temporary file beside the target, which replaces the target only after it
// has been flushed to disk. A broken transfer leaves an existing file as it
// was, and a cut download never deletes the original before the copy is safe.
#pragma once

#include <cstddef>
#include <string>

namespace nubridge {

class TargetFile {
public:
    // Throws ServiceError when the temporary file cannot be made.
    explicit TargetFile(const std::string& path);
    ~TargetFile();
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;

    void write(const char* data, std::size_t size);
    void commit();

private:
    std::string m_path;
    std::string m_temporary;
    int m_fd = -1;
};

} // namespace nubridge
