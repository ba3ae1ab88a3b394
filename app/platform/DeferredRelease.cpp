#include "platform/DeferredRelease.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qel {

namespace {

constexpr size_t kThreads = 4;

// A batch removes its sources in bursts (a flush of the removal queue lets
// hundreds go at once): pending descriptors absorb the burst while the batch
// goes on, within an eighth of what the process may open.
size_t MaxPending() {
    static const size_t pending = [] {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return size_t(64);
        return std::clamp(size_t(limit.rlim_cur / 8), size_t(16), size_t(512));
    }();
    return pending;
}

class Releaser {
public:
    ~Releaser() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& t : m_threads) t.join();
        for (const int fd : m_queue) ::close(fd);
    }

    // What finds no room is closed here, after the lock is let go.
    void Add(const int* fds, size_t count) {
        size_t taken = 0;
        {
            std::lock_guard lock(m_mutex);
            if (!m_stopping && StartThreads()) {
                taken = std::min(count, MaxPending() - std::min(MaxPending(), m_queue.size()));
                m_queue.insert(m_queue.end(), fds, fds + taken);
            }
        }
        if (taken == 1)
            m_wake.notify_one();
        else if (taken > 1)
            m_wake.notify_all();
        for (size_t i = taken; i < count; ++i)
            ::close(fds[i]);
    }

    void Wait() {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [&] { return m_queue.empty() && m_busy == 0; });
    }

private:
    // Called with the mutex held. False when no thread could be started.
    bool StartThreads() {
        try {
            while (m_threads.size() < kThreads) m_threads.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
        }
        return !m_threads.empty();
    }

    void Run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return; // stopping
            const int fd = m_queue.front();
            m_queue.pop_front();
            ++m_busy;
            lock.unlock();
            ::close(fd);
            lock.lock();
            --m_busy;
            if (m_queue.empty() && m_busy == 0) m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    std::deque<int> m_queue;
    std::vector<std::thread> m_threads;
    size_t m_busy = 0;
    bool m_stopping = false;
};

Releaser& Instance() {
    static Releaser releaser;
    return releaser;
}

constexpr size_t kGathered = 32;

// The releases gathered on this thread while a GatheredReleases lives.
thread_local std::vector<int> t_gathered;
thread_local bool t_gathering = false;

void HandOverGathered() {
    Instance().Add(t_gathered.data(), t_gathered.size());
    t_gathered.clear();
}

} // namespace

void ReleaseAfterRemoval(int fd) {
    if (fd < 0) return;
    if (!t_gathering) {
        Instance().Add(&fd, 1);
        return;
    }
    t_gathered.push_back(fd);
    if (t_gathered.size() >= kGathered) HandOverGathered();
}

GatheredReleases::GatheredReleases() : m_outermost(!t_gathering) {
    t_gathering = true;
}

GatheredReleases::~GatheredReleases() {
    if (!m_outermost) return;
    t_gathering = false;
    if (!t_gathered.empty()) HandOverGathered();
}

void WaitForReleases() {
    if (!t_gathered.empty()) HandOverGathered();
    Instance().Wait();
}

} // namespace qel
