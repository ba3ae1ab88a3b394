// Key files: the binding layout, the ANSI retry, hostile files, and a failed
// write that must keep the previous key.

#include "core/QelException.h"
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>
#include <qelcrypt.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

namespace {

using qel::CryptoModule;
using qel::KeyFile;
namespace err = qel::err;

// Exercises the key file reader and writer against real files in a fresh temporary folder for each
// test. Helpers create a key through CreateKey with UTF-16 credential bytes and open it through
// OpenKey with characters. Two CryptoModule objects are compared by encrypting the same plaintext
// with each. The tests cover the single PseudoBio line and its mode, wrong and ANSI-encoded
// credentials, credential updates, and extra lines such as fingerprints. They also cover damaged
// and missing files, a write cut short by a file size limit, writing through a symbolic link, the
// name and path helpers, and the values KeyStorage derives from PseudoBio.
const QString kUser = QStringLiteral("alice");        // 5 characters
const QString kPassword = QStringLiteral("horse staple"); // 12 characters

// Returns the whole file, so tests can compare the bytes on disk before and after an operation.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Replaces the file's content with the given bytes; a failed open stops only this helper, because
// an assertion in a void function returns from that function and not from the test.
void WriteAll(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Tests compare two key objects by comparing these outputs, so they rely on the same key and
// plaintext always giving the same bytes.
QByteArray Encrypt(CryptoModule& m, const QByteArray& plain) {
    uint32_t len = 0;
    // The first call passes a null output only to learn the needed size in len; the second call
    // fills a buffer of that size.
    m.EncryptData(reinterpret_cast<const uint8_t*>(plain.data()), uint32_t(plain.size()), nullptr, len);
    QByteArray out(len, '\0');
    EXPECT_TRUE(m.EncryptData(reinterpret_cast<const uint8_t*>(plain.data()), uint32_t(plain.size()),
                              reinterpret_cast<uint8_t*>(out.data()), len));
    return out;
}

class KeyFileTest : public ::testing::Test {
protected:
    QString PathOf(const QString& name) const { return dir.filePath(name); }

    // Creates a key file and returns the key object CreateKey keyed.
    void Create(const QString& path, CryptoModule& keyed, const QString& user = kUser,
                const QString& password = kPassword) {
        // CreateKey takes raw credential bytes, so the strings are turned into UTF-16 bytes here,
        // and the KeyFile error text is printed if the assertion fails.
        const auto u = qel::Utf16Bytes(qel::Chars(user)), p = qel::Utf16Bytes(qel::Chars(password));
        KeyFile f;
        ASSERT_TRUE(f.CreateKey(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), keyed))
            << f.errorText.toStdString();
    }

    bool Open(const QString& path, CryptoModule& target, KeyFile& f, const QString& user = kUser,
              const QString& password = kPassword) {
        // OpenKey gets characters rather than bytes, so the encoding of the credentials, including
        // the ANSI retry, happens inside KeyFile.
        return f.OpenKey(path, qel::Chars(user), qel::Chars(password), target);
    }

    // Each test gets its own folder, which is removed together with every file in it when the
    // fixture ends.
    QTemporaryDir dir;
};

TEST_F(KeyFileTest, CreatedFileIsOneLineOf99BytesThatOpensToTheSameKey) {
    CryptoModule created(false), opened(false);
    const QString path = PathOf(QStringLiteral("Work.uky"));
    Create(path, created);
    const QByteArray content = ReadAll(path);
    // 99 bytes are the 10-character name PseudoBio=, an 88-character value and one line feed.
    ASSERT_EQ(content.size(), 99);
    EXPECT_TRUE(content.startsWith("PseudoBio="));
    EXPECT_TRUE(content.endsWith("]]\n"));
    EXPECT_EQ(content.count('\n'), 1);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // Only the owner may read or write the key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    KeyFile f;
    ASSERT_TRUE(Open(path, opened, f)) << f.errorText.toStdString();
    EXPECT_EQ(f.PseudoBio.size(), 32u);
    const QByteArray plain("the same key encrypts the same way");
    // Both objects producing the same ciphertext shows that the opened key equals the created one.
    EXPECT_EQ(Encrypt(opened, plain), Encrypt(created, plain));
}

TEST_F(KeyFileTest, ValueIsTheEdcTextFormUnderK5OfTheUtf16Credentials) {
    CryptoModule created(false);
    const QString path = PathOf(QStringLiteral("k.uky"));
    Create(path, created);
    KeyFile f;
    CryptoModule opened(false);
    ASSERT_TRUE(Open(path, opened, f));

    // Rebuild the line from its definition.
    const auto u = qel::Utf16Bytes(qel::Chars(kUser)), p = qel::Utf16Bytes(qel::Chars(kPassword));
    uint8_t k5[20];
    // K5 is 20 bytes derived from the UTF-16 credential bytes; a return of zero means success.
    ASSERT_EQ(_MakeK5(u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), k5), 0u);
    CryptoModule cipher(true);
    ASSERT_TRUE(cipher.SetCipherKey(k5, 20));
    // 88 characters is the text form of the 32-byte PseudoBio, matching the value length the
    // layout test counts.
    char text[88];
    uint32_t len = sizeof text;
    ASSERT_TRUE(cipher.EncryptText(f.PseudoBio.data(), 32, text, len));
    // The file must be exactly the name, this text and one line feed, so its content depends only
    // on the key and the credentials.
    EXPECT_EQ(ReadAll(path), QByteArray("PseudoBio=") + QByteArray(text, int(len)) + '\n');
}

