#pragma once

#include <QString>

#include <functional>

#include <sys/types.h>

namespace qel {

// Copies come into being whole: a copy is written without a name where the
// file system can make such a file (ext4, XFS, Btrfs, tmpfs), so a process
// killed in the middle leaves nothing behind, and elsewhere (FAT, most
// network and FUSE file systems) under a hidden work name. Either way the
// file gets a work name only when it is complete and is then renamed into
// place.
//
// A writer holds an exclusive lock on its work file for the file's whole
// life, so a work name nobody holds is one that a killed process left, and
// RemoveAbandonedWorkFiles may take it away.

// An unnamed regular file in `folder`, open for writing; -1 with errno set
// where the file system cannot make one.
int OpenUnnamedFile(const QString& folder, mode_t mode);

// Gives the unnamed file `fd` the name `target`; never replaces an entry.
// 0 or the errno.
int LinkUnnamedFile(int fd, const QString& target);

// Locks the work file `fd` for its writer, waiting while a sweep looks at it.
// False when a sweep removed its name meanwhile: the writer makes another.
bool ClaimWorkFile(int fd);

// Removes the regular files of `folder` whose names `isWorkName` accepts,
// that belong to this user and that no writer holds. Returns how many went.
// Nothing here fails: what cannot be looked at is left alone.
int RemoveAbandonedWorkFiles(const QString& folder, const std::function<bool(const QString& name)>& isWorkName);

// The same for work folders (a folder and all it holds): those in `parent`
// whose names `isWorkName` accepts, of this user, whose writer holds no lock
// on the folder itself (ClaimWorkFile on a descriptor of the folder).
int RemoveAbandonedWorkFolders(const QString& parent, const std::function<bool(const QString& name)>& isWorkName);

// Makes OpenUnnamedFile fail as on a file system without unnamed files.
void UseNamedWorkFilesForTesting(bool named);

// Makes LinkUnnamedFile link through /proc, as where the kernel refuses to
// link a descriptor itself.
void LinkThroughProcForTesting(bool proc);

} // namespace qel
