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
#include <atomic>
#include <thread>

#include <poll.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>

#include <qelcrypt.h>

namespace {

using qel::FileProtection;
namespace err = qel::err;
namespace syserr = qel::syserr;

// A full 32-byte key, loaded into the host before every test by SetUp.
const uint8_t kKeyA[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// A second key that differs from kKeyA, used for files that the loaded key must fail to open.
const uint8_t kKeyB[32] = {9, 9, 9};

class Protection : public FileFixture {
protected:
    // Every test starts with kKeyA loaded in the host.
    void SetUp() override { host.SetKey(kKeyA, 32); }

    // Sets access and modification times with distinct nanosecond parts (111 and 222), so the
    // tests can see whether nanoseconds are carried. AT_SYMLINK_NOFOLLOW makes the call act on a
    // link itself, not its target.
    void SetTimes(const QString& path, time_t atime, time_t mtime) {
        const timespec t[2] = {{atime, 111}, {mtime, 222}};
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), t, AT_SYMLINK_NOFOLLOW);
    }
    // Returns the output path that DecryptWithKeyFallback reports; any exception passes to the
    // caller, so CodeOf can catch it.
    QString Decrypt(const QString& path) {
        QString out;
        FileProtection(host).DecryptWithKeyFallback(path, out);
        return out;
    }

    // Holds the settings, key, recent key files and dialog callback that FileProtection and
    // BatchWalk use, and counts steps, dialogs and adoptions for the tests to read.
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
    // The cases cover name encryption on and off, the EDC flag, read-only modes down to 0400, and
    // sizes from 1 byte to 600000.
    const Case cases[] = {
        {"a.doc", false, false, 0644, 1000},
        {"report.pdf", true, false, 0640, 600000},
        {"Read Only.txt", false, true, 0444, 77},
        {"ünïcode näme.txt", true, true, 0400, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument sets the key's EDC flag for this case.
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
        // An encrypted name starts with "orv" exactly when name encryption is on.
        EXPECT_EQ(names.first().startsWith(QLatin1String("orv")), c.encryptNames);
        if (!c.encryptNames) {
            // Without name encryption the output is the plain name with ".dvx" appended.
            EXPECT_EQ(names.first(), QString::fromUtf8(c.name) + QStringLiteral(".dvx"));
        }
        const struct stat es = Stat(encrypted);
        // The mask 07777 includes the special bits, so the output's mode must match exactly, not
        // just its permission bits.
        EXPECT_EQ(es.st_mode & 07777, c.mode);
        EXPECT_EQ(es.st_mtim.tv_sec, 1200000000);
        // The nanosecond part of the modification time survives, not only the seconds.
        EXPECT_EQ(es.st_mtim.tv_nsec, 222);
        EXPECT_EQ(es.st_atim.tv_sec, 1000000000);

        EXPECT_EQ(Decrypt(encrypted), plain);
        // After decryption only the plain name is left; the encrypted file is gone.
        EXPECT_EQ(Names(), QStringList{QString::fromUtf8(c.name)});
        EXPECT_EQ(Read(plain), content);
        const struct stat ps = Stat(plain);
        EXPECT_EQ(ps.st_mode & 07777, c.mode);
        EXPECT_EQ(ps.st_mtim.tv_sec, 1200000000);
        EXPECT_EQ(ps.st_mtim.tv_nsec, 222);
        ::chmod(QFile::encodeName(plain).constData(), 0600);
        QFile::remove(plain);
    }
    // Four cases, each encrypted once and decrypted once, give 8 steps.
    EXPECT_EQ(host.steps, 8u) << "each file advances the progress once per direction";
}

TEST_F(Protection, SkipsKeyFilesEncryptedFilesAndEmptyFiles) {
    // .uky and .dvx names are matched regardless of case; the empty file is skipped for being
    // empty.
    const QStringList skipped = {QStringLiteral("k.uky"), QStringLiteral("K.UKY"), QStringLiteral("x.dvx"),
                                 QStringLiteral("y.DvX"), QStringLiteral("empty.txt")};
    for (const auto& name : skipped)
        Make(name, name == u"empty.txt" ? QByteArray() : QByteArray("data"));
    for (const auto& name : skipped)
        FileProtection(host).EncryptWithLoadedKey(PathOf(name), true);
    QStringList expected = skipped;
    expected.sort();
    EXPECT_EQ(Names(), expected);
    // x.dvx is not real encrypted data and is left exactly as written, so it was neither encrypted
    // again nor decrypted.
    EXPECT_EQ(Read(PathOf(QStringLiteral("x.dvx"))), QByteArray("data"));
    // Each of the 5 skipped files still advances the progress once.
    EXPECT_EQ(host.steps, 5u) << "skipped files count as done";
}

// A watched folder reacts to every name that appears in it: an empty file,
// which stays as it is, must not make an output appear even for a moment.
TEST_F(Protection, EmptyFileLeavesNoTraceInItsFolder) {
    const QString empty = Make(QStringLiteral("empty.txt"), QByteArray());
    // A non-blocking watch on the folder records names created, deleted or moved in.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(QFileInfo(empty).path()).constData(),
                                  IN_CREATE | IN_DELETE | IN_MOVED_TO),
              0);
    FileProtection(host).EncryptWithLoadedKey(empty, true);
    // The buffer is aligned for inotify_event records.
    alignas(struct inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    // With no events queued, the non-blocking read returns -1. Any output name created and
    // removed, even briefly, would have left an event.
    EXPECT_EQ(n, -1) << "the folder saw names come or go";
    EXPECT_EQ(Names(), QStringList{QStringLiteral("empty.txt")});
}