TEST_F(KeyFileTest, WrongCredentialsFailWithoutLoadingAnything) {
    CryptoModule created(false), target(false);
    const QString path = PathOf(QStringLiteral("k.uky"));
    Create(path, created);
    // One wrong password and one user name that differs only in case; both must fail, so the user
    // name is not compared without regard to case.
    for (const auto& [user, password] : {std::pair{kUser, QStringLiteral("horse stapler")},
                                         std::pair{QStringLiteral("Alice"), kPassword}}) {
        KeyFile f;
        EXPECT_FALSE(Open(path, target, f, user, password));
        // Either code is accepted, because a wrong cipher key may fail the decryption itself or
        // only its check.
        EXPECT_TRUE(f.lastError == err::kDecryptFailed || f.lastError == err::kEdcMismatch) << f.lastError;
        EXPECT_EQ(f.errorText, QStringLiteral("DecryptText [PseudoBio] failed"));
        EXPECT_TRUE(f.wrongCredentials);
        // A failed open must leave the target module without a key.
        EXPECT_FALSE(target.HasKey());
    }
}

TEST_F(KeyFileTest, AnsiCredentialsOpenThroughTheRetryAndUpdateRewritesThemAsUtf16) {
    const QString user = QStringLiteral("Zoë Ångström"), password = QStringLiteral("pässwörd €5");
    const QString path = PathOf(QStringLiteral("ansi.uky"));
    const auto ua = qel::AnsiBytes(qel::Chars(user)), pa = qel::AnsiBytes(qel::Chars(password));
    // Each of the 12 characters, the accented ones included, maps to one byte, so nothing in the
    // name falls back to '?'.
    ASSERT_EQ(ua.size(), size_t(user.size())); // one byte per character in Windows-1252
    EXPECT_EQ(pa.back(), '5');
    EXPECT_EQ(pa[pa.size() - 2], 0x80); // the euro sign's place in Windows-1252
    KeyFile writer;
    CryptoModule created(false);
    // The key is written under the ANSI bytes, so only an attempt with ANSI-encoded credentials
    // can open it.
    ASSERT_TRUE(writer.CreateKey(path, ua.data(), uint32_t(ua.size()), pa.data(), uint32_t(pa.size()), created));

    KeyFile reader;
    CryptoModule opened(false);
    ASSERT_TRUE(Open(path, opened, reader, user, password)) << reader.errorText.toStdString();
    EXPECT_EQ(Encrypt(opened, "x"), Encrypt(created, "x"));

    // After an update with empty new credentials the UTF-16 form opens at once.
    KeyFile updater;
    CryptoModule scratch(false);
    // Empty new user and password keep the old ones, yet the file is written again under their
    // UTF-16 form.
    ASSERT_TRUE(updater.UpdateKey(path, qel::Chars(user), qel::Chars(password), {}, {}, scratch));
    const auto u = qel::Utf16Bytes(qel::Chars(user)), p = qel::Utf16Bytes(qel::Chars(password));
    KeyFile direct;
    CryptoModule again(false);
    // OpenWithCredentials takes bytes and is given only the UTF-16 ones, which shows that the
    // update rewrote the file.
    ASSERT_TRUE(direct.OpenWithCredentials(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), again));
    EXPECT_EQ(Encrypt(again, "x"), Encrypt(created, "x"));

    // Characters outside Windows-1252 become "?", surrogate pairs one "?".
    const auto odd = qel::AnsiBytes(qel::Chars(QStringLiteral("a\u4e2d\U0001F600b")));
    // The CJK character gives one '?', and the emoji, which takes two UTF-16 units, also gives
    // only one.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(odd.data()), int(odd.size())), QByteArray("a??b"));
}

