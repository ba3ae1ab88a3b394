#include "fileops/HashText.h"
#include "core/NativeName.h"

#include "core/Base64Text.h"
#include "core/QelException.h"
#include "platform/TNTHandle.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>
#include <qelcrypt.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel {

namespace {

[[noreturn]] void Fail(int errnoValue, const QString& path) {
    const bool folderMissing = errnoValue == ENOENT && !qel::IsFolder(qel::ParentPath(path));
    throw qel_exception(ErrnoToSystemCode(errnoValue, folderMissing), "HashFile");
}

// What _HashFile does, a piece at a time, with a look at `stop` between
// pieces: the size taken at the start is read in full, an empty file is
// refused and a short read fails with the module's codes.
void StreamDigest(int fd, off_t size, const std::atomic<bool>& stop, uint8_t (&digest)[20]) {
    if (size == 0) throw qel_exception(err::kEmptyFile, "HashFile");
    constexpr size_t kPiece = 524288;
    void* handle = nullptr;
    if (const uint32_t code = _HashBegin(sizeof digest, &handle)) throw qel_exception(code, "HashFile");
    // The context is freed by _HashEnd only: every way out ends it.
    const auto end = [](void* h) {
        uint8_t unused[20];
        _HashEnd(unused, h);
    };
    std::unique_ptr<void, decltype(end)> context(handle, end);
    std::vector<uint8_t> buffer(kPiece);
    for (off_t left = size; left > 0;) {
        if (stop.load(std::memory_order_relaxed)) throw qel_exception(1223, "HashFile");
        const size_t want = size_t(std::min<off_t>(left, off_t(kPiece)));
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd, buffer.data() + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw qel_exception(err::kFileIo, "HashFile");
            got += size_t(n);
        }
        _HashUpdate(buffer.data(), uint32_t(got), context.get());
        left -= off_t(got);
    }
    _HashEnd(digest, context.release());
}

} // namespace

QString HashFileText(const QString& path, const std::atomic<bool>* stop) {
    return HashText(HashFileDigest(path, stop));
}

QString HashText(const QByteArray& digest) {
    return QString::fromLatin1(Base64TextEncode(digest));
}

QByteArray HashFileDigest(const QString& path, const std::atomic<bool>* stop) {
    const QByteArray native = qel::NativePath(path);
    // The module's hash opens and reads without a timeout: a pipe or a
    // device would keep it waiting for a writer that may never come, with
    // the window frozen. Only regular files are hashed (a link is followed,
    // the file it names must be one).
    struct stat seen {};
    if (::stat(native.constData(), &seen) != 0) Fail(errno, path);
    if (!S_ISREG(seen.st_mode)) throw qel_exception(syserr::kAccessDenied, "HashFile");

    // The name could be given to something else before the module opens it;
    // it reads the file checked here, through this descriptor's own entry.
    const TNTHandle file(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsValid()) Fail(errno, path);
    struct stat opened {};
    if (::fstat(file.Get(), &opened) != 0) Fail(errno, path);
    if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        throw qel_exception(syserr::kAccessDenied, "HashFile");
    const QByteArray checked = "/proc/self/fd/" + QByteArray::number(file.Get());

    uint8_t digest[20];
    if (!stop) {
        if (const uint32_t code = _HashFile(checked.constData(), digest, sizeof digest))
            throw qel_exception(code, "HashFile");
    } else {
        StreamDigest(file.Get(), opened.st_size, *stop, digest);
    }
    return QByteArray(reinterpret_cast<const char*>(digest), sizeof digest);
}

} // namespace qel
