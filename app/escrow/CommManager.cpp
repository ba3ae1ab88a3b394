#include "escrow/CommManager.h"

#include "core/QelException.h"
#include "settings/CofferConfig.h"
#include "settings/CommaText.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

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

namespace qel {

namespace {

// The Windows Sockets numbers of the socket failures, so the error box shows
// the texts users of the key server know.
uint32_t SocketCode(int error) {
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

[[noreturn]] void RaiseSocket(int error, const char* message) {
    const uint32_t code = SocketCode(error);
    if (code) throw qel_exception(code, "%s", message);
    throw qel_exception::FromErrno(error, QString::fromLatin1(message));
}

void PutBigEndian(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t GetBigEndian(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls the socket and the cancel descriptor; rc as poll's, and cancelled
// set when the second woke it.
int PollWith(int sock, short events, int cancel, int limitMs, bool& cancelled) {
    pollfd p[2] = {{sock, events, 0}, {cancel, POLLIN, 0}};
    int rc;
    do rc = ::poll(p, 2, std::max(limitMs, 0));
    while (rc < 0 && errno == EINTR);
    cancelled = rc > 0 && (p[1].revents & POLLIN);
    return rc;
}

// Connects within the limit; the socket stays non-blocking.
int ConnectWithin(const addrinfo* address, int limitMs, int cancel, int& error) {
    const int s = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) {
        error = errno;
        return -1;
    }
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
        if (rc <= 0) {
            error = rc == 0 ? ETIMEDOUT : errno;
            ::close(s);
            return -1;
        }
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

SecureBytes Utf16Text(const QString& text) {
    SecureBytes bytes(size_t(text.size()) * 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        bytes[size_t(i) * 2] = uint8_t(c);
        bytes[size_t(i) * 2 + 1] = uint8_t(c >> 8);
    }
    return bytes;
}

QString HexText(const uint8_t* bytes, uint32_t length) {
    static const char digits[] = "0123456789ABCDEF";
    QString text(qsizetype(length) * 2, Qt::Uninitialized);
    for (uint32_t i = 0; i < length; ++i) {
        text[qsizetype(i) * 2] = QLatin1Char(digits[bytes[i] >> 4]);
        text[qsizetype(i) * 2 + 1] = QLatin1Char(digits[bytes[i] & 15]);
    }
    return text;
}

CommManager::CommManager() : m_cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_cancel < 0) RaiseSocket(errno, "Connect - WSASocket failed");
}

CommManager::~CommManager() {
    Disconnect();
    ::close(m_cancel);
}

void CommManager::Cancel() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_cancel, &one, sizeof one);
}

void CommManager::CheckCancelled() {
    pollfd p{m_cancel, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        Disconnect();
        throw qel_exception(syserr::kCancelled, QString());
    }
}

bool CommManager::Wait(short events, int limitMs) {
    const int left = int(std::clamp<int64_t>(m_deadlineMs - NowMs(), 0, INT32_MAX));
    bool cancelled = false;
    const int rc = PollWith(sock, events, m_cancel, std::min(limitMs, left), cancelled);
    if (cancelled) {
        Disconnect();
        throw qel_exception(syserr::kCancelled, QString());
    }
    return rc > 0;
}

void CommManager::Connect(const CofferConfig& config) {
    Connect(config.serverIP, config.serverPort);
}

void CommManager::Connect(const QString& serverIP, const QString& serverPort) {
    Disconnect();
    CheckCancelled();
    m_deadlineMs = NowMs() + m_requestLimitMs;
    bool ok = false;
    const uint port = serverPort.trimmed().toUInt(&ok, 10);
    if (!ok || port == 0 || port > 65535) throw qel_exception(10049, "Connect - connect failed");

    const QByteArray host = serverIP.trimmed().toUtf8();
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
        for (const addrinfo* a = found; a && sock == -1; a = a->ai_next)
            sock = ConnectWithin(a, int(std::min<int64_t>(kConnectLimitMs, std::max<int64_t>(m_deadlineMs - NowMs(), 0))),
                                 m_cancel, error);
    } catch (...) {
        ::freeaddrinfo(found);
        throw;
    }
    ::freeaddrinfo(found);
    if (sock == -1) RaiseSocket(error, "Connect - connect failed");

    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void CommManager::Disconnect() {
    if (sock == -1) return;
    ::shutdown(sock, SHUT_WR);
    ::close(sock);
    sock = -1;
}

void CommManager::SendFrame(uint32_t type, const uint8_t* payload, uint32_t length) {
    SecureBytes frame(kHeaderSize + size_t(length));
    PutBigEndian(frame.data(), type);
    PutBigEndian(frame.data() + 4, length);
    PutBigEndian(frame.data() + 8, 0);
    if (length) std::memcpy(frame.data() + kHeaderSize, payload, length);
    // One frame, one buffer; the loop only carries on where the kernel took
    // part of it.
    size_t sent = 0;
    while (sent < frame.size()) {
        if (!Wait(POLLOUT, m_receiveLimitMs)) RaiseSocket(ETIMEDOUT, "Send - WSASend failed");
        const ssize_t n = ::send(sock, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            RaiseSocket(errno, "Send - WSASend failed");
        }
        sent += size_t(n);
    }
}

void CommManager::ReceiveExact(uint8_t* buffer, uint32_t n) {
    uint32_t got = 0;
    while (got < n) {
        // Each wait within the receive limit, all of them within the
        // request's deadline.
        if (!Wait(POLLIN, m_receiveLimitMs)) RaiseSocket(ETIMEDOUT, "Receive - WSARecv failed");
        const ssize_t r = ::recv(sock, buffer + got, n - got, MSG_DONTWAIT);
        if (r == 0) throw qel_exception(10054, "Receive - connection closed by the server");
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            RaiseSocket(errno, "Receive - WSARecv failed");
        }
        got += uint32_t(r);
    }
}

