// The secure logon entry in the real kernel keyring, protected through a
// real Secret Service (an unlocked gnome-keyring-daemon on a private bus).

#include "keys/SecureLogonRecord.h"
#include "keys/SingleSignOnStore.h"
#include "platform/KernelKeyringStore.h"

#include "core/QelException.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

// Two user names, so that an entry written for one can be shown to be unreadable for the other.
const QString kUser = QStringLiteral("dvx-secure-logon-test-a");
const QString kOther = QStringLiteral("dvx-secure-logon-test-b");

class SecureLogonRecordTest : public ::testing::Test {
protected:
    // Clearing both before and after each test keeps an entry left by an aborted run from making a
    // test pass, and leaves nothing behind in the real kernel keyring.
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    void Clear() {
        // Removes all five values for both users; removing a value that is not there must not
        // fail, since SetUp does this on a keyring that may hold nothing.
        for (const QString& user : {kUser, kOther})
            for (const char* value : {"U5", "FEK", "KeyMask", "UserKey", "Password"})
                keyring.Remove(user, QString::fromLatin1(value));
        // DROVANIX_SSO_USER picks whose entry ReadSecureLogon, ReadKey and Forget act on;
        // unsetting it keeps one test's choice out of the next.
        qunsetenv("DROVANIX_SSO_USER");
    }
    // Writes kUser's entry with fixed patterns (U5 is 0..19, the 20-byte user key is 100..119, the
    // FEK is 200 down to 169), so reads can be checked byte by byte.
    void Write(uint32_t keyMask) {
        uint8_t u5[20], fek[32], composite[20];
        for (int i = 0; i < 20; ++i) u5[i] = uint8_t(i), composite[i] = uint8_t(100 + i);
        for (int i = 0; i < 32; ++i) fek[i] = uint8_t(200 - i);
        qel::SecureLogonRecord record;
        record.SetU5(u5);
        record.SetFEK(fek, 32);
        record.SetUserKey(composite, 20, keyMask);
        record.WriteSecureLogon(kUser);
    }
    qel::KernelKeyringStore keyring;
};

TEST_F(SecureLogonRecordTest, WrittenEntryReadsBackOnlyForItsUser) {
    Write(4);
    // Only the key mask is in the clear: U5 is wrapped like the keys.
    const QByteArray u5 = *keyring.Get(kUser, QStringLiteral("U5"));
    // A stored U5 that is not 20 bytes long shows it was kept wrapped rather than raw.
    EXPECT_NE(u5.size(), 20);
    EXPECT_FALSE(u5.contains(QByteArray::fromHex("0a0b0c0d0e0f10111213")));
    EXPECT_EQ(keyring.GetNumber(kUser, QStringLiteral("KeyMask")), 4u);
    const QByteArray blob = *keyring.Get(kUser, QStringLiteral("FEK"));
    EXPECT_FALSE(blob.contains(QByteArray::fromHex("c8c7c6c5c4c3c2c1")));
    // A Password value is present although the record was never given one.
    EXPECT_TRUE(keyring.Get(kUser, QStringLiteral("Password")).has_value());

    qputenv("DROVANIX_SSO_USER", kUser.toUtf8());
    qel::SecureLogonRecord record;
    ASSERT_TRUE(record.ReadSecureLogon());
    EXPECT_EQ(record.KeyMask(), 4u);
    // The 20 comes from SetUserKey(composite, 20, keyMask).
    EXPECT_EQ(record.UserKeyLength(), 20u);
    uint8_t fek[32];
    record.GetFEK(fek);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(fek[i], uint8_t(200 - i));
    // U5[i] was written as i, so byte 19 reads back as 19.
    EXPECT_EQ(record.U5()[19], 19);
    qel::SecureBytes key;
    // ReadKey hands back the 32-byte FEK.
    EXPECT_TRUE(qel::SingleSignOn().ReadKey(key));
    EXPECT_EQ(key.size(), 32u);

    // kOther has no entry, so both readers report it as missing by returning false, not by
    // throwing.
    qputenv("DROVANIX_SSO_USER", kOther.toUtf8());
    qel::SecureLogonRecord other;
    EXPECT_FALSE(other.ReadSecureLogon());
    EXPECT_FALSE(qel::SingleSignOn().ReadKey(key));
}

