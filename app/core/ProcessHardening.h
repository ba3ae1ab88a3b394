#pragma once

namespace qel {

// Keeps the secrets of this process (keys, passwords, key components, the
// master key) away from other processes and out of files: the process
// cannot be dumped or traced by other processes of its user, writes no
// core file, and gets a secure heap (locked in memory so it is never
// swapped, left out of core dumps, wiped on release) that SecureBytes and
// SecretString draw their small blocks from. Called first thing in main.
// DROVANIX_ALLOW_DUMPS=1 in the environment keeps the process dumpable, for
// debugging; the secure heap stays. Returns false when the heap could not
// be locked in memory (the limit of locked memory is too low); it then
// still serves, unlocked.
bool HardenProcess();

} // namespace qel
