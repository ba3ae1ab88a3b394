// Runs inside a private D-Bus session with an unlocked gnome-keyring-daemon
// (see CMakeLists.txt). Some cases start this binary again as a child in
// another environment: another keyring, or no Secret Service at all.
#include "platform/SecretServiceProtection.h"

#include "core/QelException.h"
#include "settings/CofferConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using qel::DataProtection;
using qel::SecretServiceProtection;
using qel::SecureBytes;

// Every blob in these tests is protected under this description; opening it under any other one
// must fail.
const QString kDescription = QStringLiteral("Orv File Encryption");

// SecureBytes and QByteArray are converted byte for byte in both directions.
SecureBytes Bytes(const QByteArray& a) {
    return SecureBytes(a.begin(), a.end());
}
QByteArray Array(const SecureBytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// Accounts carry the process id, as in alice-1234, so concurrent runs do not share keyring
// entries.
QString UniqueAccount(const char* name) {
    return QStringLiteral("%1-%2").arg(QLatin1String(name)).arg(getpid());
}

// Returns 0 when the blob opens and the exception's code otherwise; the opened data is dropped.
uint32_t UnprotectError(DataProtection& protection, const QByteArray& blob, const QString& description) {
    try {
        protection.Unprotect(blob, description);
        return 0;
    } catch (const qel_exception& e) {
        return e.code();
    }
}

// Output of this binary started as a child with `args` in `environment`.
QString RunChild(const QStringList& args, const QProcessEnvironment& environment, const QString& program,
                 const QStringList& programArgs) {
    // The child's output is trimmed and a nonzero exit is appended as " <exit N>", so a crash
    // shows up in the comparison.
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(program, programArgs + args);
    // A child that does not finish within 60 seconds yields the "<timeout>" text.
    if (!child.waitForFinished(60000)) return QStringLiteral("<timeout>");
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed() +
           (child.exitCode() == 0 ? QString() : QStringLiteral(" <exit %1>").arg(child.exitCode()));
}

TEST(SecretService, ProtectedDataOpensAgainAndOnlyWithItsDescription) {
    SecretServiceProtection protection(UniqueAccount("roundtrip"));
    // The sizes cover empty data, one byte, 32 bytes and 1000 bytes.
    for (const QByteArray& data : {QByteArray(), QByteArray("p"), QByteArray(32, '\xa5'), QByteArray(1000, 'z')}) {
        const QByteArray blob = protection.Protect(Bytes(data), kDescription);
        // Layout as sized here: one version byte, a 12-byte nonce, ciphertext as long as the data
        // and a 16-byte tag; 32 bytes of data give a 61-byte blob.
        ASSERT_EQ(blob.size(), 1 + 12 + data.size() + 16);
        EXPECT_EQ(blob[0], '\x01');
        if (data.size() >= 16) { // shorter data may turn up in random bytes
            EXPECT_FALSE(blob.contains(data));
        }
        EXPECT_EQ(Array(protection.Unprotect(blob, kDescription)), data);
        // Two blobs of the same data differ, so equal blobs never reveal equal data.
        EXPECT_NE(protection.Protect(Bytes(data), kDescription), blob) << "every blob has a fresh nonce";
        // The description is bound into the blob: the right key with another description still
        // yields kInvalidData.
        EXPECT_EQ(UnprotectError(protection, blob, QStringLiteral("Qel Secure Logon FEK")),
                  DataProtection::kInvalidData);
    }
}

TEST(SecretService, DamagedBlobsAreRefused) {
    SecretServiceProtection protection(UniqueAccount("damaged"));
    const QByteArray blob = protection.Protect(Bytes("a remembered password"), kDescription);
    // Version, nonce, ciphertext and tag each protect the result.
    for (qsizetype at : {qsizetype(0), qsizetype(5), qsizetype(20), blob.size() - 1}) {
        // The data is 21 bytes, so the blob is 50 bytes: version at 0, nonce at 1 to 12,
        // ciphertext at 13 to 33, tag at 34 to 49; offsets 0, 5, 20 and 49 hit each part once.
        QByteArray bad = blob;
        // Only the lowest bit of the chosen byte is flipped.
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        EXPECT_EQ(UnprotectError(protection, bad, kDescription), DataProtection::kInvalidData) << at;
    }
    // 28 bytes is less than the 29 that version, nonce and tag need even for empty data.
    EXPECT_EQ(UnprotectError(protection, blob.left(28), kDescription), DataProtection::kInvalidData);
    EXPECT_EQ(UnprotectError(protection, QByteArray(), kDescription), DataProtection::kInvalidData);
}

TEST(SecretService, WrappingKeyLivesInTheKeyringAndIsPerAccount) {
    const QString alice = UniqueAccount("alice");
    // The object that made the key is destroyed at once, so the next object must find the key in
    // the keyring, not in memory.
    const QByteArray blob = SecretServiceProtection(alice).Protect(Bytes("secret"), kDescription);

    // A new object finds the same key in the keyring.
    SecretServiceProtection again(alice);
    EXPECT_EQ(Array(again.Unprotect(blob, kDescription)), QByteArray("secret"));
    QProcess lookup;
    // secret-tool looks the secret up by the account attribute alone and prints it.
    lookup.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("account"), alice});
    ASSERT_TRUE(lookup.waitForFinished(20000));
    EXPECT_EQ(lookup.readAllStandardOutput().size(), 64) << "one 256-bit key, stored as hex";

    // Another account has no key for it (and a key of its own does not help).
    SecretServiceProtection bob(UniqueAccount("bob"));
    EXPECT_EQ(UnprotectError(bob, blob, kDescription), DataProtection::kInvalidData);
    // Bob's own key, made by this Protect call, still does not open Alice's blob.
    bob.Protect(Bytes("x"), kDescription);
    EXPECT_EQ(UnprotectError(bob, blob, kDescription), DataProtection::kInvalidData);

    // Forgetting the key makes its blobs unreadable; protecting starts afresh.
    again.ForgetWrappingKey();
    // Once the key is forgotten the blob no longer opens; the next Protect makes a new key, which
    // its own blob then opens.
    EXPECT_EQ(UnprotectError(again, blob, kDescription), DataProtection::kInvalidData);
    const QByteArray fresh = again.Protect(Bytes("new"), kDescription);
    EXPECT_EQ(Array(again.Unprotect(fresh, kDescription)), QByteArray("new"));
}

