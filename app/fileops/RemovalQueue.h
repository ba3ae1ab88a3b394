#pragma once

#include "platform/TNTHandle.h"

#include <QString>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace qel {

class FileOpsHost;
class TShredFile;

// Sources whose outputs are complete but not yet known to be on the disk:
// the plaintexts of encryptions and the encrypted files of decryptions.
// Flushing each output on its own costs a disk flush per file, which is most
// of the time of a folder of small files; the queue flushes the file systems
// once for many files, then the marks that the irreversible step begins
// (shredding a plaintext, deleting an encrypted file), and only then removes
// the sources, in the order the files came. Until then both forms exist, so
// a crash at any moment leaves a whole copy.
//
// A failure while flushing handles the failing file as a one-file operation
// would (an encryption's output goes when its plaintext is still whole,
// stays when overwriting began; a decryption's plaintext goes when the
// encrypted file cannot), and takes the outputs of the files after it back,
// so they are as they were. Used on one thread.
//
// With a host (the batch's), each file counts as done (StepProgress) once its
// source is gone, so the progress follows what is finished; and a stop the
// host asks for ends a flush before the next plaintext is shredded: the
// encryptions still queued are taken back (their encrypted copies go, their
// plaintexts stay as they were) and the flush raises 1223. Such a queue
// holds its files for a fifth of a second at most, so that the progress
// moves and a stop ends the batch soon, however many files it holds.
class RemovalQueue {
public:
    static constexpr std::chrono::milliseconds kMaxHold{200};

    explicit RemovalQueue(TShredFile& shredder, size_t capacity = 1024, FileOpsHost* host = nullptr);
    // Outputs still queued are removed: their sources stay as they were.
    // Folders whose removals were not yet flushed are flushed.
    ~RemovalQueue();
    RemovalQueue(const RemovalQueue&) = delete;
    RemovalQueue& operator=(const RemovalQueue&) = delete;

    // An encryption. `before`: the plaintext's status as it was encrypted;
    // `written`, when given, the output's, which its name must still hold
    // when the plaintext goes; `fd`, when given, an open descriptor of the
    // output, through which the mark that shredding begins is written (and
    // which keeps the output locked as work in progress).
    void Add(const QString& output, const QString& source, const struct stat& before,
             const struct stat* written = nullptr, TNTHandle fd = TNTHandle());
    // A decryption: the plaintext `output` (`written`, open on `fd`) is
    // complete; the encrypted file `source` (what its name held as it was
    // read: `before`; open on `input`) goes once the plaintext and the mark
    // that it is complete are on the disk.
    // `bytes`: the size of the encrypted file.
    void AddDecrypted(const QString& output, const QString& source, const struct stat& before,
                      const struct stat& written, TNTHandle fd, TNTHandle input, int64_t bytes);
    bool full() const;
    bool empty() const { return m_items.empty(); }
    // True when the queue counts its files' progress for the host.
    bool countsProgress() const { return m_host != nullptr; }
    // How many files were ever queued.
    uint64_t added() const { return m_added; }
    // Raises qel_exception with the failing file's message. The removals
    // (and the shredder's renames) reach the disk by the end of the batch:
    // a flush within it (`endOfBatch` false) leaves its folders to the next
    // flush of their file system, which takes them along, or to the last.
    void Flush(bool endOfBatch = true);

    // Test seams: count the file-system flushes and the folder flushes.
    static int syncCountForTesting();
    static int folderSyncCountForTesting();

private:
    struct Item {
        QString output;
        QString source;
        struct stat before;
        bool hasWritten;
        struct stat written;
        TNTHandle fd;
        bool decrypting = false;
        TNTHandle input;
    };
    void SyncFileSystems();
    void SyncRemovals(const std::set<QString>& folders);
    bool FileByFile() const;
    bool StopBeforeShredding() const;
    // Removes the outputs of items [from, end): their sources stay.
    static void TakeBack(const std::vector<Item>& items, size_t from);
    static void RemoveEncrypted(Item& item);

    TShredFile& m_shredder;
    size_t m_capacity;
    FileOpsHost* m_host;
    uint64_t m_added = 0;
    // When the oldest queued file came.
    std::chrono::steady_clock::time_point m_oldest;
    int64_t m_bytes = 0;
    std::vector<Item> m_items;
    // Folders with removals not yet known to be on the disk, and the file
    // system each is on.
    std::map<QString, dev_t> m_unsyncedFolders;
};

// Removes a plaintext whose encrypted copy `output` is on the disk. Refuses
// (32) a plaintext that another program holds open or that changed since it
// was encrypted (`before`), and an output that is gone or (with `written`)
// is no longer the file that was written; then shreds. Before overwriting
// begins a failure removes the output (the plaintext is whole); after, the
// output stays and the message says where it is.
//
// With `recordFd` (the output, open) the output's work record follows the
// shredding: with `markShredding` the mark that it begins first (on the disk
// before anything is overwritten), then the mark that overwriting began.
void RemovePlaintext(TShredFile& shredder, const QString& output, const QString& source, const struct stat& before,
                     const struct stat* written = nullptr, int recordFd = -1, bool markShredding = false);

// Deletes the encrypted file `source` of a decryption (what its name held as
// it was read: `before`; open on `input`) once its plaintext `output`
// (`written`) is whole on the disk. The plaintext's name is checked to hold
// the decrypted file before the removal and again after it; when another
// program swapped it meanwhile, the encrypted file is written back from
// `input` and the failure names where it is. `recordFd`: the output's work
// record, cleared when the pair is left to the user. Raises qel_exception.
void RemoveDecryptedSource(const QString& output, const struct stat& written, const QString& source,
                           const struct stat& before, TNTHandle& input, int recordFd);
// Test seam: called just before an encrypted file is removed.
void SetBeforeEncryptedRemovalHookForTesting(std::function<void(const QString&)> hook);

} // namespace qel
