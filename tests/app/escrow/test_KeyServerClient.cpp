// The key server client seen from the wire: the frames it sends, byte for
// byte, and what it makes of every kind of answer, from a scripted server.

#include "QtPrinters.h"
#include "ScriptedServer.h"

#include "core/QelException.h"
#include "escrow/CommManager.h"
#include "escrow/KeyServerRequests.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qelcrypt.h>

#include <gtest/gtest.h>

#include <QString>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using Bytes = ScriptedServer::Bytes;
using qel::CommManager;

// The client's Login and the test's own K5 and U5 derivations both use these, so the two sides of
// the wire agree only while they share them.
const std::u16string kUser = u"alice";
const std::u16string kPassword = u"a long enough password";

// Lays out each UTF-16 code unit low byte first and adds no terminator; u"ab" gives {0x61, 0,
// 0x62, 0}.
Bytes Utf16(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
    }
    return b;
}

// Derives the 20-byte K5 from the user and password bytes; _MakeK5 must return 0.
Bytes K5() {
    const Bytes u = Utf16(kUser), p = Utf16(kPassword);
    Bytes k5(20);
    EXPECT_EQ(_MakeK5(u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), k5.data()), 0u);
    return k5;
}

// The server's side of the session key: K5 with the EDC.
qel::CryptoModule ServerSession() {
    qel::CryptoModule m(true);
    const Bytes k5 = K5();
    EXPECT_TRUE(m.SetCipherKey(k5.data(), 20));
    return m;
}

// A first EncryptData call with a null buffer only reports the needed length, and the second call
// fills a buffer of that size; each call gets a fresh module keyed with K5.
Bytes Encrypt(const Bytes& plain) {
    qel::CryptoModule m = ServerSession();
    uint32_t len = 0;
    m.EncryptData(plain.data(), uint32_t(plain.size()), nullptr, len);
    Bytes out(len);
    EXPECT_TRUE(m.EncryptData(plain.data(), uint32_t(plain.size()), out.data(), len));
    return out;
}

// The output is given the payload's size and then cut to the length DecryptData reports.
Bytes Decrypt(const Bytes& payload) {
    qel::CryptoModule m = ServerSession();
    Bytes out(payload.size());
    uint32_t len = uint32_t(out.size());
    EXPECT_TRUE(m.DecryptData(payload.data(), uint32_t(payload.size()), out.data(), len));
    out.resize(len);
    return out;
}

// Accepts the login, then runs the rest of the script.
ScriptedServer::Script AfterLogin(std::function<void(ScriptedServer&)> rest) {
    // The login frame is read without a check and answered with a bare KS_LOGIN header with no
    // payload, which Login accepts.
    return [rest](ScriptedServer& s) {
        s.ReadFrame();
        s.Write(ScriptedServer::Header(CommManager::KS_LOGIN, 0));
        rest(s);
    };
}

// session starts without a key and Login fills it. The defaults give 10 s for each receive and 60
// s for a whole request; RefusedAnswers lowers them for its timing cases.
struct Client {
    CommManager connection;
    qel::CryptoModule session{false};
    explicit Client(const ScriptedServer& server, int receiveLimitMs = 10000, int requestLimitMs = 60000) {
        connection.setReceiveLimit(receiveLimitMs);
        connection.setRequestLimit(requestLimitMs);
        connection.Connect(QStringLiteral("127.0.0.1"), QString::number(server.port()));
    }
    void Login() { qel::KeyServerLogin(connection, kUser, kPassword, session); }
};

// Runs `action` and returns the exception it raised.
qel_exception Raised(const std::function<void()>& action) {
    try {
        action();
    } catch (const qel_exception& e) {
        return e;
    }
    // Records the failure but still returns a code-0 exception, so the caller's checks run.
    ADD_FAILURE() << "no exception";
    return qel_exception(0, QString());
}

