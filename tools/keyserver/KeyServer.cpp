/*
 * Serves the key escrow protocol over TCP, optionally inside TLS. KeyServer accepts connections,
 * caps them in total and per peer address, and serves each on a detached thread. Connection moves
 * frames with 12-byte headers under an idle deadline, and Session refuses every request before a
 * login. A login builds a session key from the stored user record; escrow and retrieve requests
 * are decrypted with it, and key and list replies are encrypted with it. LoginThrottle and
 * RefusalLog are shared by all threads, m_lock guards the connection set and the per-address
 * counts, and Run returns only after each thread has released its socket.
 */
#include "KeyServer.h"

#include "KeyStore.h"
#include "KeyVault.h"

#include "escrow/CommManager.h"
#include "settings/CommaText.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/TarnbeckUserRecord.h>

#include <QString>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace keyserver {

namespace {

using Clock = std::chrono::steady_clock;
using qel::SecureBytes;

// The frame types and the payload limit are the client's: both ends speak
// one protocol.
constexpr uint32_t KS_ERROR = qel::CommManager::KS_ERROR;
constexpr uint32_t KS_LOGIN = qel::CommManager::KS_LOGIN;
constexpr uint32_t KS_ESCROW_KEY = qel::CommManager::KS_ESCROW_KEY;
constexpr uint32_t KS_LIST_KEYS = qel::CommManager::KS_LIST_KEYS;
constexpr uint32_t KS_GET_KEY = qel::CommManager::KS_GET_KEY;
constexpr uint32_t kMaxPayload = qel::CommManager::kMaxPayload;
constexpr uint32_t kKeySize = 32;
constexpr qsizetype kMaxKeyName = 255;
// Codes of the refusals.
constexpr uint32_t kBadLength = 24;
constexpr uint32_t kLoginRefused = qel::err::kUserNotFound;
constexpr uint32_t kNotLoggedIn = 0x20000018;
constexpr uint32_t kDatabaseError = 0x2000000c;
// A login that the server-wide pacing cannot give a turn soon.
constexpr uint32_t kBusy = qel::err::kServerException;

// Reads a big-endian 32-bit value: the bytes 00 00 01 00 give 256.
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Decodes little-endian UTF-16 code units: the bytes 41 00 42 00 give "AB". An odd trailing byte
// is dropped by the division.
QString FromUtf16(const uint8_t* p, size_t bytes) {
    QString text(qsizetype(bytes / 2), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) text[i] = QChar(char16_t(p[i * 2] | p[i * 2 + 1] << 8));
    return text;
}

// The inverse of FromUtf16: two bytes per QChar, low byte first, in a SecureBytes buffer.
SecureBytes ToUtf16(const QString& text) {
    SecureBytes b(size_t(text.size()) * 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        b[size_t(i) * 2] = uint8_t(text[i].unicode());
        b[size_t(i) * 2 + 1] = uint8_t(text[i].unicode() >> 8);
    }
    return b;
}

// Takes one UTF-16LE code unit as its low and high byte. A nonzero high byte or a non-hex
// character gives -1, and both letter cases are accepted.
int HexDigit(uint8_t lo, uint8_t hi) {
    if (hi != 0) return -1;
    if (lo >= '0' && lo <= '9') return lo - '0';
    if (lo >= 'A' && lo <= 'F') return lo - 'A' + 10;
    if (lo >= 'a' && lo <= 'f') return lo - 'a' + 10;
    return -1;
}

// Hexadecimal UTF-16 digits into bytes; false on anything else.
bool ParseHex(const uint8_t* utf16, size_t bytes, uint8_t* out, size_t outLength) {
    // Each output byte takes two UTF-16 digits, so four input bytes: a 20-byte result needs
    // exactly 80 input bytes. A wrong length is rejected before anything is read.
    if (bytes != outLength * 4) return false;
    for (size_t i = 0; i < outLength; ++i) {
        const int h = HexDigit(utf16[i * 4], utf16[i * 4 + 1]), l = HexDigit(utf16[i * 4 + 2], utf16[i * 4 + 3]);
        if (h < 0 || l < 0) return false;
        out[i] = uint8_t(h << 4 | l);
    }
    return true;
}

// A key name becomes a file name on the client: nothing that could leave
// the folder it is saved in, no control characters.
bool ValidKeyName(const QString& name) {
    // Limits a name to 255 UTF-16 units. It also rejects "." and "..", both kinds of path
    // separator, every code below 32, and DEL.
    if (name.isEmpty() || name.size() > kMaxKeyName || name == u"." || name == u"..") return false;
    return std::none_of(name.begin(), name.end(),
                        [](QChar c) { return c == u'/' || c == u'\\' || c.unicode() < 32 || c.unicode() == 127; });
}

// "Name=value" of a one-item list, or null.
std::optional<QString> SingleValue(const QString& text, const QString& name) {
    // "KeyName=abc" gives "abc". A text that splits into two items, or whose single item has
    // another name, gives nullopt.
    const QStringList items = qel::CommaTextSplit(text);
    const QString prefix = name + u'=';
    if (items.size() != 1 || !items[0].startsWith(prefix)) return std::nullopt;
    return items[0].mid(prefix.size());
}

// Thrown to unwind a session at any depth; Serve catches it and closes the connection without
// logging.
struct Disconnect {};

// Waits until `fd` is ready for `events`, up to the deadline; false when
// it passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

// One client's connection: frames in and out under the idle limit, over
// TCP or inside TLS (the socket is then non-blocking and every TLS call
// waits through WaitFor).
class Connection {
public:
    // idleSeconds bounds the whole handshake, each read of a header or payload, and each TLS send.
    Connection(int fd, int idleSeconds, SSL* tls) : m_fd(fd), m_idle(std::chrono::seconds(idleSeconds)), m_tls(tls) {}

