// In-place encryption and decryption of single files and folders: names,
// times, permissions, skipping, the key fallback, and what stays on disk
// when something fails.

#include "FileFixture.h"
#include "TestHost.h"

#include "core/QelException.h"
#include "fileops/BatchWalk.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FileProtection.h"
#include "fileops/TShredFile.h"
#include "keys/KeyFile.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QProcess>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace {

using qel::FileProtection;
namespace err = qel::err;
namespace syserr = qel::syserr;

const uint8_t kKeyA[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kKeyB[32] = {9, 9, 9};

class Protection : public FileFixture {
protected:
    void SetUp() override { host.SetKey(kKeyA, 32); }

    void SetTimes(const QString& path, time_t atime, time_t mtime) {
        const timespec t[2] = {{atime, 111}, {mtime, 222}};
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), t, AT_SYMLINK_NOFOLLOW);
    }
    QString Decrypt(const QString& path) {
        QString out;
        FileProtection(host).DecryptWithKeyFallback(path, out);
        return out;
    }
    uint32_t CodeOf(const std::function<void()>& f, QString* message = nullptr) {
        try {
            f();
        } catch (const qel_exception& e) {
            if (message) *message = e.message();
            return e.code();
        }
        return 0;
    }

    TestHost host;
};

TEST_F(Protection, RoundTripKeepsContentTimesAndMode) {
    struct Case {
        const char* name;
        bool encryptNames;
        bool edc;
        mode_t mode;
        int size;
    };
    const Case cases[] = {
        {"a.doc", false, false, 0644, 1000},
        {"report.pdf", true, false, 0640, 600000},
        {"Read Only.txt", false, true, 0444, 77},
        {"ünïcode näme.txt", true, true, 0400, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.SetKey(kKeyA, 32, c.edc);
        host.encryptNames = c.encryptNames;
        const QByteArray content = Content(c.size, c.size);
        const QString plain = Make(QString::fromUtf8(c.name), content);
        SetTimes(plain, 1000000000, 1200000000);
        ::chmod(QFile::encodeName(plain).constData(), c.mode);

        FileProtection(host).EncryptWithLoadedKey(plain, true);
        EXPECT_FALSE(Exists(plain));
        const QStringList names = Names();
        ASSERT_EQ(names.size(), 1);
        const QString encrypted = PathOf(names.first());
        EXPECT_TRUE(names.first().endsWith(QLatin1String(".dvx")));
        EXPECT_EQ(names.first().startsWith(QLatin1String("orv")), c.encryptNames);
        if (!c.encryptNames) {
            EXPECT_EQ(names.first(), QString::fromUtf8(c.name) + QStringLiteral(".dvx"));
        }
        const struct stat es = Stat(encrypted);
        EXPECT_EQ(es.st_mode & 07777, c.mode);
        EXPECT_EQ(es.st_mtim.tv_sec, 1200000000);
        EXPECT_EQ(es.st_mtim.tv_nsec, 222);
        EXPECT_EQ(es.st_atim.tv_sec, 1000000000);

        EXPECT_EQ(Decrypt(encrypted), plain);
        EXPECT_EQ(Names(), QStringList{QString::fromUtf8(c.name)});
        EXPECT_EQ(Read(plain), content);
        const struct stat ps = Stat(plain);
        EXPECT_EQ(ps.st_mode & 07777, c.mode);
        EXPECT_EQ(ps.st_mtim.tv_sec, 1200000000);
        EXPECT_EQ(ps.st_mtim.tv_nsec, 222);
        ::chmod(QFile::encodeName(plain).constData(), 0600);
        QFile::remove(plain);
    }
    EXPECT_EQ(host.steps, 8u) << "each file advances the progress once per direction";
}

TEST_F(Protection, SkipsKeyFilesEncryptedFilesAndEmptyFiles) {
    const QStringList skipped = {QStringLiteral("k.uky"), QStringLiteral("K.UKY"), QStringLiteral("x.dvx"),
                                 QStringLiteral("y.DvX"), QStringLiteral("empty.txt")};
    for (const auto& name : skipped)
        Make(name, name == u"empty.txt" ? QByteArray() : QByteArray("data"));
    for (const auto& name : skipped)
        FileProtection(host).EncryptWithLoadedKey(PathOf(name), true);
    QStringList expected = skipped;
    expected.sort();
    EXPECT_EQ(Names(), expected);
    EXPECT_EQ(Read(PathOf(QStringLiteral("x.dvx"))), QByteArray("data"));
    EXPECT_EQ(host.steps, 5u) << "skipped files count as done";
}

// A watched folder reacts to every name that appears in it: an empty file,
// which stays as it is, must not make an output appear even for a moment.
TEST_F(Protection, EmptyFileLeavesNoTraceInItsFolder) {
    const QString empty = Make(QStringLiteral("empty.txt"), QByteArray());
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(QFileInfo(empty).path()).constData(),
                                  IN_CREATE | IN_DELETE | IN_MOVED_TO),
              0);
    FileProtection(host).EncryptWithLoadedKey(empty, true);
    alignas(struct inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    EXPECT_EQ(n, -1) << "the folder saw names come or go";
    EXPECT_EQ(Names(), QStringList{QStringLiteral("empty.txt")});
}

