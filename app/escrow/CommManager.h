#pragma once

#include "core/SecureBytes.h"

#include <QString>
#include <QStringList>

#include <cstdint>

struct ssl_st;

namespace qel {

class CofferConfig;
class CryptoModule;

// One connection to the key server and its framing: every message in both
// directions is a 12-byte header (type, payload length, status; unsigned
// 32-bit big-endian) followed by the payload. A connection carries one login
// and one request; the destructor closes it, so no socket outlives its
// object when an exception leaves the operation.
//
// The server's address is "HOST" for the bare protocol, or
// "tls://HOST" for the same frames inside TLS 1.3. With TLS the server's
// certificate must verify against the system's trust store and be made out
// to HOST, or match a pinned SHA-256 fingerprint; one that does not ends the
// connection before anything is sent, with a text that says why.
//
// POSIX sockets with limits of their own: connect 15 s, each receive 30 s,
// and the whole request (connect to the last reply) 60 s, so neither a dead
// server nor one that sends a byte now and then can hold the caller for
// long. Errors raise qel_exception with the Windows Sockets numbers the
// error texts know. One object per thread; only Cancel may be called from
// another thread, and ends the request at once with 1223.
class CommManager {
public:
    static constexpr uint32_t KS_ERROR = 1;
    static constexpr uint32_t KS_LOGIN = 5;
    static constexpr uint32_t KS_ESCROW_KEY = 124;
    static constexpr uint32_t KS_LIST_KEYS = 125;
    static constexpr uint32_t KS_GET_KEY = 126;
    static constexpr uint32_t kHeaderSize = 12;
    static constexpr uint32_t kMaxPayload = 4096;
    static constexpr int kConnectLimitMs = 15000;
    static constexpr int kReceiveLimitMs = 30000;
    static constexpr int kRequestLimitMs = 60000;

    CommManager();
    CommManager(const CommManager&) = delete;
    CommManager& operator=(const CommManager&) = delete;
    virtual ~CommManager();

    // The server of the settings (ServerIP, ServerPort, and the pinned
    // certificate KeyServerCertSHA256).
    void Connect(const CofferConfig& config);
    void Connect(const QString& serverIP, const QString& serverPort);
    void Disconnect();
    bool connected() const { return sock != -1; }
    bool tls() const { return m_ssl != nullptr; }
    // The SHA-256 fingerprint (hexadecimal, colons and case as they come)
    // that a TLS server's certificate must have; empty: the trust store.
    void setPinnedCertificate(const QString& sha256) { m_pin = sha256; }
    // The setting that holds the pin (section Config).
    static constexpr const char* kPinSetting = "KeyServerCertSHA256";
    static constexpr const char* kTlsScheme = "tls://";

    void SendFrame(uint32_t type, const uint8_t* payload, uint32_t length);
    // Receives one frame; a type-1 frame raises the server's code. With a
    // length of 0 `out` keeps what it held.
    void ReceiveFrame(uint32_t expectedType, SecureBytes& out);
    // A plain list: the UTF-16 comma text and a zero character.
    void SendStrings(uint32_t type, const QStringList& list);
    // An encrypted list: the UTF-16 comma text (no terminator) encrypted by
    // `key`. The second form takes text already in UTF-16 bytes, for lists
    // that carry a secret.
    void EncryptServerData(uint32_t type, const QStringList& list, CryptoModule& key);
    void EncryptServerData(uint32_t type, const SecureBytes& utf16Text, CryptoModule& key);

    // Tests shorten the receive limit (before Connect) to watch a silent
    // server run into it.
    void setReceiveLimit(int milliseconds) { m_receiveLimitMs = milliseconds; }
    void setRequestLimit(int milliseconds) { m_requestLimitMs = milliseconds; }
    // Ends what the connection is waiting for, from any thread; the object
    // refuses to connect again afterwards.
    void Cancel();

    int sock = -1;

private:
    void ReceiveExact(uint8_t* buffer, uint32_t n);
    // Waits until the socket is ready for `events` (POLLIN or POLLOUT)
    // within the receive limit and the request's deadline; false when
    // either runs out. Raises 1223 when cancelled.
    bool Wait(short events, int limitMs);
    void CheckCancelled();
    void StartTls(const QByteArray& host);
    // One read or write of at most n bytes: the count, or 0 for a closed
    // peer; raises on failures and limits.
    size_t ReadSome(uint8_t* buffer, size_t n);
    size_t WriteSome(const uint8_t* buffer, size_t n);

    int m_receiveLimitMs = kReceiveLimitMs;
    int m_requestLimitMs = kRequestLimitMs;
    int64_t m_deadlineMs = 0; // monotonic milliseconds
    int m_cancel = -1;        // eventfd, readable once cancelled
    QString m_pin;
    ssl_st* m_ssl = nullptr;
};

// The UTF-16LE bytes of text.
SecureBytes Utf16Text(const QString& text);
// Two upper-case hexadecimal digits per byte, as UTF-16 code units.
QString HexText(const uint8_t* bytes, uint32_t length);

} // namespace qel
