/*
 * Talks to the key server over TCP, optionally wrapped in TLS 1.3, in frames whose header holds
 * big-endian 32-bit words for type, payload length and status. Connect resolves the server, tries
 * each address in turn and, when the address carries the TLS scheme, runs StartTls. Every blocking
 * step goes through Wait, which polls the socket together with an eventfd that Cancel writes to.
 * Each wait is bounded by its own limit and by the request deadline that Connect sets. Text is
 * sent as UTF-16LE, and EncryptServerData first encrypts it with a CryptoModule.
 */
#include "escrow/CommManager.h"

#include "core/QelException.h"
#include "settings/CofferConfig.h"
#include "settings/CommaText.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace qel {

namespace {

// The Windows Sockets numbers of the socket failures, so the error box shows
// the texts users of the key server know.
uint32_t SocketCode(int error) {
    // Errors without an entry return 0, which sends RaiseSocket to the shared errno mapping
    // instead.
    switch (error) {
    case ECONNREFUSED: return 10061;
    case ETIMEDOUT:
    case EAGAIN: return 10060;
    case EHOSTUNREACH: return 10065;
    case ENETUNREACH: return 10051;
    case ECONNRESET:
    case EPIPE: return 10054;
    case EADDRNOTAVAIL: return 10049;
    case EMFILE:
    case ENFILE: return 10024;
    case EINTR: return 10004;
    default: return 0;
    }
}

// Throws with the mapped socket code when there is one; otherwise it uses FromErrno, which appends
// strerror when it falls back to the generic I/O code.
[[noreturn]] void RaiseSocket(int error, const char* message) {
    const uint32_t code = SocketCode(error);
    if (code) throw qel_exception(code, "%s", message);
    throw qel_exception::FromErrno(error, QString::fromLatin1(message));
}

// Writes the most significant byte first, so 12 becomes 00 00 00 0C; GetBigEndian reads the same
// order back.
void PutBigEndian(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t GetBigEndian(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Uses the steady clock, so deadlines do not move when the wall clock is changed.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls the socket and the cancel descriptor; rc as poll's, and cancelled
// set when the second woke it.
int PollWith(int sock, short events, int cancel, int limitMs, bool& cancelled) {
    // The second slot is the cancel eventfd, which becomes readable once Cancel has written to it.
    pollfd p[2] = {{sock, events, 0}, {cancel, POLLIN, 0}};
    int rc;
    // A negative limit is clamped to 0, which makes poll return at once. An interrupted poll is
    // retried with the same limit.
    do rc = ::poll(p, 2, std::max(limitMs, 0));
    while (rc < 0 && errno == EINTR);
    // Cancel wins: when both descriptors are ready, cancelled is set even though the socket is
    // ready too.
    cancelled = rc > 0 && (p[1].revents & POLLIN);
    return rc;
}

// The codes of certificate failures (the Windows trust codes, whose texts
// the error box knows).
constexpr uint32_t kCertExpired = 0x800B0101;
constexpr uint32_t kCertUntrusted = 0x800B0109;
constexpr uint32_t kCertWrongName = 0x800B010F;
constexpr uint32_t kTlsFailed = 0x80090326;

// What the verification of one handshake found, for the message.
struct Verification {
    QByteArray pin;          // 32 bytes, or empty
    QString seen;            // the fingerprint of the server's certificate
    // Set by VerifyPinned, so that StartTls can report a pin mismatch apart from other
    // verification failures.
    bool pinMismatch = false;
};

// One ex_data slot for the whole process, allocated on first use. Through it VerifyPinned finds
// the Verification of the SSL it is checking.
int VerificationIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Produces uppercase hex pairs joined by colons, 95 characters for a 32-byte SHA-256; the result
// is empty when the digest fails.
QString Fingerprint(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!X509_digest(cert, EVP_sha256(), digest, &length)) return {};
    QStringList pairs;
    for (unsigned i = 0; i < length; ++i) pairs << QStringLiteral("%1").arg(digest[i], 2, 16, QLatin1Char('0')).toUpper();
    return pairs.join(u':');
}

// With a pin the chain need not reach a trusted root: the server's own
// certificate must be the pinned one, and within its dates.
int VerifyPinned(int ok, X509_STORE_CTX* store) {
    // OpenSSL calls this for each certificate in the chain. The SSL comes from the store context,
    // and the Verification from the slot that StartTls filled.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* v = static_cast<Verification*>(SSL_get_ex_data(ssl, VerificationIndex()));
    const int error = X509_STORE_CTX_get_error(store);
    // Date errors fail at every depth before the depth test, so an expired pinned certificate is
    // still refused.
    if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) return 0;
    // Other errors on certificates above the leaf are accepted; only the leaf at depth 0 is
    // compared with the pin.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!cert || !X509_digest(cert, EVP_sha256(), digest, &length)) return 0;
    v->seen = Fingerprint(cert);
    // QByteArray equality also compares sizes, so a digest of any other length never matches.
    if (QByteArray(reinterpret_cast<const char*>(digest), int(length)) != v->pin) {
        v->pinMismatch = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    (void)ok;
    // Clearing the error lets a matching leaf pass even when its chain reaches no trusted root,
    // for example a self-signed certificate.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

// "AB:CD:..." or "abcd..." into the 32 bytes; empty when it is not one.
QByteArray PinBytes(const QString& text) {
    // Colons and spaces are removed first, so both "AB:CD:..." and plain hex reduce to 64 digits.
    QString hex = text;
    hex.remove(u':').remove(u' ');
    if (hex.size() != 64) return {};
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    // fromHex skips characters that are not hex, so the round trip through toHex catches them:
    // "zz" followed by 62 digits decodes to 31 bytes and is refused. Digits of either case are
    // accepted.
    return bytes.size() == 32 && bytes.toHex() == hex.toLower().toLatin1() ? bytes : QByteArray();
}

QString OpenSslText() {
    char text[256] = "";
    // Peeks at the newest queued OpenSSL error without removing it from the queue.
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    return QString::fromLatin1(text);
}

// Connects within the limit; the socket stays non-blocking.
int ConnectWithin(const addrinfo* address, int limitMs, int cancel, int& error) {
    // The socket is non-blocking from the start, so connect returns EINPROGRESS and the wait can
    // be bounded and cancelled.
    const int s = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) {
        error = errno;
        return -1;
    }
    // A connect that succeeds at once skips the wait entirely.
    if (::connect(s, address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            ::close(s);
            return -1;
        }
        bool cancelled = false;
        const int rc = PollWith(s, POLLOUT, cancel, limitMs, cancelled);
        if (cancelled) {
            ::close(s);
            throw qel_exception(syserr::kCancelled, QString());
        }
        // rc 0 means the limit ran out and is reported as ETIMEDOUT; a negative rc keeps poll's
        // errno.
        if (rc <= 0) {
            error = rc == 0 ? ETIMEDOUT : errno;
            ::close(s);
            return -1;
        }
        // POLLOUT only says the attempt has finished; SO_ERROR tells success from a failure such
        // as ECONNREFUSED.
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError) {
            error = soError;
            ::close(s);
            return -1;
        }
    }
    return s;
}

} // namespace