TEST_F(Protection, UpperCaseExtensionAndUndecryptableEncryptedName) {
    const QString plain = Make(QStringLiteral("a"), "hello");
    qel::CryptoModule key(false);
    key.SetCipherKey(kKeyA, 32);
    // EncryptAFile writes the output straight under the upper-case extension, bypassing
    // FileProtection's naming.
    ASSERT_TRUE(key.EncryptAFile(QFile::encodeName(plain).constData(), QFile::encodeName(PathOf("a.DVX")).constData()));
    QFile::remove(plain);
    // Decryption strips ".DVX" regardless of case and gives back the plain name "a".
    EXPECT_EQ(Decrypt(PathOf(QStringLiteral("a.DVX"))), plain);
    EXPECT_EQ(Read(plain), QByteArray("hello"));

    // Begins with the prefix but is no encrypted name: decrypts to its own name.
    ASSERT_TRUE(
        key.EncryptAFile(QFile::encodeName(plain).constData(), QFile::encodeName(PathOf("orvfile.dvx")).constData()));
    // "orvfile" has the prefix, but its middle does not decrypt as a name, so the output is just
    // the name without its extension.
    EXPECT_EQ(Decrypt(PathOf(QStringLiteral("orvfile.dvx"))), PathOf(QStringLiteral("orvfile")));
}

TEST_F(Protection, NeverReplacesAFileAtTheOutputName) {
    const QString plain = Make(QStringLiteral("a.doc"), "plain text");
    const QString occupant = Make(QStringLiteral("a.doc.dvx"), "someone else's file");
    QString message;
    // An existing file at the output name stops encryption with kFileExists; the message names the
    // plain file.
    EXPECT_EQ(CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }, &message), syserr::kFileExists);
    EXPECT_EQ(message, QStringLiteral("Failed encrypting file %1").arg(plain));
    EXPECT_EQ(Read(plain), QByteArray("plain text"));
    EXPECT_EQ(Read(occupant), QByteArray("someone else's file"));

    // And back: a plain file already where the decrypted file would go.
    QFile::remove(occupant);
    // With the occupant gone, a.doc encrypts normally, so `occupant` now holds real encrypted
    // data.
    FileProtection(host).EncryptWithLoadedKey(plain, true);
    const QString other = Make(QStringLiteral("a.doc"), "a newer plain file");
    EXPECT_EQ(CodeOf([&] { Decrypt(occupant); }, &message), syserr::kFileExists);
    // This time the message names the plain path that blocks the decrypted output.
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
    // The first recent key file does not exist; the fallback must pass over it and go on to b.uky.
    host.recent = {PathOf(QStringLiteral("missing.uky")), PathOf(QStringLiteral("b.uky"))};
    qel::CryptoModule used(false);
    QString out;
    // `used` receives the key that actually opened the file.
    FileProtection(host).DecryptWithKeyFallback(PathOf(QStringLiteral("doc.txt.dvx")), out, &used);
    EXPECT_EQ(Read(plain), QByteArray("for key B"));
    // No key dialog was needed, because a recent key file opened with the loaded credentials.
    EXPECT_EQ(host.dialogs, 0);
    // The loaded key is still A.
    qel::CryptoModule a(false), b(false);
    a.SetCipherKey(kKeyA, 32);
    b.SetCipherKey(kKeyB, 32);
    uint8_t x[16], y[16];
    const uint8_t block[16] = {};
    // Keys are compared by encrypting the same zero block: equal ciphertext means an equal key.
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
    // A cancelled dialog ends in kCancelled; the encrypted file stays and no plaintext appears.
    EXPECT_EQ(CodeOf([&] { Decrypt(encrypted); }), syserr::kCancelled);
    EXPECT_TRUE(Exists(encrypted));
    EXPECT_FALSE(Exists(plain));
    // askedFor records each file the dialog was shown for; here it is exactly the one being
    // decrypted.
    EXPECT_EQ(host.askedFor, QStringList{encrypted}) << "the dialog names the file that needs the key";

    // The dialog gives the right key: it decrypts and becomes the loaded key.
    host.askForKey = [](qel::CryptoModule& k, QString& file, QString& u, QString& p) {
        k.SetCipherKey(kKeyB, 32);
        file = QStringLiteral("/keys/b.uky");
        u = QStringLiteral("someone");
        p = QStringLiteral("secret");
        return true;
    };
    EXPECT_EQ(Decrypt(encrypted), plain);
    // The key from the dialog is adopted once, becomes the loaded key, and its file becomes the
    // only recent entry.
    EXPECT_EQ(host.adopted, 1);
    EXPECT_TRUE(host.keyLoaded());
    EXPECT_EQ(host.recent, QStringList{QStringLiteral("/keys/b.uky")});
}