TEST_F(SecureLogonRecordTest, NoEntryWhenAValueIsGoneOrTheMaskIsZero) {
    qputenv("DROVANIX_SSO_USER", kUser.toUtf8());
    qel::SecureBytes key;
    // A key mask of 0 makes the entry count as missing even though every value is stored.
    Write(0);
    EXPECT_FALSE(qel::SingleSignOn().ReadKey(key));
    Write(4);
    EXPECT_TRUE(qel::SingleSignOn().ReadKey(key));
    // Removing a single value is enough for the entry to count as missing.
    keyring.Remove(kUser, QStringLiteral("FEK"));
    EXPECT_FALSE(qel::SingleSignOn().ReadKey(key));

    // A damaged protected value is an error, not a missing entry.
    Write(4);
    // Sixty bytes of 'x' are a FEK that is present but cannot be unwrapped, so ReadKey must throw;
    // reaching FAIL() means it returned instead.
    keyring.Set(kUser, QStringLiteral("FEK"), QByteArray(60, 'x'));
    try {
        qel::SingleSignOn().ReadKey(key);
        FAIL();
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.message(), QStringLiteral("CryptUnprotectData"));
    }
}

// An entry of an older version holds U5 in the clear and still reads;
// forgetting takes every value away, for the current user only.
TEST_F(SecureLogonRecordTest, PlainU5StillReadsAndForgetRemovesTheEntry) {
    Write(4);
    QByteArray plain(20, 0);
    for (int i = 0; i < 20; ++i)
        plain[i] = char(40 + i);
    // Puts a raw 20-byte U5 (40..59) in place of the wrapped one.
    keyring.Set(kUser, QStringLiteral("U5"), plain);
    qputenv("DROVANIX_SSO_USER", kUser.toUtf8());
    {
        qel::SecureLogonRecord record;
        ASSERT_TRUE(record.ReadSecureLogon());
        // 40 + 19 = 59: the raw bytes come back unchanged.
        EXPECT_EQ(record.U5()[19], 59);
    }
    qputenv("DROVANIX_SSO_USER", kOther.toUtf8());
    // With kOther selected, Forget finds nothing and leaves kUser's entry, which the next Forget
    // still removes.
    EXPECT_FALSE(qel::SingleSignOn().Forget());
    qputenv("DROVANIX_SSO_USER", kUser.toUtf8());
    EXPECT_TRUE(qel::SingleSignOn().Forget());
    for (const char* value : {"U5", "FEK", "KeyMask", "UserKey", "Password"})
        EXPECT_FALSE(keyring.Get(kUser, QString::fromLatin1(value)).has_value()) << value;
    qel::SecureBytes key;
    EXPECT_FALSE(qel::SingleSignOn().ReadKey(key));
    // A second Forget has nothing left to remove and returns false.
    EXPECT_FALSE(qel::SingleSignOn().Forget());
}

TEST_F(SecureLogonRecordTest, SingleSignOnStoreWritesTheEntry) {
    qputenv("DROVANIX_SSO_USER", kUser.toUtf8());
    // Written through SingleSignOnStore rather than SecureLogonRecord, the entry still reads back
    // with exactly the FEK that was stored.
    qel::SingleSignOnStore::Entry entry;
    entry.fek.assign(32, 0x42);
    entry.userKey.assign(20, 0x17);
    entry.keyMask = 4;
    qel::SingleSignOn().WriteEntry(entry);
    qel::SecureBytes key;
    ASSERT_TRUE(qel::SingleSignOn().ReadKey(key));
    EXPECT_EQ(key, qel::SecureBytes(32, 0x42));
}

} // namespace
