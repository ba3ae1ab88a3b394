/*
 * Rebuilds a plaintext from its encrypted file and the plaintext beside it. The encrypted content
 * is decrypted into a new work file in the plaintext's folder, and the plaintext's bytes past that
 * length are appended. The work file replaces the plaintext by rename only while the name still
 * holds the file that was read. The work record and the encrypted file are removed after that.
 * Until the rename, every failure unlinks a named work file, so both originals stay as they were.
 */
#include "fileops/Rejoin.h"

#include "core/NativeName.h"
#include "core/QelException.h"
#include "fileops/EncryptedNames.h"
#include "fileops/InterruptedWork.h"
#include "platform/FileMetadata.h"
#include "platform/TNTHandle.h"
#include "platform/WorkFiles.h"

#include <qel/CryptoModule.h>
#include <qel/SystemError.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel {

namespace {

// The descriptor is opened without following a link and without blocking, so a FIFO under the name
// cannot hang the open. Anything but a regular file is refused.
TNTHandle OpenRegular(const QString& path, struct stat& st, const QString& message) {
    TNTHandle fd(::open(NativePath(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.IsValid()) throw qel_exception::FromErrno(errno, message);
    if (::fstat(fd.Get(), &st) != 0) throw qel_exception::FromErrno(errno, message);
    if (!S_ISREG(st.st_mode)) throw qel_exception(syserr::kAccessDenied, message);
    return fd;
}

} // namespace

QString RejoinShreddedFile(CryptoModule& key, const QString& encrypted) {
    QString named;
    MakeDecryptedPath(key, encrypted, named);
    const QString plain = named.left(named.size() - 4);
    const QString failed = QStringLiteral("Failed putting %1 together").arg(plain);
    struct stat es {}, ps {};
    TNTHandle in = OpenRegular(encrypted, es, failed);
    TNTHandle current = OpenRegular(plain, ps, failed);
    const QString folder = ParentPath(plain);

    // The content from before, decrypted beside the plaintext without a name
    // (or under a hidden one), then what the other program wrote after it.
    QString workName;
    // An unnamed file leaves nothing behind if the process dies. Without one, the fallback is a
    // hidden name carrying the process id, and O_EXCL refuses a name that already exists.
    TNTHandle out(OpenUnnamedFile(folder, 0600));
    if (!out.IsValid()) {
        workName = folder + QStringLiteral("/.%1.rejoin.%2").arg(plain.mid(folder.size() + 1)).arg(::getpid());
        out.Reset(::open(NativePath(workName).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.IsValid()) throw qel_exception::FromErrno(errno, failed);
    }
    const auto abandon = [&] {
        if (!workName.isEmpty()) ::unlink(NativePath(workName).constData());
    };
    if (!key.DecryptOpenFile(in.Get(), out.Get())) {
        abandon();
        throw qel_exception(key.GetLastError(), failed);
    }
    struct stat os {};
    ::fstat(out.Get(), &os);
    // Example: 1000 bytes decrypted and a 1500-byte plaintext give bytes 1000 to 1499 to append. A
    // plaintext of 1000 bytes or less is refused.
    if (ps.st_size <= os.st_size) {
        abandon();
        throw qel_exception(syserr::kInvalidParameter,
                            QStringLiteral("%1 holds nothing after the content of %2; there is nothing to put together")
                                .arg(plain, encrypted));
    }
    // The plaintext's mode is taken over, and the data must be on the disk before the rename can
    // expose it.
    if (!CopyFileBytes(current.Get(), out.Get(), os.st_size, ps.st_size - os.st_size) ||
        ::fchmod(out.Get(), ps.st_mode & 0777) != 0 || ::fsync(out.Get()) != 0) {
        const int e = errno;
        abandon();
        throw qel_exception::FromErrno(e ? e : EIO, failed);
    }
    if (workName.isEmpty()) {
        workName = folder + QStringLiteral("/.%1.rejoin.%2").arg(plain.mid(folder.size() + 1)).arg(::getpid());
        // The unnamed file gets its hidden name only now, because rename needs a name.
        if (const int e = LinkUnnamedFile(out.Get(), workName)) throw qel_exception::FromErrno(e, failed);
    }
    // Only over the file that was read: a newer one under the name stays.
    struct stat now {};
    // The rename goes ahead only if the device, inode and size still match what was opened.
    if (::lstat(NativePath(plain).constData(), &now) != 0 || now.st_dev != ps.st_dev || now.st_ino != ps.st_ino ||
        now.st_size != ps.st_size) {
        abandon();
        throw qel_exception(syserr::kSharingViolation,
                            QStringLiteral("%1 changed while it was put together; it was left as it is").arg(plain));
    }
    if (::rename(NativePath(workName).constData(), NativePath(plain).constData()) != 0) {
        const int e = errno;
        abandon();
        throw qel_exception::FromErrno(e, failed);
    }
    // If the unlink fails after this, the plaintext is already whole.
    RemoveWorkRecord(in.Get(), encrypted);
    if (::unlink(NativePath(encrypted).constData()) != 0)
        throw qel_exception::FromErrno(errno, QStringLiteral("Failed deleting file %1").arg(encrypted));
    // The folder flush carries the rename and the removal to the disk; its failure is ignored.
    TNTHandle dir(::open(NativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.IsValid()) ::fsync(dir.Get());
    return plain;
}

} // namespace qel
