#include "fileops/HashText.h"
#include "core/NativeName.h"

#include "core/Base64Text.h"
#include "core/QelException.h"
#include "platform/TNTHandle.h"

#include <qel/SystemError.h>
#include <qelcrypt.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>

namespace qel {

namespace {

[[noreturn]] void Fail(int errnoValue, const QString& path) {
    const bool folderMissing = errnoValue == ENOENT && !qel::IsFolder(qel::ParentPath(path));
    throw qel_exception(ErrnoToSystemCode(errnoValue, folderMissing), "HashFile");
}

} // namespace

QString HashFileText(const QString& path) {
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
    if (const uint32_t code = _HashFile(checked.constData(), digest, sizeof digest))
        throw qel_exception(code, "HashFile");
    const QByteArray text = Base64TextEncode(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest));
    return QString::fromLatin1(text);
}

} // namespace qel