// Writes each code unit as two little-endian bytes, with no byte-order mark and no terminator, so
// "Ab" becomes 41 00 62 00. SecureBytes wipes this copy when it is freed.
SecureBytes Utf16Text(const QString& text) {
    SecureBytes bytes(size_t(text.size()) * 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        bytes[size_t(i) * 2] = uint8_t(c);
        bytes[size_t(i) * 2 + 1] = uint8_t(c >> 8);
    }
    return bytes;
}

// Uppercase hex with two characters per byte, so {0x0A, 0xFF} gives "0AFF".
QString HexText(const uint8_t* bytes, uint32_t length) {
    static const char digits[] = "0123456789ABCDEF";
    QString text(qsizetype(length) * 2, Qt::Uninitialized);
    for (uint32_t i = 0; i < length; ++i) {
        text[qsizetype(i) * 2] = QLatin1Char(digits[bytes[i] >> 4]);
        text[qsizetype(i) * 2 + 1] = QLatin1Char(digits[bytes[i] & 15]);
    }
    return text;
}

// The eventfd lives as long as the manager. No method here reads its counter back, so once Cancel
// has written, every later Wait, Connect and CheckCancelled sees the manager as cancelled.
CommManager::CommManager() : m_cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_cancel < 0) RaiseSocket(errno, "Connect - WSASocket failed");
}

