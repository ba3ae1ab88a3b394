// A downloaded file comes into being whole or not at all: the content goes to
// a temporary file beside the target, which replaces the target only after it
// has been flushed to disk. A broken transfer leaves an existing file as it
// was, and a cut download never deletes the original before the copy is safe.
//
// The temporary file has no name while it is written where the file system
// can make such a file, so a killed process leaves nothing; elsewhere it is a
// hidden ".nubridge-XXXXXX" that its writer keeps locked, and the next
// download into the folder removes such names that nobody holds.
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
    // The descriptor of the file being written, for the space left beside it.
    int descriptor() const { return m_fd; }

    // The folder a file of `path` goes into.
    static std::string folderOf(const std::string& path);
    // Removes the temporary files of killed downloads from `folder`.
    static void removeAbandoned(const std::string& folder);

private:
    std::string workName() const;
    void linkUnnamed();

    std::string m_path;
    std::string m_temporary;
    int m_fd = -1;
};

} // namespace nubridge
