/*
 * Tests two scope-bound owners from the platform layer. CCriticalSection holds at most one
 * CriticalSection at a time: locking another section first leaves the one it held, and Unlock or
 * the end of its scope leaves the current one. TNTHandle owns a file descriptor, closes it on
 * Reset and at scope end, and gives it up to the caller on Release. Lock state is probed from a
 * separate thread, so the answer is what another thread would see.
 */
#include "platform/CCriticalSection.h"
#include "platform/TNTHandle.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <unistd.h>

namespace {

using namespace qel;

// Whether another thread could enter the section right now.
bool FreeForOthers(CriticalSection& section) {
    // launch::async forces a new thread, and get waits for it, so a section the probe entered is
    // left again before the answer returns.
    return std::async(std::launch::async,
                      [&] {
                          if (!section.try_lock()) return false;
                          section.unlock();
                          return true;
                      })
        .get();
}

TEST(CCriticalSection, HoldsOneSectionAndLeavesItAtScopeEnd) {
    CriticalSection a;
    CriticalSection b;
    {
        CCriticalSection lock(a);
        EXPECT_FALSE(FreeForOthers(a));
        lock.Lock(a); // the same section again: still held once
        lock.Lock(b); // moving on leaves the first
        // After the move to b, one probe finds a free, which shows the repeated Lock(a) had not
        // taken it a second time.
        EXPECT_TRUE(FreeForOthers(a));
        EXPECT_FALSE(FreeForOthers(b));
        // Unlock leaves b, the only section still held.
        lock.Unlock();
        EXPECT_TRUE(FreeForOthers(b));
        lock.Lock(a);
    }
    EXPECT_TRUE(FreeForOthers(a));
    EXPECT_TRUE(FreeForOthers(b));
}

bool IsOpen(int fd) {
    // F_GETFD fails with -1 on a descriptor that is not open.
    return fcntl(fd, F_GETFD) != -1;
}

TEST(TNTHandle, ClosesWhatItHoldsUnlessReleased) {
    int fds[2];
    // pipe gives the read end in fds[0] and the write end in fds[1].
    ASSERT_EQ(pipe(fds), 0);
    int kept = -1;
    {
        TNTHandle reader(fds[0]);
        TNTHandle writer(fds[1]);
        EXPECT_TRUE(reader.IsValid());
        // The empty pipe has nothing to read, so a 10 ms wait times out; after one byte is written
        // the read end is ready and the wait reports Signalled.
        EXPECT_EQ(reader.Wait(10), TNTHandle::WaitResult::Timeout);
        ASSERT_EQ(write(writer.Get(), "x", 1), 1);
        EXPECT_EQ(reader.Wait(1000), TNTHandle::WaitResult::Signalled);

        // dup makes a second descriptor for the same write end, so the pipe stays usable after
        // Reset closes fds[1].
        const int other = dup(fds[1]);
        writer.Reset(other);
        EXPECT_FALSE(IsOpen(fds[1])) << "Reset must close the previous descriptor";
        // After Release the handle holds nothing, and waiting on it reports Failed rather than
        // blocking.
        kept = writer.Release();
        EXPECT_FALSE(writer.IsValid());
        EXPECT_EQ(writer.Wait(0), TNTHandle::WaitResult::Failed);
    }
    // The reader's destructor closed fds[0]; kept is open until the test closes it itself.
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_TRUE(IsOpen(kept)) << "a released descriptor belongs to the caller";
    close(kept);
}

} // namespace