void CommManager::ReceiveFrame(uint32_t expectedType, SecureBytes& out) {
    uint8_t header[kHeaderSize];
    ReceiveExact(header, kHeaderSize);
    const uint32_t type = GetBigEndian(header);
    const uint32_t length = GetBigEndian(header + 4);
    const uint32_t status = GetBigEndian(header + 8);
    if (length > kMaxPayload) throw qel_exception(24, "Receive - invalid message length");
    if (length > 0) {
        out.assign(length, 0);
        ReceiveExact(out.data(), length);
    }
    if (type == expectedType) return;
    if (type == KS_ERROR) throw qel_exception(status, "Receive - Server error");
    throw qel_exception(err::kServerException, "Receive - unexpected server message type");
}

void CommManager::SendStrings(uint32_t type, const QStringList& list) {
    SecureBytes payload = Utf16Text(CommaTextJoin(list));
    payload.push_back(0);
    payload.push_back(0);
    SendFrame(type, payload.data(), uint32_t(payload.size()));
}

void CommManager::EncryptServerData(uint32_t type, const QStringList& list, CryptoModule& key) {
    EncryptServerData(type, Utf16Text(CommaTextJoin(list)), key);
}

void CommManager::EncryptServerData(uint32_t type, const SecureBytes& utf16Text, CryptoModule& key) {
    uint32_t length = 0;
    if (!key.EncryptData(utf16Text.data(), uint32_t(utf16Text.size()), nullptr, length))
        throw qel_exception(key.GetLastError(), "EncryptServerData: EncryptData failed");
    SecureBytes encrypted(length);
    if (!key.EncryptData(utf16Text.data(), uint32_t(utf16Text.size()), encrypted.data(), length))
        throw qel_exception(key.GetLastError(), "EncryptServerData: EncryptData failed");
    SendFrame(type, encrypted.data(), length);
}

} // namespace qel
