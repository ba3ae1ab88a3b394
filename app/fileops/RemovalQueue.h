#pragma once

#include "platform/TNTHandle.h"

#include <QString>

#include <sys/stat.h>

#include <cstdint>
#include <vector>

namespace qel {

class TShredFile;

// Plaintexts whose encrypted copies are complete but not yet known to be on
// the disk. Flushing each copy on its own costs a disk flush per file, which
// is most of the time of a folder of small files; the queue flushes the file
// systems once for many files and only then removes their plaintexts. Until
// then both forms exist, so a crash at any moment leaves a whole copy.
//
// A failure while flushing handles the failing file as a one-file encryption
// would (its output goes when its plaintext is still whole, stays when
// overwriting began), and takes the outputs of the files after it back, so
// they are as they were. Used on one thread.
class RemovalQueue {
public:
    explicit RemovalQueue(TShredFile& shredder, size_t capacity = 256);
    // Outputs still queued are removed: their plaintexts stay as they were.
    ~RemovalQueue();
    RemovalQueue(const RemovalQueue&) = delete;
    RemovalQueue& operator=(const RemovalQueue&) = delete;

    // `before`: the plaintext's status as it was encrypted; `written`, when
    // given, the output's, which its name must still hold when the
    // plaintext goes; `fd`, when given, an open descriptor of the output,
    // through which the mark that shredding begins is written (and which
    // keeps the output locked as work in progress).
    void Add(const QString& output, const QString& source, const struct stat& before,
             const struct stat* written = nullptr, TNTHandle fd = TNTHandle());
    bool full() const { return m_items.size() >= m_capacity; }
    bool empty() const { return m_items.empty(); }
    // Raises qel_exception with the failing file's message.
    void Flush();

    // Test seam: counts the file-system flushes.
    static int syncCountForTesting();

private:
    struct Item {
        QString output;
        QString source;
        struct stat before;
        bool hasWritten;
        struct stat written;
        TNTHandle fd;
    };
    void SyncFileSystems();
    bool FileByFile() const;

    TShredFile& m_shredder;
    size_t m_capacity;
    std::vector<Item> m_items;
};

// Removes a plaintext whose encrypted copy `output` is on the disk. Refuses
// (32) a plaintext that another program holds open or that changed since it
// was encrypted (`before`), and an output that is gone or (with `written`)
// is no longer the file that was written; then shreds. Before overwriting
// begins a failure removes the output (the plaintext is whole); after, the
// output stays and the message says where it is.
void RemovePlaintext(TShredFile& shredder, const QString& output, const QString& source, const struct stat& before,
                     const struct stat* written = nullptr);

} // namespace qel