// Disconnect frees the TLS state and closes the socket before the cancel descriptor is closed.
CommManager::~CommManager() {
    Disconnect();
    ::close(m_cancel);
}

void CommManager::StartTls(const QByteArray& host) {
    // v lives on this stack frame. The SSL holds its address only for the handshake: the address
    // is cleared at the end, or the SSL is freed by Disconnect on every handshake failure.
    Verification v;
    // A blank pin means ordinary verification against the system's roots; a pin that does not
    // parse is refused rather than ignored.
    if (!m_pin.trimmed().isEmpty()) {
        v.pin = PinBytes(m_pin.trimmed());
        if (v.pin.isEmpty())
            throw qel_exception(syserr::kInvalidParameter,
                                "Connect - the pinned certificate fingerprint (%s) is not a SHA-256 fingerprint",
                                kPinSetting);
    }
    // The context is freed on return, while the SSL made from it keeps its own reference.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) throw qel_exception(kTlsFailed, "Connect - TLS failed: %s", qUtf8Printable(OpenSslText()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    // Without a pin, the chain must reach a root in the default verify paths; with one,
    // VerifyPinned decides.
    if (v.pin.isEmpty()) {
        SSL_CTX_set_default_verify_paths(ctx.get());
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, VerifyPinned);
    }
    m_ssl = SSL_new(ctx.get());
    if (!m_ssl || !SSL_set_fd(m_ssl, sock))
        throw qel_exception(kTlsFailed, "Connect - TLS failed: %s", qUtf8Printable(OpenSslText()));
    SSL_set_ex_data(m_ssl, VerificationIndex(), &v);
    unsigned char address[16];
    // inet_pton tells a literal IPv4 or IPv6 address from a host name; the 16-byte buffer is only
    // scratch space, big enough for IPv6.
    const bool literal = ::inet_pton(AF_INET, host.constData(), address) == 1 ||
                         ::inet_pton(AF_INET6, host.constData(), address) == 1;
    // Name and address checks apply only without a pin; a pinned certificate is accepted by its
    // fingerprint, whatever names it carries.
    if (v.pin.isEmpty()) {
        // The certificate must be made out to the name or address asked for.
        if (literal)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.constData());
        else
            SSL_set1_host(m_ssl, host.constData());
    }
    // SNI carries host names only, so literal addresses are not sent.
    if (!literal) SSL_set_tlsext_host_name(m_ssl, host.constData());

    // On a non-blocking socket SSL_connect returns WANT_READ or WANT_WRITE and is resumed once
    // Wait reports readiness. Wait throws by itself on cancel.
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(m_ssl);
        if (rc == 1) break;
        const int error = SSL_get_error(m_ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!Wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kConnectLimitMs)) {
                Disconnect();
                RaiseSocket(ETIMEDOUT, "Connect - TLS handshake failed");
            }
            continue;
        }
        // The verify result and the error text are read before Disconnect frees the SSL, and v's
        // findings are copied as well.
        const long verify = SSL_get_verify_result(m_ssl);
        const QString detail = OpenSslText();
        const bool mismatch = v.pinMismatch;
        const QString seen = v.seen;
        Disconnect();
        // The mismatch check comes first, because VerifyPinned records only a generic application
        // error as the verify result.
        if (mismatch)
            throw qel_exception(kCertUntrusted,
                                "Connect - the key server's certificate is not the pinned one (%s); its SHA-256 "
                                "fingerprint is %s",
                                kPinSetting, qUtf8Printable(seen));
        // Each verify result maps to the trust code whose text fits. X509_V_OK means the failure
        // lay elsewhere, so it falls through to the checks below.
        switch (verify) {
        case X509_V_OK: break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            throw qel_exception(kCertExpired, "Connect - the key server's certificate has expired");
        case X509_V_ERR_CERT_NOT_YET_VALID:
            throw qel_exception(kCertExpired, "Connect - the key server's certificate is not valid yet");
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            throw qel_exception(kCertWrongName, "Connect - the key server's certificate is not made out to '%s'",
                                host.constData());
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            throw qel_exception(kCertUntrusted,
                                "Connect - the key server's certificate is not trusted: it is self-signed or signed by "
                                "an authority this system does not trust (pin its SHA-256 fingerprint in %s)",
                                kPinSetting);
        default:
            throw qel_exception(kCertUntrusted, "Connect - the key server's certificate does not verify: %s",
                                X509_verify_cert_error_string(verify));
        }
        // A close, or a bare end of file with no OpenSSL error, means the peer hung up during the
        // handshake; it is reported with the reset code.
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0))
            throw qel_exception(10054, "Connect - the server closed the connection during the TLS handshake");
        throw qel_exception(kTlsFailed, "Connect - TLS handshake failed: %s", qUtf8Printable(detail));
    }
    // Clears the slot, so nothing can reach v after this frame returns.
    SSL_set_ex_data(m_ssl, VerificationIndex(), nullptr);
}

