#pragma once

#include <QString>

#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace qel {

// File attributes in the Windows bit layout that the file operations and
// the browser test. On Linux: read-only is the owner's missing write bit,
// hidden is a leading ".", temporary is a work-in-progress name that editors
// and browsers use, and a symbolic link plays the reparse point. System,
// archive, offline and sparse are never set.
namespace attr {
inline constexpr uint32_t kReadOnly = 0x1;
inline constexpr uint32_t kHidden = 0x2;
inline constexpr uint32_t kSystem = 0x4;
inline constexpr uint32_t kDirectory = 0x10;
inline constexpr uint32_t kArchive = 0x20;
inline constexpr uint32_t kNormal = 0x80;
inline constexpr uint32_t kTemporary = 0x100;
inline constexpr uint32_t kSparse = 0x200;
inline constexpr uint32_t kReparsePoint = 0x400;
inline constexpr uint32_t kOffline = 0x1000;
} // namespace attr

bool IsHiddenName(const QString& fileName);
bool IsTemporaryName(const QString& fileName);

// The attributes of `path` (not following a final symbolic link, whose
// target only decides the directory bit). Raises qel_exception.
uint32_t GetFileAttributes(const QString& path);
// Only the read-only bit can be set on Linux: it removes or restores the
// owner's write permission. Raises qel_exception.
void SetFileAttributes(const QString& path, uint32_t attributes);

struct FileTimes {
    timespec lastAccess{};
    timespec lastWrite{};
};
FileTimes GetFileTimes(const QString& path);
void SetFileTimes(const QString& path, const FileTimes& times);

// Carries the permission bits and the last-access and last-write times (to
// the nanosecond) from one file to another, as an encrypted file takes over
// its plaintext's. Linux cannot set a creation time. Call it when the
// target is complete: a read-only source makes the target read-only too.
// Raises qel_exception.
void CopyAttributesAndTimes(const QString& from, const QString& to);

// 0 when nobody else has the file open, 32 (sharing violation) when someone
// has, or the system's code when the file cannot be examined. The test takes
// a write lease, which the kernel grants only to a sole opener; where a lease
// is impossible (a file of another owner, a file system without leases) it
// looks for the file among the open descriptors of every process it may see.
uint32_t ExclusiveOpenCheck(const QString& path);
// The /proc half of the test on its own: true when a process has the file
// open.
bool FileIsOpenByAnyProcess(const QString& path);

// A write lease on an open file: the kernel grants it only while nobody
// else has the file open, and marks it broken as soon as anyone opens it
// (the opener waits until the lease is let go). Returns 0, EAGAIN when the
// file is open elsewhere, or the errno that says no lease is possible here
// (a file of another owner, a file system without leases).
int TakeWriteLease(int fd);
// True when someone opened the file since the lease was taken.
bool WriteLeaseBroken(int fd);
void ReleaseLease(int fd);

// Renames a file or folder without ever replacing what already has the new
// name (a plain rename would silently overwrite it). Returns 0, or the errno
// of the failure (EEXIST when the name is taken).
int RenameNoReplace(const QString& from, const QString& to);

// Flushes a file and the folder that holds its name to the disk, so that a
// new file survives a crash before its original is shredded. Raises
// qel_exception.
void SyncFileAndFolder(const QString& path);

// Copies `length` bytes of the file open on `from`, starting at `offset`, to
// the same offset of the file open on `to`: by the kernel where it can, by
// hand where it cannot (across file systems). False, with errno, on a
// failure or when the source ends first.
bool CopyFileBytes(int from, int to, off_t offset, off_t length);

} // namespace qel