TEST(SecretService, BlobOfOneKeyringDoesNotOpenInAnother) {
    QTemporaryDir dir;
    const QString account = UniqueAccount("keyrings");
    // The blob goes to a file so that a child process can read it.
    const QString blobPath = dir.filePath(QStringLiteral("blob"));
    {
        QFile f(blobPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(SecretServiceProtection(account).Protect(Bytes("only here"), kDescription));
    }
    const QStringList args = {QStringLiteral("--child-unprotect"), blobPath, account};
    // The child is this same test binary; main recognises these arguments and runs ChildUnprotect.
    const QString self = QCoreApplication::applicationFilePath();

    // The same keyring, from another process: opens.
    EXPECT_EQ(RunChild(args, QProcessEnvironment::systemEnvironment(), self, {}),
              QStringLiteral("ok:") + QString::fromLatin1(QByteArray("only here").toHex()));

    // Another user's keyring: a new home and session with a daemon of its own.
    QProcessEnvironment other = QProcessEnvironment::systemEnvironment();
    // The new home holds everything the second keyring daemon needs, apart from this user's files.
    const QString home = dir.filePath(QStringLiteral("other-home"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/runtime")));
    // The runtime directory is made owner-only, 0700, as the runtime directory of a session is.
    QFile::setPermissions(home + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    other.insert(QStringLiteral("HOME"), home);
    other.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    other.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    other.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    // Without the old bus address the child can only reach the bus that dbus-run-session starts.
    other.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // dbus-run-session starts a new bus and runs bash, which unlocks a fresh secrets daemon with
    // the password pass and then execs this binary ($0) with the child arguments that RunChild
    // appends ($@).
    EXPECT_EQ(RunChild(args, other, QStringLiteral("dbus-run-session"),
                       {QStringLiteral("--"), QStringLiteral("bash"), QStringLiteral("-c"),
                        QStringLiteral("echo pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
                                       "exec \"$0\" \"$@\""),
                        self}),
              QStringLiteral("error:%1").arg(DataProtection::kInvalidData));
}

TEST(SecretService, WithoutAServiceProtectionFailsClearlyAndThePasswordIsNotStored) {
    // The configuration file is given known contents so any write by the child would show.
    const QString configPath = qel::CofferConfig::DefaultFilePath();
    QDir().mkpath(QFileInfo(configPath).absolutePath());
    {
        QFile f(configPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[Config]\nA=1\n");
    }
    QProcessEnvironment none = QProcessEnvironment::systemEnvironment();
    // The bus address points at a socket that does not exist, and DISPLAY is removed as well.
    none.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    none.remove(QStringLiteral("DISPLAY"));
    const QString out =
        RunChild({QStringLiteral("--child-no-service")}, none, QCoreApplication::applicationFilePath(), {});
    // Both Protect and Unprotect report kServiceUnavailable, and the password reads back as empty.
    EXPECT_EQ(out, QStringLiteral("protect:%1 unprotect:%1 password:''").arg(DataProtection::kServiceUnavailable));
    QFile f(configPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("[Config]\nA=1\n")) << "nothing may be written without protection";
}

TEST(SecretService, RememberedCloudPasswordRoundTripsThroughTheConfiguration) {
    const QString configPath = qel::CofferConfig::DefaultFilePath();
    QDir().mkpath(QFileInfo(configPath).absolutePath());
    // Removing the file makes CofferConfig start from none.
    QFile::remove(configPath);
    qel::CofferConfig config;
    // The password holds a non-ASCII letter, so its UTF-8 form must not appear in the file either.
    const QString password = QString::fromUtf8("cl\xc3\xb6ud-pa55");
    config.SetGDataPassword(password);
    QFile f(configPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray file = f.readAll();
    EXPECT_TRUE(file.startsWith("[Config]\nGDataPassword=")) << file.constData();
    EXPECT_FALSE(file.contains(password.toUtf8()));
    // A new CofferConfig, with the real protection, opens the stored value again.
    EXPECT_EQ(qel::CofferConfig().GetGDataPassword(), password);
}

// Prints ok: and the data in hex, or error: and the code; exit code 2 means only that the blob
// file could not be read.
int ChildUnprotect(const QString& blobPath, const QString& account) {
    QFile f(blobPath);
    if (!f.open(QIODevice::ReadOnly)) return 2;
    SecretServiceProtection protection(account);
    try {
        const SecureBytes data = protection.Unprotect(f.readAll(), kDescription);
        printf("ok:%s\n", Array(data).toHex().constData());
    } catch (const qel_exception& e) {
        printf("error:%u\n", e.code());
    }
    return 0;
}

// Runs where no Secret Service can be reached and prints both error codes and the password read
// back after the attempted store.
int ChildNoService() {
    SecretServiceProtection protection(UniqueAccount("none"));
    uint32_t protectCode = 0;
    try {
        protection.Protect(Bytes("x"), kDescription);
    } catch (const qel_exception& e) {
        protectCode = e.code();
    }
    // Forty bytes, starting with the version byte 0x01, are long enough for a blob, so the result
    // depends on the missing service and not on the blob's shape.
    const uint32_t unprotectCode = UnprotectError(protection, QByteArray(40, '\x01'), kDescription);
    qel::CofferConfig config;
    config.SetGDataPassword(QStringLiteral("must not be stored"));
    printf("protect:%u unprotect:%u password:'%s'\n", protectCode, unprotectCode,
           qPrintable(config.GetGDataPassword()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Child modes are picked by exact argument count before gtest sees the arguments.
    if (args.size() == 4 && args[1] == QStringLiteral("--child-unprotect")) return ChildUnprotect(args[2], args[3]);
    if (args.size() == 2 && args[1] == QStringLiteral("--child-no-service")) return ChildNoService();
    // gtest is initialised only when no child mode applies, so the child prints nothing but its
    // own line.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
