#pragma once

namespace qel {

// Closing the last reference to a removed file is what frees its blocks, and
// a file system mounted to discard freed blocks at once (ext4 with
// "discard", common on virtual disks and SSDs) waits on the device there,
// for every file: most of the time of a folder of small files, and a
// noticeable part of a large one. The removals keep the file open across
// the unlink, so the unlink itself only takes the name (and reports its
// errors at once, in the batch's order), and hand the descriptor here: a few
// threads close them, so the device serves several discards at once while
// the batch goes on.
//
// Takes ownership of `fd` (negative: nothing). With many releases pending,
// the caller closes it itself, so pending descriptors stay few.
void ReleaseAfterRemoval(int fd);

// Returns when every descriptor handed over so far is closed (the space of
// the removed files is free again).
void WaitForReleases();

// While one lives, the releases of its thread are gathered and handed over a
// few dozen at a time (and the rest when it ends): waking a releasing thread
// for each of many small files costs the batch more than the closes it
// spares it. Nests.
class GatheredReleases {
public:
    GatheredReleases();
    ~GatheredReleases();
    GatheredReleases(const GatheredReleases&) = delete;
    GatheredReleases& operator=(const GatheredReleases&) = delete;

private:
    bool m_outermost;
};

} // namespace qel
