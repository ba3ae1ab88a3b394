#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace qel {

class FileOpsHost;
class RemovalQueue;
class TShredFile;

// The folder walks of the Encrypt and Decrypt commands. A folder's whole
// listing is taken before anything in it changes, so the outputs a walk makes
// are never taken up again; sub-folders go before a folder's own files.
class BatchWalk {
public:
    explicit BatchWalk(FileOpsHost& host) : m_host(host) {}

    // Every file (sub-folders when the host's setting says so), encrypted
    // with the loaded key; `shredder` removes the plaintexts, through `queue`
    // when one is given (the caller flushes it at the end of the batch).
    void EncryptFolder(const QString& folder, TShredFile* shredder, RemovalQueue* queue = nullptr);
    // Every ".dvx" file, with the key fallback; the encrypted files go
    // through `queue` when one is given (the caller flushes it at the end).
    void DecryptFolder(const QString& folder, RemovalQueue* queue = nullptr);
    // Finishes what an interrupted run left in the folder's files before
    // they are listed (the walks above do it for every folder they enter);
    // the host's report collects what was done. The plaintexts go through
    // `shredder`, or one made for the purpose.
    void FinishInterruptedWork(const QString& folder, TShredFile* shredder = nullptr);

    // One selected item or whole folder of a batch.
    struct Item {
        QString path;
        bool isFolder;
    };
    // Files and bytes of a batch through every level of sub-folders, whatever
    // the sub-folder settings say; decrypting counts only ".dvx" files.
    static void CountBatch(const std::vector<Item>& items, bool decrypting, uint64_t& files, uint64_t& bytes);

private:
    void CheckStop() const;

    FileOpsHost& m_host;
};

} // namespace qel
