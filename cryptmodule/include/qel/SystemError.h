#pragma once

#include "qel/Export.h"

#include <cstdint>

namespace qel {

// Operating-system failures keep the Windows numbering that the rest of the
// system (messages, logic, the key server) depends on. This is the one place
// where errno becomes such a code.
namespace syserr {
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kNotSameDevice = 17;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kAlreadyAssigned = 85;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kIoDevice = 1117;
inline constexpr uint32_t kCancelled = 1223;
} // namespace syserr

// errno -> Windows code: ENOENT 2 (3 when pathMissing says a folder of the path
// is missing), EACCES/EPERM 5, EBUSY/ETXTBSY 32, EEXIST 80, ENOSPC 112, EROFS 19,
// ENAMETOOLONG 206, ENOTEMPTY 145, EXDEV 17, EINVAL 87, anything else 1117.
QEL_API uint32_t ErrnoToSystemCode(int errnoValue, bool pathMissing = false);

} // namespace qel
