#pragma once

#include <QString>

#include <sys/stat.h>

#include <cstdint>
#include <functional>

namespace qel {

// Removes files: either with the ordinary deletion, or by shredding them
// (overwrite the whole content with one or three patterns through
// write-through I/O, rename ten times so the name is gone too, then delete).
//
// The pattern buffers are shared by every shredder of the process and live
// while any shredder does, so a batch prepares them once; the count and the
// buffers are guarded, since shredders live on several threads. Overwriting
// reaches only the blocks the file system gives back for the file: copies on
// SSDs, copy-on-write file systems and snapshots can survive.
class TShredFile {
public:
    static constexpr size_t kPatternSize = 262144;

    // deletionMode 1 shreds, anything else deletes; shredMode 1 is three passes.
    TShredFile(int deletionMode, int shredMode);
    ~TShredFile();
    TShredFile(const TShredFile&) = delete;
    TShredFile& operator=(const TShredFile&) = delete;

    // Removes `path` of the given size and attributes (attr:: bits). Raises
    // qel_exception. overwriteStarted() tells afterwards whether the
    // content was touched, so a caller knows whether the data is still there.
    //
    // The file is worked on through what the name held when the call began:
    // with `expected`, only that version of the file (same inode, size and
    // times). Shredding refuses anything but regular files and symbolic links
    // (a link is removed, never followed) and a file with other names (hard
    // links), whose content would go too. A name that another program
    // filled with a new file meanwhile is never renamed or deleted, and a
    // file someone opened while it was overwritten stays where it is.
    //
    // `beforeOverwrite`, when given, is called with the file's status just
    // before the first byte is overwritten (after every check); what it
    // raises stops the shredding with the file untouched.
    void ShredFile(const QString& path, int64_t size, uint32_t attributes, const struct stat* expected = nullptr,
                   const std::function<void(const struct stat&)>& beforeOverwrite = {});
    void ShredFileByPath(const QString& path);
    bool overwriteStarted() const { return m_overwriteStarted; }
    // Whether the last call stopped because another program opened (or
    // made longer) the file while it was overwritten: it stays in place,
    // holding overwritten data and whatever that program writes.
    bool openedMeanwhile() const { return m_openedMeanwhile; }

    int deletionMode() const { return m_deletionMode; }
    int shredMode() const { return m_shredMode; }

    // The byte value of the third pass for this shredder (tests).
    uint8_t thirdPatternByte() const;

    // Test seam: called before the open, each write and the final delete;
    // a nonzero errno return makes that step fail with it.
    enum class Step { Open, Write, Delete };
    using FaultHook = std::function<int(Step, const QString& path, int64_t offset, size_t length)>;
    static void SetFaultHookForTesting(FaultHook hook);

private:
    void Overwrite(int fd, const QString& path, int64_t offset, int64_t length);
    static int Fault(Step step, const QString& path, int64_t offset = 0, size_t length = 0);

    int m_deletionMode;
    int m_shredMode;
    bool m_overwriteStarted = false;
    bool m_openedMeanwhile = false;
};

// Removes an empty folder; when it is not empty (yet), waits 500 ms and tries
// once more. Returns whether it is gone; errno tells why not.
bool RemoveFolder(const QString& path);

} // namespace qel