TEST_F(Protection, ABatchStopsAtTheFailingFileAndLeavesTheRestAsTheyWere) {
    // Two-digit, zero-padded names (f01 to f20), so that name order is number order.
    for (int i = 1; i <= 20; ++i)
        Make(QStringLiteral("f%1.txt").arg(i, 2, 10, QChar(u'0')), Content(100, i));
    // The occupant blocks f10's output, so the walk fails on its tenth file if it takes files in
    // name order.
    Make(QStringLiteral("f10.txt.dvx"), "in the way"); // the tenth file cannot be encrypted
    EXPECT_EQ(CodeOf([&] { qel::BatchWalk(host).EncryptFolder(dir.path(), nullptr); }), syserr::kFileExists);
    for (int i = 1; i <= 20; ++i) {
        const QString name = QStringLiteral("f%1.txt").arg(i, 2, 10, QChar(u'0'));
        // Files from f10 on are still plain; files before it were encrypted and their plain copies
        // removed.
        EXPECT_EQ(Exists(PathOf(name)), i >= 10) << name.toStdString();
        if (i != 10) {
            EXPECT_EQ(Exists(PathOf(name + QStringLiteral(".dvx"))), i < 10) << name.toStdString();
        }
    }
    // Only the nine completed files advanced the progress.
    EXPECT_EQ(host.steps, 9u);
}

TEST_F(Protection, FolderWalksAreDepthFirstAndFollowTheSubfolderSettings) {
    Make(QStringLiteral("top.txt"), "1");
    Make(QStringLiteral("sub/inner.txt"), "2");
    Make(QStringLiteral("sub/deeper/deepest.txt"), "3");
    Make(QStringLiteral(".hidden"), "4");
    // With subfolders off, only top-level files are encrypted, the hidden one included; sub is
    // left as it was.
    host.subfoldersEncrypt = false;
    qel::BatchWalk(host).EncryptFolder(dir.path(), nullptr);
    EXPECT_EQ(Names(),
              (QStringList{QStringLiteral(".hidden.dvx"), QStringLiteral("sub"), QStringLiteral("top.txt.dvx")}));
    EXPECT_EQ(Names(QStringLiteral("sub")), (QStringList{QStringLiteral("deeper"), QStringLiteral("inner.txt")}));

    host.subfoldersEncrypt = true;
    qel::BatchWalk(host).EncryptFolder(dir.path(), nullptr);
    // With subfolders on, the walk reaches two levels down.
    EXPECT_EQ(Names(QStringLiteral("sub/deeper")), QStringList{QStringLiteral("deepest.txt.dvx")});
    EXPECT_EQ(Names(),
              (QStringList{QStringLiteral(".hidden.dvx"), QStringLiteral("sub"), QStringLiteral("top.txt.dvx")}))
        << "outputs are not encrypted again";

    // With subfolders off, decryption leaves sub's encrypted file as it is.
    host.subfoldersDecrypt = false;
    qel::BatchWalk(host).DecryptFolder(dir.path());
    EXPECT_EQ(Names(QStringLiteral("sub")), (QStringList{QStringLiteral("deeper"), QStringLiteral("inner.txt.dvx")}));
    host.subfoldersDecrypt = true;
    qel::BatchWalk(host).DecryptFolder(dir.path());
    EXPECT_EQ(Read(PathOf(QStringLiteral("sub/deeper/deepest.txt"))), QByteArray("3"));
    // A full decrypting walk restores both the deepest file and the hidden one.
    EXPECT_EQ(Read(PathOf(QStringLiteral(".hidden"))), QByteArray("4"));
}

TEST_F(Protection, DecryptFileNamesLeavesContentsEncrypted) {
    host.encryptNames = true;
    Make(QStringLiteral("one.txt"), "1");
    Make(QStringLiteral("sub/two.txt"), "2");
    qel::BatchWalk(host).EncryptFolder(dir.path(), nullptr);
    ASSERT_TRUE(Names().first().startsWith(QLatin1String("orv")));
    // Turns every "orv" name, in subfolders too, back into its plain name plus ".dvx", without
    // decrypting any content.
    qel::DecryptNamesInFolder(host, dir.path());
    EXPECT_EQ(Names(), (QStringList{QStringLiteral("one.txt.dvx"), QStringLiteral("sub")}));
    EXPECT_EQ(Names(QStringLiteral("sub")), QStringList{QStringLiteral("two.txt.dvx")});
    // The content is still encrypted after the names are restored.
    EXPECT_NE(Read(PathOf(QStringLiteral("one.txt.dvx"))), QByteArray("1"));
    host.encryptNames = false;
    // A normal decrypting walk then finishes the job from the restored names.
    qel::BatchWalk(host).DecryptFolder(dir.path());
    EXPECT_EQ(Read(PathOf(QStringLiteral("sub/two.txt"))), QByteArray("2"));
}

