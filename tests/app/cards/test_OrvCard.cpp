// The card classes over the real pcsc-lite stack: pcscd with vpcd's
// readers, and a virtual card of memory in each reader.

#include "PcscTestStack.h"
#include "VirtualCard.h"

#include "cards/CardFactory.h"
#include "cards/CardSettings.h"
#include "cards/OrvEVisaCard.h"
#include "cards/OrvRFCard.h"
#include "core/QelException.h"
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstring>
#include <memory>

namespace {

// Password set 7 is the set the card checks before it lets the configuration area be written.
// SetUp copies this value into both virtual cards and both settings lists, so a test that wants a
// refusal changes only one side.
const std::array<uint8_t, 3> kConfigPassword{0x5A, 0x17, 0xC3};

// SecureBytes cannot be compared with card memory directly, because userBytes gives QByteArray;
// this copies the bytes across so EXPECT_EQ can compare the two.
QByteArray Bytes(const qel::SecureBytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// Byte i is seed + 7 × i, cut to 8 bits. Pattern(4, 3) is 3, 10, 17, 24, and Pattern(40, 3) wraps
// at i = 37: 3 + 259 = 262 is stored as 6.
qel::SecureBytes Pattern(size_t n, uint8_t seed) {
    qel::SecureBytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// Puts another program's data into a card's padded record, between the key
// and the fingerprints.
void InjectExtra(VirtualCard& card, const QByteArray& extra) {
    // VirtualCard allows changes while the card is out of the reader or under the lock; taking the
    // lock holds that rule in either case.
    std::lock_guard lock(card.mutex);
    const int n = int(extra.size());
    // Only a padded record is handled, since its key ends at 10 + 48 = 58. Everything after the
    // key moves up by n, so the last n bytes of user memory fall off. With 8 zones and "xyz", 1024
    // − 58 − 3 = 963 bytes move.
    const size_t tail = card.user.size() - 58 - size_t(n);
    std::memmove(card.user.data() + 58 + n, card.user.data() + 58, tail);
    std::copy(extra.begin(), extra.end(), card.user.begin() + 58);
    // Only the low byte of the 16-bit extra length at offset 4 is set; the high byte stays as the
    // record had it, which is zero for records these tests write.
    card.user[4] = uint8_t(n);
}

// Reads a little-endian 16-bit field: bytes 30 00 give 48, and 90 01 give 400.
uint16_t Le16(const QByteArray& b, int at) {
    return static_cast<uint16_t>(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}

class OrvCardTest : public ::testing::Test {
protected:
    // One pcscd with its vpcd readers serves the whole suite. A start failure is kept in
    // s_failure, so each test's SetUp reports it.
    static void SetUpTestSuite() {
        s_stack = new PcscTestStack;
        QString why;
        if (!s_stack->start(why)) s_failure = why;
    }
    static void TearDownTestSuite() {
        delete s_stack;
        s_stack = nullptr;
    }

    void SetUp() override {
        // A fatal assertion in SetUp ends the test before its body runs.
        ASSERT_TRUE(s_failure.isEmpty()) << qPrintable(s_failure);
        // CardConfig() is one settings object for the whole process, so each test starts from
        // defaults, and TearDown resets it again.
        qel::CardConfig() = qel::CardSettings{};
        qel::CardConfig().contactConfigPasswords = {kConfigPassword};
        qel::CardConfig().contactlessConfigPasswords = {kConfigPassword};
        // The contactless card type looks in reader 1; tests that use `card` put it into reader 0.
        qel::CardConfig().contactlessReader = s_stack->readerName(1);
        // A virtual card's password sets start empty, so without this it would refuse every
        // configuration password in the settings.
        card.passwords[7] = kConfigPassword;
        other.passwords[7] = kConfigPassword;
    }
    void TearDown() override {
        // This runs even after a failed assertion, so both readers are free for the next test;
        // cards that were never inserted are skipped inside Remove.
        Remove(card);
        Remove(other, 1);
        qel::CardConfig() = qel::CardSettings{};
    }

    void Insert(VirtualCard& c, int reader = 0) {
        // Both steps must pass: the card connects to vpcd's port, then pcscd must report the
        // reader as holding a card before anything opens it.
        ASSERT_TRUE(c.insert(s_stack->port(reader)));
        ASSERT_TRUE(s_stack->waitForCard(reader, true));
    }

    void Remove(VirtualCard& c, int reader = 0) {
        // The guard lets TearDown call this for cards a test never inserted.
        if (!c.inserted()) return;
        c.remove();
        // Waiting until pcscd sees the reader empty keeps the next Insert from racing the removal.
        ASSERT_TRUE(s_stack->waitForCard(reader, false));
    }

    // A contact card opened with a passcode.
    std::unique_ptr<qel::OrvCard> Opened(std::u16string_view passcode, bool forWrite) {
        // Opening with forWrite also verifies the configuration passwords and writes the
        // configuration area; ConfigurationPasswordsAreTriedInOrder sees this from Open alone.
        auto c = qel::CreateCard(qel::CardType::Pellcard);
        c->Open(passcode, forWrite);
        return c;
    }

    static PcscTestStack* s_stack;
    static QString s_failure;
    VirtualCard card;
    VirtualCard other;
};

// Static members are shared by every test of the fixture; the stack pointer lives from
// SetUpTestSuite to TearDownTestSuite.
PcscTestStack* OrvCardTest::s_stack = nullptr;
QString OrvCardTest::s_failure;

TEST_F(OrvCardTest, NewCardHoldsNoKey) {
    Insert(card);
    auto c = Opened(u"1234", false);
    EXPECT_FALSE(c->CardHasKey());
    try {
        c->ReadCardKey();
        FAIL() << "a new card gave a key";
    } catch (const qel_exception& e) {
        // A card with no record is reported as badly formatted data, not as a missing key.
        EXPECT_EQ(e.code(), qel::err::kBadFormat);
        EXPECT_EQ(e.message(), QStringLiteral("The card does not contain correctly formatted data"));
    }
}

// The record as it lies on the card: its length with and without padding,
// and with two fingerprints running on across zones 0 to 6.
TEST_F(OrvCardTest, RecordLayoutAndLengths) {
    struct Case {
        bool raw;
        bool fingerprints;
        // `e` is the encrypted key's length field; `total` is every byte the record covers.
        int e;
        int total;
    } cases[] = {{false, false, 48, 58}, {true, false, 32, 42}, {false, true, 48, 858}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.total);
        {
            std::lock_guard lock(card.mutex);
            // Filling with 0xEE makes every byte the write leaves alone recognizable, so the
            // checks below can find where the record ends.
            std::fill(card.user.begin(), card.user.end(), 0xEE);
        }
        Insert(card);
        // The write takes its form from this setting; the read below sets the opposite on purpose.
        qel::CardConfig().rawEncrypt = k.raw;
        const qel::SecureBytes key = Pattern(32, 3);
        {
            auto c = Opened(u"pässcode", true);
            c->PseudoBio = key;
            if (k.fingerprints) {
                c->SetFingerprint1(Pattern(400, 11).data());
                c->SetFingerprint2(Pattern(400, 12).data());
            }
            // The block ends the writing object before memory is checked and a new object opens
            // the card.
            c->WriteCardKey();
        }
        const QByteArray header = card.userBytes(0, 10);
        // Current-form header: marker 0x81, a zero byte, the key length at 2, the extra length at
        // 4 (zero here), and the two fingerprint lengths at 6 and 8.
        EXPECT_EQ(uint8_t(header[0]), 0x81);
        EXPECT_EQ(header[1], 0);
        EXPECT_EQ(Le16(header, 2), k.e);
        EXPECT_EQ(Le16(header, 4), 0);
        EXPECT_EQ(Le16(header, 6), k.fingerprints ? 400 : 0);
        EXPECT_EQ(Le16(header, 8), k.fingerprints ? 400 : 0);
        // The byte right after the record must still hold the fill, and the last byte of the
        // record must not.
        EXPECT_EQ(card.userBytes(k.total, 1), QByteArray(1, char(0xEE))) << "written past the record";
        EXPECT_NE(card.userBytes(k.total - 1, 1), QByteArray(1, char(0xEE)));
        if (k.fingerprints) {
            // Fingerprints are compared with the patterns as given, so they lie on the card
            // unencrypted, right after the 48-byte key.
            EXPECT_EQ(card.userBytes(10 + 48, 400), Bytes(Pattern(400, 11)));
            EXPECT_EQ(card.userBytes(10 + 48 + 400, 400), Bytes(Pattern(400, 12)));
        }

        qel::CardConfig().rawEncrypt = !k.raw; // reading follows the record, not the setting
        auto c = Opened(u"pässcode", false);
        EXPECT_TRUE(c->CardHasKey());
        c->ReadCardKey();
        EXPECT_EQ(Bytes(c->PseudoBio), Bytes(key));
        EXPECT_EQ(c->HasFingerprints(), k.fingerprints);
        if (k.fingerprints) {
            EXPECT_EQ(Bytes(c->Fingerprint2), Bytes(Pattern(400, 12)));
        }
        // The card object is let go before the card leaves the reader.
        c.reset();
        Remove(card);
    }
}

// A record of the older form: raw, and keyed with the passcode's ANSI
// bytes. Written again it takes the current form.
TEST_F(OrvCardTest, OlderRecordUsesTheAnsiPasscodeAndIsRewrittenInTheCurrentForm) {
    const qel::SecureBytes key = Pattern(32, 40);
    const std::u16string passcode = u"Grüße";
    const qel::SecureBytes ansi = qel::AnsiBytes(passcode);
    // The ANSI form has one byte per letter, so "Grüße" gives 5 bytes.
    ASSERT_EQ(ansi.size(), passcode.size());
    qel::CryptoModule cipher(false);
    // The older record's key is built here with the passcode's ANSI bytes as the cipher key and
    // raw encryption without padding, giving exactly 32 bytes.
    ASSERT_TRUE(cipher.SetCipherKey(ansi.data(), static_cast<uint32_t>(ansi.size())));
    uint8_t encrypted[32];
    ASSERT_TRUE(cipher.EncryptRaw(key.data(), 32, encrypted));
    const QByteArray extra("other program's data");
    // Opened registers let the test's later rewrite go to the user zones.
    card.openAccessRegisters();
    // Header of the older form: 0A 00, then the key length 32 (20 00), the extra length at byte 4,
    // a zero byte, and four zeros for no fingerprints. The key lies at 10 and the extra data at
    // 42.
    QByteArray record = QByteArray::fromHex("0A00") + QByteArray::fromHex("2000");
    record += char(extra.size()) + QByteArray(1, 0) + QByteArray(4, 0);
    record += QByteArray(reinterpret_cast<char*>(encrypted), 32) + extra;
    // The card is not yet inserted, so its memory is written without the lock.
    std::copy(record.begin(), record.end(), card.user.begin());
    Insert(card);

    {
        auto c = Opened(passcode, false);
        c->ReadCardKey();
        EXPECT_EQ(Bytes(c->PseudoBio), Bytes(key));
        // Writing back with current settings turns the record into the padded form.
        c->WriteCardKey();
    }
    EXPECT_EQ(uint8_t(card.userBytes(0, 1)[0]), 0x81);
    // After the rewrite, the extra data sits behind the 48-byte padded key, at 58 instead of 42.
    EXPECT_EQ(card.userBytes(10 + 48, extra.size()), extra);
    auto c = Opened(passcode, false);
    c->ReadCardKey();
    EXPECT_EQ(Bytes(c->PseudoBio), Bytes(key));
    c.reset();

    // A passcode with no ANSI form cannot open an older record.
    Remove(card);
    // The rewrite above replaced the older record, so it is laid down again while the card is out.
    std::copy(record.begin(), record.end(), card.user.begin());
    Insert(card);
    // These Greek letters have no ANSI form, so the older record's key cannot be derived.
    auto greek = Opened(u"πάσχα", false);
    try {
        greek->ReadCardKey();
        FAIL();
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), qel::err::kUnicodeToAnsi);
        EXPECT_EQ(e.message(), QStringLiteral("Pellcard PIN could not be converted to Ansi."));
    }
}

TEST_F(OrvCardTest, WrongPasscodeFailsOnAPaddedRecordAndGivesAnotherKeyOnARawOne) {
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw);
        Insert(card);
        qel::CardConfig().rawEncrypt = raw;
        {
            auto c = Opened(u"right", true);
            c->PseudoBio = Pattern(32, 90);
            c->WriteCardKey();
        }
        auto c = Opened(u"wrong", false);
        // A padded record lets decryption see a wrong passcode and fail.
        if (!raw) {
            try {
                c->ReadCardKey();
                FAIL();
            } catch (const qel_exception& e) {
                EXPECT_EQ(e.code(), qel::err::kDecryptFailed);
                EXPECT_EQ(e.message(), QStringLiteral("Decrypt failed"));
            }
        } else {
            // A raw record has no such check: a wrong passcode decrypts to 32 bytes of some other
            // key.
            c->ReadCardKey();
            EXPECT_EQ(c->PseudoBio.size(), 32u);
            EXPECT_NE(Bytes(c->PseudoBio), Bytes(Pattern(32, 90)));
        }
        c.reset();
        Remove(card);
    }
}

