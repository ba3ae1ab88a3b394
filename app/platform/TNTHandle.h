#pragma once

namespace qel {

// Owner of one file descriptor (a file, a pidfd, an eventfd, ...): closes it
// at the end of its scope, or earlier on request. Negative values mean
// "nothing held".
class TNTHandle {
public:
    enum class WaitResult { Signalled, Timeout, Failed };

    TNTHandle() = default;
    explicit TNTHandle(int fd) : m_fd(fd) {}
    ~TNTHandle() { Close(); }
    TNTHandle(const TNTHandle&) = delete;
    TNTHandle& operator=(const TNTHandle&) = delete;
    TNTHandle(TNTHandle&& other) noexcept : m_fd(other.Release()) {}
    TNTHandle& operator=(TNTHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }

    bool IsValid() const { return m_fd >= 0; }
    int Get() const { return m_fd; }
    // Gives the descriptor to the caller, who closes it from now on.
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1);
    void Close() { Reset(); }
    // Waits until the descriptor is readable (for a pidfd: the process has
    // ended). A negative timeout waits for ever.
    WaitResult Wait(int milliseconds) const;

private:
    int m_fd = -1;
};

} // namespace qel
