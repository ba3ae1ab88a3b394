/*
 * Walks the folders of a batch for the Encrypt and Decrypt commands, and counts a batch beforehand
 * for progress. Each folder walk first finishes any interrupted work in the folder, then lists it
 * once, recurses into the listed sub-folders and only then handles the folder's own files through
 * one FileProtection made for that folder. CheckStop runs before each file, so a stop request ends
 * the walk with a cancellation exception between files. The count pass uses the same enumeration
 * modes but swallows listing failures, while the walks turn them into errors that stop the batch.
 */
#include "fileops/BatchWalk.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "fileops/FileOpsHost.h"
#include "fileops/FileProtection.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/InterruptedWork.h"

#include <qel/SystemError.h>

#include <QFileInfo>

#include <vector>

namespace qel {

namespace {

// Adds every listed file and the enumerator's byte total, then recurses into every sub-folder
// whatever the sub-folder settings say; a folder that cannot be listed adds nothing.
void CountFolder(const QString& folder, bool decrypting, uint64_t& files, uint64_t& bytes) {
    std::vector<DirectoryEntry> folders, entries;
    int64_t total = 0;
    if (EnumerateFolder(folder, &folders, &entries, total,
                        decrypting ? EnumerationMode::Decrypt : EnumerationMode::Encrypt) != 0)
        return;
    files += entries.size();
    bytes += static_cast<uint64_t>(total);
    for (const auto& sub : folders)
        CountFolder(folder + u'/' + sub.name, decrypting, files, bytes);
}

// A folder the walk cannot list would keep its files as they are while the
// batch reports success: it stops the batch like any failure.
qel_exception Unreadable(uint32_t code, const QString& folder) {
    return qel_exception(code, QStringLiteral("Cannot read folder %1").arg(folder));
}

} // namespace

void BatchWalk::CheckStop() const {
    // Checked once per file, never in the middle of one, so a stop always leaves whole files
    // behind.
    if (m_host.stopRequested()) throw qel_exception(syserr::kCancelled, "Stopped");
}

void BatchWalk::FinishInterruptedWork(const QString& folder, TShredFile* shredder) {
    m_host.interruptedWork.Merge(
        qel::FinishInterruptedWork(folder, shredder, m_host.plaintextDeletionMode(), m_host.shredMode()));
}

void BatchWalk::EncryptFolder(const QString& folder, TShredFile* shredder, RemovalQueue* queue) {
    // Runs before the listing, so what it finishes or removes is already settled when the folder's
    // files are listed.
    FinishInterruptedWork(folder, shredder);
    std::vector<DirectoryEntry> folders, files;
    int64_t bytes = 0;
    // Passing null for the folder list when the setting is off lists only the files, so the
    // recursion below then has nothing to enter.
    if (const uint32_t code = EnumerateFolder(folder, m_host.encryptSubfolders() ? &folders : nullptr, &files, bytes,
                                              EnumerationMode::Encrypt))
        throw Unreadable(code, folder);
    for (const auto& sub : folders)
        EncryptFolder(folder + u'/' + sub.name, shredder, queue);
    // Made after the sub-folders are done, so its files come last, as the header promises.
    FileProtection protection(m_host);
    for (const auto& file : files) {
        CheckStop();
        protection.EncryptWithLoadedKey(folder + u'/' + file.name, true, shredder, queue);
    }
}

void BatchWalk::DecryptFolder(const QString& folder, RemovalQueue* queue) {
    FinishInterruptedWork(folder);
    std::vector<DirectoryEntry> folders, files;
    int64_t bytes = 0;
    if (const uint32_t code = EnumerateFolder(folder, m_host.decryptSubfolders() ? &folders : nullptr, &files, bytes,
                                              EnumerationMode::Decrypt))
        throw Unreadable(code, folder);
    for (const auto& sub : folders)
        DecryptFolder(folder + u'/' + sub.name, queue);
    FileProtection protection(m_host);
    for (const auto& file : files) {
        CheckStop();
        QString decrypted;
        // The decrypted name is filled in but not needed by the walk.
        protection.DecryptWithKeyFallback(folder + u'/' + file.name, decrypted, nullptr, queue);
    }
}

void BatchWalk::CountBatch(const std::vector<Item>& items, bool decrypting, uint64_t& files, uint64_t& bytes) {
    for (const auto& item : items) {
        // A selected folder that is a symbolic link is skipped entirely, so the count never
        // follows a link out of the selection; a selected file that is a link is still counted.
        if (item.isFolder && IsSymbolicLink(item.path)) continue;
        if (item.isFolder) {
            CountFolder(item.path, decrypting, files, bytes);
        } else if (!decrypting || IsEncryptedFile(item.path)) {
            ++files;
            // A negative size from FileSizeOf is taken as zero, so one unreadable file cannot turn
            // the unsigned byte total into a huge number.
            bytes += static_cast<uint64_t>(std::max<qint64>(0, qel::FileSizeOf(item.path)));
        }
    }
}

} // namespace qel