// The stored configuration passwords are tried in their order; when the
// card refuses them all, nothing on it changes.
TEST_F(OrvCardTest, ConfigurationPasswordsAreTriedInOrder) {
    const qel::CardSettings::ConfigPassword wrong1{1, 2, 3}, wrong2{4, 5, 6};
    Insert(card);
    qel::CardConfig().contactConfigPasswords = {wrong1, kConfigPassword, wrong2};
    {
        // Opening for write alone verifies the configuration passwords and writes the
        // configuration area.
        auto c = Opened(u"1234", true);
    }
    // Verifying stops at the first accepted set, so wrong2 is never sent.
    ASSERT_EQ(card.verifyAttempts.size(), 2u);
    EXPECT_EQ(card.verifyAttempts[0], wrong1);
    EXPECT_EQ(card.verifyAttempts[1], kConfigPassword);
    EXPECT_EQ(card.config[0x18], 0x4B);
    // 0x20 to 0x3F is 16 two-byte access registers, more than this card's 8 zones; each ends at FF
    // FF, the value a user-zone write needs.
    for (int a = 0x20; a < 0x40; ++a) EXPECT_EQ(card.config[size_t(a)], 0xFF) << a;
    EXPECT_EQ(card.configWrites, 17);

    Remove(card);
    // Set 7 on this card matches no password in either list below.
    VirtualCard refusing;
    refusing.passwords[7] = {9, 9, 9};
    ASSERT_TRUE(refusing.insert(s_stack->port(0)));
    ASSERT_TRUE(s_stack->waitForCard(0, true));
    // Two wrong passwords give two attempts and the empty list gives none, so the card sees 2 in
    // all.
    for (const auto& list : {std::vector<qel::CardSettings::ConfigPassword>{wrong1, wrong2},
                             std::vector<qel::CardSettings::ConfigPassword>{}}) {
        qel::CardConfig().contactConfigPasswords = list;
        auto c = qel::CreateCard(qel::CardType::Pellcard);
        try {
            c->Open(u"1234", true);
            FAIL();
        } catch (const qel_exception& e) {
            // 27010 is 0x6982, the answer the virtual card gives to a wrong password set.
            EXPECT_EQ(e.message(), QStringLiteral("Could not access card configuration area (27010)."));
        }
    }
    // A refused open touches neither the configuration area nor the user zones.
    EXPECT_EQ(refusing.configWrites, 0);
    EXPECT_EQ(refusing.userWrites, 0);
    EXPECT_EQ(refusing.verifyAttempts.size(), 2u);
    Remove(refusing);
}

