/*
 * Result codes of the module itself: 0 for success and, for failures, 0x20000000 plus a small
 * index, so bit 29 tells them apart from system codes.
 */
#pragma once

#include <cstdint>

// The system's own error codes (bit 29 set). Every other nonzero code is an
// operating-system code in the Windows numbering (see SystemError.h).
namespace qel::err {

inline constexpr uint32_t kSuccess = 0;
// The first failure code is bit 29 alone, with an index of zero.
inline constexpr uint32_t kZeroLengthKey = 0x20000000;
inline constexpr uint32_t kBufferTooSmall = 0x20000001;
inline constexpr uint32_t kInvalidInput = 0x20000002;
// Returned by CryptoModule::DecryptData when the SHA-1 digest stored in a flagged ciphertext
// differs from the digest of the recovered plaintext.
inline constexpr uint32_t kEdcMismatch = 0x20000003;
inline constexpr uint32_t kOutOfMemory = 0x20000004;
inline constexpr uint32_t kInvalidRequest = 0x20000008;
inline constexpr uint32_t kUserNotFound = 0x2000000b;
inline constexpr uint32_t kInvalidParameter = 0x2000000d;
inline constexpr uint32_t kNotEncrypted = 0x2000000e;
inline constexpr uint32_t kBadFormat = 0x20000010;
inline constexpr uint32_t kFileIo = 0x20000012;
// CryptoModule returns this when a cipher operation runs before a key is set, or when keying
// fails.
inline constexpr uint32_t kKeyNotSet = 0x20000014;
inline constexpr uint32_t kInsufficientLevel = 0x20000015;
inline constexpr uint32_t kDecryptFailed = 0x20000017;
inline constexpr uint32_t kInvalidKeyComponent = 0x20000019;
inline constexpr uint32_t kServerException = 0x2000001c;
inline constexpr uint32_t kInvalidFileName = 0x20000022;
inline constexpr uint32_t kCancelled = 0x20000024;
inline constexpr uint32_t kNoIndexMatch = 0x20000025;
inline constexpr uint32_t kEmptyFile = 0x20000029;
inline constexpr uint32_t kSignatureInvalid = 0x2000002b;
inline constexpr uint32_t kUnicodeToAnsi = 0x2000002f;
inline constexpr uint32_t kKeyNotReturned = 0x2000003b;

} // namespace qel::err
