// Work records that this user's program did not write: planted by another
// user in a shared folder (an attribute on their own file, a journal beside
// the victim's), copied from another file, or left by an earlier version.
// Finishing interrupted work acts on none of them, reports each once, and
// still honours an earlier version's record whose files are the user's and
// exactly as recorded. The victim runs in a child with another user id;
// the tests need root to make the two users and skip without it.

#include "FileFixture.h"

#include "fileops/InterruptedWork.h"
#include "fileops/WorkRecordSeal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

namespace {

constexpr uid_t kVictim = 42421;
constexpr uid_t kAttacker = 42422;
constexpr uid_t kThird = 42423;

class ForeignRecords : public FileFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as several users";
        // A shared folder as /tmp is: sticky and writable by all.
        shared = PathOf(QStringLiteral("shared"));
        ASSERT_TRUE(QDir().mkpath(shared));
        ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        victimData = PathOf(QStringLiteral("victim-data"));
        ASSERT_TRUE(QDir().mkpath(victimData));
        ASSERT_EQ(::chown(QFile::encodeName(victimData).constData(), kVictim, kVictim), 0);
    }
    void TearDown() override { qel::WorkRecordSeal::SetSecretPathForTesting({}); }

    QString In(const QString& name) const { return shared + u'/' + name; }

    // A file of `owner` in the shared folder: private to the user it is
    // planted against, readable by all when the attacker's.
    QString File(const QString& name, uid_t owner, const QByteArray& content) {
        const QString path = Make(QStringLiteral("shared/") + name, content);
        EXPECT_EQ(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), owner == kAttacker ? 0644 : 0600), 0);
        return path;
    }
    static void Attribute(const QString& path, const QByteArray& text) {
        ASSERT_EQ(::lsetxattr(QFile::encodeName(path).constData(), "user.drovanix.work", text.constData(),
                              size_t(text.size()), 0),
                  0);
    }
    static QByteArray Hex(uint64_t v) { return QByteArray::number(qulonglong(v), 16); }

    // Finishes the interrupted work of the shared folder as `uid` (root when
    // 0), in a child; the report's text comes back through a pipe.
    QString FinishAs(uid_t uid) {
        int pipeFds[2];
        EXPECT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeFds[0]);
            if (uid != 0) {
                qel::WorkRecordSeal::SetSecretPathForTesting(victimData + QStringLiteral("/work-records.key"));
                if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
            } else {
                qel::WorkRecordSeal::SetSecretPathForTesting(PathOf(QStringLiteral("root-work-records.key")));
            }
            const QByteArray text = qel::FinishInterruptedWork(shared, nullptr, 1, 0).Text().toUtf8();
            if (::write(pipeFds[1], text.constData(), size_t(text.size())) != text.size()) ::_exit(3);
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        QByteArray text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        ::close(pipeFds[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return QString::fromUtf8(text);
    }

    QString shared, victimData;
};