TEST_F(OrvCardTest, NoCardInTheReader) {
    // Reader 0 is empty here.
    auto c = qel::CreateCard(qel::CardType::Pellcard);
    try {
        c->Open(u"1234", false);
        FAIL();
    } catch (const qel_exception& e) {
        // This failure carries code 0, not a card status word.
        EXPECT_EQ(e.code(), 0u);
        EXPECT_EQ(e.message(), QStringLiteral("The card reader could not detect a card."));
    }
    // The object still reports itself powered after the failed open.
    EXPECT_TRUE(c->isPowered());
    // The card object is released before a card goes into the reader.
    c.reset();
    // The reader is free again for the next card.
    Insert(card);
    auto next = Opened(u"1234", false);
    EXPECT_FALSE(next->CardHasKey());
}

// The contactless card takes the reader its setting names; a named reader
// takes the place of either choice.
TEST_F(OrvCardTest, ReaderChoice) {
    // `other` goes into reader 1, the reader SetUp names for the contactless card.
    Insert(other, 1);
    other.openAccessRegisters();
    {
        // PellcardRF finds reader 1 through contactlessReader, with no override set.
        auto rf = qel::CreateCard(qel::CardType::PellcardRF);
        rf->Open(u"rf", false);
        rf->PseudoBio = Pattern(32, 5);
        rf->WriteCardKey();
    }
    // The RF card wrote a current-form record onto `other`.
    EXPECT_EQ(uint8_t(other.userBytes(0, 1)[0]), 0x81);

    // A name matching no reader shows up as a failure to power the card on.
    qel::CardConfig().contactlessReader = QStringLiteral("No Such Reader");
    auto missing = qel::CreateCard(qel::CardType::PellcardRF);
    try {
        missing->Open(u"rf", false);
        FAIL();
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Failed powering on the card."));
    }

    // The override names reader 1, so even the contact type opens `other` and reads the key the RF
    // card wrote.
    qel::CardConfig().readerOverride = s_stack->readerName(1);
    auto contact = Opened(u"rf", false);
    contact->ReadCardKey();
    EXPECT_EQ(Bytes(contact->PseudoBio), Bytes(Pattern(32, 5)));
}