TEST(EncryptedNames, FormAndRules) {
    qel::CryptoModule a(false), b(false);
    a.SetCipherKey(kKeyA, 32);
    b.SetCipherKey(kKeyB, 32);
    // The dot in the folder name checks that only the last component is encrypted and the folder
    // part is kept.
    const QString path = QStringLiteral("/data/folder.v2/report.doc");
    const QString encrypted = qel::EncryptNameText(a, path);
    EXPECT_EQ(encrypted, qel::EncryptNameText(a, path)) << "no random element";
    EXPECT_TRUE(encrypted.startsWith(QLatin1String("/data/folder.v2/orv")));
    EXPECT_TRUE(encrypted.endsWith(QLatin1String(".dvx")));
    // 19 is the length of "/data/folder.v2/orv" and 4 the length of ".dvx", so `middle` is only
    // the encrypted text, which must use letters, digits, "[", "." and "]".
    const QString middle = encrypted.mid(19, encrypted.size() - 19 - 4);
    for (QChar c : middle)
        EXPECT_TRUE(c.isLetterOrNumber() || c == u'[' || c == u'.' || c == u']') << int(c.unicode());
    // Without name encryption, the path just gets ".dvx" appended.
    EXPECT_EQ(qel::MakeEncryptedPath(a, path, false), path + QStringLiteral(".dvx"));

    QString out;
    EXPECT_TRUE(qel::MakeDecryptedPath(a, encrypted, out));
    // Decrypting the name gives the plain path with ".dvx" still on, not the plain path itself.
    EXPECT_EQ(out, path + QStringLiteral(".dvx"));
    EXPECT_FALSE(qel::MakeDecryptedPath(b, encrypted, out)) << "another key";
    // On failure, `out` is left equal to the input.
    EXPECT_EQ(out, encrypted);

    // mid(16) drops "/data/folder.v2/" and keeps the bare "orv..." name.
    QString name = encrypted.mid(16);
    name.replace(0, 3, QStringLiteral("ORV"));
    EXPECT_FALSE(qel::DecryptNameText(a, name)) << "the prefix is case-sensitive";
    // Names with nothing or too little after the prefix, or a middle that is not valid encrypted
    // text, are refused and left unchanged.
    for (const char* notNames : {"orv.dvx", "orvfile.dvx", "orv", "orvABCDE.dvx"}) {
        QString n = QString::fromLatin1(notNames);
        EXPECT_FALSE(qel::DecryptNameText(a, n)) << notNames;
        EXPECT_EQ(n, QString::fromLatin1(notNames));
    }
    // A name that decrypts to something with a "/" is refused: it would leave the folder.
    for (const QString& hostile : {QStringLiteral("../../etc/passwd"), QStringLiteral(".."), QStringLiteral("a/b")}) {
        uint32_t len = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(hostile.utf16());
        // The first call with a null buffer only reports the length needed; the second call fills
        // the buffer.
        a.EncryptText(bytes, uint32_t(hostile.size() * 2), nullptr, len);
        QByteArray text(len, '\0');
        ASSERT_TRUE(a.EncryptText(bytes, uint32_t(hostile.size() * 2), text.data(), len));
        // Each text is wrapped in the real prefix and extension, so only the check on the
        // decrypted content can refuse it.
        QString n = QStringLiteral("orv") + QLatin1String(text) + QStringLiteral(".dvx");
        EXPECT_FALSE(qel::DecryptNameText(a, n)) << hostile.toStdString();
    }
}

// A full disk while encrypting: the module's write fails; the plaintext stays
// whole and no partial output is left.
TEST_F(Protection, FullDiskWhileEncryptingKeepsThePlainFile) {
    QTemporaryDir small;
    const QByteArray mountPoint = QFile::encodeName(small.path());
    // Tries to mount a 1 MiB tmpfs over the temporary folder; this works only with the right to
    // mount.
    const bool mounted = ::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=1m") == 0;
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // SIGXFSZ is ignored so that a write past RLIMIT_FSIZE fails instead of ending the process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const QString plain = small.filePath(QStringLiteral("big.bin"));
    // 700 KiB fits in 1 MiB once, but the encrypted output cannot fit beside it.
    const QByteArray content = Content(700 * 1024, 5);
    {
        QFile f(plain);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The plain file is written in full before any size limit is set.
        ASSERT_EQ(f.write(content), content.size());
    }
    if (!mounted) {
        // Without the right to mount, a file size limit stops the write instead.
        rlimit small = saved;
        // A 300 KiB limit lets the 700 KiB plain file exist but stops the output partway.
        small.rlim_cur = 300 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    QString message;
    const uint32_t code = CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }, &message);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(code, 0u);
    if (mounted) {
        // Only the real full disk gives kDiskFull; the size limit is only required to give some
        // non-zero code.
        EXPECT_EQ(code, syserr::kDiskFull);
    }
    EXPECT_EQ(message, QStringLiteral("Failed encrypting file %1").arg(plain));
    EXPECT_EQ(Read(plain), content);
    // No partial output is left behind.
    EXPECT_FALSE(QFileInfo::exists(plain + QStringLiteral(".dvx")));
    // Unmounting first lets the QTemporaryDir remove the folder under the mount.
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
        // Each case gets different content, seeded from its step.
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
        // The hook is cleared before anything else, so the decryption below runs without faults.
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
            // DecryptFileInPlace is given host.key directly, skipping the fallback.
            FileProtection(host).DecryptFileInPlace(host.key, PathOf(QStringLiteral("copy.dvx")), restored);
            EXPECT_EQ(Read(restored), content);
            QFile::remove(restored);
        } else {
            EXPECT_EQ(Read(plain), content);
        }
        if (c.step == qel::TShredFile::Step::Delete) {
            // When deletion fails after shredding, the file is back under its own name, and the
            // message says it was shredded.
            EXPECT_TRUE(Exists(plain)) << "renamed back to its own name";
            EXPECT_TRUE(message.contains(QLatin1String("was shredded but the system could not delete the file.")));
        }
        // The folder is emptied so the next case starts clean.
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
    // Waiting for "ready" ensures the descriptor is open before encryption starts.
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    QString message;
    EXPECT_EQ(CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }, &message),
              syserr::kSharingViolation);
    // Named with the program that has it, so the user knows what to close.
    EXPECT_EQ(message, QStringLiteral("Failed encrypting file %1: it is open in sleep (process %2)")
                           .arg(plain)
                           .arg(holder.processId()));
    EXPECT_EQ(Names(), QStringList{QStringLiteral("in use.txt")});
    // The read-only mode is unchanged, so not even the mode was touched.
    EXPECT_EQ(Stat(plain).st_mode & 0777, 0444u);
    holder.kill();
    holder.waitForFinished();
    // Once the holder is gone, the same call succeeds.
    FileProtection(host).EncryptWithLoadedKey(plain, true);
    EXPECT_EQ(Names(), QStringList{QStringLiteral("in use.txt.dvx")}) << "once it is closed, it encrypts";
}