TEST_F(KeyFileTest, UpdateChangesCredentialsAndKeepsTheKey) {
    CryptoModule created(false), scratch(false), opened(false);
    const QString path = PathOf(QStringLiteral("k.uky"));
    Create(path, created);
    KeyFile updater;
    ASSERT_TRUE(updater.UpdateKey(path, qel::Chars(kUser), qel::Chars(kPassword), u"bob", u"a new password",
                                  scratch));
    KeyFile oldCreds, newCreds;
    // The old credentials no longer open the file, while the key read with the new ones is the one
    // first created.
    EXPECT_FALSE(Open(path, opened, oldCreds));
    ASSERT_TRUE(Open(path, opened, newCreds, QStringLiteral("bob"), QStringLiteral("a new password")));
    EXPECT_EQ(Encrypt(opened, "x"), Encrypt(created, "x"));
    // Only the password changes; the user name is kept.
    KeyFile second;
    // An empty user name keeps bob, so only the password is replaced.
    ASSERT_TRUE(second.UpdateKey(path, u"bob", u"a new password", {}, u"third password!", scratch));
    KeyFile third;
    EXPECT_TRUE(Open(path, opened, third, QStringLiteral("bob"), QStringLiteral("third password!")));
}

TEST_F(KeyFileTest, LinesInAnyOrderWithOtherNamesAndCarriageReturns) {
    const QString path = PathOf(QStringLiteral("full.uky"));
    const auto u = qel::Utf16Bytes(qel::Chars(kUser)), p = qel::Utf16Bytes(qel::Chars(kPassword));
    KeyFile writer;
    // SetFingerprint1 and SetFingerprint2 take only a pointer; the buffers hold 400 bytes, the
    // size the composite key test hashes.
    std::vector<uint8_t> fp1(400, 0x11), fp2(400, 0x22);
    writer.SetFingerprint1(fp1.data());
    writer.SetFingerprint2(fp2.data());
    writer.VoicePrint.assign(1234, 0x33);
    const std::vector<uint8_t> key(32, 0x5A);
    ASSERT_TRUE(writer.SaveKey(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), key.data(), 32));
    QList<QByteArray> lines = ReadAll(path).split('\n');
    // Splitting on line feeds leaves an empty piece after the final one, which is dropped here.
    lines.removeLast();
    ASSERT_EQ(lines.size(), 4);
    // The 400 fingerprint bytes become a 576-character value after the name.
    EXPECT_EQ(lines[1].size(), int(strlen("Fingerprint1=")) + 576);
    // Reverse the order, add a stranger and Windows line ends.
    QByteArray shuffled = "Comment=made by hand\r\n";
    // Reversed order, an unknown Comment line first and CR LF endings must all still parse.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) shuffled += *it + "\r\n";
    WriteAll(path, shuffled);

    KeyFile reader;
    CryptoModule target(false);
    ASSERT_TRUE(Open(path, target, reader)) << reader.errorText.toStdString();
    EXPECT_EQ(std::vector<uint8_t>(reader.PseudoBio.begin(), reader.PseudoBio.end()), key);
    EXPECT_TRUE(reader.HasFingerprints());
    EXPECT_EQ(reader.Fingerprint2[0], 0x22);
    EXPECT_EQ(reader.VoicePrint.size(), 1234u);

    // The same object reading a plain key file keeps what it already holds.
    const QString plainPath = PathOf(QStringLiteral("plain.uky"));
    CryptoModule other(false);
    Create(plainPath, other);
    // Reading a file that has only PseudoBio does not clear the fingerprints or voice print from
    // the earlier read, while the module takes the new key.
    ASSERT_TRUE(Open(plainPath, target, reader));
    EXPECT_TRUE(reader.HasFingerprints());
    EXPECT_EQ(reader.VoicePrint.size(), 1234u);
    EXPECT_EQ(Encrypt(target, "x"), Encrypt(other, "x"));
}