TEST_F(Protection, UpperCaseExtensionAndUndecryptableEncryptedName) {
    const QString plain = Make(QStringLiteral("a"), "hello");
    qel::CryptoModule key(false);
    key.SetCipherKey(kKeyA, 32);
    ASSERT_TRUE(key.EncryptAFile(QFile::encodeName(plain).constData(), QFile::encodeName(PathOf("a.DVX")).constData()));
    QFile::remove(plain);
    EXPECT_EQ(Decrypt(PathOf(QStringLiteral("a.DVX"))), plain);
    EXPECT_EQ(Read(plain), QByteArray("hello"));

    // Begins with the prefix but is no encrypted name: decrypts to its own name.
    ASSERT_TRUE(
        key.EncryptAFile(QFile::encodeName(plain).constData(), QFile::encodeName(PathOf("orvfile.dvx")).constData()));
    EXPECT_EQ(Decrypt(PathOf(QStringLiteral("orvfile.dvx"))), PathOf(QStringLiteral("orvfile")));
}

TEST_F(Protection, NeverReplacesAFileAtTheOutputName) {
    const QString plain = Make(QStringLiteral("a.doc"), "plain text");
    const QString occupant = Make(QStringLiteral("a.doc.dvx"), "someone else's file");
    QString message;
    EXPECT_EQ(CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }, &message), syserr::kFileExists);
    EXPECT_EQ(message, QStringLiteral("Failed encrypting file %1").arg(plain));
    EXPECT_EQ(Read(plain), QByteArray("plain text"));
    EXPECT_EQ(Read(occupant), QByteArray("someone else's file"));

    // And back: a plain file already where the decrypted file would go.
    QFile::remove(occupant);
    FileProtection(host).EncryptWithLoadedKey(plain, true);
    const QString other = Make(QStringLiteral("a.doc"), "a newer plain file");
    EXPECT_EQ(CodeOf([&] { Decrypt(occupant); }, &message), syserr::kFileExists);
    EXPECT_EQ(message, QStringLiteral("Failed decrypting file %1").arg(other));
    EXPECT_EQ(Read(other), QByteArray("a newer plain file"));
    EXPECT_TRUE(Exists(occupant));
}