// Import keeps what else the card holds and takes the file's key; a record
// under another passcode stops it unless that record is raw.
TEST_F(OrvCardTest, ImportKeyFromAKeyFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("k.uky"));
    // The user name and password go to the key file as UTF-16 bytes.
    const qel::SecureBytes user = qel::Utf16Bytes(u"importer"), password = qel::Utf16Bytes(u"a long password");
    qel::KeyFile file;
    qel::CryptoModule scratch(false);
    // The file's PseudoBio is the key the card must hold after import.
    ASSERT_TRUE(file.CreateKey(path, user.data(), uint32_t(user.size()), password.data(), uint32_t(password.size()),
                               scratch));

    Insert(card);
    {
        auto c = Opened(u"4711", true);
        // The first import goes onto a card with no record.
        c->ImportKey(file);
    }
    {
        auto c = Opened(u"4711", false);
        c->ReadCardKey();
        EXPECT_EQ(Bytes(c->PseudoBio), Bytes(file.PseudoBio));
    }
    // Another program's data on the card survives a new import.
    Remove(card);
    // Extra data is put in while the card is out of the reader.
    InjectExtra(card, "xyz");
    Insert(card);
    {
        auto c = Opened(u"4711", true);
        c->ImportKey(file);
    }
    {
        auto c = Opened(u"4711", false);
        c->ReadCardKey();
        EXPECT_EQ(Bytes(c->PseudoBio), Bytes(file.PseudoBio));
        // The import kept the extra data between the key and the fingerprints.
        EXPECT_EQ(Bytes(c->extraData()), QByteArray("xyz"));
    }
    // Under another passcode a padded record fails to decrypt, and the import stops with that
    // error.
    auto wrong = Opened(u"0000", true);
    try {
        wrong->ImportKey(file);
        FAIL();
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), qel::err::kDecryptFailed);
    }
    wrong.reset();
    // The record is rewritten raw under "4711".
    qel::CardConfig().rawEncrypt = true;
    {
        auto c = Opened(u"4711", false);
        c->ReadCardKey();
        c->WriteCardKey();
    }
    // A raw record cannot tell a wrong passcode, so the import goes through, and the new record
    // reads back under "0000".
    auto raw = Opened(u"0000", false);
    raw->ImportKey(file);
    raw->ReadCardKey();
    EXPECT_EQ(Bytes(raw->PseudoBio), Bytes(file.PseudoBio));
}

