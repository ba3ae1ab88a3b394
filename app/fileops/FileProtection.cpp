#include "fileops/FileProtection.h"

#include "core/QelException.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FileOpsHost.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/RemovalQueue.h"
#include "fileops/TDeleteFile.h"
#include "fileops/TShredFile.h"
#include "keys/KeyFile.h"
#include "platform/FileMetadata.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace qel {

namespace {

// Claims the output's name: creates it empty, refusing a name that is taken.
// The module then writes into the file we made, never over a stranger's.
void ClaimOutput(const QString& output, const QString& message) {
    const int fd = ::open(QFile::encodeName(output).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        const bool folderMissing = e == ENOENT && !QFileInfo(QFileInfo(output).absolutePath()).isDir();
        throw qel_exception::FromErrno(e, message, folderMissing);
    }
    ::close(fd);
}

struct SourceInfo {
    uint32_t attributes;
    int64_t size;
    struct stat st;
};

SourceInfo ReadSource(const QString& source, const QString& message) {
    SourceInfo info{};
    if (::lstat(QFile::encodeName(source).constData(), &info.st) != 0) throw qel_exception::FromErrno(errno, message);
    info.attributes = (info.st.st_mode & S_IWUSR) ? 0u : attr::kReadOnly;
    info.size = static_cast<int64_t>(info.st.st_size);
    return info;
}

// The source's times and permission bits onto the output.
void CarryOver(const SourceInfo& source, const QString& to, const char* attributesMessage) {
    const QByteArray native = QFile::encodeName(to);
    const timespec times[2] = {source.st.st_atim, source.st.st_mtim};
    if (::utimensat(AT_FDCWD, native.constData(), times, 0) != 0) throw qel_exception::FromErrno(errno, "SetFileTime");
    if (::chmod(native.constData(), source.st.st_mode & 07777) != 0)
        throw qel_exception::FromErrno(errno, QLatin1String(attributesMessage));
}

// Another program with the file open may still write to it; encrypting and
// shredding it now would lose what it writes later (the sharing violation).
void CheckNotInUse(const QString& path, const QString& message) {
    if (const uint32_t code = ExclusiveOpenCheck(path)) throw qel_exception(code, message);
}

void Sync(const QString& path, const QString& message) {
    try {
        SyncFileAndFolder(path);
    } catch (const qel_exception& e) {
        throw qel_exception(e.code(), message);
    }
}

bool IsWrongKey(const qel_exception& e) {
    return e.code() == err::kDecryptFailed;
}

} // namespace

void FileProtection::EncryptFileInPlace(CryptoModule& key, const QString& source, bool removeSource,
                                        TShredFile* shredder, RemovalQueue* queue) {
    // Symbolic links are never followed or touched, as in the folder walks.
    if (IsKeyFile(source) || IsEncryptedFile(source) || IsSymbolicLink(source)) return;

    const QString failed = QStringLiteral("Failed encrypting file %1").arg(source);
    CheckNotInUse(source, failed);
    // An empty file stays as it is; asking before the output name is claimed
    // leaves no trace of it in the folder (a watched folder would see one).
    struct stat first {};
    if (::lstat(QFile::encodeName(source).constData(), &first) == 0 && S_ISREG(first.st_mode) && first.st_size == 0)
        return;
    const QString output = MakeEncryptedPath(key, source, m_host.encryptFileName());
    ClaimOutput(output, failed);
    TDeleteFile guard(output);

    // Times are taken before the encryption reads the file, which may move
    // its last-access time.
    const SourceInfo info = ReadSource(source, QStringLiteral("Failed retrieving file attributes for %1").arg(source));
    const QByteArray in = QFile::encodeName(source), out = QFile::encodeName(output);
    if (!key.EncryptAFile(in.constData(), out.constData())) throw qel_exception(key.GetLastError(), failed);

    if (info.size == 0) return; // an empty file stays as it is; the guard removes the claimed name

    CarryOver(info, output, "Failed setting encrypted file's attributes");

    if (!removeSource) {
        Sync(output, failed);
        guard.Release();
        return;
    }
    if (queue) {
        // The queue flushes many outputs at once before their plaintexts go.
        guard.Release();
        queue->Add(output, source, info.st);
        if (queue->full()) queue->Flush();
        return;
    }
    // The encrypted file must be on the disk before the plaintext goes.
    Sync(output, failed);
    std::optional<TShredFile> own;
    if (!shredder) shredder = &own.emplace(m_host.plaintextDeletionMode(), m_host.shredMode());
    guard.Release(); // from here RemovePlaintext decides what happens to the output
    RemovePlaintext(*shredder, output, source, info.st);
}