TEST_F(Protection, ShredFailureBeforeOverwritingKeepsTheReadOnlyMark) {
    host.shred = 0;
    const QString plain = Make(QStringLiteral("ro.txt"), "read only");
    ::chmod(QFile::encodeName(plain).constData(), 0444);
    qel::TShredFile::SetFaultHookForTesting([](qel::TShredFile::Step step, const QString&, int64_t, size_t) {
        // The shredder's open fails with EACCES before anything is overwritten.
        return step == qel::TShredFile::Step::Open ? EACCES : 0;
    });
    EXPECT_NE(CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }), 0u);
    qel::TShredFile::SetFaultHookForTesting({});
    EXPECT_EQ(Names(), QStringList{QStringLiteral("ro.txt")});
    // The file keeps its name and its 0444 mode, and no output is left.
    EXPECT_EQ(Stat(plain).st_mode & 0777, 0444u);
}

TEST_F(Protection, SymbolicLinksAreNeverEncryptedNorTheirTargetsTouched) {
    const QString target = Make(QStringLiteral("target.txt"), "target");
    ::chmod(QFile::encodeName(target).constData(), 0444);
    const QString link = PathOf(QStringLiteral("link.txt"));
    ASSERT_TRUE(QFile::link(target, link));
    // Encrypting a symbolic link is a no-op: both the link and the target keep their names.
    FileProtection(host).EncryptWithLoadedKey(link, true);
    EXPECT_EQ(Names(), (QStringList{QStringLiteral("link.txt"), QStringLiteral("target.txt")}));
    // The target's read-only mode is unchanged, so nothing was done through the link.
    EXPECT_EQ(Stat(target).st_mode & 0777, 0444u);
}

// Names made with and without an EDC in one folder: decrypting an EDC file
// gives the key the file's flag, which must not make the next name unreadable.
TEST_F(Protection, MixedEdcAndPlainNamesAllDecrypt) {
    host.encryptNames = true;
    // Six names are encrypted with the EDC flag on and six with it off, all in one folder.
    for (bool edc : {true, false}) {
        host.SetKey(kKeyA, 32, edc);
        for (int i = 0; i < 6; ++i) {
            const QString plain = Make(QStringLiteral("%1-%2.txt").arg(edc ? "edc" : "plain").arg(i), Content(50, i));
            FileProtection(host).EncryptWithLoadedKey(plain, true);
        }
    }
    // The walk starts with the flag off; after an EDC file sets it, the plain-name files that
    // follow must still decrypt.
    host.SetKey(kKeyA, 32, false);
    qel::BatchWalk(host).DecryptFolder(dir.path());
    const QStringList names = Names();
    // All 12 files are back under their plain names.
    ASSERT_EQ(names.size(), 12);
    for (const auto& n : names)
        EXPECT_TRUE(n.startsWith(QLatin1String("edc-")) || n.startsWith(QLatin1String("plain-"))) << n.toStdString();
}


// Runs `f` on a thread of its own that cannot bypass permissions even as
// root (capabilities belong to threads), so a folder of mode 0 is unreadable.
void WithoutPermissionOverride(const std::function<void()>& f) {
    // The lambda runs on its own thread and join waits for it, so the reference to `f` stays valid
    // throughout.
    std::thread worker([&] {
        if (::geteuid() == 0) {
            // With version 3, capget reads two 32-bit data words holding the thread's capability
            // sets.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2] = {};
            ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
            // Capability number cap is bit cap % 32 of word cap / 32; only the effective set is
            // cleared.
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
            // If capset fails, the ASSERT leaves the lambda, and `f` is never run.
            ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        }
        f();
    });
    worker.join();
}