TEST(KeyServerClient, LoginFrameIsHundredBytesOfU5) {
    Bytes frame;
    ScriptedServer server([&](ScriptedServer& s) {
        frame = s.ReadFrame();
        s.Write(ScriptedServer::Header(CommManager::KS_LOGIN, 0));
    });
    Client client(server);
    client.Login();

    // 12 header bytes plus 88 payload bytes: "U5=" (3 units), 40 hex digits for the 20 bytes of U5
    // and a terminating 0 make 44 UTF-16 units, which is 88 bytes.
    ASSERT_EQ(frame.size(), 100u);
    // The header must read type 5, payload length 88, code 0.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 12), ScriptedServer::Header(5, 88, 0));
    const Bytes u = Utf16(kUser), p = Utf16(kPassword);
    uint8_t u5[20];
    ASSERT_EQ(_MakeU5(u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), u5), 0u);
    std::u16string text = u"U5=";
    for (uint8_t b : u5)
        for (char16_t c : QString::asprintf("%02X", b).toStdU16String()) text += c;
    text += char16_t(0);
    EXPECT_EQ(Bytes(frame.begin() + 12, frame.end()), Utf16(text));
}

TEST(KeyServerClient, RequestsCarryTheDesignedPayloads) {
    // Holds zero and high bytes, so the hex text must show each one as two uppercase digits.
    const uint8_t key[32] = {0, 1, 2, 0xAB, 0xFF, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0x10,
                             0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 1, 2};
    Bytes escrow, list, get;
    ScriptedServer server(AfterLogin([&](ScriptedServer& s) {
        escrow = s.ReadFrame();
        s.Write(ScriptedServer::Header(CommManager::KS_ESCROW_KEY, 0));
        list = s.ReadFrame();
        s.Write(ScriptedServer::Frame(CommManager::KS_LIST_KEYS, Encrypt(Utf16(u"Work,\"My Key\",Home"))));
        get = s.ReadFrame();
        s.Write(ScriptedServer::Frame(CommManager::KS_GET_KEY, Encrypt(Bytes(key, key + 32))));
    }));
    Client client(server);
    client.Login();
    qel::EscrowKeyRequest(client.connection, client.session, QStringLiteral("My Key"), key);
    // The stale entry shows that the reply replaces the list rather than adding to it.
    QStringList names{QStringLiteral("stale")};
    qel::ListKeysRequest(client.connection, client.session, names);
    qel::SecureBytes got;
    qel::RetrieveKeyRequest(client.connection, client.session, QStringLiteral("My Key"), got);

    // The text is 89 units: 16 for the quoted name, 9 for ",KeyData=" and 64 hex digits for 32
    // bytes.
    const std::u16string escrowText =
        u"\"KeyName=My Key\",KeyData=000102ABFF090807060504030201001020304050607080" u"90A0B0C0D0E0F00102";
    ASSERT_GT(escrow.size(), 12u);
    EXPECT_EQ(ScriptedServer::Get(escrow.data()), 124u);
    // 2 * 89 = 178 bytes plus 25 makes 203, rounded up to a multiple of 16: 208 payload bytes.
    EXPECT_EQ(escrow.size() - 12, 16 * ((2 * escrowText.size() + 25 + 15) / 16)) << "EDC appended";
    EXPECT_EQ(Decrypt(Bytes(escrow.begin() + 12, escrow.end())), Utf16(escrowText));
    // The list request is a bare header of type 125 with no payload.
    EXPECT_EQ(list, ScriptedServer::Header(125, 0));
    EXPECT_EQ(Decrypt(Bytes(get.begin() + 12, get.end())), Utf16(u"\"KeyName=My Key\""));
    // The quotes around "My Key" in the reply's comma list are stripped.
    EXPECT_EQ(names, QStringList({"Work", "My Key", "Home"}));
    EXPECT_EQ(Bytes(got.begin(), got.end()), Bytes(key, key + 32));
}

