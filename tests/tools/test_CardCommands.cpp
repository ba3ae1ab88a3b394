// dvx card against the real pcsc-lite stack with a virtual card.

#include "PcscTestStack.h"
#include "VirtualCard.h"

#include "keys/KeyFile.h"
#include "platform/KernelKeyringStore.h"

#include <qel/CryptoModule.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Result of one dvx run. exit stays -1 unless the process sets an exit code; out and err hold the
// decoded standard output and standard error.
struct DvxRun {
    int exit = -1;
    QString out;
    QString err;
};

// Runs dvx with "card" put before args, writes input to its standard input and then closes it, so
// the program reads EOF after the given lines. For example, "4711\nfirst password\n" gives the
// passcode line first and then the password. It waits up to 60 s and returns the exit code with
// both output streams as UTF-8.
DvxRun Dvx(const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(QStringLiteral(DVX_PROGRAM), QStringList{QStringLiteral("card")} + args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// Copies the SecureBytes into a QByteArray so keys can be compared with EXPECT_EQ or turned into
// hex.
QByteArray Bytes(const qel::SecureBytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// One pcsc-lite stack serves the whole suite. Each test gets two virtual cards, card in reader 0
// and rf in reader 1, and its own temporary folder.
class CardCommandsTest : public ::testing::Test {
protected:
    // A start failure is recorded instead of asserted here, so that each test's SetUp fails with
    // the reason.
    static void SetUpTestSuite() {
        s_stack = new PcscTestStack;
        QString why;
        if (!s_stack->start(why)) s_failure = why;
    }
    static void TearDownTestSuite() {
        delete s_stack;
        s_stack = nullptr;
    }
    // Rewrites the configuration file before every test, so a test that changes it cannot affect
    // the next one.
    void SetUp() override {
        ASSERT_TRUE(s_failure.isEmpty()) << qPrintable(s_failure);
        // The card settings come from the user's configuration file.
        const QString folder = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Orv/Drovanix");
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile ini(folder + QStringLiteral("/Drovanix.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        // The configured RF reader is the name of reader 1, which lets "info --rf" reach the rf
        // card without naming its reader.
        ini.write("[Config]\nPellcardConfigPasswords=010101,A1B2C3\nPellcardRFConfigPasswords=A1B2C3\n"
                  "PellcardRFReader=" + s_stack->readerName(1).toUtf8() + "\n");
        ini.close();
        // Gives the card's slot 7 the bytes A1 B2 C3, one of the values listed in
        // PellcardConfigPasswords.
        card.passwords[7] = {0xA1, 0xB2, 0xC3};
    }
    // Takes out any card still inserted and waits until its reader reports it gone. Without this,
    // the next test would start with a card present, and RefusalsAndTheContactlessCard expects an
    // empty reader.
    void TearDown() override {
        for (auto [c, reader] : {std::pair{&card, 0}, std::pair{&rf, 1}})
            if (c->inserted()) {
                c->remove();
                s_stack->waitForCard(reader, false);
            }
    }
    // Asserts both the insertion at the reader's port and that pcsc sees the card, so dvx never
    // races the card's arrival.
    void Insert(VirtualCard& c, int reader) {
        ASSERT_TRUE(c.insert(s_stack->port(reader)));
        ASSERT_TRUE(s_stack->waitForCard(reader, true));
    }

    static PcscTestStack* s_stack;
    static QString s_failure;
    VirtualCard card;
    VirtualCard rf;
    QTemporaryDir dir;
};

PcscTestStack* CardCommandsTest::s_stack = nullptr;
QString CardCommandsTest::s_failure;

// A key file's key onto a new card and back into a new key file that opens
// with its own credentials and holds the same key.
TEST_F(CardCommandsTest, ImportInfoAndExport) {
    // Makes a key file with known credentials; its PseudoBio is the key the export must give back.
    const QString original = dir.filePath(QStringLiteral("original.uky"));
    const qel::SecureBytes u = qel::Utf16Bytes(u"carduser"), p = qel::Utf16Bytes(u"first password");
    qel::KeyFile made;
    qel::CryptoModule scratch(false);
    ASSERT_TRUE(made.CreateKey(original, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), scratch));
    Insert(card, 0);

    // Exit 3 with this text is how a card without a key record is reported.
    DvxRun r = Dvx({QStringLiteral("info")});
    EXPECT_EQ(r.exit, 3) << qPrintable(r.err);
    EXPECT_EQ(r.out, QStringLiteral("The card holds no key record.\n"));

    r = Dvx({QStringLiteral("import"), original, QStringLiteral("--user"), QStringLiteral("carduser"),
             QStringLiteral("--password-stdin")},
            "4711\nfirst password\n");
    EXPECT_EQ(r.exit, 0) << qPrintable(r.err);
    EXPECT_EQ(r.out, QStringLiteral("Encryption key imported to Smart Card.\n"));
    r = Dvx({QStringLiteral("info")});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, QStringLiteral("The card holds a key record.\n"));

    // An existing file is refused before the card is touched.
    const int before = card.apdus;
    r = Dvx({QStringLiteral("export"), original, QStringLiteral("--user"), QStringLiteral("someone"),
             QStringLiteral("--password-stdin")},
            "4711\nnew password here\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, QStringLiteral("You may only export your encryption key to a new key file.\n"));
    EXPECT_EQ(card.apdus, before);

    const QString exported = dir.filePath(QStringLiteral("exported.uky"));
    // A wrong passcode fails, and no file is left behind.
    r = Dvx({QStringLiteral("export"), exported, QStringLiteral("--user"), QStringLiteral("someone"),
             QStringLiteral("--password-stdin")},
            "0000\nnew password here\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("The key could not be unlocked with the supplied credentials.")));
    EXPECT_FALSE(QFile::exists(exported));

    r = Dvx({QStringLiteral("export"), exported, QStringLiteral("--user"), QStringLiteral("someone"),
             QStringLiteral("--password-stdin")},
            "4711\nnew password here\n");
    EXPECT_EQ(r.exit, 0) << qPrintable(r.err);
    EXPECT_EQ(r.out, QStringLiteral("Encryption key exported to key file.\n"));
    qel::KeyFile back;
    qel::CryptoModule key(false);
    // The exported file opens only with the credentials given at export, and it holds the same key
    // bytes as the first file.
    ASSERT_TRUE(back.OpenKey(exported, u"someone", u"new password here", key));
    EXPECT_EQ(Bytes(back.PseudoBio), Bytes(made.PseudoBio));
}

// Creates a key file at path and returns its key as lowercase hex, or an empty string if creation
// failed.
QString MakeKey(const QString& path, const char16_t* user, const char16_t* password) {
    const qel::SecureBytes u = qel::Utf16Bytes(user), p = qel::Utf16Bytes(password);
    qel::KeyFile made;
    qel::CryptoModule scratch(false);
    if (!made.CreateKey(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), scratch)) return {};
    return QString::fromLatin1(Bytes(made.PseudoBio).toHex());
}

// A card that holds a key keeps it: import refuses unless --force, with
// any passcode, and writes nothing.
TEST_F(CardCommandsTest, ImportOverAKeyOnlyWithForce) {
    const QString first = dir.filePath(QStringLiteral("first.uky")),
                  second = dir.filePath(QStringLiteral("second.uky"));
    ASSERT_FALSE(MakeKey(first, u"carduser", u"first password").isEmpty());
    // Same credentials, different key: after a forced import, the export must match this hex and
    // not the first key's.
    const QString secondKey = MakeKey(second, u"carduser", u"first password");
    Insert(card, 0);
    const QStringList import{QStringLiteral("import"), QStringLiteral("--user"), QStringLiteral("carduser"),
                             QStringLiteral("--password-stdin")};
    DvxRun r = Dvx(import + QStringList{first}, "4711\nfirst password\n");
    ASSERT_EQ(r.exit, 0) << qPrintable(r.err);
    // Snapshot of the card's first 58 user bytes and its write count, to prove that refused
    // imports write nothing.
    const QByteArray record = card.userBytes(0, 58);
    const int writes = card.userWrites;

    // Both the right passcode and a wrong one get the same refusal, so the check on an existing
    // key comes before the passcode is used.
    for (const QByteArray passcode : {"4711", "9999"}) {
        r = Dvx(import + QStringList{second}, passcode + "\nfirst password\n");
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, QStringLiteral("The card already contains an encryption key.  Importing over it destroys "
                                        "it, and every file encrypted with it; add --force to overwrite it.\n"));
        EXPECT_EQ(card.userWrites, writes);
        EXPECT_EQ(card.userBytes(0, 58), record);
    }

    r = Dvx(import + QStringList{second, QStringLiteral("--force")}, "4711\nfirst password\n");
    EXPECT_EQ(r.exit, 0) << qPrintable(r.err);
    const QString exported = dir.filePath(QStringLiteral("exported.uky"));
    r = Dvx({QStringLiteral("export"), exported, QStringLiteral("--user"), QStringLiteral("someone"),
             QStringLiteral("--password-stdin")},
            "4711\nnew password here\n");
    ASSERT_EQ(r.exit, 0) << qPrintable(r.err);
    qel::KeyFile back;
    qel::CryptoModule key(false);
    ASSERT_TRUE(back.OpenKey(exported, u"someone", u"new password here", key));
    EXPECT_EQ(QString::fromLatin1(Bytes(back.PseudoBio).toHex()), secondKey);
}

// forget-sso takes the current user's single sign-on entry out of the
// kernel keyring, and only that user's.
TEST_F(CardCommandsTest, ForgetSingleSignOn) {
    const QString user = QStringLiteral("dvx-card-test-forget"), other = QStringLiteral("dvx-card-test-other");
    // Sets all five entries for two users; only the user named in DROVANIX_SSO_USER may lose them.
    const QStringList values{"U5", "FEK", "KeyMask", "UserKey", "Password"};
    qel::KernelKeyringStore keyring;
    for (const QString& who : {user, other})
        for (const QString& value : values)
            keyring.Set(who, value, QByteArray("a value"));
    // The dvx child inherits this variable, because QProcess passes on the test's environment by
    // default.
    qputenv("DROVANIX_SSO_USER", user.toUtf8());
    DvxRun r = Dvx({QStringLiteral("forget-sso")});
    EXPECT_EQ(r.exit, 0) << qPrintable(r.err);
    EXPECT_EQ(r.out, QStringLiteral("The saved single sign-on credentials were removed: no program takes the key "
                                    "from them any more.\n"));
    // Also removes the other user's entries, so that the kernel keyring is left clean.
    for (const QString& value : values) {
        EXPECT_FALSE(keyring.Get(user, value).has_value()) << qPrintable(value);
        EXPECT_TRUE(keyring.Get(other, value).has_value()) << qPrintable(value);
        keyring.Remove(other, value);
    }
    // A second run finds nothing and still exits 0.
    r = Dvx({QStringLiteral("forget-sso")});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, QStringLiteral("No single sign-on credentials were saved.\n"));
    // This is reached even after failed EXPECTs, since they do not return.
    qunsetenv("DROVANIX_SSO_USER");
}

TEST_F(CardCommandsTest, RefusalsAndTheContactlessCard) {
    // No card is inserted yet, so exit 1 with the reader's message.
    DvxRun r = Dvx({QStringLiteral("info")});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, QStringLiteral("The card reader could not detect a card.\n"));

    r = Dvx({QStringLiteral("import"), dir.filePath(QStringLiteral("x.uky")), QStringLiteral("--user"),
             QStringLiteral("u"), QStringLiteral("--password-stdin")},
            "1234\nshort\n");
    // "u" plus "short" is 6 characters, under the required 16.
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, QStringLiteral("User name plus password must be at least 16 characters long.\n"));
    r = Dvx({QStringLiteral("import"), dir.filePath(QStringLiteral("x.uky")), QStringLiteral("--user"),
             QStringLiteral("u"), QStringLiteral("--password-stdin")},
            "\n");
    // An empty first line means no passcode, and dvx names the missing field.
    EXPECT_EQ(r.err, QStringLiteral("Please enter 'Card Passcode'\n"));
    // Exit 2 is kept for usage errors: no subcommand, or export without its required options.
    EXPECT_EQ(Dvx({}).exit, 2);
    EXPECT_EQ(Dvx({QStringLiteral("export"), QStringLiteral("a.uky")}).exit, 2);

    // The rf card gets the configured RF password, so info can read it and report no record (exit
    // 3).
    rf.passwords[7] = {0xA1, 0xB2, 0xC3};
    Insert(rf, 1);
    r = Dvx({QStringLiteral("info"), QStringLiteral("--rf")});
    EXPECT_EQ(r.exit, 3) << qPrintable(r.err);
    r = Dvx({QStringLiteral("info"), QStringLiteral("--reader"), s_stack->readerName(1)});
    EXPECT_EQ(r.exit, 3) << qPrintable(r.err);
    r = Dvx({QStringLiteral("info"), QStringLiteral("--reader"), QStringLiteral("No Such Reader")});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, QStringLiteral("Failed powering on the card.\n"));
}

} // namespace