// A program saving a new version the usual way while the plaintext is
// shredded (a temporary file renamed over the name): both versions stay,
// the new one under the name, the old one encrypted.
TEST_F(Protection, ANewVersionSavedDuringTheShredSurvivesBesideTheEncryptedOld) {
    const QByteArray old = Content(600000, 5);
    const QString plain = Make(QStringLiteral("doc"), old);
    bool saved = false;
    // On the first Write step, another program's save is copied: a temporary file is written and
    // renamed over the plain name.
    qel::TShredFile::SetFaultHookForTesting([&](qel::TShredFile::Step step, const QString&, int64_t, size_t) {
        if (step == qel::TShredFile::Step::Write && !saved) {
            saved = true;
            const QString tmp = Make(QStringLiteral("doc.tmp"), "NEW");
            EXPECT_EQ(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(plain).constData()), 0);
        }
        return 0;
    });
    QString message;
    // The replacement is reported as kSharingViolation, and the message says the file was
    // replaced.
    EXPECT_EQ(CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }, &message),
              syserr::kSharingViolation);
    qel::TShredFile::SetFaultHookForTesting({});
    EXPECT_TRUE(message.contains(QLatin1String("replaced"))) << message.toStdString();
    // The new version keeps the name.
    EXPECT_EQ(Read(plain), QByteArray("NEW"));
    // The encrypted old version is moved aside, so decrypting it does not meet the new "doc".
    ASSERT_TRUE(QFile::rename(plain + QStringLiteral(".dvx"), PathOf(QStringLiteral("old.dvx"))));
    EXPECT_EQ(Read(Decrypt(PathOf(QStringLiteral("old.dvx")))), old);
}

// A writer that opens, appends and closes after the encryption's checks:
// before the overwrite the file is left whole (the output goes); once
// overwriting began, a writer finds the file in place and the output stays.
TEST_F(Protection, AWriterAfterTheChecksNeverLosesItsBytes) {
    struct Case {
        qel::TShredFile::Step step;
        bool outputKept;
    };
    // host.shred is 0 for these cases.
    host.shred = 0;
    // At Open the writer comes before any overwrite, so the output is removed; at Write
    // overwriting has begun, so the output stays.
    for (const Case& c : {Case{qel::TShredFile::Step::Open, false}, Case{qel::TShredFile::Step::Write, true}}) {
        SCOPED_TRACE(int(c.step));
        const QByteArray content = Content(300000, int(c.step) + 9);
        const QString plain = Make(QStringLiteral("log.txt"), content);
        bool tried = false, appended = false;
        qel::TShredFile::SetFaultHookForTesting([&](qel::TShredFile::Step step, const QString&, int64_t, size_t) {
            if (step == c.step && !tried) {
                tried = true;
                // Non-blocking, so the writer on this thread cannot wait for
                // the shredder; a refused open counts as not written.
                const int fd = ::open(QFile::encodeName(plain).constData(), O_WRONLY | O_APPEND | O_NONBLOCK);
                if (fd >= 0) {
                    appended = ::write(fd, "APPENDED", 8) == 8;
                    ::close(fd);
                }
            }
            return 0;
        });
        QString message;
        EXPECT_EQ(CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); }, &message),
                  syserr::kSharingViolation);
        qel::TShredFile::SetFaultHookForTesting({});
        ASSERT_TRUE(Exists(plain)) << message.toStdString();
        // The appended bytes are checked only if the write went through.
        if (appended) {
            EXPECT_TRUE(Read(plain).endsWith("APPENDED"));
        }
        if (c.step == qel::TShredFile::Step::Open) {
            // At Open the file is left whole, with the append on the end.
            EXPECT_EQ(Read(plain), content + "APPENDED");
        }
        const QString encrypted = plain + QStringLiteral(".dvx");
        EXPECT_EQ(Exists(encrypted), c.outputKept);
        if (c.outputKept) {
            ASSERT_TRUE(QFile::rename(encrypted, PathOf(QStringLiteral("kept.dvx"))));
            const QString restored = Decrypt(PathOf(QStringLiteral("kept.dvx")));
            // The kept output holds the content as it was read, without the later append.
            EXPECT_EQ(Read(restored), content);
            QFile::remove(restored);
        }
        QFile::remove(plain);
    }
}

// A file with a second name is not encrypted in place: shredding it would
// destroy the other name's content.
TEST_F(Protection, AFileWithOtherNamesIsRefusedUntouched) {
    const QString plain = Make(QStringLiteral("t/f"), "DATA");
    const QString other = PathOf(QStringLiteral("o/f.bak"));
    QDir().mkpath(PathOf(QStringLiteral("o")));
    // A hard link in another folder gives the file a second name.
    ASSERT_EQ(::link(QFile::encodeName(plain).constData(), QFile::encodeName(other).constData()), 0);
    QString message;
    EXPECT_EQ(CodeOf([&] { qel::BatchWalk(host).EncryptFolder(PathOf(QStringLiteral("t")), nullptr); }, &message),
              syserr::kAccessDenied);
    // The walk refuses with kAccessDenied and a message about hard links; neither name is changed.
    EXPECT_TRUE(message.contains(QLatin1String("hard links"))) << message.toStdString();
    EXPECT_EQ(Names(QStringLiteral("t")), QStringList{QStringLiteral("f")});
    EXPECT_EQ(Read(other), QByteArray("DATA"));
    // Kept plain (no source removal), it encrypts as usual.
    FileProtection(host).EncryptFileInPlace(host.key, plain, false);
    EXPECT_EQ(Names(QStringLiteral("t")), (QStringList{QStringLiteral("f"), QStringLiteral("f.dvx")}));
}

