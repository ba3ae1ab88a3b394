// Encryption in place writes the format the settings choose; decryption
// reads both, whatever the settings say, with the same key fallback; and
// re-encryption moves files to another format or key in place.

#include "FileFixture.h"
#include "TestHost.h"

#include "core/QelException.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FileProtection.h"
#include "fileops/Reencryption.h"
#include "keys/KeyFile.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QMap>

namespace {

using qel::FileProtection;
namespace err = qel::err;

const uint8_t kKeyA[32] = {7, 1, 7, 1, 7};
const uint8_t kKeyB[32] = {8, 2, 8, 2, 8};

class Formats : public FileFixture {
protected:
    void SetUp() override { host.SetKey(kKeyA, 32); }
    QString OnlyName() const {
        const QStringList names = Names();
        return names.size() == 1 ? PathOf(names.first()) : QString();
    }
    TestHost host;
};

TEST_F(Formats, EncryptionWritesTheChosenFormatAndDecryptionReadsEither) {
    struct Case {
        int writeFormat;
        bool encryptNames;
        int readFormat; // the setting while decrypting
        char firstByte;
        int size;
    };
    const Case cases[] = {
        {1, false, 2, 12, 1000},
        {2, false, 1, char(0x89), 1000},
        {2, true, 2, char(0x89), 700000},
        {1, true, 2, 12, 1},
        {2, false, 2, char(0x89), 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.writeFormat << ", names " << c.encryptNames);
        host.format = c.writeFormat;
        host.encryptNames = c.encryptNames;
        const QByteArray content = Content(c.size, c.size);
        const QString plain = Make(QStringLiteral("doc.txt"), content);
        FileProtection(host).EncryptWithLoadedKey(plain, true);
        const QString encrypted = OnlyName();
        ASSERT_FALSE(encrypted.isEmpty());
        EXPECT_EQ(Read(encrypted).at(0), c.firstByte);

        host.format = c.readFormat;
        QString out;
        FileProtection(host).DecryptWithKeyFallback(encrypted, out);
        EXPECT_EQ(out, plain);
        EXPECT_EQ(Read(plain), content);
        EXPECT_EQ(Names(), QStringList{QStringLiteral("doc.txt")});
        QFile::remove(plain);
    }
}

// A format 2 file of another key tells "wrong key" as format 1 does, so the
// recent key files are tried with the loaded credentials.
TEST_F(Formats, AFormat2FileOfAnotherKeyFallsBackToTheRecentKeyFiles) {
    const auto u = qel::Utf16Bytes(u"format user"), p = qel::Utf16Bytes(u"format pass");
    qel::KeyFile keyFile;
    ASSERT_TRUE(keyFile.SaveKey(PathOf(QStringLiteral("b.uky")), u.data(), uint32_t(u.size()), p.data(),
                                uint32_t(p.size()), kKeyB, 32));
    host.SetKey(kKeyB, 32);
    host.format = 2;
    const QString plain = Make(QStringLiteral("b.txt"), "for key B in format 2");
    FileProtection(host).EncryptWithLoadedKey(plain, true);

    host.SetKey(kKeyA, 32);
    host.user = u"format user";
    host.password = u"format pass";
    host.recent = {PathOf(QStringLiteral("b.uky"))};
    QString out;
    FileProtection(host).DecryptWithKeyFallback(PathOf(QStringLiteral("b.txt.dvx")), out);
    EXPECT_EQ(Read(plain), QByteArray("for key B in format 2"));
    EXPECT_EQ(host.dialogs, 0);
}

// A changed format 2 file is reported as damaged; the encrypted file stays
// and no plaintext is left under its name.
TEST_F(Formats, AChangedFormat2FileIsKeptAndLeavesNoPlaintext) {
    host.format = 2;
    const QString plain = Make(QStringLiteral("c.txt"), Content(200000, 3));
    FileProtection(host).EncryptWithLoadedKey(plain, true);
    const QString encrypted = PathOf(QStringLiteral("c.txt.dvx"));
    QByteArray bytes = Read(encrypted);
    bytes[80 + 65552 + 10] = char(bytes[80 + 65552 + 10] ^ 1); // the second chunk
    QFile f(encrypted);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();

    QString out;
    EXPECT_EQ(CodeOf([&] { FileProtection(host).DecryptWithKeyFallback(encrypted, out); }), err::kInvalidInput);
    EXPECT_EQ(Names(), QStringList{QStringLiteral("c.txt.dvx")});
    EXPECT_EQ(Read(encrypted), bytes);
}

// Re-encryption of a folder: each file ends in the target under its name
// for the target key, with its content, times and mode; a second run finds
// nothing left to do.
TEST_F(Formats, ReencryptionMovesAFolderToTheTargetAndASecondRunDoesNothing) {
    struct Case {
        const char* what;
        bool newKey;
        int toFormat;
    };
    for (const Case& c : {Case{"format", false, 2}, Case{"key", true, 1}, Case{"both", true, 2}}) {
        SCOPED_TRACE(c.what);
        host.SetKey(kKeyA, 32);
        host.format = 1;
        QMap<QString, QByteArray> originals;
        for (int i = 0; i < 4; ++i) {
            host.encryptNames = i % 2;
            const QString name = QStringLiteral("f%1.txt").arg(i);
            originals[name] = Content(1000 * i + 7, i);
            const QString plain = Make(name, originals[name]);
            ::chmod(QFile::encodeName(plain).constData(), 0640);
            FileProtection(host).EncryptWithLoadedKey(plain, true);
        }
        qel::CryptoModule to(false);
        to.SetCipherKey(c.newKey ? kKeyB : kKeyA, 32);
        to.SetFileFormat(uint32_t(c.toFormat));
        {
            qel::Reencryption run(host, host.key, to);
            run.ReencryptFolder(dir.path());
            EXPECT_EQ(run.reencrypted(), 4);
        }
        qel::Reencryption again(host, host.key, to);
        again.ReencryptFolder(dir.path());
        EXPECT_EQ(again.reencrypted(), 0);
        EXPECT_EQ(again.alreadyDone(), 4);

        // Everything opens with the target key alone.
        if (c.newKey) host.SetKey(kKeyB, 32);
        const QStringList names = Names();
        ASSERT_EQ(names.size(), 4);
        for (const QString& name : names) {
            const QString path = PathOf(name);
            EXPECT_EQ(Read(path).at(0), c.toFormat == 2 ? char(0x89) : char(12)) << qPrintable(name);
            EXPECT_EQ(Stat(path).st_mode & 0777, 0640u) << qPrintable(name);
            QString out;
            FileProtection(host).DecryptWithKeyFallback(path, out);
            const QString plainName = out.mid(out.lastIndexOf(u'/') + 1);
            EXPECT_EQ(Read(out), originals.value(plainName)) << qPrintable(name);
            QFile::remove(out);
        }
    }
}

// A file of the new key that has the name the re-encrypted file would take
// (the same plain name, encrypted before under the new key) is another
// file: neither is touched.
TEST_F(Formats, ReencryptionNeverTakesTheNameOfAnotherFileOfTheNewKey) {
    host.encryptNames = true;
    host.SetKey(kKeyB, 32);
    FileProtection(host).EncryptWithLoadedKey(Make(QStringLiteral("same.txt"), "the new key's own file"), true);
    const QString theirs = OnlyName();
    host.SetKey(kKeyA, 32);
    QTemporaryDir other;
    const QString mine = other.filePath(QStringLiteral("same.txt"));
    QFile f(mine);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("the old key's file");
    f.close();
    FileProtection(host).EncryptWithLoadedKey(mine, true);
    const QStringList moved = QDir(other.path()).entryList(QDir::Files);
    ASSERT_EQ(moved.size(), 1);
    ASSERT_TRUE(QFile::rename(other.filePath(moved.first()), PathOf(moved.first())));

    qel::CryptoModule to(false);
    to.SetCipherKey(kKeyB, 32);
    qel::Reencryption run(host, host.key, to);
    EXPECT_EQ(CodeOf([&] { run.ReencryptFile(PathOf(moved.first())); }), qel::syserr::kFileExists);
    EXPECT_EQ(Names().size(), 2);
    EXPECT_TRUE(Exists(theirs));
    EXPECT_TRUE(Exists(PathOf(moved.first())));
}

} // namespace