TEST_F(Protection, WrongKeyFallsBackToRecentKeyFilesWithTheLoadedCredentials) {
    // The file belongs to key B, kept in a key file; key A is loaded with
    // credentials that also open B's key file.
    const auto u = qel::Utf16Bytes(u"fallback user"), p = qel::Utf16Bytes(u"fallback pass");
    qel::KeyFile keyFile;
    ASSERT_TRUE(keyFile.SaveKey(PathOf(QStringLiteral("b.uky")), u.data(), uint32_t(u.size()), p.data(),
                                uint32_t(p.size()), kKeyB, 32));
    host.SetKey(kKeyB, 32);
    const QString plain = Make(QStringLiteral("doc.txt"), "for key B");
    FileProtection(host).EncryptWithLoadedKey(plain, true);

    host.SetKey(kKeyA, 32);
    host.user = u"fallback user";
    host.password = u"fallback pass";
    host.recent = {PathOf(QStringLiteral("missing.uky")), PathOf(QStringLiteral("b.uky"))};
    qel::CryptoModule used(false);
    QString out;
    FileProtection(host).DecryptWithKeyFallback(PathOf(QStringLiteral("doc.txt.dvx")), out, &used);
    EXPECT_EQ(Read(plain), QByteArray("for key B"));
    EXPECT_EQ(host.dialogs, 0);
    // The loaded key is still A.
    qel::CryptoModule a(false), b(false);
    a.SetCipherKey(kKeyA, 32);
    b.SetCipherKey(kKeyB, 32);
    uint8_t x[16], y[16];
    const uint8_t block[16] = {};
    host.key.EncryptRaw(block, 16, x);
    a.EncryptRaw(block, 16, y);
    EXPECT_EQ(memcmp(x, y, 16), 0);
    used.EncryptRaw(block, 16, x);
    b.EncryptRaw(block, 16, y);
    EXPECT_EQ(memcmp(x, y, 16), 0) << "the key that worked is handed back";
}

TEST_F(Protection, TheKeyDialogIsTheLastResort) {
    host.SetKey(kKeyB, 32);
    const QString plain = Make(QStringLiteral("doc.txt"), "for key B");
    FileProtection(host).EncryptWithLoadedKey(plain, true);
    const QString encrypted = PathOf(QStringLiteral("doc.txt.dvx"));

    // Nothing loaded; the dialog is cancelled: silent stop, nothing changed.
    host.loaded = false;
    host.askForKey = [](qel::CryptoModule&, QString&, QString&, QString&) { return false; };
    EXPECT_EQ(CodeOf([&] { Decrypt(encrypted); }), syserr::kCancelled);
    EXPECT_TRUE(Exists(encrypted));
    EXPECT_FALSE(Exists(plain));

    // The dialog gives the right key: it decrypts and becomes the loaded key.
    host.askForKey = [](qel::CryptoModule& k, QString& file, QString& u, QString& p) {
        k.SetCipherKey(kKeyB, 32);
        file = QStringLiteral("/keys/b.uky");
        u = QStringLiteral("someone");
        p = QStringLiteral("secret");
        return true;
    };
    EXPECT_EQ(Decrypt(encrypted), plain);
    EXPECT_EQ(host.adopted, 1);
    EXPECT_TRUE(host.keyLoaded());
    EXPECT_EQ(host.recent, QStringList{QStringLiteral("/keys/b.uky")});
}

TEST_F(Protection, ABatchStopsAtTheFailingFileAndLeavesTheRestAsTheyWere) {
    for (int i = 1; i <= 20; ++i)
        Make(QStringLiteral("f%1.txt").arg(i, 2, 10, QChar(u'0')), Content(100, i));
    Make(QStringLiteral("f10.txt.dvx"), "in the way"); // the tenth file cannot be encrypted
    EXPECT_EQ(CodeOf([&] { qel::BatchWalk(host).EncryptFolder(dir.path(), nullptr); }), syserr::kFileExists);
    for (int i = 1; i <= 20; ++i) {
        const QString name = QStringLiteral("f%1.txt").arg(i, 2, 10, QChar(u'0'));
        EXPECT_EQ(Exists(PathOf(name)), i >= 10) << name.toStdString();
        if (i != 10) {
            EXPECT_EQ(Exists(PathOf(name + QStringLiteral(".dvx"))), i < 10) << name.toStdString();
        }
    }
    EXPECT_EQ(host.steps, 9u);
}