TEST_F(KeyFileTest, DamagedOrHostileFilesGiveTheirMessageAndNoKey) {
    CryptoModule created(false);
    const QString good = PathOf(QStringLiteral("good.uky"));
    Create(good, created);
    const QByteArray line = ReadAll(good);
    // Skips the 10-character name and keeps the 88-character value without the line feed.
    const QByteArray value = line.mid(10, 88);
    QByteArray damaged = value;
    // Swaps one character for one it cannot already be, whatever it held.
    damaged[5] = damaged[5] == 'A' ? 'B' : 'A';

    QByteArray binary;
    // 4096 bytes of a repeating non-text pattern, with no PseudoBio line in it.
    for (int i = 0; i < 4096; ++i) binary += char((i * 7919) & 0xFF);
    struct Case {
        const char* what;
        QByteArray content;
        // Zero means any nonzero error code is accepted for that case.
        uint32_t code;
        const char* text;
    };
    // A value counts only when a line feed ends it, so the good line without its last byte reports
    // a missing value rather than a decryption failure.
    const Case cases[] = {
        {"empty", "", err::kNoIndexMatch, "Could not find key component PseudoBio"},
        {"other names only", "Fingerprint1=ABCD\n", err::kNoIndexMatch, "Could not find key component PseudoBio"},
        {"binary garbage", binary, err::kNoIndexMatch, "Could not find key component PseudoBio"},
        {"empty value", "PseudoBio=\n", err::kInvalidKeyComponent, "Could not find value for key component PseudoBio"},
        {"no line feed", line.chopped(1), err::kInvalidKeyComponent, "Could not find value for key component PseudoBio"},
        {"truncated value", "PseudoBio=" + value.left(40) + "\n", err::kInvalidInput, "DecryptText [PseudoBio] failed"},
        {"lone character", "PseudoBio=A\n", err::kInvalidInput, "DecryptText [PseudoBio] failed"},
        // Long, yet within the 64 KiB a key file may have.
        {"huge value", "PseudoBio=" + QByteArray(60000, 'Q') + "\n", 0, "DecryptText [PseudoBio] failed"},
        {"damaged fingerprint", line + "Fingerprint1=" + damaged + "\n", 0, "DecryptText [Fingerprint1] failed"},
    };
    for (const auto& c : cases) {
        const QString path = PathOf(QStringLiteral("bad.uky"));
        WriteAll(path, c.content);
        KeyFile f;
        CryptoModule target(false);
        EXPECT_FALSE(Open(path, target, f)) << c.what;
        if (c.code) EXPECT_EQ(f.lastError, c.code) << c.what;
        else EXPECT_NE(f.lastError, 0u) << c.what;
        EXPECT_EQ(f.errorText, QLatin1String(c.text)) << c.what;
        // Every failing case must leave the module without a key.
        EXPECT_FALSE(target.HasKey()) << c.what;
        // The key opened: a damaged file, not someone else's credentials.
        if (QByteArray(c.what) == "damaged fingerprint") EXPECT_FALSE(f.wrongCredentials);
    }

    KeyFile missing;
    CryptoModule target(false);
    const QString none = PathOf(QStringLiteral("none.uky"));
    EXPECT_FALSE(Open(none, target, missing));
    // A missing file and a folder give distinct system codes, and the message for the missing file
    // names the path.
    EXPECT_EQ(missing.lastError, qel::syserr::kFileNotFound);
    EXPECT_EQ(missing.errorText, QStringLiteral("Opening key file [%1] failed").arg(none));
    KeyFile folder;
    EXPECT_FALSE(Open(dir.path(), target, folder));
    EXPECT_EQ(folder.lastError, qel::syserr::kAccessDenied);
}