// Modes come from the file that is read, never from a link to it; no output
// gets set-user-ID, set-group-ID or sticky bits; run as root, the owner and
// group are carried, so a user's file stays the user's.
TEST_F(Protection, ModesAndOwnersComeFromTheFileItselfWithoutSpecialBits) {
    const QString secret = Make(QStringLiteral("s.txt"), "secret");
    ::chmod(QFile::encodeName(secret).constData(), 0600);
    FileProtection(host).EncryptWithLoadedKey(secret, true);
    const QString real = PathOf(QStringLiteral("stored.dvx"));
    ASSERT_TRUE(QFile::rename(secret + QStringLiteral(".dvx"), real));
    // The encrypted name is now a symbolic link to the real file, stored.dvx.
    ASSERT_TRUE(QFile::link(real, secret + QStringLiteral(".dvx")));
    EXPECT_EQ(Decrypt(secret + QStringLiteral(".dvx")), secret);
    // The decrypted file takes its 0600 mode from stored.dvx, which was read through the link.
    EXPECT_EQ(Stat(secret).st_mode & 07777, 0600u);
    EXPECT_TRUE(Exists(real)) << "only the link goes";
    QFile::remove(secret);
    QFile::remove(real);

    const QString program = Make(QStringLiteral("tool"), "#!/bin/sh\n");
    // The setuid and setgid bits go on the program before encryption.
    ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 06755), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        // Only root can give the file another owner; 4321 and 4322 are just IDs that differ from
        // the test's own.
        ASSERT_EQ(::chown(QFile::encodeName(program).constData(), 4321, 4322), 0);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(program).constData(), 06755), 0); // chown cleared the bits
    FileProtection(host).EncryptWithLoadedKey(program, true);
    const struct stat encrypted = Stat(program + QStringLiteral(".dvx"));
    // Both outputs drop the special bits and keep 0755.
    EXPECT_EQ(encrypted.st_mode & 07777, 0755u);
    Decrypt(program + QStringLiteral(".dvx"));
    const struct stat decrypted = Stat(program);
    EXPECT_EQ(decrypted.st_mode & 07777, 0755u);
    if (root) {
        // As root, the owner and group are carried to both outputs.
        EXPECT_EQ(encrypted.st_uid, 4321u);
        EXPECT_EQ(encrypted.st_gid, 4322u);
        EXPECT_EQ(decrypted.st_uid, 4321u);
        EXPECT_EQ(decrypted.st_gid, 4322u);
    }
}

// A folder the walk cannot list, or list but not search, stops the batch
// with an error instead of leaving its files plain in silence.
TEST_F(Protection, FoldersTheWalkCannotReadStopTheBatch) {
    host.subfoldersEncrypt = true;
    host.subfoldersDecrypt = true;
    // 0000 makes the folder unlistable; 0444 makes it listable but not searchable.
    for (mode_t mode : {0000, 0444}) {
        SCOPED_TRACE(mode);
        Make(QStringLiteral("top/a.txt"), "a");
        const QString locked = PathOf(QStringLiteral("top/locked"));
        Make(QStringLiteral("top/locked/secret.txt"), "secret");
        Make(QStringLiteral("top/locked/old.dvx"), "x");
        ::chmod(QFile::encodeName(locked).constData(), mode);
        uint32_t encrypting = 0, decrypting = 0;
        QString message;
        // The walks run without the permission override, so even root cannot get past the locked
        // folder.
        WithoutPermissionOverride([&] {
            encrypting = CodeOf([&] { qel::BatchWalk(host).EncryptFolder(PathOf(QStringLiteral("top")), nullptr); },
                                &message);
            decrypting = CodeOf([&] { qel::BatchWalk(host).DecryptFolder(PathOf(QStringLiteral("top"))); });
        });
        ::chmod(QFile::encodeName(locked).constData(), 0755);
        EXPECT_EQ(encrypting, syserr::kAccessDenied);
        EXPECT_EQ(decrypting, syserr::kAccessDenied);
        // The error message names the locked folder.
        EXPECT_TRUE(message.contains(locked)) << message.toStdString();
        // a.txt is still plain, so the batch stopped before it changed anything in "top".
        EXPECT_EQ(Names(QStringLiteral("top")), (QStringList{QStringLiteral("a.txt"), QStringLiteral("locked")}));
        QDir(PathOf(QStringLiteral("top"))).removeRecursively();
    }
}