// Returns the number of bytes that arrived, at least one, or 0 when the peer closed the stream.
size_t CommManager::ReadSome(uint8_t* buffer, size_t n) {
    for (;;) {
        if (m_ssl) {
            ERR_clear_error();
            // Bytes TLS holds already need no wait.
            if (SSL_pending(m_ssl) == 0 && !Wait(POLLIN, m_receiveLimitMs))
                RaiseSocket(ETIMEDOUT, "Receive - WSARecv failed");
            // SSL_read takes an int, so n is capped at INT32_MAX.
            const int r = SSL_read(m_ssl, buffer, int(std::min<size_t>(n, INT32_MAX)));
            if (r > 0) return size_t(r);
            const int error = SSL_get_error(m_ssl, r);
            // Either want means no whole record is ready yet, so the loop waits and tries again.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
            // A close_notify, or an end of file while errno is 0, is passed up as the end of the
            // stream.
            if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) return 0;
            if (error == SSL_ERROR_SYSCALL) RaiseSocket(errno, "Receive - WSARecv failed");
            throw qel_exception(kTlsFailed, "Receive - TLS failed: %s", qUtf8Printable(OpenSslText()));
        }
        // Each wait within the receive limit, all of them within the
        // request's deadline.
        if (!Wait(POLLIN, m_receiveLimitMs)) RaiseSocket(ETIMEDOUT, "Receive - WSARecv failed");
        // For plain TCP, recv returning 0 is the peer's orderly close and is passed up the same
        // way.
        const ssize_t r = ::recv(sock, buffer, n, MSG_DONTWAIT);
        if (r >= 0) return size_t(r);
        if (errno == EINTR || errno == EAGAIN) continue;
        RaiseSocket(errno, "Receive - WSARecv failed");
    }
}

// Returns how many bytes were taken, which may be fewer than n; SendFrame loops over the rest.
size_t CommManager::WriteSome(const uint8_t* buffer, size_t n) {
    for (;;) {
        // Both paths first wait for the socket to be writable, bounded by the receive limit and
        // the request deadline.
        if (!Wait(POLLOUT, m_receiveLimitMs)) RaiseSocket(ETIMEDOUT, "Send - WSASend failed");
        if (m_ssl) {
            ERR_clear_error();
            const int w = SSL_write(m_ssl, buffer, int(std::min<size_t>(n, INT32_MAX)));
            if (w > 0) return size_t(w);
            const int error = SSL_get_error(m_ssl, w);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
            if (error == SSL_ERROR_SYSCALL && errno) RaiseSocket(errno, "Send - WSASend failed");
            throw qel_exception(kTlsFailed, "Send - TLS failed: %s", qUtf8Printable(OpenSslText()));
        }
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, reported as 10054, instead of
        // raising SIGPIPE.
        const ssize_t w = ::send(sock, buffer, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return size_t(w);
        if (errno == EINTR || errno == EAGAIN) continue;
        RaiseSocket(errno, "Send - WSASend failed");
    }
}

// Only writes to the eventfd. The blocked Wait or ConnectWithin wakes on it and does the
// disconnecting and throwing itself. A failed write is ignored.
void CommManager::Cancel() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_cancel, &one, sizeof one);
}