    // The TLS handshake within the idle limit; false when it fails.
    bool Handshake() {
        // The deadline is fixed before the first SSL_accept, so the handshake must finish within
        // one idle period however many retries it takes.
        if (!m_tls) return true;
        const auto deadline = Clock::now() + m_idle;
        for (;;) {
            ERR_clear_error();
            const int rc = SSL_accept(m_tls);
            if (rc == 1) return true;
            if (!Retry(rc, deadline)) return false;
        }
    }

    // False when the client closed, stalled or broke off.
    bool ReadExact(uint8_t* buffer, size_t n, Clock::time_point deadline) {
        // SSL_read and recv may return fewer bytes than asked, so the loop keeps going until n
        // bytes have arrived. recv returning 0 (orderly close) or an error other than EINTR ends
        // the read with false.
        size_t got = 0;
        while (got < n) {
            if (m_tls) {
                ERR_clear_error();
                const int r = SSL_read(m_tls, buffer + got, int(std::min<size_t>(n - got, INT32_MAX)));
                if (r > 0) {
                    got += size_t(r);
                    continue;
                }
                if (!Retry(r, deadline)) return false;
                continue;
            }
            if (!WaitFor(m_fd, POLLIN, deadline)) return false;
            const ssize_t r = ::recv(m_fd, buffer + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }

    void Send(uint32_t type, uint32_t status, const uint8_t* payload = nullptr, uint32_t length = 0) {
        // A frame is a 12-byte header (type, payload length, status, each big-endian) followed by
        // the payload. For example, SendError(code) sends just the 12 header bytes with length 0.
        SecureBytes frame(12 + size_t(length));
        const uint32_t header[3] = {type, length, status};
        for (int i = 0; i < 3; ++i)
            for (int b = 0; b < 4; ++b) frame[size_t(i * 4 + b)] = uint8_t(header[i] >> (24 - 8 * b));
        if (length) std::memcpy(frame.data() + 12, payload, length);
        if (m_tls) {
            const auto deadline = Clock::now() + m_idle;
            for (;;) {
                ERR_clear_error();
                // Without partial-write mode, SSL_write reports success only once the whole frame
                // is written, so one positive return ends the send.
                const int n = SSL_write(m_tls, frame.data(), int(frame.size()));
                if (n > 0) return;
                if (!Retry(n, deadline)) throw Disconnect();
            }
        }
        size_t sent = 0;
        while (sent < frame.size()) {
            // The plain socket is blocking, and the SO_SNDTIMEO set in Run bounds each send to the
            // idle limit. MSG_NOSIGNAL turns a closed peer into an error return instead of
            // SIGPIPE.
            const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Disconnect();
            sent += size_t(n);
        }
    }
    void SendError(uint32_t code) { Send(KS_ERROR, code); }
    // Refuses and ends the connection.
    [[noreturn]] void Refuse(uint32_t code) {
        SendError(code);
        throw Disconnect();
    }
    // Tells a TLS peer that nothing more comes.
    void Close() {
        // Sends the TLS close notice without waiting for the peer's reply; the socket itself is
        // closed later by Release.
        if (m_tls) SSL_shutdown(m_tls);
    }

    int fd() const { return m_fd; }
    std::chrono::seconds idle() const { return m_idle; }

private:
    // After a TLS call returned rc: waits for what it needs and says whether
    // to call it again.
    bool Retry(int rc, Clock::time_point deadline) {
        // Any result other than want-read or want-write, including a clean TLS close, ends the
        // retry.
        switch (SSL_get_error(m_tls, rc)) {
        case SSL_ERROR_WANT_READ: return WaitFor(m_fd, POLLIN, deadline);
        case SSL_ERROR_WANT_WRITE: return WaitFor(m_fd, POLLOUT, deadline);
        default: return false;
        }
    }

    int m_fd;
    std::chrono::seconds m_idle;
    SSL* m_tls;
};

class Session {
public:
    Session(Connection& c, KeyStore& store, LoginThrottle& throttle, RefusalLog& log, const std::string& peer)
        : m_c(c), m_store(store), m_throttle(throttle), m_log(log), m_peer(peer) {}

    // Handles one frame per pass. It returns when the client closes or idles, and it ends through
    // Disconnect when a frame is refused. Errors sent with SendError, such as a malformed escrow,
    // leave the connection open for the next request.
    void Run() {
        for (;;) {
            uint8_t header[12];
            // Waiting for a frame is the idle time; a frame once begun must
            // arrive whole within the same limit.
            if (!m_c.ReadExact(header, 12, Clock::now() + m_c.idle())) return;
            const uint32_t type = Get32(header), length = Get32(header + 4);
            // The length is checked before the buffer is allocated, so no header can make the
            // server reserve more than kMaxPayload bytes.
            if (length > kMaxPayload) m_c.Refuse(kBadLength);
            SecureBytes payload(length);
            if (length && !m_c.ReadExact(payload.data(), length, Clock::now() + m_c.idle())) return;
            if (type == KS_LOGIN) {
                Login(payload);
                continue;
            }
            // Every type other than login needs m_userId set by a successful Login on this
            // connection.
            if (m_userId == 0) m_c.Refuse(kNotLoggedIn);
            switch (type) {
            case KS_ESCROW_KEY: Escrow(payload); break;
            case KS_LIST_KEYS: List(); break;
            case KS_GET_KEY: Retrieve(payload); break;
            default: m_c.Refuse(qel::err::kInvalidRequest);
            }
        }
    }

private:
    void Login(const SecureBytes& payload) {
        // An earlier login is cleared first, so a failing second login leaves the session logged
        // out rather than logged in as the old user.
        m_userId = 0;
        m_session.ZeroizeCipherKey();
        const auto delay = m_throttle.Delay(m_peer);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        Clock::time_point turn;
        // Turn gives a server-wide slot; when none comes soon enough, the client gets kBusy and
        // the connection ends before any parsing.
        if (!m_throttle.Turn(turn)) {
            m_log.Refused("login from " + m_peer + " (the server is busy with refused logins)");
            m_c.Refuse(kBusy);
        }
        std::this_thread::sleep_until(turn);

        // The plain list "U5=<40 hex digits>" and a zero character.
        uint8_t u5[20];
        const size_t n = payload.size();
        static const char16_t prefix[] = u"U5=";
        // 3 prefix units + 40 hex digits + 1 terminator make 44 UTF-16 units, so 88 bytes, and the
        // final unit must be zero.
        bool wellFormed = n == 2 * (3 + 40 + 1) && payload[n - 1] == 0 && payload[n - 2] == 0;
        for (size_t i = 0; wellFormed && i < 3; ++i)
            wellFormed = payload[i * 2] == prefix[i] && payload[i * 2 + 1] == 0;
        // payload.data() + 6 skips the three prefix units; the 80 bytes that follow are the 40 hex
        // digits that become the 20 bytes of u5.
        if (!wellFormed || !ParseHex(payload.data() + 6, 80, u5, sizeof u5)) Refused();

        const auto user = m_store.FindUser(vault::Index("login", u5, sizeof u5));
        if (!user) Refused();
        SecureBytes sealed = vault::OpenUser(user->loginIndex, user->record);
        // A record of the wrong size is a VaultError: Serve sends its code to the client and ends
        // the connection.
        if (sealed.size() != sizeof(qel::TarnbeckUserRecord)) throw VaultError(qel::err::kBadFormat, "record");
        qel::TarnbeckUserRecord record;
        std::memcpy(&record, sealed.data(), sizeof record);
        m_session.SetAppendEDC(true);
        const uint32_t rc =
            qel::ConstructUserKey(record, qel::TarnbeckUserRecord::kSelectK5, m_session, nullptr, false);
        qel::SecureWipe(&record, sizeof record);
        if (rc) throw VaultError(rc, "ConstructUserKey");
        // m_userId is set only after ConstructUserKey succeeded, so a throw anywhere above leaves
        // the session refusing requests.
        m_userId = user->id;
        m_c.Send(KS_LOGIN, 0);
    }

    [[noreturn]] void Refused() {
        // The failure counts against the peer address for later login delays. The log line is
        // rate-limited, and the connection ends.
        m_throttle.Failed(m_peer);
        m_log.Refused("login from " + m_peer);
        m_c.Refuse(kLoginRefused);
    }

    // The request's text, decrypted with the session key; a payload that
    // is not the user's ends the connection.
    SecureBytes Decrypt(const SecureBytes& payload) {
        // Decrypts a copy in place and shrinks it to the length the module reports. Clearing the
        // low bit keeps only whole UTF-16 units: 11 bytes become 10. A failure ends the connection
        // with the module's own error code.
        SecureBytes plain(payload);
        uint32_t length = uint32_t(plain.size());
        if (!m_session.DecryptData(plain.data(), length, plain.data(), length)) m_c.Refuse(m_session.GetLastError());
        plain.resize(length & ~1u);
        return plain;
    }

    void SendEncrypted(uint32_t type, const SecureBytes& plain) {
        uint32_t length = 0;
        // The first call, with no output buffer, only reports the encrypted length; the second
        // call fills a buffer of that size.
        m_session.EncryptData(plain.data(), uint32_t(plain.size()), nullptr, length);
        SecureBytes out(length);
        if (!m_session.EncryptData(plain.data(), uint32_t(plain.size()), out.data(), length))
            throw VaultError(m_session.GetLastError(), "EncryptData");
        m_c.Send(type, 0, out.data(), length);
    }

    QStringList Names() {
        QStringList names;
        // Every stored row of the user is opened to recover its name, so the cost grows with the
        // number of keys. The names are sorted for the reply.
        for (const StoredKey& k : m_store.Keys(m_userId)) {
            const vault::KeyRow row = vault::OpenKey(m_userId, k.nameIndex, k.sealed);
            names << FromUtf16(row.name.data(), row.name.size());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // An escrow request whose bytes were accepted before for this name is
    // a replay, or the user going back to an older key: the bare protocol
    // cannot tell the two apart (the same key under the same K5 always
    // encrypts to the same bytes). It changes nothing: it succeeds when the
    // key it carries is the one stored, and is refused otherwise, so that
    // nobody is told a key was stored when it was not.
    void Escrow(const SecureBytes& payload) {
        // The digest is taken over the encrypted payload, because that is what a replayed request
        // repeats byte for byte.
        const vault::Digest request = vault::Sha256(payload.data(), payload.size());
        const SecureBytes plain = Decrypt(payload);
        // "KeyName=...,KeyData=<64 hex digits>": the key is read from the
        // decrypted bytes, the name part as comma text.
        static const char16_t data[] = u",KeyData=";
        // ",KeyData=" is 9 units and 64 hex digits follow it, so the tail is 73 units (146 bytes).
        // The payload must be strictly longer so that some bytes are left for the name part.
        const size_t tail = 2 * (9 + 2 * kKeySize);
        bool wellFormed = plain.size() > tail;
        const uint8_t* t = plain.data() + plain.size() - tail;
        for (size_t i = 0; wellFormed && i < 9; ++i) wellFormed = t[i * 2] == data[i] && t[i * 2 + 1] == 0;
        SecureBytes key(kKeySize);
        if (!wellFormed || !ParseHex(t + 18, 4 * kKeySize, key.data(), kKeySize))
            return m_c.SendError(qel::err::kInvalidParameter);
        // Everything before the tail must form exactly one comma-text item "KeyName=...", and that
        // name must pass ValidKeyName.
        const auto name = SingleValue(FromUtf16(plain.data(), plain.size() - tail), QStringLiteral("KeyName"));
        if (!name || !ValidKeyName(*name)) return m_c.SendError(qel::err::kInvalidParameter);

        const SecureBytes nameBytes = ToUtf16(*name);
        const std::string index = vault::Index("key", nameBytes.data(), nameBytes.size());
        vault::KeyRow row;
        if (const auto sealed = m_store.Key(m_userId, index)) {
            row = vault::OpenKey(m_userId, index, *sealed);
            const bool seen = std::find(row.escrows.begin(), row.escrows.end(), request) != row.escrows.end();
            if (seen) {
                if (row.key == key) return m_c.Send(KS_ESCROW_KEY, 0);
                std::fprintf(stderr, "%s: refused an escrow request seen before (a replay, or an older key)\n",
                             m_peer.c_str());
                return m_c.SendError(qel::err::kInvalidRequest);
            }
        } else {
            // The list of names must still fit one reply.
            QStringList names = Names();
            names << *name;
            // The joined names, at 2 bytes per unit, go through EncryptedLength. A new name that
            // would push the List reply past kMaxPayload is refused, so List can always answer in
            // one frame.
            const uint32_t replySize =
                qel::CryptoModule::EncryptedLength(uint32_t(qel::CommaTextJoin(names).size() * 2), true);
            if (replySize > kMaxPayload) return m_c.SendError(qel::err::kBufferTooSmall);
            row.name = nameBytes;
        }
        row.key = key;
        row.escrows.push_back(request);
        // Only the newest kEscrowMemory request digests are kept. A request older than that window
        // is no longer recognised as seen and is stored again.
        if (row.escrows.size() > vault::kEscrowMemory)
            row.escrows.erase(row.escrows.begin(), row.escrows.end() - vault::kEscrowMemory);
        m_store.PutKey(m_userId, index, vault::SealKey(m_userId, index, row));
        m_c.Send(KS_ESCROW_KEY, 0);
    }

    void List() {
        const QStringList names = Names();
        // With no keys, the reply is a status-only frame with no payload, and nothing is
        // encrypted.
        if (names.isEmpty()) return m_c.Send(KS_LIST_KEYS, 0);
        SendEncrypted(KS_LIST_KEYS, ToUtf16(qel::CommaTextJoin(names)));
    }

    void Retrieve(const SecureBytes& payload) {
        const SecureBytes plain = Decrypt(payload);
        // The name is not checked with ValidKeyName here; a name that could never have been stored
        // simply finds no row.
        const auto name = SingleValue(FromUtf16(plain.data(), plain.size()), QStringLiteral("KeyName"));
        if (!name) return m_c.SendError(qel::err::kInvalidParameter);
        const SecureBytes nameBytes = ToUtf16(*name);
        const std::string index = vault::Index("key", nameBytes.data(), nameBytes.size());
        const auto sealed = m_store.Key(m_userId, index);
        if (!sealed) return m_c.SendError(qel::err::kKeyNotReturned);
        SendEncrypted(KS_GET_KEY, vault::OpenKey(m_userId, index, *sealed).key);
    }

    Connection& m_c;
    KeyStore& m_store;
    LoginThrottle& m_throttle;
    RefusalLog& m_log;
    std::string m_peer;
    // 0 means no login on this connection.
    int64_t m_userId = 0;
    qel::CryptoModule m_session{true};
};

std::string PeerAddress(const sockaddr_storage& a) {
    // Gives numeric text for IPv4 and IPv6 and "?" for any other family. The result is also the
    // key for the per-address connection count.
    char text[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return text;
}

} // namespace

// Prints at most one line per second. Refusals inside that second are only counted, and the count
// is added to the next printed line. For example, five refusals within 0.3 s print the first and
// count 4, and the next refusal after a second prints "(and 4 more ...)".
void RefusalLog::Refused(const std::string& what) {
    std::lock_guard guard(m_lock);
    const auto now = Clock::now();
    if (now - m_last < std::chrono::seconds(1)) {
        ++m_unsaid;
        return;
    }
    if (m_unsaid)
        std::fprintf(stderr, "refused %s (and %d more refusals in the last seconds)\n", what.c_str(), m_unsaid);
    else
        std::fprintf(stderr, "refused %s\n", what.c_str());
    m_last = now;
    m_unsaid = 0;
}

KeyServer::KeyServer(KeyStore& store, ServerLimits limits)
    : m_store(store), m_limits(limits), m_throttle(limits.pacing) {
    // The wake pipe is non-blocking, so Stop's write never blocks even when earlier bytes are
    // still unread.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
}

KeyServer::~KeyServer() {
    if (m_tls) SSL_CTX_free(m_tls);
    if (m_listen != -1) ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::string KeyServer::Listen(const std::string& address) {
    // Splits at the last colon, so "[::1]:8443" gives host "[::1]" before the brackets are
    // stripped. An empty host listens on every address, and only the first getaddrinfo result is
    // used.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("listen address must be HOST:PORT: " + address);
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        throw std::runtime_error("cannot resolve listen address " + address);
    const int s = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound = s >= 0 && ::bind(s, found->ai_addr, found->ai_addrlen) == 0 && ::listen(s, 128) == 0;
    // errno is saved before freeaddrinfo, which may change it.
    const int error = errno;
    ::freeaddrinfo(found);
    if (!bound) {
        if (s >= 0) ::close(s);
        throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(error));
    }
    m_listen = s;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t boundPort = ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                                            : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    const std::string shown = PeerAddress(a);
    // Reports the address actually bound, so port "0" shows the port the system chose; an IPv6
    // host is put back in brackets.
    return (a.ss_family == AF_INET6 ? "[" + shown + "]" : shown) + ":" + std::to_string(boundPort);
}

void KeyServer::Stop() {
    // The flag is set before the byte is written, so the poll that the byte wakes already sees
    // m_stopping when it checks.
    m_stopping = true;
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &c, 1);
}

void KeyServer::Run() {
    while (!m_stopping) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The flag is checked after poll too, so a wake-up ends the loop even when a connection is
        // waiting at the same time.
        if (m_stopping) break;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: give the running connections a moment.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const std::string address = PeerAddress(peer);
        {
            std::lock_guard guard(m_lock);
            // operator[] creates a zero count for a new address; a refused new address is erased
            // again, so refused peers leave no entries.
            int& fromAddress = m_perAddress[address];
            const bool full = int(m_connections.size()) >= m_limits.maxConnections;
            // For example, with maxPerAddress 4, a fifth simultaneous connection from one address
            // is refused while the other four stay open.
            if (full || fromAddress >= m_limits.maxPerAddress) {
                if (fromAddress == 0) m_perAddress.erase(address);
                ::close(fd);
                m_log.Refused(full ? "a connection from " + address + " (every connection slot is taken)"
                                   : "a connection from " + address + " (" + std::to_string(m_limits.maxPerAddress) +
                                         " are open from it)");
                continue;
            }
            ++fromAddress;
            m_connections.insert(fd);
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Bounds blocking sends on plain connections to the idle limit.
        const timeval sendLimit{m_limits.idleSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        try {
            // From here on, the thread owns fd and Release closes it. If the thread cannot be
            // started, Release runs right away.
            std::thread([this, fd, address] {
                Serve(fd, address);
                // The thread's OpenSSL state goes now: once Release lets
                // Run end, the process may exit before the thread does.
                OPENSSL_thread_stop();
                Release(fd, address);
            }).detach();
        } catch (const std::system_error&) {
            Release(fd, address);
        }
    }
    // Ends the connections still open and waits for their threads.
    std::unique_lock guard(m_lock);
    // Shutting the sockets makes blocked reads in the serving threads fail, and each thread then
    // calls Release until the set is empty.
    for (int fd : m_connections) ::shutdown(fd, SHUT_RDWR);
    m_done.wait(guard, [this] { return m_connections.empty(); });
}

void KeyServer::Serve(int fd, const std::string& peer) {
    // TLS is used only when UseTls has set m_tls. The socket becomes non-blocking only in that
    // case, because Connection then waits through WaitFor.
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(nullptr, SSL_free);
    if (m_tls) {
        tls.reset(SSL_new(m_tls));
        // If SSL_new or SSL_set_fd fails, Serve returns without a log line, and the thread still
        // releases the descriptor.
        if (!tls || !SSL_set_fd(tls.get(), fd)) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    Connection connection(fd, m_limits.idleSeconds, tls.get());
    if (!connection.Handshake()) {
        m_log.Refused("a TLS handshake from " + peer);
        return;
    }
    try {
        // A VaultError sends its own code and a StoreError sends kDatabaseError, each as a last
        // frame. Any other exception is only logged, and all of them end the session.
        Session(connection, m_store, m_throttle, m_log, peer).Run();
    } catch (const Disconnect&) {
    } catch (const VaultError& e) {
        std::fprintf(stderr, "%s: %s (0x%08x)\n", peer.c_str(), e.what(), e.code);
        try {
            connection.SendError(e.code);
        } catch (const Disconnect&) {
        }
    } catch (const StoreError& e) {
        std::fprintf(stderr, "%s: %s\n", peer.c_str(), e.what());
        try {
            connection.SendError(kDatabaseError);
        } catch (const Disconnect&) {
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", peer.c_str(), e.what());
    }
    // After the TLS close notice, the write side is half-closed; the descriptor is closed
    // afterwards by Release.
    connection.Close();
    ::shutdown(fd, SHUT_WR);
}

void KeyServer::UseTls(const std::string& certificateFile, const std::string& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("cannot make a TLS context");
    // The context is freed before the throw, so a failed call leaves any earlier context in place.
    const auto fail = [ctx](const std::string& what) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        SSL_CTX_free(ctx);
        throw std::runtime_error(what + ": " + text);
    };
    // Only TLS 1.3 is offered, and session caching and tickets are off.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // Every connection is one login and one request: nothing to resume.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1)
        fail("cannot use the certificate " + certificateFile);
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        fail("cannot use the key " + keyFile);
    if (SSL_CTX_check_private_key(ctx) != 1) fail("the key " + keyFile + " does not belong to " + certificateFile);
    if (m_tls) SSL_CTX_free(m_tls);
    m_tls = ctx;
}

void KeyServer::Release(int fd, const std::string& peer) {
    // Out of the set before the number can be handed out again.
    std::lock_guard guard(m_lock);
    m_connections.erase(fd);
    // The address entry is removed when its count reaches zero; notify_all wakes the wait at the
    // end of Run so it can check the set again.
    if (const auto it = m_perAddress.find(peer); it != m_perAddress.end() && --it->second <= 0) m_perAddress.erase(it);
    ::close(fd);
    m_done.notify_all();
}

} // namespace keyserver
