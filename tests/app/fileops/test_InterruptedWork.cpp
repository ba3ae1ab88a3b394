// Runs killed or powered off in the middle of a file: the states the
// encryption and decryption leave on the disk at each step, and what the
// next run of either direction makes of them.

#include "FileFixture.h"
#include "TestHost.h"

#include "core/QelException.h"
#include "fileops/BatchWalk.h"
#include "fileops/FileProtection.h"
#include "fileops/InterruptedWork.h"
#include "fileops/Rejoin.h"
#include "fileops/RemovalQueue.h"
#include "fileops/TShredFile.h"
#include "fileops/WorkRecordSeal.h"
#include "platform/TNTHandle.h"

#include <qel/SystemError.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <spawn.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <vector>

namespace {

// Thirty-two byte key that SetUp loads into the host before every parameterised test; only its
// length is passed with it.
const uint8_t kKey[32] = {7, 1, 7, 1};

// Parameter of the Interrupted suite: `name` labels the instantiation, and `journals` goes to
// UseWorkRecordJournalsForTesting, so each test runs once with each way of keeping work records.
struct Mode {
    const char* name;
    bool journals;
};

// Fixture for runs cut short mid-file: it builds the on-disk states such runs leave and then runs
// the next batch over the fixture's folder.
class Interrupted : public FileFixture, public ::testing::WithParamInterface<Mode> {
protected:
    // The key must be loaded before any FileProtection or BatchWalk call, since the helpers below
    // read host.key.
    void SetUp() override {
        host.SetKey(kKey, 32);
        qel::UseWorkRecordJournalsForTesting(GetParam().journals);
    }
    // Both switches are process-wide, so they are reset here even when a test failed before
    // clearing the fault hook itself.
    void TearDown() override {
        qel::UseWorkRecordJournalsForTesting(false);
        qel::TShredFile::SetFaultHookForTesting({});
    }

    // Encrypts `name` through the queue with the shredder failing at `step`
    // (at the first write: the plaintext partly overwritten under its name;
    // at the deletion: wholly overwritten and, after the shredder's failed
    // deletion put its name back, under its name again, which is what a
    // power loss makes of renames that never reached the disk).
    QString EncryptCutInShredding(const QString& name, qel::TShredFile::Step at) {
        // Fails only the first call of the chosen step (offset 0) with EIO; every other shredder
        // step returns 0 and goes on.
        qel::TShredFile::SetFaultHookForTesting([at](qel::TShredFile::Step step, const QString&, int64_t offset, size_t) {
            return step == at && offset == 0 ? EIO : 0;
        });
        qel::TShredFile shredder(1, 0);
        qel::RemovalQueue queue(shredder);
        // The shredding can run inside EncryptWithLoadedKey or be put off to the queue's Flush, so
        // both sit inside the throw check.
        EXPECT_THROW(
            {
                qel::FileProtection(host).EncryptWithLoadedKey(PathOf(name), true, &shredder, &queue);
                queue.Flush();
            },
            qel_exception);
        // Cleared before returning so the recovery runs that follow shred without faults.
        qel::TShredFile::SetFaultHookForTesting({});
        return PathOf(name) + QStringLiteral(".dvx");
    }

    // Writes `record` on `path` as a run would.
    static void Mark(const QString& path, qel::WorkRecord record) {
        // The record goes on through a read-only descriptor of the output itself, not through its
        // name alone.
        qel::TNTHandle fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.IsValid());
        // outputInode is taken from the file that carries the record, so the record names the file
        // it sits on.
        record.outputInode = Stat(path).st_ino;
        qel::WriteWorkRecord(fd.Get(), path, record, QStringLiteral("test"), false);
    }

    // An encrypted copy made beside the plaintext with the record a run
    // killed at `state` leaves.
    QString EncryptedCopy(const QString& name, qel::WorkRecord::State state) {
        const QString plain = PathOf(name);
        // With false the plaintext stays where it is, so both files exist side by side, as after a
        // run killed before its shredding.
        qel::FileProtection(host).EncryptFileInPlace(host.key, plain, false);
        const QString output = plain + QStringLiteral(".dvx");
        // Direction true: the plaintext is the source and the new encrypted file the output; the
        // given state then replaces the record's own.
        qel::WorkRecord record = qel::WorkRecord::For(true, plain, Stat(plain), Stat(output));
        record.state = state;
        Mark(output, record);
        return output;
    }