void FileProtection::EncryptWithLoadedKey(const QString& source, bool removeSource, TShredFile* shredder,
                                          RemovalQueue* queue) {
    if (!m_host.keyLoaded()) m_host.RunLoadKeyCommand();
    if (!m_host.keyLoaded()) throw qel_exception(syserr::kCancelled, "Encrypt file");
    EncryptFileInPlace(m_host.loadedKey(), source, removeSource, shredder, queue);
    m_host.StepProgress(1);
}

void FileProtection::DecryptFileInPlace(CryptoModule& key, const QString& source, QString& decryptedPath) {
    QString named;
    MakeDecryptedPath(key, source, named);
    decryptedPath = named.left(named.size() - 4);
    const QString failed = QStringLiteral("Failed decrypting file %1").arg(decryptedPath);
    if (decryptedPath.isEmpty() || decryptedPath.endsWith(u'/'))
        throw qel_exception(syserr::kInvalidParameter, failed); // ".dvx" alone names no file
    ClaimOutput(decryptedPath, failed);
    TDeleteFile guard(decryptedPath);

    const SourceInfo info =
        ReadSource(source, QStringLiteral("Failed retrieving file attributes for %1").arg(decryptedPath));
    const QByteArray in = QFile::encodeName(source), out = QFile::encodeName(decryptedPath);
    if (!key.DecryptAFile(in.constData(), out.constData())) throw qel_exception(key.GetLastError(), failed);

    CarryOver(info, decryptedPath, "Failed setting decrypted file's attributes");
    // The plain file must be on the disk before the encrypted one goes.
    Sync(decryptedPath, failed);

    if (info.attributes & attr::kReadOnly) ::chmod(in.constData(), (info.st.st_mode & 07777) | S_IWUSR);
    if (::unlink(in.constData()) != 0)
        throw qel_exception::FromErrno(errno, QStringLiteral("Failed deleting file %1").arg(decryptedPath));
    guard.Release();
    m_host.StepProgress(1);
}

void FileProtection::DecryptWithKeyFallback(const QString& source, QString& decryptedPath, CryptoModule* usedKey) {
    if (!IsEncryptedFile(source)) return;
    std::optional<qel_exception> wrongKey;
    const bool hadKey = m_host.keyLoaded();

    if (hadKey) {
        try {
            DecryptFileInPlace(m_host.loadedKey(), source, decryptedPath);
            if (usedKey) *usedKey = m_host.loadedKey();
            return;
        } catch (const qel_exception& e) {
            if (!IsWrongKey(e)) throw;
            wrongKey = e;
        }
    }

    const std::u16string_view user = m_host.keyUsername(), password = m_host.keyPassword();
    if (!user.empty() && !password.empty()) {
        for (const QString& keyFile : m_host.recentKeyFiles()) {
            if (!QFileInfo(keyFile).isFile()) continue;
            KeyFile file;
            CryptoModule candidate(false);
            if (!file.OpenKey(keyFile, user, password, candidate)) continue;
            try {
                DecryptFileInPlace(candidate, source, decryptedPath);
                if (usedKey) *usedKey = candidate;
                return;
            } catch (const qel_exception& e) {
                if (!IsWrongKey(e)) throw;
                wrongKey = e;
            }
        }
    }

    if (!m_host.canAskForKey()) {
        if (wrongKey) throw *wrongKey;
        throw qel_exception(err::kInvalidKeyComponent, "No key is loaded");
    }
    CryptoModule chosen(false);
    QString keyFile, chosenUser, chosenPassword;
    if (!m_host.AskForKey(chosen, keyFile, chosenUser, chosenPassword))
        throw qel_exception(syserr::kCancelled, "Load Key");
    DecryptFileInPlace(chosen, source, decryptedPath);
    if (usedKey) *usedKey = chosen;
    m_host.AddRecentKeyFile(keyFile);
    if (!hadKey) m_host.AdoptLoadedKey(chosen, keyFile, chosenUser, chosenPassword);
}

} // namespace qel
