#pragma once

#include "LoginThrottle.h"

#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>

#include <unistd.h>
#include <string>

struct ssl_ctx_st;

namespace keyserver {

class KeyStore;

struct ServerLimits {
    // A connection that sends nothing for this long, or takes longer to
    // send one whole frame, is closed.
    int idleSeconds = 30;
    // Connections beyond this are closed as soon as they are accepted.
    int maxConnections = 512;
    // So are those beyond this many open from one address, so that one
    // address cannot take every slot.
    int maxPerAddress = 16;
    LoginThrottle::Pacing pacing;
};

// Writes refusals to standard error at a bounded rate: the first of a kind
// at once, then at most one line a second with the number left unsaid.
class RefusalLog {
public:
    void Refused(const std::string& what);

private:
    std::mutex m_lock;
    std::chrono::steady_clock::time_point m_last{};
    int m_unsaid = 0;
};

// The key server: accepts connections on one address and serves each on a
// thread of its own (login, then requests), so a client that stalls or
// misbehaves holds only its own thread. Needs the module master key set.
class KeyServer {
public:
    KeyServer(KeyStore& store, ServerLimits limits);
    ~KeyServer();

    // Serves the protocol inside TLS 1.3 with this certificate (PEM, with
    // its chain) and key. Throws std::runtime_error.
    void UseTls(const std::string& certificateFile, const std::string& keyFile);
    // Binds "HOST:PORT" ("[::1]:PORT" for IPv6; port 0 picks a free one) and
    // returns the address actually bound. Throws std::runtime_error.
    std::string Listen(const std::string& address);
    // Serves until Stop; then ends every connection and waits for them.
    void Run();
    // Safe from a signal handler.
    void Stop();
    // Serves one connection that is already open, on the calling thread,
    // and closes it (the fuzz target hands it the bytes of a client).
    void ServeConnection(int fd, const std::string& peer) {
        Serve(fd, peer);
        ::close(fd);
    }

private:
    void Serve(int fd, const std::string& peer);
    void Release(int fd, const std::string& peer);

    KeyStore& m_store;
    ServerLimits m_limits;
    ssl_ctx_st* m_tls = nullptr;
    LoginThrottle m_throttle;
    RefusalLog m_log;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::mutex m_lock;
    std::condition_variable m_done;
    std::set<int> m_connections;
    std::map<std::string, int> m_perAddress;
    std::atomic<bool> m_stopping{false};
};

} // namespace keyserver
