#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace qel {

// The processes of this user, other than this program, that have `path`
// open or name it (as a path or a file:// address) in their command line,
// those holding it first. A document handed to a program usually shows up
// in one of the two ways; which one depends on whether the program keeps
// the file open.
std::vector<pid_t> FileHolderProcesses(const QString& path);

// The programs of this user that have `path` open, for a message: "gedit
// (process 4242), ..." (at most `most` of them); empty when none is found.
QString FileHolderNames(const QString& path, int most = 3);
// `message` with ": it is open in <those programs>" when any is found.
QString WithFileHolders(const QString& message, const QString& path);

// A handle to wait on for the application that has `path`: a pidfd of the
// first holder that can still be opened and, once opened, is still alive and
// still holds the file (its number may have gone to another process
// meanwhile). None (-1) when `quiet`; otherwise
// no holder raises qel_exception 0 with "Could not determine which
// application has '%s' open. …". The caller closes the handle.
int FindFileHolder(const QString& path, bool quiet);

// A handle to wait on for a running process of `executable` (its
// /proc/<pid>/exe is that file), other than this program: the application a
// launcher handed a file to when it neither keeps the file open nor names
// it. -1 when none runs.
int FindProgramProcess(const QString& executable);

// A pidfd for `pid` (pidfd_open); -1 when the process is gone or the kernel
// has none to give.
int OpenProcessHandle(pid_t pid);

// Waits until the process behind `pidfd` ends (true) or `stop` returns true
// (false), looking at `stop` every `pollInterval`. Raises qel_exception
// "WaitForMultipleObjectsEx" when the wait fails.
bool WaitForProcessOrStop(int pidfd, const std::function<bool()>& stop,
                          std::chrono::milliseconds pollInterval = std::chrono::milliseconds(200));

} // namespace qel