TEST_F(Protection, FolderWalksAreDepthFirstAndFollowTheSubfolderSettings) {
    Make(QStringLiteral("top.txt"), "1");
    Make(QStringLiteral("sub/inner.txt"), "2");
    Make(QStringLiteral("sub/deeper/deepest.txt"), "3");
    Make(QStringLiteral(".hidden"), "4");
    host.subfoldersEncrypt = false;
    qel::BatchWalk(host).EncryptFolder(dir.path(), nullptr);
    EXPECT_EQ(Names(),
              (QStringList{QStringLiteral(".hidden.dvx"), QStringLiteral("sub"), QStringLiteral("top.txt.dvx")}));
    EXPECT_EQ(Names(QStringLiteral("sub")), (QStringList{QStringLiteral("deeper"), QStringLiteral("inner.txt")}));

    host.subfoldersEncrypt = true;
    qel::BatchWalk(host).EncryptFolder(dir.path(), nullptr);
    EXPECT_EQ(Names(QStringLiteral("sub/deeper")), QStringList{QStringLiteral("deepest.txt.dvx")});
    EXPECT_EQ(Names(),
              (QStringList{QStringLiteral(".hidden.dvx"), QStringLiteral("sub"), QStringLiteral("top.txt.dvx")}))
        << "outputs are not encrypted again";

    host.subfoldersDecrypt = false;
    qel::BatchWalk(host).DecryptFolder(dir.path());
    EXPECT_EQ(Names(QStringLiteral("sub")), (QStringList{QStringLiteral("deeper"), QStringLiteral("inner.txt.dvx")}));
    host.subfoldersDecrypt = true;
    qel::BatchWalk(host).DecryptFolder(dir.path());
    EXPECT_EQ(Read(PathOf(QStringLiteral("sub/deeper/deepest.txt"))), QByteArray("3"));
    EXPECT_EQ(Read(PathOf(QStringLiteral(".hidden"))), QByteArray("4"));
}

TEST_F(Protection, DecryptFileNamesLeavesContentsEncrypted) {
    host.encryptNames = true;
    Make(QStringLiteral("one.txt"), "1");
    Make(QStringLiteral("sub/two.txt"), "2");
    qel::BatchWalk(host).EncryptFolder(dir.path(), nullptr);
    ASSERT_TRUE(Names().first().startsWith(QLatin1String("orv")));
    qel::DecryptNamesInFolder(host, dir.path());
    EXPECT_EQ(Names(), (QStringList{QStringLiteral("one.txt.dvx"), QStringLiteral("sub")}));
    EXPECT_EQ(Names(QStringLiteral("sub")), QStringList{QStringLiteral("two.txt.dvx")});
    EXPECT_NE(Read(PathOf(QStringLiteral("one.txt.dvx"))), QByteArray("1"));
    host.encryptNames = false;
    qel::BatchWalk(host).DecryptFolder(dir.path());
    EXPECT_EQ(Read(PathOf(QStringLiteral("sub/two.txt"))), QByteArray("2"));
}

TEST(EncryptedNames, FormAndRules) {
    qel::CryptoModule a(false), b(false);
    a.SetCipherKey(kKeyA, 32);
    b.SetCipherKey(kKeyB, 32);
    const QString path = QStringLiteral("/data/folder.v2/report.doc");
    const QString encrypted = qel::EncryptNameText(a, path);
    EXPECT_EQ(encrypted, qel::EncryptNameText(a, path)) << "no random element";
    EXPECT_TRUE(encrypted.startsWith(QLatin1String("/data/folder.v2/orv")));
    EXPECT_TRUE(encrypted.endsWith(QLatin1String(".dvx")));
    const QString middle = encrypted.mid(19, encrypted.size() - 19 - 4);
    for (QChar c : middle)
        EXPECT_TRUE(c.isLetterOrNumber() || c == u'[' || c == u'.' || c == u']') << int(c.unicode());
    EXPECT_EQ(qel::MakeEncryptedPath(a, path, false), path + QStringLiteral(".dvx"));

    QString out;
    EXPECT_TRUE(qel::MakeDecryptedPath(a, encrypted, out));
    EXPECT_EQ(out, path + QStringLiteral(".dvx"));
    EXPECT_FALSE(qel::MakeDecryptedPath(b, encrypted, out)) << "another key";
    EXPECT_EQ(out, encrypted);

    QString name = encrypted.mid(16);
    name.replace(0, 3, QStringLiteral("ORV"));
    EXPECT_FALSE(qel::DecryptNameText(a, name)) << "the prefix is case-sensitive";
    for (const char* notNames : {"orv.dvx", "orvfile.dvx", "orv", "orvABCDE.dvx"}) {
        QString n = QString::fromLatin1(notNames);
        EXPECT_FALSE(qel::DecryptNameText(a, n)) << notNames;
        EXPECT_EQ(n, QString::fromLatin1(notNames));
    }
    // A name that decrypts to something with a "/" is refused: it would leave the folder.
    for (const QString& hostile : {QStringLiteral("../../etc/passwd"), QStringLiteral(".."), QStringLiteral("a/b")}) {
        uint32_t len = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(hostile.utf16());
        a.EncryptText(bytes, uint32_t(hostile.size() * 2), nullptr, len);
        QByteArray text(len, '\0');
        ASSERT_TRUE(a.EncryptText(bytes, uint32_t(hostile.size() * 2), text.data(), len));
        QString n = QStringLiteral("orv") + QLatin1String(text) + QStringLiteral(".dvx");
        EXPECT_FALSE(qel::DecryptNameText(a, n)) << hostile.toStdString();
    }
}