// Copy moves key, fingerprints and extra data to a card in another reader,
// written there under that card's passcode.
TEST_F(OrvCardTest, CopyCardToAnotherCard) {
    QByteArray record;
    Insert(card);
    {
        // The source record is 10 + 48 + 400 + 400 = 858 bytes.
        auto c = Opened(u"source", true);
        c->PseudoBio = Pattern(32, 70);
        c->SetFingerprint1(Pattern(400, 1).data());
        c->SetFingerprint2(Pattern(400, 2).data());
        c->WriteCardKey();
    }
    Remove(card);
    // With "xyz" between the key and the fingerprints the record grows to 861 bytes.
    InjectExtra(card, "xyz");
    Insert(card);
    Insert(other, 1);
    auto source = Opened(u"source", false);
    source->ReadCardKey();
    EXPECT_EQ(Bytes(source->extraData()), QByteArray("xyz"));
    // The source object stays open on reader 0; the override sends the target's open to reader 1.
    qel::CardConfig().readerOverride = s_stack->readerName(1);
    auto target = Opened(u"target", true);
    target->CopyCard(*source);
    // CopyCard takes the key, fingerprints and extra data; WriteCardKey encrypts the key again
    // under the target's passcode.
    target->WriteCardKey();
    target.reset();
    // 61 + 800 is header 10, key 48, extra 3 and fingerprints 800. Only bytes 10 to 57 differ,
    // because the key is encrypted under another passcode, so they are taken from `other` itself.
    EXPECT_EQ(other.userBytes(0, 61 + 800), card.userBytes(0, 61 + 800).replace(10, 48, other.userBytes(10, 48)));
    auto check = Opened(u"target", false);
    check->ReadCardKey();
    EXPECT_EQ(Bytes(check->PseudoBio), Bytes(Pattern(32, 70)));
    EXPECT_EQ(Bytes(check->extraData()), QByteArray("xyz"));
    EXPECT_EQ(Bytes(check->Fingerprint1), Bytes(Pattern(400, 1)));
}

