// The key server client inside TLS, against a TLS server of the test's own
// with certificates made for each case: a pinned fingerprint, the trust
// store (SSL_CERT_FILE), and every way a certificate fails. A certificate
// that fails ends the connection before a single byte of a frame is sent.

#include "Certificate.h"

#include "core/ErrorText.h"
#include "core/QelException.h"
#include "escrow/CommManager.h"
#include "escrow/KeyServerRequests.h"

#include <qel/CryptoModule.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using keyserver::CertificateRequest;

// Accepts one connection, speaks TLS with the given certificate, answers a
// login frame with success, and counts the bytes of frames it received.
class TlsServer {
public:
    // Port 0 from the zeroed address lets the kernel pick a free loopback port, which getsockname
    // then reads. The thread starts here so the server already accepts when the test connects.
    TlsServer(const std::string& certificate, const std::string& key) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_file(m_ctx, certificate.c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM), 1);
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // Joins before closing the socket and freeing the context, because Serve uses both.
    ~TlsServer() {
        m_thread.join();
        ::close(m_listen);
        SSL_CTX_free(m_ctx);
    }
    uint16_t port() const { return m_port; }
    // Joins first so m_received is read only after Serve has ended. The no-op thread put in its
    // place keeps the destructor's join valid.
    size_t received() {
        m_thread.join();
        m_thread = std::thread([] {});
        return m_received;
    }

private:
    // Waits up to 10 s for a client. If none connects, or the handshake fails, nothing is read and
    // m_received stays 0.
    void Serve() {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        const int fd = ::accept(m_listen, nullptr, nullptr);
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            uint8_t buffer[4096];
            int n;
            while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                m_received += size_t(n);
                // Byte counts add up across reads. Once 100 bytes have arrived, the fixed 12-byte
                // reply goes out and the session is shut down.
                if (m_received >= 100) {
                    // The login frame: answer it.
                    const uint8_t reply[12] = {0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0};
                    SSL_write(ssl, reply, sizeof reply);
                    SSL_shutdown(ssl);
                    break;
                }
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }

    SSL_CTX* m_ctx;
    int m_listen;
    uint16_t m_port = 0;
    std::thread m_thread;
    size_t m_received = 0;
};

class KeyServerTls : public ::testing::Test {
protected:
    // Each test gets a fresh folder for its certificates. SSL_CERT_FILE is cleared so a trust
    // store from outside cannot affect a case.
    void SetUp() override {
        char folder[] = "/tmp/keyserver-tls-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        m_dir = folder;
        ::unsetenv("SSL_CERT_FILE");
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        std::filesystem::remove_all(m_dir);
    }

    struct Made {
        std::string certificate, key, fingerprint;
    };
    // Writes the key and certificate files named after name, and keeps the fingerprint that
    // MakeSelfSignedCertificate returns for use as a pin.
    Made Make(const std::string& name, CertificateRequest request) {
        Made m{m_dir + "/" + name + ".crt", m_dir + "/" + name + ".key", {}};
        m.fingerprint = keyserver::MakeSelfSignedCertificate(m.key, m.certificate, request);
        return m;
    }

    std::string m_dir;
};

struct Outcome {
    uint32_t code = 0;
    QString message;
};

// Connects to tls://HOST:port and logs in; the failure, if any.
Outcome LogIn(const QString& host, uint16_t port, const QString& pin) {
    try {
        qel::CommManager connection;
        // Caps what the client will receive, so a misbehaving server cannot make the test read
        // without end.
        connection.setReceiveLimit(10000);
        connection.setPinnedCertificate(pin);
        connection.Connect(QStringLiteral("tls://") + host, QString::number(port));
        EXPECT_TRUE(connection.tls());
        qel::CryptoModule session(true);
        qel::KeyServerLogin(connection, u"alice", u"a long enough password", session);
    } catch (const qel_exception& e) {
        // Returns the exception's code and message. An Outcome with code 0 means the login went
        // through.
        return {e.code(), e.message()};
    }
    return {};
}

TEST_F(KeyServerTls, CertificatesAcceptedAndRefused) {
    const Made good = Make("good", {{"localhost", "127.0.0.1"}});
    const Made expired = Make("expired", {{"localhost", "127.0.0.1"}, -30, 10});
    const Made otherName = Make("other", {{"keys.example.org"}});
    const Made stranger = Make("stranger", {{"localhost", "127.0.0.1"}});
    // The same fingerprint without colons and in lowercase, to show that both forms are accepted
    // as a pin.
    QString lowerBare = QString::fromStdString(good.fingerprint).remove(u':').toLower();

    const struct {
        const char* what;
        const Made& served;
        QString host;
        QString pin;
        std::string trust; // SSL_CERT_FILE, or none
        uint32_t code;     // 0: the login goes through
        const char* message;
    } cases[] = {
        {"pinned fingerprint", good, "127.0.0.1", QString::fromStdString(good.fingerprint), "", 0, ""},
        {"pinned fingerprint without colons, lower case", good, "localhost", lowerBare, "", 0, ""},
        {"trusted through the trust store", good, "127.0.0.1", "", good.certificate, 0, ""},
        {"trust store, by name", good, "localhost", "", good.certificate, 0, ""},
        {"wrong pin", good, "127.0.0.1", QString::fromStdString(stranger.fingerprint), "", 0x800B0109,
         "Connect - the key server's certificate is not the pinned one (KeyServerCertSHA256); its SHA-256 "
         "fingerprint is "},
        {"self-signed without a pin", good, "127.0.0.1", "", "", 0x800B0109,
         "Connect - the key server's certificate is not trusted: it is self-signed or signed by an authority this "
         "system does not trust (pin its SHA-256 fingerprint in KeyServerCertSHA256)"},
        {"trusted but expired", expired, "127.0.0.1", "", expired.certificate, 0x800B0101,
         "Connect - the key server's certificate has expired"},
        {"pinned but expired", expired, "127.0.0.1", QString::fromStdString(expired.fingerprint), "", 0x800B0101,
         "Connect - the key server's certificate has expired"},
        {"trusted, made out to another name", otherName, "127.0.0.1", "", otherName.certificate, 0x800B010F,
         "Connect - the key server's certificate is not made out to '127.0.0.1'"},
        {"a pin that is no fingerprint", good, "127.0.0.1", "AB:CD", "", 87,
         "Connect - the pinned certificate fingerprint (KeyServerCertSHA256) is not a SHA-256 fingerprint"},
    };
    // SSL_CERT_FILE is set or cleared per case before the server starts, so no case inherits the
    // previous trust store.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.trust.empty()) ::unsetenv("SSL_CERT_FILE");
        else ::setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
        TlsServer server(c.served.certificate, c.served.key);
        const Outcome o = LogIn(c.host, server.port(), c.pin);
        EXPECT_EQ(o.code, c.code) << o.message.toStdString();
        // Only a prefix is compared, since the wrong-pin message goes on with the served
        // certificate's fingerprint.
        if (c.code) {
            EXPECT_TRUE(o.message.startsWith(QString::fromUtf8(c.message))) << o.message.toStdString();
        }
        // On any failure the server must have received no bytes, and the error code must have its
        // own text.
        if (c.code) {
            EXPECT_EQ(server.received(), 0u) << "nothing is sent to a server whose certificate fails";
            EXPECT_FALSE(ErrorCodeText(c.code).isEmpty());
            EXPECT_NE(ErrorCodeText(c.code), QStringLiteral("Unknown error code."));
        } else {
            // A successful login sends exactly the 100-byte login frame.
            EXPECT_EQ(server.received(), 100u) << "the login frame, whole";
        }
    }
}

} // namespace