    // Runs one whole batch over the fixture's folder in the given direction and returns what its
    // recovery of earlier work reported.
    qel::InterruptedWorkReport Run(bool encrypting) {
        // The host gathers the report across calls, so it is emptied first; otherwise an earlier
        // run's counts would be added in.
        host.interruptedWork = {};
        qel::TShredFile shredder(1, 0);
        qel::RemovalQueue queue(shredder);
        if (encrypting) {
            qel::BatchWalk(host).EncryptFolder(dir.path(), &shredder, &queue);
            // Flushed before the report is read so queued shredding has finished; decryption takes
            // no shredder or queue.
            queue.Flush();
        } else {
            qel::BatchWalk(host).DecryptFolder(dir.path());
        }
        return host.interruptedWork;
    }

    static bool HasRecord(const QString& path) {
        char probe[1];
        // A zero-size buffer only asks for the value's length, so any result of 0 or more means
        // the attribute is there; the l-variant reads the path itself, not a link's target.
        return ::lgetxattr(QFile::encodeName(path).constData(), "user.drovanix.work", probe, 0) >= 0;
    }

    // Shared host: holds the key and collects interruptedWork for Run and FinishInterruptedWork.
    TestHost host;
};

// Four passes: a shredder failing at the first write and at the deletion, each followed by a run
// in either direction; every pass ends with only a.txt, so Make starts the next one afresh.
TEST_P(Interrupted, PlaintextCutInShreddingIsFinishedEitherWay) {
    const QByteArray data = Content(5000, 3);
    for (auto step : {qel::TShredFile::Step::Write, qel::TShredFile::Step::Delete}) {
        for (bool encrypting : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (encrypting ? "encrypting" : "decrypting") << " step " << int(step));
            Make(QStringLiteral("a.txt"), data);
            const QString encrypted = EncryptCutInShredding(QStringLiteral("a.txt"), step);
            ASSERT_TRUE(Exists(encrypted));
            ASSERT_TRUE(Exists(PathOf(QStringLiteral("a.txt"))));
            // At Write the first block is overwritten; at Delete the whole file is, so in neither
            // case does the plaintext hold the original bytes.
            ASSERT_NE(Read(PathOf(QStringLiteral("a.txt"))), data); // damaged, whatever its name and size say

            const qel::InterruptedWorkReport report = Run(encrypting);
            EXPECT_EQ(report.finished, 1);
            EXPECT_EQ(report.Text(), QStringLiteral("finished 1 file left by an interrupted run"));
            // An encrypting run must drop the damaged plaintext and the record, leaving only the
            // encrypted file; the extra decrypting run brings both directions to the same checks
            // below.
            if (encrypting) {
                EXPECT_EQ(Names(), QStringList{QStringLiteral("a.txt.dvx")});
                EXPECT_FALSE(HasRecord(encrypted));
                Run(false);
            }
            // The plaintext comes back from the encrypted copy, never the damaged one.
            EXPECT_EQ(Names(), QStringList{QStringLiteral("a.txt")});
            EXPECT_EQ(Read(PathOf(QStringLiteral("a.txt"))), data);
            // Both follow-up runs find nothing left to finish, so a finished file is never counted
            // or touched twice.
            EXPECT_EQ(Run(true).finished, 0);
            EXPECT_EQ(Run(false).finished, 0);
        }
    }
}