TEST_F(ForeignRecords, PlantedRecordsNeverReachAnotherUsersFiles) {
    struct Case {
        const char* what;
        uid_t runAs;
        // Plants the record; returns the file that must stay as it is.
        std::function<QString()> plant;
    } cases[] = {
        {"an attribute on the attacker's own file marks the victim's plaintext for shredding", kVictim,
         [&] {
             const QString diary = File(QStringLiteral("diary.txt"), kVictim, "dear diary");
             const QString bait = File(QStringLiteral("zz.dvx"), kAttacker, "bait");
             const struct stat d = Stat(diary);
             Attribute(bait, "2 es " + Hex(d.st_ino) + ' ' + Hex(uint64_t(d.st_size)) + ' ' + Hex(d.st_mtim.tv_sec) + ' ' +
                                 Hex(d.st_mtim.tv_nsec) + ' ' + Hex(Stat(bait).st_ino) + " . diary.txt");
             return diary;
         }},
        {"an attribute marks the victim's only encrypted copy as decrypted", kVictim,
         [&] {
             const QString archive = File(QStringLiteral("archive.txt.dvx"), kVictim, "the only copy");
             const QString bait = File(QStringLiteral("zz"), kAttacker, "bait");
             const struct stat a = Stat(archive);
             Attribute(bait, "2 dc " + Hex(a.st_ino) + ' ' + Hex(uint64_t(a.st_size)) + ' ' + Hex(a.st_mtim.tv_sec) +
                                 ' ' + Hex(a.st_mtim.tv_nsec) + ' ' + Hex(Stat(bait).st_ino) + " . archive.txt.dvx");
             return archive;
         }},
        {"a journal beside the victim's file makes it an incomplete output", kVictim,
         [&] {
             const QString novel = File(QStringLiteral("novel.txt"), kVictim, "chapter one");
             File(QStringLiteral("bait"), kAttacker, "bait");
             File(QStringLiteral(".novel.txt.dvxwork"), kAttacker, "2 ew 1 1 0 0 " + Hex(Stat(novel).st_ino) + " . bait");
             return novel;
         }},
        {"a tagged record that does not verify, on the victim's own file", kVictim,
         [&] {
             const QString plain = File(QStringLiteral("own.txt"), kVictim, "mine");
             const QString output = File(QStringLiteral("own.txt.dvx"), kVictim, "not encrypted at all");
             Attribute(output, "3 AAAAAAAAAAAAAAAA es " + Hex(Stat(plain).st_ino) + " 4 " + Hex(Stat(output).st_ino) +
                                   " AAAAAAAA");
             return plain;
         }},
        {"root finishing work where a user planted a record naming a third user's file", 0,
         [&] {
             const QString secret = File(QStringLiteral("third.txt"), kThird, "a third user's secret");
             const QString bait = File(QStringLiteral("third.txt.dvx"), kAttacker, "bait");
             const struct stat t = Stat(secret);
             Attribute(bait, "2 es " + Hex(t.st_ino) + ' ' + Hex(uint64_t(t.st_size)) + ' ' + Hex(t.st_mtim.tv_sec) + ' ' +
                                 Hex(t.st_mtim.tv_nsec) + ' ' + Hex(Stat(bait).st_ino));
             return secret;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString target = c.plant();
        const QByteArray before = Read(target);
        const QStringList names = Names(QStringLiteral("shared"));
        const QString report = FinishAs(c.runAs);
        EXPECT_EQ(Read(target), before);
        EXPECT_EQ(Names(QStringLiteral("shared")), names);
        EXPECT_TRUE(report.startsWith(QStringLiteral("ignored a work record that this program did not write: "))) << report.toStdString();
        EXPECT_FALSE(report.contains(QStringLiteral("finished"))) << report.toStdString();
        for (const QString& name : names) QFile::remove(In(name));
    }
}

TEST_F(ForeignRecords, AnEarlierVersionsRecordIsHonouredOnlyOnTheUsersOwnUnchangedFiles) {
    // Left by the previous version's run, killed while it wrote the output:
    // the plaintext is whole and the output goes.
    const QString plain = File(QStringLiteral("report.txt"), kVictim, "the report");
    const QString output = File(QStringLiteral("report.txt.dvx"), kVictim, "part of an output");
    const auto record = [&](const struct stat& p) {
        return "2 ew " + Hex(p.st_ino) + ' ' + Hex(uint64_t(p.st_size)) + ' ' + Hex(p.st_mtim.tv_sec) + ' ' +
               Hex(p.st_mtim.tv_nsec) + ' ' + Hex(Stat(output).st_ino);
    };
    Attribute(output, record(Stat(plain)));
    EXPECT_EQ(FinishAs(kVictim), QStringLiteral("finished 1 file left by an interrupted run"));
    EXPECT_FALSE(Exists(output));
    EXPECT_EQ(Read(plain), "the report");

    // The same whose plaintext changed since: both stay, and the user hears.
    const QString again = File(QStringLiteral("report.txt.dvx"), kVictim, "part of an output");
    struct stat old = Stat(plain);
    old.st_mtim.tv_sec -= 100;
    Attribute(again, record(old));
    const QString report = FinishAs(kVictim);
    EXPECT_TRUE(report.contains(QStringLiteral("both are kept"))) << report.toStdString();
    EXPECT_TRUE(Exists(again));
    EXPECT_EQ(Read(plain), "the report");
}

} // namespace
