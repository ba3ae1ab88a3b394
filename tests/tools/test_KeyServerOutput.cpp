// What dvx keyserver prints of what a server sends: names with control
// characters come out escaped, so a hostile server can neither clear the
// screen nor make one name look like two.

#include "../app/escrow/ScriptedServer.h"

#include "core/PrintableText.h"
#include "escrow/CommManager.h"

#include <qel/CryptoModule.h>
#include <qelcrypt.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>

namespace {

using Bytes = ScriptedServer::Bytes;

// Encodes UTF-16 as little-endian bytes, low byte first: u"A" becomes 41 00.
Bytes Utf16(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
    }
    return b;
}

// The reply's payload under K5 of the user's credentials, as a server
// that knows them would send it.
Bytes UnderK5(const std::u16string& user, const std::u16string& password, const Bytes& plain) {
    // Builds K5 from the UTF-16 credentials and encrypts plain under it with a CryptoModule.
    const Bytes u = Utf16(user), p = Utf16(password);
    uint8_t k5[20];
    EXPECT_EQ(_MakeK5(u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), k5), 0u);
    qel::CryptoModule m(true);
    EXPECT_TRUE(m.SetCipherKey(k5, sizeof k5));
    uint32_t len = 0;
    // The first call with a null buffer only sets len to the cipher text size; the second call
    // fills a buffer of that size.
    m.EncryptData(plain.data(), uint32_t(plain.size()), nullptr, len);
    Bytes out(len);
    EXPECT_TRUE(m.EncryptData(plain.data(), uint32_t(plain.size()), out.data(), len));
    return out;
}

TEST(KeyServerOutput, ListPrintsControlCharactersEscaped) {
    const std::u16string list = u"Plain,\"Clear\x1b[2J\x1b[H\",\"Two\nLines\",\"Back\\slash\",\"Bell\x07\x7f\",\"Bidi\u202e\"";
    // The scripted server reads the login frame and answers with a KS_LOGIN header carrying 0. It
    // then reads the list request and answers with the comma-separated list, each problem name
    // quoted.
    ScriptedServer server([&](ScriptedServer& s) {
        s.ReadFrame();
        s.Write(ScriptedServer::Header(qel::CommManager::KS_LOGIN, 0));
        s.ReadFrame();
        s.Write(ScriptedServer::Frame(qel::CommManager::KS_LIST_KEYS,
                                      UnderK5(u"alice", u"alice's long password", Utf16(list))));
    });
    QProcess p;
    p.start(QStringLiteral(DVX_PROGRAM),
            {QStringLiteral("keyserver"), QStringLiteral("list"), QStringLiteral("--server-user"),
             QStringLiteral("alice"), QStringLiteral("--server"), QStringLiteral("127.0.0.1:%1").arg(server.port()),
             QStringLiteral("--password-stdin")});
    // The password line must match the one used in UnderK5, or dvx cannot decrypt the reply.
    p.write("alice's long password\n");
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_EQ(p.readAllStandardOutput().toStdString(),
              "Plain\n"
              "Clear\\x1b[2J\\x1b[H\n"
              "Two\\nLines\n"
              "Back\\\\slash\n"
              "Bell\\x07\\x7f\n"
              "Bidi\\u{202e}\n");
}

TEST(KeyServerOutput, PrintableTextEscapesWhatATerminalActsOn) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("Work"), QStringLiteral("Work")},
        {QStringLiteral("Grüße — 鍵"), QStringLiteral("Grüße — 鍵")},
        {QStringLiteral("a\tb\rc\nd"), QStringLiteral("a\\tb\\rc\\nd")},
        {QStringLiteral("\x1b]0;title\x07"), QStringLiteral("\\x1b]0;title\\x07")},
        {QString(QChar(0x9b)) + QStringLiteral("2J"), QStringLiteral("\\x9b2J")},
        {QStringLiteral("back\\slash"), QStringLiteral("back\\\\slash")},
        {QString(QChar(0x2028)) + QChar(0x2066) + QChar(0x200f), QStringLiteral("\\u{2028}\\u{2066}\\u{200f}")},
        {QString(QChar(0)), QStringLiteral("\\x00")},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::PrintableText(c.in), c.out) << c.in.toStdString();
}

} // namespace
