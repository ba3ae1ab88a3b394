#pragma once

#include "fileops/BatchWalk.h"
#include "platform/TNTHandle.h"

#include <QString>

#include <sys/stat.h>

#include <functional>
#include <vector>

namespace qel {

class CryptoModule;
class FileOpsHost;

// Moves encrypted files to another file format, another key, or both, in
// place and in one pass: each file is decrypted chunk by chunk in memory and
// encrypted again (no plaintext ever reaches the disk), and an encrypted
// name is encrypted again under the new key.
//
// A file is never without a whole copy that decrypts. The new file is
// written without a name, flushed (in a walk together with up to 255 others,
// so that small files cost a fraction of a flush each), and only then named:
// under its own name by an atomic rename over the old one (through a hidden
// work name that a sweep of the folder takes away when a killed run left
// it), or, when the name changes with the key, linked under its new name
// before the old name goes. A run killed at any moment leaves every file
// decrypting with the old key or the new one (the new one alone once its
// rename is done), and the next run finishes the rest: it passes over files
// that are already in the target, and removes an old file whose new form a
// killed run had already named.
class Reencryption {
public:
    // `from`: the key the files are in now. `to`: the key and file format
    // they go to (the same key as `from` for a change of format alone).
    Reencryption(FileOpsHost& host, CryptoModule& from, CryptoModule& to);
    ~Reencryption();
    Reencryption(const Reencryption&) = delete;
    Reencryption& operator=(const Reencryption&) = delete;

    enum class Result { Reencrypted, AlreadyDone, Skipped };

    // One file. Files that are not encrypted files (by name), symbolic links
    // and anything but regular files are skipped. Raises qel_exception.
    Result ReencryptFile(const QString& path);
    // Every encrypted file of the folder, and of its sub-folders when the
    // host says so; symbolic links are never followed.
    void ReencryptFolder(const QString& folder);

    // Every item in turn, a folder as ReencryptFolder and a file as
    // ReencryptFile; the host hears each file done and is asked about Stop
    // between files. What a killed run left in the folders of the files
    // goes first.
    void Run(const std::vector<BatchWalk::Item>& items);

    // Each file keeps the format it has (a change of key alone).
    void KeepEachFilesFormat() { m_keepFormat = true; }

    int reencrypted() const { return m_reencrypted; }
    int alreadyDone() const { return m_alreadyDone; }

    // The two moments a kill test stops a run at: the new file is whole on
    // the disk without a name, or it has its name while the old one is still
    // there.
    enum class Step { Written, Named };
    static void SetFaultHookForTesting(std::function<void(Step, const QString& path)> hook);

private:
    // A new file written without a name (or under its work name), waiting
    // for the flush of its group before it is named.
    struct Pending {
        QString path, target, work;
        struct stat st {};
        TNTHandle out;
        bool named = false; // has the work name
        void Drop();
    };
    // Groups of new files are flushed together, up to these.
    static constexpr size_t kFlushFiles = 256;
    static constexpr uint64_t kFlushBytes = 64ull << 20;

    bool OpensWithTarget(int fd);
    // Writes the new form of one file into m_pending.
    Result Prepare(const QString& path);
    // One file of a walk: prepared, and the group flushed once full.
    void Take(const QString& path);
    // Flushes the pending files and names each; with `stoppable`, a stop
    // asked for ends the naming (code 1223) and drops the rest.
    void FlushPending(bool stoppable);
    void Name(Pending& p);
    void DropPending();

    FileOpsHost& m_host;
    CryptoModule& m_from;
    CryptoModule& m_to;
    bool m_keyChanges = false;
    bool m_keepFormat = false;
    int m_reencrypted = 0;
    int m_alreadyDone = 0;
    std::vector<Pending> m_pending;
    uint64_t m_pendingBytes = 0;
};

} // namespace qel