// A zero-timeout poll, so the check never blocks.
void CommManager::CheckCancelled() {
    pollfd p{m_cancel, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        Disconnect();
        throw qel_exception(syserr::kCancelled, QString());
    }
}

bool CommManager::Wait(short events, int limitMs) {
    // Clamps the time left before the deadline to the range 0 to INT32_MAX. For example, a limit
    // of 30000 with 1200 ms left waits at most 1200 ms. Once the deadline has passed the poll does
    // not wait, and it returns false unless the socket is already ready.
    const int left = int(std::clamp<int64_t>(m_deadlineMs - NowMs(), 0, INT32_MAX));
    bool cancelled = false;
    const int rc = PollWith(sock, events, m_cancel, std::min(limitMs, left), cancelled);
    if (cancelled) {
        Disconnect();
        throw qel_exception(syserr::kCancelled, QString());
    }
    // Returns false on a timeout or a poll error, and every caller reports that as ETIMEDOUT.
    return rc > 0;
}

// The pin is stored first because StartTls reads m_pin; the other overload keeps whatever pin was
// set before.
void CommManager::Connect(const CofferConfig& config) {
    m_pin = config.keyServerCertSHA256;
    Connect(config.serverIP, config.serverPort);
}

void CommManager::Connect(const QString& serverIP, const QString& serverPort) {
    // Drops any earlier connection and restarts the deadline, so the request limit counts from
    // this call.
    Disconnect();
    CheckCancelled();
    m_deadlineMs = NowMs() + m_requestLimitMs;
    bool ok = false;
    const uint port = serverPort.trimmed().toUInt(&ok, 10);
    // The port must be decimal after trimming and lie in 1..65535, so "8080" passes while "0x50"
    // and "0" are refused.
    if (!ok || port == 0 || port > 65535) throw qel_exception(10049, "Connect - connect failed");

    QString server = serverIP.trimmed();
    // The TLS scheme is matched case-insensitively and cut off; what remains is the host.
    const bool tls = server.startsWith(QLatin1String(kTlsScheme), Qt::CaseInsensitive);
    if (tls) server = server.mid(int(std::strlen(kTlsScheme)));
    // Strips the brackets around an IPv6 literal, so "[::1]" resolves as ::1.
    if (server.startsWith(u'[') && server.endsWith(u']')) server = server.mid(1, server.size() - 2);
    const QByteArray host = server.toUtf8();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int rc = ::getaddrinfo(host.constData(), service.constData(), &hints, &found);
    if (rc != 0 || !found)
        throw qel_exception(11001, "Server connect failed to resolve IP address '%s'", host.constData());

    int error = 0;
    try {
        // Addresses are tried in the resolver's order until one connects, with error keeping the
        // last failure. Each try gets the connect limit or the time left before the deadline,
        // whichever is smaller.
        for (const addrinfo* a = found; a && sock == -1; a = a->ai_next)
            sock = ConnectWithin(a, int(std::min<int64_t>(kConnectLimitMs, std::max<int64_t>(m_deadlineMs - NowMs(), 0))),
                                 m_cancel, error);
    } catch (...) {
        ::freeaddrinfo(found);
        throw;
    }
    ::freeaddrinfo(found);
    if (sock == -1) RaiseSocket(error, "Connect - connect failed");

    // Turning off Nagle sends small frames at once instead of holding them back.
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls) StartTls(host);
}