TEST_F(KeyFileTest, CredentialMinimumOf16Bytes) {
    CryptoModule created(false);
    // One character of user name and eight characters in all are accepted.
    Create(PathOf(QStringLiteral("short.uky")), created, QStringLiteral("a"), QStringLiteral("1234567"));
    const auto u = qel::Utf16Bytes(u"abc"), p = qel::Utf16Bytes(u"defg");
    KeyFile f;
    // Seven characters in all fall below the minimum, so MakeK5 fails before any file is created.
    EXPECT_FALSE(f.CreateKey(PathOf(QStringLiteral("tooshort.uky")), u.data(), uint32_t(u.size()), p.data(),
                             uint32_t(p.size()), created));
    EXPECT_EQ(f.lastError, err::kInvalidKeyComponent);
    EXPECT_EQ(f.errorText, QStringLiteral("MakeK5 failed"));
    EXPECT_FALSE(QFile::exists(PathOf(QStringLiteral("tooshort.uky"))));
}

// A write that fails part-way (here: the file size limit while writing a
// large voice print) keeps the previous key file whole and leaves no
// temporary file behind.
TEST_F(KeyFileTest, FailedWriteKeepsThePreviousKeyFile) {
    const QString path = PathOf(QStringLiteral("k.uky"));
    CryptoModule created(false);
    Create(path, created);
    const QByteArray before = ReadAll(path);

    KeyFile big;
    big.PseudoBio.assign(32, 1);
    // A voice print this large cannot fit under the 4096-byte limit set below, so the write fails
    // partway through this component.
    big.VoicePrint.assign(200000, 7);
    const auto u = qel::Utf16Bytes(qel::Chars(kUser)), p = qel::Utf16Bytes(qel::Chars(kPassword));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes a write over the limit return an error instead of ending the process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the handler are restored right after this call, before any assertion can
    // return early.
    const bool ok = big.WriteKeyFile(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(big.errorText, QStringLiteral("Failed writing key file component VoicePrint"));
    EXPECT_NE(big.lastError, 0u);
    EXPECT_EQ(ReadAll(path), before);
    // Hidden files are listed too, so a temporary file whose name starts with a dot would also be
    // counted; only k.uky may remain.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // A folder in the way of the rename: refused, nothing left behind.
    const QString folder = PathOf(QStringLiteral("dir.uky"));
    // A folder at the target path makes opening the key file fail.
    ASSERT_TRUE(QDir().mkdir(folder));
    KeyFile f;
    f.PseudoBio.assign(32, 2);
    EXPECT_FALSE(f.WriteKeyFile(folder, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size())));
    EXPECT_EQ(f.errorText, QStringLiteral("Opening key file [%1] failed").arg(folder));
    // dir.uky is a folder, so the count of files stays at one and no temporary file is left
    // behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(KeyFileTest, WritingThroughASymbolicLinkReplacesItsTarget) {
    const QString real = PathOf(QStringLiteral("real.uky")), link = PathOf(QStringLiteral("link.uky"));
    CryptoModule first(false), second(false), opened(false);
    Create(real, first);
    ASSERT_TRUE(QFile::link(real, link));
    // Creating through the link must write to the real file and leave the link in place.
    Create(link, second);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    KeyFile f;
    ASSERT_TRUE(Open(real, opened, f));
    EXPECT_EQ(Encrypt(opened, "x"), Encrypt(second, "x"));
}