// Only regular files are read or written: a pipe under a file's name is
// refused at once instead of waiting for a writer, and so is one under the
// encrypted name.
TEST_F(Protection, PipesAreRefusedAtOnce) {
    const QString pipe = PathOf(QStringLiteral("p")), encryptedPipe = PathOf(QStringLiteral("q.dvx"));
    // A named pipe would block on open until a writer comes, unless it is refused first.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(encryptedPipe).constData(), 0600), 0);
    QString message;
    // Encrypting the pipe fails at once with kAccessDenied and the text "not a regular file".
    EXPECT_EQ(CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(pipe, true); }, &message), syserr::kAccessDenied);
    EXPECT_TRUE(message.contains(QLatin1String("not a regular file"))) << message.toStdString();
    EXPECT_EQ(CodeOf([&] { Decrypt(encryptedPipe); }), syserr::kAccessDenied);
    EXPECT_EQ(Names(), (QStringList{QStringLiteral("p"), QStringLiteral("q.dvx")}));
    uint8_t digest[20];
    // _HashFile refuses the pipe the same way, without blocking.
    EXPECT_EQ(_HashFile(QFile::encodeName(pipe).constData(), digest, sizeof digest), syserr::kAccessDenied);
}

// A key file must be a regular file of at most 64 KiB; anything else is
// refused unread.
TEST_F(Protection, KeyFilesArePlainFilesOfAtMost64KiB) {
    const QString pipe = PathOf(QStringLiteral("k.uky"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    qel::KeyFile fromPipe;
    qel::CryptoModule key(false);
    // A key file that is a pipe is refused with kAccessDenied, without being read.
    EXPECT_FALSE(fromPipe.OpenKey(pipe, u"user", u"password", key));
    EXPECT_EQ(fromPipe.lastError, syserr::kAccessDenied);
    // One byte over 64 KiB is enough to be refused as kBadFormat.
    const QString huge = Make(QStringLiteral("huge.uky"), QByteArray(64 * 1024 + 1, 'k'));
    qel::KeyFile fromHuge;
    EXPECT_FALSE(fromHuge.OpenKey(huge, u"user", u"password", key));
    EXPECT_EQ(fromHuge.lastError, err::kBadFormat);
    EXPECT_TRUE(fromHuge.errorText.contains(QLatin1String("too large"))) << fromHuge.errorText.toStdString();
}

// Nothing encrypts to a header alone: such a file is damaged, and it stays.
TEST_F(Protection, AnEncryptedFileWithoutAChunkIsDamagedAndKept) {
    // The 12 bytes written here make a file that has a header and no chunk.
    const QString cut = Make(QStringLiteral("cut.txt.dvx"), QByteArray("\x0c\x01\x00\x01\x00\x00\x00\x00\x10\x00\x00\x00", 12));
    EXPECT_EQ(CodeOf([&] { Decrypt(cut); }), err::kInvalidInput);
    // The damaged file stays under its name.
    EXPECT_EQ(Names(), QStringList{QStringLiteral("cut.txt.dvx")});
}


// In a folder others can write, an output's name swapped for a link to
// another file right after it was created: nothing goes through the link,
// and every form of the data that the operation would remove stays.
TEST_F(Protection, AnOutputNameSwappedForALinkIsNeverWrittenThrough) {
    // 4 MiB makes each operation last long enough for the other thread to act between creating an
    // output name and writing to it.
    const QByteArray content = Content(4 << 20, 21);
    const QString victim = Make(QStringLiteral("victim"), "VICTIM");
    const QString plain = Make(QStringLiteral("doc"), content);
    // "e" is encrypted first, so decrypting e.dvx below creates the name "e".
    const QString encrypted = Make(QStringLiteral("e"), content);
    FileProtection(host).EncryptWithLoadedKey(encrypted, true);
    ASSERT_TRUE(Exists(encrypted + QStringLiteral(".dvx")));

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(), IN_CREATE), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        alignas(inotify_event) char buffer[4096];
        while (!stop) {
            pollfd ready{watch, POLLIN, 0};
            // poll times out every 20 ms, so the thread sees `stop` soon after it is set.
            if (::poll(&ready, 1, 20) <= 0) continue;
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events without a name have len 0 and match nothing.
                const QString name = event->len ? QFile::decodeName(event->name) : QString();
                if (name == QLatin1String("doc.dvx") || name == QLatin1String("e")) {
                    const QByteArray link = QFile::encodeName(PathOf(QStringLiteral("swap")));
                    ::symlink(QFile::encodeName(victim).constData(), link.constData());
                    if (::rename(link.constData(), QFile::encodeName(PathOf(name)).constData()) == 0) ++swaps;
                }
                // Each record is the fixed header plus `len` bytes of name.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    });
    const uint32_t encrypting = CodeOf([&] { FileProtection(host).EncryptWithLoadedKey(plain, true); });
    const uint32_t decrypting = CodeOf([&] { Decrypt(encrypted + QStringLiteral(".dvx")); });
    stop = true;
    swapper.join();
    ::close(watch);
    // Exactly two swaps mean each operation's output name was replaced once.
    ASSERT_EQ(swaps.load(), 2);
    EXPECT_NE(encrypting, 0u);
    EXPECT_NE(decrypting, 0u);
    // The link's target still holds its own content, so nothing was written through the link.
    EXPECT_EQ(Read(victim), QByteArray("VICTIM"));
    EXPECT_EQ(Read(plain), content) << "the plaintext stays while its copy is out of reach";
    // "e" is now only the link; removing it lets e.dvx decrypt again to show it is whole.
    QFile::remove(encrypted);
    EXPECT_EQ(Read(Decrypt(encrypted + QStringLiteral(".dvx"))), content) << "the encrypted file stays";
}

} // namespace
