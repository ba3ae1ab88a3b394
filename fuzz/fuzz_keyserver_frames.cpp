// Arbitrary bytes as what a client sends the key server on one connection:
// frame headers, lengths beyond the limit, frames cut short, logins of every
// shape and requests before a login. The server reads them from one end of
// a socket pair, as it reads a client's socket, and answers into the other.
#include "KeyServer.h"
#include "KeyStore.h"
#include "KeyVault.h"

#include "core/SecureBytes.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// A store without users: every login is refused, every request before a
// login too.
class EmptyStore : public keyserver::KeyStore {
public:
    std::optional<std::string> Setting(const std::string&) override { return std::nullopt; }
    void SetSetting(const std::string&, const std::string&) override {}
    std::optional<keyserver::StoredUser> FindUser(const std::string&) override { return std::nullopt; }
    std::vector<keyserver::StoredUser> Users() override { return {}; }
    bool AddUser(const std::string&, const std::string&) override { return false; }
    void RemoveUser(int64_t) override {}
    void PutKey(int64_t, const std::string&, const std::string&) override {}
    std::optional<std::string> Key(int64_t, const std::string&) override { return std::nullopt; }
    std::vector<keyserver::StoredKey> Keys(int64_t) override { return {}; }
    size_t KeyCount(int64_t) override { return 0; }
    int RowFormat() override { return keyserver::vault::kRowFormat; }
    bool Reseal(int, const ResealUser&, const ResealKey&) override { return false; }
};

keyserver::KeyServer& Server() {
    static EmptyStore store;
    static keyserver::KeyServer* server = [] {
        char folder[] = "/tmp/keyserver-fuzz-XXXXXX";
        if (!::mkdtemp(folder)) std::abort();
        qel::SecureBytes component(32, 0x5A);
        keyserver::vault::Create(std::string(folder) + "/master.key", {"fuzz holder"}, {component});
        // Without the server-wide pacing: every refused login would make
        // the next one wait.
        keyserver::ServerLimits limits;
        limits.pacing.maxGap = std::chrono::milliseconds(0);
        return new keyserver::KeyServer(store, limits);
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long connections = 0;
    keyserver::KeyServer& server = Server();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    // Small enough for the socket's buffer: the writer never waits.
    size_t sent = 0;
    while (sent < size && sent < 65536) {
        const ssize_t n = ::write(pair[0], data + sent, std::min<size_t>(size, 65536) - sent);
        if (n <= 0) break;
        sent += size_t(n);
    }
    ::shutdown(pair[0], SHUT_WR);
    // A peer of its own for every connection, so that refused logins never
    // make the next one wait.
    server.ServeConnection(pair[1], "fuzz " + std::to_string(++connections));
    ::close(pair[0]);
    return 0;
}