TEST(KeyNames, DisplayNameAndDefaultPath) {
    // Only the last suffix of the file name is dropped; dots in folder names or earlier in the
    // name stay.
    const std::pair<const char*, const char*> names[] = {
        {"/home/u/keys/Work.uky", "Work"},
        {"/home/u/my.keys/key.uky", "key"},
        {"/home/u/archive.2024.uky", "archive.2024"},
        {"/home/u/noextension", "noextension"},
    };
    for (const auto& [path, name] : names) EXPECT_EQ(qel::KeyDisplayName(QString::fromUtf8(path)), QString::fromUtf8(name));

    // An absolute XDG_DATA_HOME is used as given, with Orv/OrvKeyFile.uky appended.
    qputenv("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(qel::DefaultKeyFilePath(), QStringLiteral("/srv/data/Orv/OrvKeyFile.uky"));
    // A relative value is ignored, and the path falls back to .local/share under HOME.
    qputenv("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(qel::DefaultKeyFilePath(), QDir::cleanPath(qEnvironmentVariable("HOME")) +
                                             QStringLiteral("/.local/share/Orv/OrvKeyFile.uky"));
    // The variable is unset afterwards, so later tests do not see these values.
    qunsetenv("XDG_DATA_HOME");
}

TEST(KeyStorage, DerivedValuesAndCompositeKey) {
    qel::KeyStorage s;
    uint8_t out[20];
    // Without PseudoBio, the derived values throw rather than return.
    try {
        s.PseudoUsername(out);
        FAIL() << "no key, no pseudo user name";
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), err::kInvalidKeyComponent);
        EXPECT_EQ(e.message(), QStringLiteral("Your key has not been loaded from the storage container."));
    }
    for (int i = 0; i < 32; ++i) s.PseudoBio.push_back(uint8_t(i));
    uint8_t user[20], password[20], expected[20];
    s.PseudoUsername(user);
    s.PseudoPassword(password);
    // The pseudo user name is the 20-byte hash of bytes 0 to 15, and the password below hashes
    // bytes 8 to 23, so the two share 8 bytes.
    _OrvHashData(s.PseudoBio.data(), 16, expected, 20);
    EXPECT_EQ(memcmp(user, expected, 20), 0);
    _OrvHashData(s.PseudoBio.data() + 8, 16, expected, 20);
    EXPECT_EQ(memcmp(password, expected, 20), 0);
    s.PseudoU5(out);
    // U5 combines the two derived 20-byte values.
    _MakeU5(user, 20, password, 20, expected);
    EXPECT_EQ(memcmp(out, expected, 20), 0);

    // 19 is one byte short, so the call fails, stores the needed 20 in length and keeps the error;
    // the retry reuses that length.
    uint32_t flags = 0, length = 19;
    EXPECT_FALSE(s.CompositeKey(false, flags, out, length));
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(s.lastError, err::kBufferTooSmall);
    EXPECT_EQ(s.errorText, QStringLiteral("CompositeKey failed"));
    ASSERT_TRUE(s.CompositeKey(false, flags, out, length));
    EXPECT_EQ(flags, 4u);
    // Without fingerprints, the composite key is the hash of all 32 PseudoBio bytes and flags is
    // 4.
    _OrvHashData(s.PseudoBio.data(), 32, expected, 20);
    EXPECT_EQ(memcmp(out, expected, 20), 0);

    std::vector<uint8_t> fp(400, 0xAB);
    s.SetFingerprint1(fp.data());
    // With true and a fingerprint set, flags gains 0x10, and the key is the hash of two 20-byte
    // hashes joined: PseudoBio's first, then the 400-byte fingerprint's.
    ASSERT_TRUE(s.CompositeKey(true, flags, out, length));
    EXPECT_EQ(flags, 0x14u);
    uint8_t both[40];
    _OrvHashData(s.PseudoBio.data(), 32, both, 20);
    _OrvHashData(fp.data(), 400, both + 20, 20);
    _OrvHashData(both, 40, expected, 20);
    EXPECT_EQ(memcmp(out, expected, 20), 0);
}

} // namespace
