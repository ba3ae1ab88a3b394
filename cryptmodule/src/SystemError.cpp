/*
 * Maps a POSIX errno value to one of the module's system error codes. 0 stays 0, each listed errno
 * maps to a fixed code, and any other value falls back to kIoDevice.
 */
#include "qel/SystemError.h"

#include <cerrno>

namespace qel {

uint32_t ErrnoToSystemCode(int errnoValue, bool pathMissing) {
    switch (errnoValue) {
    case 0:
        return 0;
    case ENOENT:
        // ENOENT alone depends on the caller: pathMissing true gives kPathNotFound, false gives
        // kFileNotFound. ENOTDIR always gives kPathNotFound.
        return pathMissing ? syserr::kPathNotFound : syserr::kFileNotFound;
    case ENOTDIR:
        return syserr::kPathNotFound;
    case EACCES:
    case EPERM:
        return syserr::kAccessDenied;
    case EBUSY:
    case ETXTBSY:
        return syserr::kSharingViolation;
    case EEXIST:
        return syserr::kFileExists;
    case ENOSPC:
        return syserr::kDiskFull;
    case EROFS:
        return syserr::kWriteProtect;
    case ENAMETOOLONG:
        return syserr::kFilenameExcedRange;
    case ENOTEMPTY:
        return syserr::kDirNotEmpty;
    case EXDEV:
        return syserr::kNotSameDevice;
    case EINVAL:
        return syserr::kInvalidParameter;
    default:
        return syserr::kIoDevice;
    }
}

} // namespace qel
