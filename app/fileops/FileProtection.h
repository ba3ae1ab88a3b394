#pragma once

#include <QString>

namespace qel {

class CryptoModule;
class FileOpsHost;
class RemovalQueue;
class TShredFile;

// One file turned into its encrypted form beside itself, or back, with its
// times and permissions carried over. The new file is on the disk (synced)
// before the old one goes, and an existing file of the output's name is
// never replaced, so at every moment at least one whole copy of the data
// exists. Failures raise qel_exception; a failed operation removes only
// the output it made itself.
class FileProtection {
public:
    explicit FileProtection(FileOpsHost& host) : m_host(host) {}

    // Key files, encrypted files and symbolic links are skipped, as are empty
    // files (they stay plain). With removeSource the plaintext is shredded by
    // `shredder` (or a shredder made for the call) once the encrypted file is
    // on the disk; with a `queue`, the plaintext waits there for a flush that
    // serves many files.
    void EncryptFileInPlace(CryptoModule& key, const QString& source, bool removeSource,
                            TShredFile* shredder = nullptr, RemovalQueue* queue = nullptr);
    void EncryptWithLoadedKey(const QString& source, bool removeSource, TShredFile* shredder = nullptr,
                              RemovalQueue* queue = nullptr);
    // With a `queue`, the encrypted file waits there for a flush that serves
    // many files; otherwise it goes once the plaintext is on the disk.
    void DecryptFileInPlace(CryptoModule& key, const QString& source, QString& decryptedPath,
                            RemovalQueue* queue = nullptr);
    // The loaded key, then the recent key files with the loaded key's
    // credentials, then the Load Key dialog. usedKey receives the key that
    // worked.
    void DecryptWithKeyFallback(const QString& source, QString& decryptedPath, CryptoModule* usedKey = nullptr,
                                RemovalQueue* queue = nullptr);

private:
    FileOpsHost& m_host;
};

} // namespace qel