// Both handles are reset, so a second call does nothing. SHUT_WR sends the peer a FIN before the
// close.
void CommManager::Disconnect() {
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (sock == -1) return;
    ::shutdown(sock, SHUT_WR);
    ::close(sock);
    sock = -1;
}

void CommManager::SendFrame(uint32_t type, const uint8_t* payload, uint32_t length) {
    // Header and payload share one buffer and go through WriteSome together, and the status word
    // is always 0 on send. Type 5 with a 10-byte payload starts 00 00 00 05 00 00 00 0A 00 00 00
    // 00.
    SecureBytes frame(kHeaderSize + size_t(length));
    PutBigEndian(frame.data(), type);
    PutBigEndian(frame.data() + 4, length);
    PutBigEndian(frame.data() + 8, 0);
    if (length) std::memcpy(frame.data() + kHeaderSize, payload, length);
    // One frame, one buffer; the loop only carries on where the kernel took
    // part of it.
    size_t sent = 0;
    while (sent < frame.size()) sent += WriteSome(frame.data() + sent, frame.size() - sent);
}

void CommManager::ReceiveExact(uint8_t* buffer, uint32_t n) {
    uint32_t got = 0;
    while (got < n) {
        const size_t r = ReadSome(buffer + got, n - got);
        // A clean close before all n bytes have arrived means the frame was cut short.
        if (r == 0) throw qel_exception(10054, "Receive - connection closed by the server");
        got += uint32_t(r);
    }
}

void CommManager::ReceiveFrame(uint32_t expectedType, SecureBytes& out) {
    uint8_t header[kHeaderSize];
    ReceiveExact(header, kHeaderSize);
    const uint32_t type = GetBigEndian(header);
    const uint32_t length = GetBigEndian(header + 4);
    const uint32_t status = GetBigEndian(header + 8);
    // The length is checked before anything is allocated, so a bad header cannot demand a huge
    // buffer.
    if (length > kMaxPayload) throw qel_exception(24, "Receive - invalid message length");
    if (length > 0) {
        // The payload is read even when the type is wrong, which keeps the stream at a frame
        // boundary. With a zero length, out is left as it was.
        out.assign(length, 0);
        ReceiveExact(out.data(), length);
    }
    if (type == expectedType) return;
    // An error frame carries its code in the status word, and that word becomes the exception's
    // code.
    if (type == KS_ERROR) throw qel_exception(status, "Receive - Server error");
    throw qel_exception(err::kServerException, "Receive - unexpected server message type");
}

void CommManager::SendStrings(uint32_t type, const QStringList& list) {
    // Sends the comma-joined list as UTF-16LE, followed by two zero bytes as a UTF-16 terminator.
    SecureBytes payload = Utf16Text(CommaTextJoin(list));
    payload.push_back(0);
    payload.push_back(0);
    SendFrame(type, payload.data(), uint32_t(payload.size()));
}

void CommManager::EncryptServerData(uint32_t type, const QStringList& list, CryptoModule& key) {
    // The same text as SendStrings but without the terminator, and encrypted before it is sent.
    EncryptServerData(type, Utf16Text(CommaTextJoin(list)), key);
}

void CommManager::EncryptServerData(uint32_t type, const SecureBytes& utf16Text, CryptoModule& key) {
    uint32_t length = 0;
    // The first call, with a null output, asks only for the length. The second fills a buffer of
    // that size, and length as that call leaves it is what gets sent.
    if (!key.EncryptData(utf16Text.data(), uint32_t(utf16Text.size()), nullptr, length))
        throw qel_exception(key.GetLastError(), "EncryptServerData: EncryptData failed");
    SecureBytes encrypted(length);
    if (!key.EncryptData(utf16Text.data(), uint32_t(utf16Text.size()), encrypted.data(), length))
        throw qel_exception(key.GetLastError(), "EncryptServerData: EncryptData failed");
    SendFrame(type, encrypted.data(), length);
}

} // namespace qel