TEST(KeyServerClient, EmptyListReplyLeavesTheListAlone) {
    ScriptedServer server(AfterLogin([](ScriptedServer& s) {
        s.ReadFrame();
        // A reply with no payload must end the request without an error.
        s.Write(ScriptedServer::Header(CommManager::KS_LIST_KEYS, 0));
    }));
    Client client(server);
    client.Login();
    QStringList names;
    qel::ListKeysRequest(client.connection, client.session, names);
    EXPECT_TRUE(names.isEmpty());
}

TEST(KeyServerClient, ReplyOf4096BytesIsRead) {
    // 4096 bytes is accepted, while the 4097-byte case in RefusedAnswers is refused.
    const Bytes payload(4096, 0x41);
    ScriptedServer server([&](ScriptedServer& s) {
        // There is no login, so the frame goes out unencrypted and ReceiveFrame hands back the raw
        // payload.
        s.Write(ScriptedServer::Frame(125, payload));
        s.WaitForClose();
    });
    Client client(server);
    qel::SecureBytes out;
    client.connection.ReceiveFrame(125, out);
    EXPECT_EQ(Bytes(out.begin(), out.end()), payload);
}

// Answers the client must refuse, with the code and text each gives.
TEST(KeyServerClient, RefusedAnswers) {
    // A code of 0 stands for a failed decryption, where either kEdcMismatch or kDecryptFailed
    // passes; the limits default to Client's.
    struct Case {
        const char* what;
        std::function<void(ScriptedServer&)> script;
        std::function<void(Client&)> action;
        uint32_t code;
        QString message;
        int receiveLimitMs = 10000;
        int requestLimitMs = 60000;
    };
    const auto login = [](Client& c) { c.Login(); };
    const auto list = [](Client& c) {
        c.Login();
        QStringList names;
        qel::ListKeysRequest(c.connection, c.session, names);
    };
    const auto retrieve = [](Client& c) {
        c.Login();
        qel::SecureBytes key;
        qel::RetrieveKeyRequest(c.connection, c.session, QStringLiteral("Work"), key);
    };
    const std::vector<Case> cases = {
        {"4097 bytes announced: refused before the payload (the server never sends it)",
         [](ScriptedServer& s) {
             s.ReadFrame();
             // WaitForClose keeps the socket open, so the refusal can come only from the announced
             // length.
             s.Write(ScriptedServer::Header(CommManager::KS_LOGIN, 4097));
             s.WaitForClose();
         },
         login, 24, "Receive - invalid message length"},
        {"error frame to a login",
         [](ScriptedServer& s) {
             s.ReadFrame();
             // A type-1 frame carries the server's code in its third header field, and the client
             // raises that code whatever the payload.
             s.Write(ScriptedServer::Frame(1, Bytes{1, 2, 3}, 0x20000018));
         },
         login, 0x20000018, "Receive - Server error"},
        {"type 7 to a login",
         [](ScriptedServer& s) {
             s.ReadFrame();
             s.Write(ScriptedServer::Header(7, 0));
         },
         login, qel::err::kServerException, "Receive - unexpected server message type"},
        {"no key for the name",
         AfterLogin([](ScriptedServer& s) {
             s.ReadFrame();
             s.Write(ScriptedServer::Header(1, 0, qel::err::kKeyNotReturned));
         }),
         retrieve, qel::err::kKeyNotReturned, "Receive - Server error"},
        {"escrowed key of 31 bytes",
         AfterLogin([](ScriptedServer& s) {
             s.ReadFrame();
             // The 31 bytes decrypt fine, but a retrieved key must be exactly 32 bytes.
             s.Write(ScriptedServer::Frame(126, Encrypt(Bytes(31, 7))));
         }),
         retrieve, qel::err::kInvalidParameter,
         "An error occurred retrieving your key from the server. The received key is not the correct size."},
        {"list not under K5",
         AfterLogin([](ScriptedServer& s) {
             s.ReadFrame();
             // 32 plain bytes, which do not decrypt under K5.
             s.Write(ScriptedServer::Frame(125, Bytes(32, 9)));
         }),
         list, 0, "DecryptData [key list]"},
        {"peer closes in the middle of the header",
         [](ScriptedServer& s) {
             s.ReadFrame();
             // Only 5 of the 12 header bytes arrive before the script ends.
             s.Write(Bytes{0, 0, 0, 5, 0});
         },
         login, 10054, "Receive - connection closed by the server"},
        {"peer closes in the middle of the payload",
         AfterLogin([](ScriptedServer& s) {
             s.ReadFrame();
             // Announces 64 payload bytes but sends only 20.
             Bytes half = ScriptedServer::Header(125, 64);
             half.resize(half.size() + 20, 1);
             s.Write(half);
         }),
         list, 10054, "Receive - connection closed by the server"},
        {"silent server runs into the receive limit",
         [](ScriptedServer& s) { s.WaitForClose(); }, login, 10060, "Receive - WSARecv failed", 300},
        {"a server that sends a byte at a time runs into the limit of the whole request",
         [](ScriptedServer& s) {
             s.ReadFrame();
             // 40 bytes at 100 ms each: every gap stays under the 1000 ms receive limit, but the
             // 800 ms limit for the whole request runs out after about eight bytes, before the
             // header is complete.
             Bytes drip = ScriptedServer::Header(CommManager::KS_LOGIN, 64);
             drip.resize(40, 1);
             for (uint8_t b : drip) {
                 s.Write({b});
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
         },
         login, 10060, "Receive - WSARecv failed", 1000, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.script);
        Client client(server, c.receiveLimitMs, c.requestLimitMs);
        const qel_exception e = Raised([&] { c.action(client); });
        if (c.code) EXPECT_EQ(e.code(), c.code);
        else EXPECT_TRUE(e.code() == qel::err::kEdcMismatch || e.code() == qel::err::kDecryptFailed) << e.code();
        EXPECT_EQ(e.message(), c.message);
        // Ends the client's side before the next case makes its own server and client.
        client.connection.Disconnect();
    }
}

// Another thread ends a request that waits on the server (the window's
// Cancel): the wait ends with the silent code, and the connection is done.
TEST(KeyServerClient, CancelEndsAWaitingRequest) {
    ScriptedServer server([](ScriptedServer& s) { s.WaitForClose(); });
    Client client(server);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The server never answers, so Login is still waiting when Cancel comes 200 ms later from
        // this thread.
        client.connection.Cancel();
    });
    const qel_exception e = Raised([&] { client.Login(); });
    canceller.join();
    EXPECT_EQ(e.code(), 1223u);
    EXPECT_FALSE(client.connection.connected());
    // Once cancelled, a CommManager refuses a new Connect with the same code.
    EXPECT_EQ(Raised([&] { client.connection.Connect(QStringLiteral("127.0.0.1"), QString::number(server.port())); })
                  .code(),
              1223u)
        << "a cancelled connection stays cancelled";
}

TEST(KeyServerClient, ConnectFailuresUseTheSocketCodes) {
    // A port that was free a moment ago: nobody listens there.
    uint16_t port;
    { ScriptedServer probe([](ScriptedServer&) {}); port = probe.port();
      // The probe and a connection to it both end with this block, leaving a port that was just
      // free with no listener.
      CommManager c; c.Connect(QStringLiteral("127.0.0.1"), QString::number(port)); }
    CommManager connection;
    qel_exception e = Raised([&] { connection.Connect(QStringLiteral("127.0.0.1"), QString::number(port)); });
    EXPECT_EQ(e.code(), 10061u);
    EXPECT_EQ(e.message(), "Connect - connect failed");
    // The .invalid top-level domain is reserved and never resolves.
    e = Raised([&] { connection.Connect(QStringLiteral("no-such-host.invalid"), QStringLiteral("4000")); });
    EXPECT_EQ(e.code(), 11001u);
    EXPECT_EQ(e.message(), "Server connect failed to resolve IP address 'no-such-host.invalid'");
    // Neither failed connect leaves the connection marked as connected.
    EXPECT_FALSE(connection.connected());
}

} // namespace