// A full disk while encrypting: the module's write fails; the plaintext stays
// whole and no partial output is left.
TEST_F(Protection, FullDiskWhileEncryptingKeepsThePlainFile) {
    QTemporaryDir small;
    const QByteArray mountPoint = QFile::encodeName(small.path());
    const bool mounted = ::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=1m") == 0;
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const QString plain = small.filePath(QStringLiteral("big.bin"));
    const QByteArray content = Content(700 * 1024, 5);
    {
        QFile f(plain);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(content), content.size());
    }
    if (!mounted) {
        // Without the right to mount, a file size limit stops the write instead.
        rlimit small = saved;
        small.rlim_cur = 300 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    QString message;
    const uint32_t code = CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }, &message);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(code, 0u);
    if (mounted) {
        EXPECT_EQ(code, syserr::kDiskFull);
    }
    EXPECT_EQ(message, QStringLiteral("Failed encrypting file %1").arg(plain));
    EXPECT_EQ(Read(plain), content);
    EXPECT_FALSE(QFileInfo::exists(plain + QStringLiteral(".dvx")));
    if (mounted) ::umount(mountPoint.constData());
}

// The shredder failing at each step: before overwriting began the encrypted
// output is removed and the plaintext stays; after, the output stays and the
// message names both files.
TEST_F(Protection, ShredderFailuresNeverLoseTheData) {
    struct Case {
        qel::TShredFile::Step step;
        bool outputKept;
        const char* messageStart;
    };
    const Case cases[] = {
        {qel::TShredFile::Step::Open, false, "Shred failed opening file"},
        {qel::TShredFile::Step::Write, true, "Shred failed calling WriteFile"},
        {qel::TShredFile::Step::Delete, true, "File '"},
    };
    host.shred = 1;
    for (const auto& c : cases) {
        const QByteArray content = Content(600000, int(c.step) + 3);
        const QString plain = Make(QStringLiteral("p.bin"), content);
        // The very first write fails: even a write that reports failure may
        // have changed the file, so the encrypted copy must stay from then on.
        qel::TShredFile::SetFaultHookForTesting([&](qel::TShredFile::Step step, const QString&, int64_t, size_t) {
            if (step != c.step) return 0;
            return step == qel::TShredFile::Step::Delete ? EBUSY : ENOSPC;
        });
        QString message;
        const uint32_t code = CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }, &message);
        qel::TShredFile::SetFaultHookForTesting({});
        const QString encrypted = plain + QStringLiteral(".dvx");
        EXPECT_NE(code, 0u);
        EXPECT_TRUE(message.startsWith(QLatin1String(c.messageStart))) << message.toStdString();
        EXPECT_EQ(Exists(encrypted), c.outputKept) << message.toStdString();
        if (c.outputKept) {
            EXPECT_TRUE(message.contains(encrypted)) << "the message says where the data is";
            // The kept output decrypts to the original content.
            QFile::rename(encrypted, PathOf(QStringLiteral("copy.dvx")));
            QString restored;
            FileProtection(host).DecryptFileInPlace(host.key, PathOf(QStringLiteral("copy.dvx")), restored);
            EXPECT_EQ(Read(restored), content);
            QFile::remove(restored);
        } else {
            EXPECT_EQ(Read(plain), content);
        }
        if (c.step == qel::TShredFile::Step::Delete) {
            EXPECT_TRUE(Exists(plain)) << "renamed back to its own name";
            EXPECT_TRUE(message.contains(QLatin1String("was shredded but the system could not delete the file.")));
        }
        for (const auto& n : Names())
            QFile::remove(PathOf(n));
    }
}