// Each state is finished in the run's own direction: an encrypting run ends with only the
// encrypted file, a decrypting run with only the plaintext.
TEST_P(Interrupted, StatesOfAnEncryptionEndInOneForm) {
    struct Case {
        const char* what;
        qel::WorkRecord::State state;
        bool encrypting;
        QStringList names;
    } cases[] = {
        {"incomplete output, encrypt", qel::WorkRecord::State::Writing, true, {"b.txt.dvx"}},
        {"incomplete output, decrypt", qel::WorkRecord::State::Writing, false, {"b.txt"}},
        {"shredding about to begin, encrypt", qel::WorkRecord::State::Shredding, true, {"b.txt.dvx"}},
        {"shredding about to begin, decrypt", qel::WorkRecord::State::Shredding, false, {"b.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray data = Content(3000, 5);
        Make(QStringLiteral("b.txt"), data);
        const QString output = EncryptedCopy(QStringLiteral("b.txt"), c.state);
        // A Writing record with an output cut to 100 bytes: since the final plaintext must still
        // equal data, the cut output can't be what the recovery keeps.
        if (c.state == qel::WorkRecord::State::Writing) QFile::resize(output, 100); // cut short
        EXPECT_EQ(Run(c.encrypting).finished, 1);
        EXPECT_EQ(Names(), c.names);
        if (c.encrypting) Run(false);
        EXPECT_EQ(Read(PathOf(QStringLiteral("b.txt"))), data);
        // Removed so the next case's Make and EncryptedCopy start in an empty folder.
        QFile::remove(PathOf(QStringLiteral("b.txt")));
    }
}

// The record on the decrypted plaintext says the output is Complete while its encrypted source
// still exists; either direction must then end with one form of the file.
TEST_P(Interrupted, DecryptionKilledAfterItsOutputFinishesEitherWay) {
    const QByteArray data = Content(4000, 8);
    for (bool encrypting : {true, false}) {
        SCOPED_TRACE(encrypting ? "encrypting" : "decrypting");
        // Decrypted beside the encrypted file, with the record of a run
        // killed before the encrypted file went.
        const QString plain = Make(QStringLiteral("c.txt"), data);
        qel::FileProtection(host).EncryptFileInPlace(host.key, plain, false);
        const QString encrypted = plain + QStringLiteral(".dvx");
        // Direction false: the encrypted file is the source and the plaintext the output, so Mark
        // writes the record on the plaintext.
        qel::WorkRecord record = qel::WorkRecord::For(false, encrypted, Stat(encrypted), Stat(plain));
        record.state = qel::WorkRecord::State::Complete;
        Mark(plain, record);

        EXPECT_EQ(Run(encrypting).finished, 1);
        EXPECT_EQ(Names(), QStringList{encrypting ? QStringLiteral("c.txt.dvx") : QStringLiteral("c.txt")});
        if (encrypting) Run(false);
        EXPECT_EQ(Read(plain), data);
        // Finishing takes the record off the plaintext, so later runs see an ordinary file.
        EXPECT_FALSE(HasRecord(plain));
        QFile::remove(plain);
    }
}

// When the source no longer matches its record, nothing is finished: both files stay, one message
// names both, and the record is dropped so the message isn't given again.
TEST_P(Interrupted, ChangedSinceTheOutputWasMadeKeepsBothAndSaysSoOnce) {
    struct Case {
        const char* what;
        bool encryption;
    } cases[] = {{"plaintext grew while its shredding was due", true}, {"encrypted file replaced", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString plain = Make(QStringLiteral("d.txt"), Content(2000, 1));
        QString changed, copy;
        if (c.encryption) {
            copy = EncryptedCopy(QStringLiteral("d.txt"), qel::WorkRecord::State::Shredding);
            // Appending after the record was taken changes the plaintext's size and times, so the
            // Shredding record no longer describes it.
            changed = plain;
            QFile f(plain);
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write("and more");
        } else {
            qel::FileProtection(host).EncryptFileInPlace(host.key, plain, false);
            changed = plain + QStringLiteral(".dvx");
            copy = plain;
            qel::WorkRecord record = qel::WorkRecord::For(false, changed, Stat(changed), Stat(plain));
            record.state = qel::WorkRecord::State::Complete;
            Mark(plain, record);
            // The encrypted source is replaced by another encrypted file under the same name,
            // which has a different inode from the one recorded.
            ASSERT_TRUE(QFile::remove(changed));
            qel::FileProtection(host).EncryptFileInPlace(host.key, Make(QStringLiteral("x"), "new"), false);
            ASSERT_TRUE(QFile::rename(PathOf(QStringLiteral("x.dvx")), changed));
            // EncryptFileInPlace kept the plaintext "x", so it is removed to leave only the pair
            // under test.
            QFile::remove(PathOf(QStringLiteral("x")));
        }
        // The batch goes on past the pair and leaves it alone.
        const qel::InterruptedWorkReport report = Run(c.encryption);
        EXPECT_EQ(report.finished, 0);
        ASSERT_EQ(report.messages.size(), 1);
        // The one message has to name both the changed file and the copy that holds the earlier
        // content.
        EXPECT_TRUE(report.messages[0].contains(changed) && report.messages[0].contains(copy));
        EXPECT_TRUE(report.messages[0].contains(QStringLiteral("holds the version from before the change")));
        EXPECT_EQ(Names(), (QStringList{QStringLiteral("d.txt"), QStringLiteral("d.txt.dvx")}));
        // Said once: the records are gone.
        EXPECT_FALSE(HasRecord(plain) || HasRecord(plain + QStringLiteral(".dvx")));
        // A second recovery pass over the same folder must report nothing, proving the records are
        // gone.
        host.interruptedWork = {};
        qel::BatchWalk(host).FinishInterruptedWork(dir.path());
        EXPECT_TRUE(host.interruptedWork.Text().isEmpty());
        QFile::remove(plain);
        QFile::remove(plain + QStringLiteral(".dvx"));
    }
}

// An Overwriting record with the plaintext moved to a numeric name; the decrypting run must
// restore e.txt with its data and leave 4.444, which no record names, as it is.
TEST_P(Interrupted, KilledAmongTheShreddersRenames) {
    const QByteArray data = Content(1500, 4);
    const QString plain = Make(QStringLiteral("e.txt"), data);
    EncryptedCopy(QStringLiteral("e.txt"), qel::WorkRecord::State::Overwriting);
    ASSERT_TRUE(QFile::rename(plain, PathOf(QStringLiteral("3.333"))));
    Make(QStringLiteral("4.444"), "a stranger's file of that name pattern");
    EXPECT_EQ(Run(false).finished, 1);
    EXPECT_EQ(Names(), (QStringList{QStringLiteral("4.444"), QStringLiteral("e.txt")}));
    EXPECT_EQ(Read(plain), data);
}

TEST_P(Interrupted, WorkAnotherRunIsDoingIsLeftAlone) {
    const QByteArray data = Content(1200, 6);
    const QString plain = Make(QStringLiteral("g.txt"), data);
    const QString output = EncryptedCopy(QStringLiteral("g.txt"), qel::WorkRecord::State::Shredding);
    // The descriptor holds the lock on the output as a live run would; while it is held, the
    // recovery must skip the file.
    qel::TNTHandle live(::open(QFile::encodeName(output).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(qel::LockWorkOutput(live.Get()));
    host.interruptedWork = {};
    qel::BatchWalk(host).FinishInterruptedWork(dir.path());
    EXPECT_EQ(host.interruptedWork.finished, 0);
    EXPECT_EQ(Read(plain), data);
    // Closing the descriptor releases the lock, so the next pass finishes the shredding and only
    // the encrypted file remains.
    live.Close();
    host.interruptedWork = {};
    qel::BatchWalk(host).FinishInterruptedWork(dir.path());
    EXPECT_EQ(host.interruptedWork.finished, 1);
    EXPECT_EQ(Names(), QStringList{QStringLiteral("g.txt.dvx")});
}

// Five ordinary files and one the owner may only read; full runs in both directions must leave six
// names and no record on any file.
TEST_P(Interrupted, AFinishedBatchLeavesNoRecords) {
    for (int i = 0; i < 5; ++i) Make(QStringLiteral("f%1").arg(i), Content(700, i));
    const QByteArray readOnly = "read-only";
    const QString locked = Make(QStringLiteral("ro"), readOnly);
    QFile::setPermissions(locked, QFile::ReadOwner);
    EXPECT_EQ(Run(true).finished, 0);
    EXPECT_EQ(Names().size(), 6);
    for (const QString& name : Names()) EXPECT_FALSE(HasRecord(PathOf(name))) << name.toStdString();
    EXPECT_EQ(Run(false).finished, 0);
    EXPECT_EQ(Names().size(), 6);
    for (const QString& name : Names()) EXPECT_FALSE(HasRecord(PathOf(name))) << name.toStdString();
    // The read-only file's content is unchanged after the round trip.
    EXPECT_EQ(Read(locked), readOnly);
    // One file at a time, without the queue, too.
    qel::FileProtection(host).EncryptWithLoadedKey(locked, true);
    EXPECT_FALSE(HasRecord(locked + QStringLiteral(".dvx")));
    EXPECT_EQ(Names().size(), 6);
}

TEST_P(Interrupted, UntouchedFilesOfAKilledBatchKeepTheirEdits) {
    // The batch's outputs are all written before the first plaintext is
    // shredded; killed at the second shred, the files after it were never
    // marked, and an edit made to one of them after the crash must survive.
    std::vector<QByteArray> data;
    // Each file gets distinct content so a mix-up between them would show in the final comparison.
    for (int i = 0; i < 6; ++i) {
        data.push_back(Content(2000, 40 + i));
        Make(QStringLiteral("n%1.txt").arg(i), data.back());
    }
    // Killed for real, in a child: nothing of the batch's clean-up runs.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int opens = 0;
        qel::TShredFile::SetFaultHookForTesting([&](qel::TShredFile::Step step, const QString&, int64_t, size_t) {
            // Counts the shredder's Open steps and kills the child at the second, after one
            // plaintext has been shredded.
            if (step == qel::TShredFile::Step::Open && ++opens == 2) ::raise(SIGKILL);
            return 0;
        });
        qel::TShredFile shredder(1, 0);
        qel::RemovalQueue queue(shredder);
        qel::BatchWalk(host).EncryptFolder(dir.path(), &shredder, &queue);
        queue.Flush();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from the signal; a normal exit would mean the hook never fired.
    ASSERT_TRUE(WIFSIGNALED(status));
    // Which files the batch reached, in its order.
    QStringList shredded, pending;
    // A plaintext still present was not yet shredded; the batch's order decides which, so the
    // lists are built from the disk.
    for (int i = 0; i < 6; ++i)
        (Exists(PathOf(QStringLiteral("n%1.txt").arg(i))) ? pending : shredded) << QStringLiteral("n%1.txt").arg(i);
    ASSERT_EQ(shredded.size(), 1);
    ASSERT_EQ(pending.size(), 5);
    // pending[0] was marked and about to be shredded; the others were not.
    QFile edited(PathOf(pending[3]));
    // Four bytes written at the start keep the size but change the content and times of one of the
    // unmarked files.
    ASSERT_TRUE(edited.open(QIODevice::ReadWrite));
    edited.write("EDIT"); // same size, new content
    edited.close();

    // The recovery must name only the edited file, keep its edit and its encrypted copy, and bring
    // every other file back to its original plaintext alone.
    const qel::InterruptedWorkReport report = Run(false);
    const QString kept = PathOf(pending[3]);
    ASSERT_EQ(report.messages.size(), 1) << report.Text().toStdString();
    EXPECT_TRUE(report.messages[0].contains(kept)) << report.Text().toStdString();
    EXPECT_TRUE(Read(kept).startsWith("EDIT"));
    EXPECT_TRUE(Exists(kept + QStringLiteral(".dvx")));
    // Everything else is in one form, and every file is whole.
    for (int i = 0; i < 6; ++i) {
        const QString name = QStringLiteral("n%1.txt").arg(i);
        if (PathOf(name) == kept) continue;
        EXPECT_FALSE(Exists(PathOf(name) + QStringLiteral(".dvx"))) << name.toStdString();
        EXPECT_EQ(Read(PathOf(name)), data[size_t(i)]) << name.toStdString();
    }
}

// The writer is a separate program started at the first overwrite; the shredding must fail with a
// message and the pair must later be joined back into data plus the appended line.
TEST_P(Interrupted, AFileAppendedToWhileShreddedIsPutTogetherAgain) {
    // An open-append-close writer opens the plaintext while the shredder
    // overwrites it: it waits for the shredder's lease, then appends after
    // the overwritten bytes.
    const QByteArray data = Content(5000, 12);
    const QString plain = Make(QStringLiteral("log.txt"), data);
    pid_t writer = -1;
    // Only the first Write step starts the writer; `writer` stays -1 until then, so later steps
    // return 0 at once.
    qel::TShredFile::SetFaultHookForTesting([&](qel::TShredFile::Step step, const QString& path, int64_t, size_t) {
        if (step != qel::TShredFile::Step::Write || writer >= 0) return 0;
        // Another program: a child that only inherited our descriptors
        // would hold the shredder's lease with them.
        const QByteArray file = QFile::encodeName(path);
        // sh receives the file path as $0 of the -c script, so the name is used as an argument and
        // never parsed as shell text.
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                        const_cast<char*>("printf 'appended line\\n' >> \"$0\""), const_cast<char*>(file.constData()),
                        nullptr};
        EXPECT_EQ(::posix_spawnp(&writer, "sh", nullptr, nullptr, argv, environ), 0);
        ::usleep(300 * 1000); // the writer waits on the lease by now
        return 0;
    });
    // CodeOf fills `message` with the failure's text and returns its code, which must be non-zero.
    QString message;
    {
        qel::TShredFile shredder(1, 0);
        qel::RemovalQueue queue(shredder);
        EXPECT_NE(CodeOf(
                      [&] {
                          qel::FileProtection(host).EncryptWithLoadedKey(plain, true, &shredder, &queue);
                          queue.Flush();
                      },
                      &message),
                  0u);
    }
    qel::TShredFile::SetFaultHookForTesting({});
    // The writer has to have been started and exited 0, so its append did reach the file.
    ASSERT_GT(writer, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const QString encrypted = plain + QStringLiteral(".dvx");
    // The message is exactly the one AppendedWhileShredded builds for this pair, including the
    // rejoin command on the encrypted file.
    EXPECT_EQ(message, qel::AppendedWhileShredded(plain, encrypted));
    EXPECT_TRUE(message.contains(QStringLiteral("dvx rejoin ") + encrypted));
    EXPECT_TRUE(Read(plain).endsWith("appended line\n"));
    // The file ends with the appended line while its start no longer holds the original bytes,
    // because it was overwritten before the append.
    EXPECT_FALSE(Read(plain).startsWith(data.left(100)));
    // Told once: the next run's recovery leaves the pair alone.
    host.interruptedWork = {};
    // Having said it once, the next run's recovery leaves the pair to the rejoin and reports
    // nothing.
    qel::BatchWalk(host).FinishInterruptedWork(dir.path());
    EXPECT_TRUE(host.interruptedWork.Text().isEmpty()) << host.interruptedWork.Text().toStdString();

    // Rejoin returns the plaintext's path and leaves the original content followed by the appended
    // line as the only file.
    EXPECT_EQ(qel::RejoinShreddedFile(host.key, encrypted), plain);
    EXPECT_EQ(Read(plain), data + "appended line\n");
    EXPECT_EQ(Names(), QStringList{QStringLiteral("log.txt")});
    // Nothing more to join: refused, and nothing changes.
    qel::FileProtection(host).EncryptFileInPlace(host.key, plain, false);
    // With the plaintext kept and freshly encrypted there is nothing to join, so the rejoin fails
    // and both names stay.
    EXPECT_NE(CodeOf([&] { qel::RejoinShreddedFile(host.key, encrypted); }), 0u);
    EXPECT_EQ(Names(), (QStringList{QStringLiteral("log.txt"), QStringLiteral("log.txt.dvx")}));
}

TEST_P(Interrupted, ADecryptedNameSwappedAtTheRemovalKeepsTheEncryptedFile) {
    // In a folder others may write, the plaintext's name is given to a link
    // between the check that it holds the decrypted file and the removal of
    // the encrypted one.
    const QByteArray data = Content(3000, 9);
    // The same swap is tried once for a single decryption and once through the removal queue.
    for (bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "through the queue" : "one file");
        const QString plain = Make(QStringLiteral("s.txt"), data);
        // With true the plaintext is removed, so only the encrypted file remains before the
        // decryption.
        qel::FileProtection(host).EncryptFileInPlace(host.key, plain, true);
        const QString encrypted = plain + QStringLiteral(".dvx");
        ASSERT_FALSE(Exists(plain));
        const QString moved = PathOf(QStringLiteral("moved away"));
        // Runs just before the encrypted file is removed: the decrypted file is moved away and a
        // symbolic link takes its name.
        qel::SetBeforeEncryptedRemovalHookForTesting([&](const QString&) {
            ASSERT_EQ(::rename(QFile::encodeName(plain).constData(), QFile::encodeName(moved).constData()), 0);
            ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(plain).constData()), 0);
        });
        QString decrypted, message;
        // In the one-file pass a null queue is passed; the queue still exists, so its Flush has
        // nothing to do.
        const uint32_t code = CodeOf(
            [&] {
                qel::TShredFile deletion(0, 0);
                qel::RemovalQueue queue(deletion);
                qel::FileProtection(host).DecryptFileInPlace(host.key, encrypted, decrypted, queued ? &queue : nullptr);
                queue.Flush();
            },
            &message);
        qel::SetBeforeEncryptedRemovalHookForTesting({});
        // The swap must turn into a sharing-violation failure and the message must say the
        // decrypted file was replaced.
        EXPECT_EQ(code, qel::syserr::kSharingViolation);
        EXPECT_TRUE(message.contains(QStringLiteral("another program replaced the decrypted file"))) << message.toStdString();
        // The encrypted file is back and whole; the link is left alone.
        ASSERT_TRUE(Exists(encrypted));
        // The link is neither followed nor removed; only then is it cleaned up along with the
        // moved file.
        EXPECT_TRUE(QFileInfo(plain).isSymLink());
        QFile::remove(plain);
        QFile::remove(moved);
        QString again;
        // After clean-up, an ordinary decryption of the kept encrypted file gives back the
        // original bytes.
        qel::FileProtection(host).DecryptFileInPlace(host.key, encrypted, again);
        EXPECT_EQ(Read(plain), data);
        QFile::remove(plain);
    }
}

// Each test runs once keeping records as attributes and once as journals, named by Mode.name.
INSTANTIATE_TEST_SUITE_P(Records, Interrupted, ::testing::Values(Mode{"attributes", false}, Mode{"journals", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The vectors of docs/work-records.md: the secret is the bytes 00..1f.
TEST(WorkRecordText, TagsAndStampsOfTheDocumentedVectors) {
    // The seal's secret is read from a file in a temporary folder, so no user secret is used or
    // changed.
    QTemporaryDir home;
    const QString secretFile = home.filePath(QStringLiteral("work-records.key"));
    {
        QFile f(secretFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        for (char b = 0; b < 32; ++b) f.write(&b, 1);
    }
    // The secret file is left with owner read and write permission only before the seal is pointed
    // at it.
    ASSERT_TRUE(QFile::setPermissions(secretFile, QFile::ReadOwner | QFile::WriteOwner));
    qel::WorkRecordSeal::SetSecretPathForTesting(secretFile);
    // Stamps and tags are compared with fixed strings, so any change to how they are computed
    // shows here.
    EXPECT_EQ(qel::WorkRecordSeal::Stamp(1797158369, 123456789, 1797158370, 500000000, 1000, false), "JxPNsyGc");
    EXPECT_EQ(qel::WorkRecordSeal::Tag(1000, 0x803, 0x1a2b3c, "es 1a2b3b 7d0 1a2b3c JxPNsyGc", false),
              "txf0HHQRZqIhOmjQ");
    EXPECT_EQ(qel::WorkRecordSeal::Stamp(1700000000, 0, 1700000001, 42, 0, false), "V79KSqNR");
    EXPECT_EQ(qel::WorkRecordSeal::Tag(0, 0x803, 0x9a, "dc 99 1000 9a V79KSqNR . orvQWERTY.dvx", false),
              "lMH-jWXBgNh8x-6p");

    // A record made here reads back as authentic, and as nothing else once
    // any of its fields changes.
    qel::WorkRecord r;
    // Chained assignments fill every field the record's text carries, for the tamper check that
    // follows.
    r.state = qel::WorkRecord::State::Overwriting;
    r.device = r.outputDevice = 0x803, r.inode = 0x1a2b3b, r.size = 2000, r.outputInode = 0x1a2b3c;
    r.mtimeSec = 1797158369, r.mtimeNsec = 123456789, r.ctimeSec = 1797158370, r.ctimeNsec = 500000000;
    r.owner = 1000, r.sourceName = QStringLiteral("a.txt");
    const QString output = QStringLiteral("/f/a.txt.dvx");
    const QByteArray text = r.Text(output);
    // The text begins with the version field, "3"; the loop below starts after it and its blank.
    ASSERT_TRUE(text.startsWith("3 "));
    const auto back = qel::WorkRecord::Parse(text, output, 0x803);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->authentic);
    EXPECT_EQ(back->state, qel::WorkRecord::State::Overwriting);
    // Each character after the version is flipped in turn: the result must either fail to parse or
    // fail the seal.
    for (qsizetype i = 2; i < text.size(); ++i) {
        if (text[i] == ' ') continue;
        QByteArray changed = text;
        changed[i] = changed[i] == 'a' ? 'b' : 'a';
        const auto forged = qel::WorkRecord::Parse(changed, output, 0x803);
        EXPECT_TRUE(!forged || !forged->authentic) << changed.constData();
    }
    // The same text checked for an output on another device no longer reads as authentic.
    EXPECT_FALSE(qel::WorkRecord::Parse(text, output, 0x804)->authentic); // another device
    // The secret path is reset so later tests use the default.
    qel::WorkRecordSeal::SetSecretPathForTesting({});
}

// Each case is written and read back: the text must parse, reproduce itself and still describe the
// source's recorded stat; `nameInText` says whether the source name has to be spelled out.
TEST(WorkRecordText, ReadsWhatItWritesAndRefusesNamesOutOfTheFolder) {
    struct Case {
        const char* what;
        bool encrypting;
        const char* output;
        uint64_t outputDevice;
        const char* source;
        bool nameInText;
    } cases[] = {
        {"encrypted beside its plaintext", true, "/f/a name with blanks.txt.dvx", 2049, "a name with blanks.txt", false},
        {"decrypted beside its encrypted file", false, "/f/a.txt", 2049, "a.txt.dvx", false},
        {"encrypted name", true, "/f/orvQWERTY.dvx", 2049, "a b.txt", true},
        {"an output without the suffix", true, "/f/a.txt", 2049, "a.txt", true},
        {"source on another device", true, "/f/a.txt.dvx", 7, "a.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qel::WorkRecord r;
        r.encrypting = c.encrypting;
        r.state = c.encrypting ? qel::WorkRecord::State::Shredding : qel::WorkRecord::State::Complete;
        // A negative mtime and a size of 1 MiB check that signed and large values come through
        // parsing.
        r.device = 2049, r.inode = 123456789, r.size = 1 << 20, r.mtimeSec = -86400, r.mtimeNsec = 999;
        r.outputInode = 42, r.outputDevice = c.outputDevice;
        r.sourceName = QString::fromUtf8(c.source);
        const QString output = QString::fromUtf8(c.output);
        const QByteArray text = r.Text(output);
        EXPECT_EQ(text.contains(c.source), c.nameInText) << text.constData();
        const auto back = qel::WorkRecord::Parse(text, output, c.outputDevice);
        ASSERT_TRUE(back) << text.constData();
        EXPECT_EQ(back->Text(output), text);
        EXPECT_EQ(back->sourceName, r.sourceName);
        EXPECT_EQ(back->device, r.device);
        // A stat built from the record's own fields must satisfy Describes after the round trip.
        EXPECT_TRUE(back->Describes([&] {
            struct stat st {};
            st.st_dev = dev_t(r.device), st.st_ino = r.inode, st.st_size = r.size;
            st.st_mtim = {r.mtimeSec, r.mtimeNsec};
            return st;
        }()));
    }

    // A small file's record stays within what ext4 keeps inside the inode.
    qel::WorkRecord small;
    // Values near the top of each field's range give the longest text a small file's record can
    // have.
    small.state = qel::WorkRecord::State::Shredding;
    small.device = small.outputDevice = 65024, small.inode = 0xffffffff, small.size = 4096;
    small.mtimeSec = 1797158369, small.mtimeNsec = 999999999, small.outputInode = 0xfffffffe;
    small.sourceName = QStringLiteral("quarterly report.xlsx");
    EXPECT_LE(small.Text(QStringLiteral("/home/u/quarterly report.xlsx.dvx")).size(), 56);

    // The text of earlier versions still reads.
    const auto first = qel::WorkRecord::Parse("1 decrypt complete 2049 123 4096 1700000000 999 42 a b.txt.dvx",
                                              QStringLiteral("/f/a b.txt"), 2049);
    // Version 1 text still parses, and its source name keeps its blank.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sourceName, QStringLiteral("a b.txt.dvx"));
    EXPECT_EQ(first->inode, 123u);

    // Each text must be refused: a parent-folder name, a direction or state that doesn't fit, a
    // non-numeric, missing or out-of-place field, a trailing blank or an unknown version.
    for (const char* bad : {"1 encrypt shredding 1 2 3 4 5 6 ../x", "1 encrypt shredding 1 2 3 4 5 6 ..",
                            "1 decrypt shredding 1 2 3 4 5 6 x", "1 encrypt complete 1 2 3 4 5 6 x",
                            "2 encrypt writing 1 2 3 4 5 6 x", "1 encrypt writing 1 2 3 4 5 x 6",
                            "1 encrypt writing 1 2 3 4 5 6 ", "2 es 1 2 3 4 5 . ../x", "2 es 1 2 3 4 5 . ..",
                            "2 ds 1 2 3 4 5", "2 ec 1 2 3 4 5", "2 ew 1 2 3 4 g", "2 ew 1 2 3 4", "2 ew 1 2 3 4 5 ",
                            "2 ew 1 2 3 4 5 . ", "2 ew 1 2 3 4 5 x", "3 ew 1 2 3 4 5"})
        EXPECT_FALSE(qel::WorkRecord::Parse(bad, QStringLiteral("/f/x.dvx"), 1)) << bad;
    // An encryption's output without the suffix names no source.
    EXPECT_FALSE(qel::WorkRecord::Parse("2 ew 1 2 3 4 5", QStringLiteral("/f/x"), 1));
    // "2 ew 1 2 3 4 5" is refused for the output /f/x but accepted for /f/x.dvx.
    EXPECT_TRUE(qel::WorkRecord::Parse("2 ew 1 2 3 4 5", QStringLiteral("/f/x.dvx"), 1));
}

} // namespace