// A write that the card refuses half way says that the record is now only
// partly there, and reading it afterwards fails: a write refused after
// others went through, and the very first write (the header) refused by a
// card that took its bytes all the same.
TEST_F(OrvCardTest, FailedWriteReportsAPartlyWrittenRecord) {
    struct Case {
        const char* what;
        int refusedAfter; // user-zone writes of the new record that go through
        bool taken;
    };
    const Case cases[] = {{"second write refused", 1, false}, {"first write refused but taken", 0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Insert(card);
        {
            // The card is in the reader, so its fields change only under the lock; this clears the
            // last case's settings.
            std::lock_guard lock(card.mutex);
            card.failWritesAfter = -1;
            card.keepRefusedWrite = false;
        }
        {
            // A full record with fingerprints first, so the next write covers several zones.
            auto c = Opened(u"1234", true);
            c->PseudoBio = Pattern(32, 9);
            c->SetFingerprint1(Pattern(400, 1).data());
            c->SetFingerprint2(Pattern(400, 2).data());
            c->WriteCardKey();
        }
        {
            std::lock_guard lock(card.mutex);
            // userWrites counts every write since the card was made. If the first record took W
            // writes, case one refuses all after W + 1, so the header goes through; case two
            // refuses all after W, so the header write itself is refused.
            card.failWritesAfter = card.userWrites + k.refusedAfter;
            // In the second case the refused header still lands in memory.
            card.keepRefusedWrite = k.taken;
        }
        auto c = Opened(u"5678", false);
        c->PseudoBio = Pattern(32, 10);
        c->SetFingerprint1(Pattern(400, 3).data());
        c->SetFingerprint2(Pattern(400, 4).data());
        try {
            c->WriteCardKey();
            ADD_FAILURE();
        } catch (const qel_exception& e) {
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("Could not write user data to the card (25985).")))
                << qPrintable(e.message());
            EXPECT_TRUE(e.message().contains(QStringLiteral("partly written"))) << qPrintable(e.message());
        }
        c.reset();
        auto again = Opened(u"5678", false);
        // The partly written record cannot be read even under the passcode it was written with.
        EXPECT_THROW(again->ReadCardKey(), qel_exception);
        again.reset();
        Remove(card);
    }
}