TEST_F(Protection, AFileAnotherProgramHasOpenIsNotTouched) {
    const QString plain = Make(QStringLiteral("in use.txt"), "being written");
    ::chmod(QFile::encodeName(plain).constData(), 0444);
    QProcess holder;
    holder.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("exec 3<\"$0\"; echo ready; exec sleep 30"), plain});
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    QString message;
    EXPECT_EQ(CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }, &message),
              syserr::kSharingViolation);
    EXPECT_EQ(message, QStringLiteral("Failed encrypting file %1").arg(plain));
    EXPECT_EQ(Names(), QStringList{QStringLiteral("in use.txt")});
    EXPECT_EQ(Stat(plain).st_mode & 0777, 0444u);
    holder.kill();
    holder.waitForFinished();
    FileProtection(host).EncryptWithLoadedKey(plain, true);
    EXPECT_EQ(Names(), QStringList{QStringLiteral("in use.txt.dvx")}) << "once it is closed, it encrypts";
}

TEST_F(Protection, ShredFailureBeforeOverwritingKeepsTheReadOnlyMark) {
    host.shred = 0;
    const QString plain = Make(QStringLiteral("ro.txt"), "read only");
    ::chmod(QFile::encodeName(plain).constData(), 0444);
    qel::TShredFile::SetFaultHookForTesting([](qel::TShredFile::Step step, const QString&, int64_t, size_t) {
        return step == qel::TShredFile::Step::Open ? EACCES : 0;
    });
    EXPECT_NE(CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }), 0u);
    qel::TShredFile::SetFaultHookForTesting({});
    EXPECT_EQ(Names(), QStringList{QStringLiteral("ro.txt")});
    EXPECT_EQ(Stat(plain).st_mode & 0777, 0444u);
}

TEST_F(Protection, SymbolicLinksAreNeverEncryptedNorTheirTargetsTouched) {
    const QString target = Make(QStringLiteral("target.txt"), "target");
    ::chmod(QFile::encodeName(target).constData(), 0444);
    const QString link = PathOf(QStringLiteral("link.txt"));
    ASSERT_TRUE(QFile::link(target, link));
    FileProtection(host).EncryptWithLoadedKey(link, true);
    EXPECT_EQ(Names(), (QStringList{QStringLiteral("link.txt"), QStringLiteral("target.txt")}));
    EXPECT_EQ(Stat(target).st_mode & 0777, 0444u);
}

// Names made with and without an EDC in one folder: decrypting an EDC file
// gives the key the file's flag, which must not make the next name unreadable.
TEST_F(Protection, MixedEdcAndPlainNamesAllDecrypt) {
    host.encryptNames = true;
    for (bool edc : {true, false}) {
        host.SetKey(kKeyA, 32, edc);
        for (int i = 0; i < 6; ++i) {
            const QString plain = Make(QStringLiteral("%1-%2.txt").arg(edc ? "edc" : "plain").arg(i), Content(50, i));
            FileProtection(host).EncryptWithLoadedKey(plain, true);
        }
    }
    host.SetKey(kKeyA, 32, false);
    qel::BatchWalk(host).DecryptFolder(dir.path());
    const QStringList names = Names();
    ASSERT_EQ(names.size(), 12);
    for (const auto& n : names)
        EXPECT_TRUE(n.startsWith(QLatin1String("edc-")) || n.startsWith(QLatin1String("plain-"))) << n.toStdString();
}

} // namespace
