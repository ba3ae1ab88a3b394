/*
 * Closes and replaces the held descriptor, and waits on it with poll, retrying interrupted waits
 * and treating an invalid descriptor as a failure.
 */
#include "platform/TNTHandle.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace qel {

void TNTHandle::Reset(int fd) {
    // Resetting to the descriptor already held keeps it open.
    if (m_fd >= 0 && m_fd != fd) ::close(m_fd); // close(2) must not be retried on EINTR on Linux
    m_fd = fd;
}

TNTHandle::WaitResult TNTHandle::Wait(int milliseconds) const {
    if (m_fd < 0) return WaitResult::Failed;
    pollfd p{m_fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, milliseconds);
        if (n > 0) return (p.revents & POLLNVAL) ? WaitResult::Failed : WaitResult::Signalled;
        if (n == 0) return WaitResult::Timeout;
        if (errno != EINTR) return WaitResult::Failed;
    }
}

} // namespace qel