// A record whose header claims more than any card holds is no record: the
// card is said to hold an unusable one, and importing a key writes a new
// header over it.
TEST_F(OrvCardTest, AnImpossibleRecordIsReportedAndOverwrittenByAnImport) {
    // 16 zones give 2048 bytes of user memory.
    VirtualCard big(16);
    big.passwords[7] = kConfigPassword;
    {
        // The key length is 48, then 0xFFFF for the extra and both fingerprint lengths: 10 + 48 +
        // 3 × 65535 = 196663 bytes, far beyond 2048.
        const uint8_t header[10] = {0x81, 0, 48, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        std::copy(std::begin(header), std::end(header), big.user.begin());
    }
    Insert(big);
    {
        auto c = Opened(u"1234", false);
        EXPECT_FALSE(c->CardHasKey());
        try {
            c->ReadCardKey();
            ADD_FAILURE() << "an impossible record gave a key";
        } catch (const qel_exception& e) {
            EXPECT_EQ(e.code(), qel::err::kBadFormat);
            EXPECT_TRUE(e.message().contains(QStringLiteral("unusable"))) << qPrintable(e.message());
        }
    }
    {
        // A key storage holding only a key and no other data.
        qel::KeyStorage source;
        source.PseudoBio = Pattern(32, 40);
        auto c = Opened(u"1234", true);
        c->ImportKey(source);
    }
    auto check = Opened(u"1234", false);
    check->ReadCardKey();
    EXPECT_EQ(Bytes(check->PseudoBio), Bytes(Pattern(32, 40)));
    // The impossible extra length is not carried into the new record.
    EXPECT_TRUE(check->extraData().empty());
    check.reset();
    Remove(big);
}

// A card that stops answering holds nobody up: each exchange has a
// deadline, after which the card is given up with an error that says so.
TEST_F(OrvCardTest, ACardThatStopsAnsweringIsGivenUp) {
    // A 1000 ms deadline appears in the message as "1 seconds".
    qel::CardConfig().exchangeDeadlineMs = 1000;
    Insert(card);
    {
        auto c = Opened(u"1234", true);
        c->PseudoBio = Pattern(32, 9);
        c->WriteCardKey();
    }
    {
        std::lock_guard lock(card.mutex);
        // apdus counts every APDU since the card was made, so apdus + 1 lets exactly one more
        // through.
        card.silentAfter = card.apdus + 1; // the zone is chosen, the read is not answered
    }
    auto c = Opened(u"1234", false);
    try {
        c->ReadCardKey();
        ADD_FAILURE() << "a silent card gave a key";
    } catch (const qel_exception& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("The card did not answer within 1 seconds")))
            << qPrintable(e.message());
    }
    c.reset();
}

TEST(CardSettingsTest, ConfigurationPasswordLists) {
    // `out` starts with an unrelated entry; a successful parse replaces the list rather than
    // adding to it.
    std::vector<qel::CardSettings::ConfigPassword> out{{7, 7, 7}};
    // Spaces around entries are trimmed and hex is read in either case.
    EXPECT_TRUE(qel::CardSettings::ParseConfigPasswords(QStringLiteral(" a1B2c3 ,010203"), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (qel::CardSettings::ConfigPassword{0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(out[1], (qel::CardSettings::ConfigPassword{1, 2, 3}));
    // Five digits, seven digits, non-hex text, and a short second entry: one bad entry fails the
    // whole list.
    for (const char* bad : {"12345", "1234567", "zz0000", "123456,12"})
        EXPECT_FALSE(qel::CardSettings::ParseConfigPasswords(QString::fromLatin1(bad), out)) << bad;
    // A failed parse leaves the list as the last success left it.
    EXPECT_EQ(out.size(), 2u);
    // An empty string parses and empties the list.
    EXPECT_TRUE(qel::CardSettings::ParseConfigPasswords(QString(), out));
    EXPECT_TRUE(out.empty());
}

} // namespace
