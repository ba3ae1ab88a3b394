/*
 * Tests KernelKeyringStore against the real kernel user keyring. Values set through the store come
 * back from Get byte for byte and are readable by the keyctl tool under a description built from a
 * fixed prefix, the user and the value name. Setting a value again replaces it, Remove forgets it,
 * empty values and over-long names are refused with code 87, and numbers are stored as four bytes,
 * least significant first. The fixture gives every test its own user name and removes the value
 * names the tests use afterwards, so no key outlives its test.
 */
#include "platform/KernelKeyringStore.h"

#include "core/QelException.h"

#include <QProcess>

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using qel::KernelKeyringStore;

// The user keyring is shared by every process of this user, tests of other
// programs included: each test works under a user name nobody else uses.
class KeyringStore : public testing::Test {
protected:
    // The process id keeps concurrent runs apart and the test name keeps tests of one run apart,
    // giving names such as dvx-test-1234-SettingAgainReplacesAndRemoveForgets.
    void SetUp() override {
        user = QStringLiteral("dvx-test-%1-%2")
                   .arg(getpid())
                   .arg(QString::fromUtf8(testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    void TearDown() override {
        for (const char* value : {"U5", "FEK", "KeyMask", "UserKey", "Password"})
            store.Remove(user, QString::fromUtf8(value));
    }

    // What another program of the same user reads, through the keyctl tool.
    static QByteArray ReadWithKeyctl(const QByteArray& description) {
        // keyctl search in the user keyring (@u) for a key of type user prints the key's id on
        // success.
        QProcess search;
        search.start(QStringLiteral("keyctl"), {QStringLiteral("search"), QStringLiteral("@u"), QStringLiteral("user"),
                                                QString::fromUtf8(description)});
        // A timeout after 10 seconds or a nonzero exit means no key has that description, which
        // the second test compares against this marker.
        if (!search.waitForFinished(10000) || search.exitCode() != 0) return "<not found>";
        const QString id = QString::fromUtf8(search.readAllStandardOutput()).trimmed();
        QProcess pipe;
        // keyctl pipe writes the raw payload to standard output, so zero and high bytes come back
        // unchanged; on failure the error text is wrapped so a mismatch shows the reason.
        pipe.start(QStringLiteral("keyctl"), {QStringLiteral("pipe"), id});
        if (!pipe.waitForFinished(10000) || pipe.exitCode() != 0)
            return "<unreadable: " + pipe.readAllStandardError() + ">";
        return pipe.readAllStandardOutput();
    }

    // gtest builds a new fixture for each test, so every test starts with a fresh store.
    KernelKeyringStore store;
    QString user;
};

TEST_F(KeyringStore, ValuesRoundTripAndOtherProgramsOfTheUserReadThem) {
    // The literal holds 24 written bytes; the length 25 also takes its terminating zero, so the
    // value both contains zeros and ends with one, which a C-string constructor would have cut at
    // the first byte.
    const QByteArray fek("\x00\x01\xfe\xff binary \x00 with zeros", 25);
    store.Set(user, QStringLiteral("FEK"), fek);
    store.Set(user, QStringLiteral("U5"), QByteArray(20, '\x55'));
    EXPECT_EQ(store.Get(user, QStringLiteral("FEK")), fek);
    EXPECT_EQ(store.Get(user, QStringLiteral("U5")), QByteArray(20, '\x55'));

    // Description format as traced: prefix qel:SecureLogon:, then the user, then a colon and the
    // value name.
    const QByteArray description = "qel:SecureLogon:" + user.toUtf8() + ":FEK";
    EXPECT_EQ(KernelKeyringStore::Description(user, QStringLiteral("FEK")), description);
    // A separate process of the same user reads the very bytes that were set.
    EXPECT_EQ(ReadWithKeyctl(description), fek);
}

TEST_F(KeyringStore, SettingAgainReplacesAndRemoveForgets) {
    store.Set(user, QStringLiteral("UserKey"), QByteArray("first"));
    // The second value is longer than the first; Get returning exactly it shows nothing of the
    // first is left over.
    store.Set(user, QStringLiteral("UserKey"), QByteArray("second, longer"));
    EXPECT_EQ(store.Get(user, QStringLiteral("UserKey")), QByteArray("second, longer"));
    // The kernel keeps no empty keys; saying so beats storing something else.
    try {
        // Refusal is reported as an exception whose message names the operation and the value
        // name.
        store.Set(user, QStringLiteral("Password"), QByteArray());
        ADD_FAILURE() << "stored an empty value";
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), 87u);
        EXPECT_EQ(e.message(), QStringLiteral("SetRegistryData(Password). The parameter is incorrect."));
    }
    // The refused Set leaves no key behind.
    EXPECT_FALSE(store.Get(user, QStringLiteral("Password")).has_value());

    store.Remove(user, QStringLiteral("UserKey"));
    EXPECT_FALSE(store.Get(user, QStringLiteral("UserKey")).has_value());
    EXPECT_NO_THROW(store.Remove(user, QStringLiteral("UserKey")));
    // The key is gone from the keyring itself, not only from the store's own answer.
    EXPECT_EQ(ReadWithKeyctl("qel:SecureLogon:" + user.toUtf8() + ":UserKey"), QByteArray("<not found>"));
    // Another user's value of the same name is a different key.
    EXPECT_FALSE(store.Get(user + QStringLiteral("-other"), QStringLiteral("Password")).has_value());
}

TEST_F(KeyringStore, FailuresNameTheOperationAndTheValue) {
    // The kernel refuses descriptions longer than 4095 bytes.
    const QString tooLong(5000, u'n');
    // A 5000-character name makes the description far longer than the kernel's limit.
    try {
        store.Set(user, tooLong, QByteArray("x"));
        ADD_FAILURE() << "stored under an impossible name";
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), 87u);
        // The expected text is the full message cut to kMaxMessageLength, so the long name must
        // not overflow the message.
        EXPECT_EQ(e.message(), QStringLiteral("SetRegistryData(%1). The parameter is incorrect.")
                                   .arg(tooLong)
                                   .left(qel_exception::kMaxMessageLength));
    }
}

TEST_F(KeyringStore, NumbersAreFourBytesLeastSignificantFirst) {
    // 0x14 is stored as the four bytes 14 00 00 00.
    store.SetNumber(user, QStringLiteral("KeyMask"), 0x14);
    EXPECT_EQ(store.Get(user, QStringLiteral("KeyMask")), QByteArray("\x14\x00\x00\x00", 4));
    EXPECT_EQ(store.GetNumber(user, QStringLiteral("KeyMask")), 0x14u);
    // Three bytes are not a number value, so GetNumber gives an empty result instead of reading
    // short data.
    store.Set(user, QStringLiteral("KeyMask"), QByteArray("abc"));
    EXPECT_FALSE(store.GetNumber(user, QStringLiteral("KeyMask")).has_value()) << "not a number value";
    // U5 is never set in this test, so it reads as no value.
    EXPECT_FALSE(store.GetNumber(user, QStringLiteral("U5")).has_value());
}

} // namespace
