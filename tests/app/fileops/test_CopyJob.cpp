// The copy and move job: what arrives and with which name, what is never
// overwritten or left half-written, and what a cancel or a failure leaves.

#include "FileFixture.h"

#include "fileops/CopyJob.h"
#include "platform/WorkFiles.h"

#include <qel/SystemError.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

using qel::CopyJob;
using Collision = CopyJob::Collision;
using Outcome = CopyJob::Outcome;

namespace {

class CopyJobTest : public FileFixture {
protected:
    // Starts the job and blocks in wait() before reading outcome(), so every test that uses this
    // helper sees the result of a finished job; the killed-job test calls run() directly instead.
    Outcome Run(CopyJob& job) {
        job.start();
        job.wait();
        return job.outcome();
    }
    // Resolves each relative source and the target through PathOf. renameOnCollision defaults to
    // false, so a collision with no askCollision handler keeps the existing file, as the "silent"
    // case shows.
    Outcome Copy(const QStringList& relativeSources, const QString& relativeTarget, bool renameOnCollision = false) {
        QStringList sources;
        for (const QString& s : relativeSources)
            sources.append(PathOf(s));
        CopyJob job(CopyJob::Operation::Copy, sources, PathOf(relativeTarget));
        job.setRenameOnCollision(renameOnCollision);
        return Run(job);
    }
    // st_mtim carries nanoseconds, which the tests compare separately from seconds.
    static timespec MTime(const QString& path) { return Stat(path).st_mtim; }
    static void SetTimes(const QString& path, time_t seconds, long nanoseconds) {
        // utimensat takes access time first and modification time second, so the mtime becomes
        // seconds + 10 and nanoseconds + 1. For example, SetTimes(path, 1300000000, 11) leaves an
        // mtime nanosecond field of 12, which the cross-file-system move checks.
        // AT_SYMLINK_NOFOLLOW applies the times to a link itself rather than to its target.
        const timespec times[2] = {{seconds, nanoseconds}, {seconds + 10, nanoseconds + 1}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Work files that a copy leaves behind would show up here.
    QStringList Leftovers(const QString& relative) const {
        QStringList found;
        // Only names ending in ".part" count, so a named work file is recognized by that suffix
        // alone.
        for (const QString& n : Names(relative))
            if (n.endsWith(QLatin1String(".part"))) found.append(n);
        return found;
    }
};

TEST_F(CopyJobTest, CopiesFilesFoldersAndLinksWithTheirContentModeAndTimes) {
    const QByteArray big = Content(3 * 1024 * 1024 + 17, 3);
    Make("src/a.txt", "alpha");
    Make("src/sub/b.bin", big);
    Make("src/sub/deeper/c", "");
    // The link text is the relative "b.bin". The check below expects it to resolve inside dst, so
    // the text must be copied as it is and not pointed back into src.
    ASSERT_EQ(::symlink("b.bin", QFile::encodeName(PathOf("src/sub/link")).constData()), 0);
    // A dangling link must still arrive as a link, although following it would fail.
    ASSERT_EQ(::symlink("/nonexistent/elsewhere", QFile::encodeName(PathOf("src/sub/dangling")).constData()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(PathOf("src/a.txt")).constData(), 0640), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(PathOf("src/sub")).constData(), 0750), 0);
    SetTimes(PathOf("src/a.txt"), 1000000000, 123456789);
    SetTimes(PathOf("src/sub/b.bin"), 1100000000, 5);
    // A folder's times can match only if the job sets them after writing the folder's entries,
    // because adding entries to a directory updates its mtime.
    SetTimes(PathOf("src/sub"), 1200000000, 7);
    QDir().mkpath(PathOf("dst"));

    CopyJob job(CopyJob::Operation::Copy, {PathOf("src/a.txt"), PathOf("src/sub")}, PathOf("dst"));
    CopyJob::Progress last;
    // The counter is atomic since onFinished may run on the job's own thread. The test expects
    // exactly one call.
    std::atomic<int> finishedCalls{0};
    job.onProgress = [&](const CopyJob::Progress& p) { last = p; };
    job.onFinished = [&] { ++finishedCalls; };
    ASSERT_EQ(Run(job), Outcome::Done);
    EXPECT_EQ(finishedCalls.load(), 1);
    // placed() lists the top-level items in source order, not the files inside them.
    EXPECT_EQ(job.placed(), (QStringList{PathOf("dst/a.txt"), PathOf("dst/sub")}));

    EXPECT_EQ(Read(PathOf("dst/a.txt")), "alpha");
    EXPECT_EQ(Read(PathOf("dst/sub/b.bin")), big);
    EXPECT_TRUE(QFileInfo(PathOf("dst/sub/deeper/c")).isFile());
    EXPECT_EQ(QFileInfo(PathOf("dst/sub/link")).symLinkTarget(), PathOf("dst/sub/b.bin"));
    EXPECT_TRUE(S_ISLNK(Stat(PathOf("dst/sub/dangling")).st_mode));
    EXPECT_EQ(Stat(PathOf("dst/a.txt")).st_mode & 07777, 0640u);
    EXPECT_EQ(Stat(PathOf("dst/sub")).st_mode & 07777, 0750u);
    for (const char* p : {"a.txt", "sub/b.bin", "sub"}) {
        const timespec from = MTime(PathOf(QStringLiteral("src/") + p)), to = MTime(PathOf(QStringLiteral("dst/") + p));
        EXPECT_EQ(from.tv_sec, to.tv_sec) << p;
        EXPECT_EQ(from.tv_nsec, to.tv_nsec) << p;
    }
    // The originals stay, and no work file is left anywhere.
    EXPECT_EQ(Read(PathOf("src/sub/b.bin")), big);
    EXPECT_EQ(Leftovers("dst"), QStringList());
    EXPECT_EQ(Leftovers("dst/sub"), QStringList());
    // There are five non-folder entries: a.txt, b.bin, c, link and dangling. The byte total is
    // big.size() for b.bin plus 5 for "alpha"; c is empty and the links add nothing.
    EXPECT_EQ(last.filesTotal, 5u);
    EXPECT_EQ(last.filesDone, 5u);
    EXPECT_EQ(last.bytesTotal, uint64_t(big.size() + 5));
    EXPECT_EQ(last.bytesDone, last.bytesTotal);
}

TEST_F(CopyJobTest, CopiesIntoTheSameFolderTakeTheFirstFreeNumberedName) {
    struct Case {
        const char* existing;
        bool folder;
        QStringList expected; // after two pastes
    };
    // The number goes before the last suffix only, so "archive.tar.gz" becomes "archive.tar
    // (2).gz". A name with only a leading dot and a folder name get the number at the end, so a
    // dot inside a folder name is not treated as a suffix.
    const Case cases[] = {
        {"a.txt", false, {"a (2).txt", "a (3).txt", "a.txt"}},
        {"archive.tar.gz", false, {"archive.tar (2).gz", "archive.tar (3).gz", "archive.tar.gz"}},
        {".hidden", false, {".hidden", ".hidden (2)", ".hidden (3)"}},
        {"noext", false, {"noext", "noext (2)", "noext (3)"}},
        {"my.folder", true, {"my.folder", "my.folder (2)", "my.folder (3)"}},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, indexed by its position in the array, so one case's
        // copies never meet another's.
        const QString folder = QStringLiteral("same-") + QString::number(&c - cases);
        const QString item = folder + u'/' + QLatin1String(c.existing);
        if (c.folder)
            Make(item + QStringLiteral("/inside"), "in");
        else
            Make(item, "original");
        // Two pastes of the same item into its own folder give "(2)" and then "(3)".
        ASSERT_EQ(Copy({item}, folder, true), Outcome::Done) << c.existing;
        ASSERT_EQ(Copy({item}, folder, true), Outcome::Done) << c.existing;
        QStringList names = Names(folder);
        // Both lists are sorted, so the order in which Names returns entries does not matter.
        std::sort(names.begin(), names.end());
        QStringList expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected) << c.existing;
        if (!c.folder) {
            EXPECT_EQ(Read(PathOf(item)), "original");
        }
    }
    // A gap is filled first.
    Make("gap/x.txt", "x");
    // "(3)" exists and "(2)" is free, so the copy takes "(2)", the lowest free number, not one
    // past the highest.
    Make("gap/x (3).txt", "3");
    ASSERT_EQ(Copy({"gap/x.txt"}, "gap", true), Outcome::Done);
    EXPECT_EQ(Read(PathOf("gap/x (2).txt")), "x");
    EXPECT_EQ(Read(PathOf("gap/x (3).txt")), "3");
}

TEST_F(CopyJobTest, AnExistingNameInTheTargetIsReplacedSkippedOrStopsAsAnswered) {
    struct Case {
        const char* name;
        QList<Collision> answers; // one per question, in order
        Outcome outcome;
        QByteArray first, second; // dst/one.txt and dst/two.txt afterwards
        int questions;
    };
    // ReplaceAll and SkipAll answer for both files at once, so only one question is asked. Stop
    // ends the job as Cancelled with both old files untouched.
    const Case cases[] = {
        {"replace", {Collision::Replace, Collision::Replace}, Outcome::Done, "new1", "new2", 2},
        {"skip", {Collision::Skip, Collision::Skip}, Outcome::Done, "old1", "old2", 2},
        {"replace one, skip one", {Collision::Replace, Collision::Skip}, Outcome::Done, "new1", "old2", 2},
        {"replace all", {Collision::ReplaceAll}, Outcome::Done, "new1", "new2", 1},
        {"skip all", {Collision::SkipAll}, Outcome::Done, "old1", "old2", 1},
        {"stop", {Collision::Stop}, Outcome::Cancelled, "old1", "old2", 1},
    };
    for (const Case& c : cases) {
        const QString base = QLatin1String(c.name);
        Make(base + "/src/one.txt", "new1");
        Make(base + "/src/two.txt", "new2");
        Make(base + "/dst/one.txt", "old1");
        Make(base + "/dst/two.txt", "old2");
        CopyJob job(CopyJob::Operation::Copy, {PathOf(base + "/src/one.txt"), PathOf(base + "/src/two.txt")},
                    PathOf(base + "/dst"));
        int asked = 0;
        job.askCollision = [&](const QString& existing) {
            EXPECT_TRUE(existing.startsWith(PathOf(base + "/dst/")));
            // QList::value returns Stop once the answers run out, so an unexpected extra question
            // ends the job and shows up in the question count.
            return c.answers.value(asked++, Collision::Stop);
        };
        EXPECT_EQ(Run(job), c.outcome) << c.name;
        EXPECT_EQ(asked, c.questions) << c.name;
        EXPECT_EQ(Read(PathOf(base + "/dst/one.txt")), c.first) << c.name;
        EXPECT_EQ(Read(PathOf(base + "/dst/two.txt")), c.second) << c.name;
        // No extra names may appear, neither numbered copies nor work files.
        EXPECT_EQ(Names(base + "/dst"), (QStringList{"one.txt", "two.txt"})) << c.name;
    }

    // Nobody to ask: nothing is overwritten.
    Make("silent/src/f", "new");
    // Without a handler and without renaming, the existing file stays and the job still reports
    // Done.
    Make("silent/dst/f", "old");
    EXPECT_EQ(Copy({"silent/src/f"}, "silent/dst"), Outcome::Done);
    EXPECT_EQ(Read(PathOf("silent/dst/f")), "old");

    // A folder meets a folder by merging; a file never replaces a folder.
    Make("merge/src/d/new.txt", "n");
    Make("merge/dst/d/old.txt", "o");
    EXPECT_EQ(Copy({"merge/src/d"}, "merge/dst"), Outcome::Done);
    EXPECT_EQ(Names("merge/dst/d"), (QStringList{"new.txt", "old.txt"}));
    // The source d is a file while the target d is a folder. The job fails with kFileExists
    // without asking, so the Replace answer never gets a chance to remove the folder.
    Make("kind/src/d", "a file");
    Make("kind/dst/d/keep.txt", "k");
    CopyJob job(CopyJob::Operation::Copy, {PathOf("kind/src/d")}, PathOf("kind/dst"));
    bool asked = false;
    job.askCollision = [&](const QString&) {
        asked = true;
        return Collision::Replace;
    };
    EXPECT_EQ(Run(job), Outcome::Failed);
    EXPECT_FALSE(asked);
    EXPECT_EQ(job.errorCode(), qel::syserr::kFileExists);
    EXPECT_EQ(Read(PathOf("kind/dst/d/keep.txt")), "k");
}

TEST_F(CopyJobTest, AFileIsNeverWrittenOntoItself) {
    Make("real/a.txt", "precious");
    ASSERT_EQ(::symlink(QFile::encodeName(PathOf("real")).constData(), QFile::encodeName(PathOf("alias")).constData()),
              0);
    // The same folder under another spelling: the copy gets a new name.
    ASSERT_EQ(Copy({"real/a.txt"}, "alias"), Outcome::Done);
    EXPECT_EQ(Read(PathOf("real/a.txt")), "precious");
    EXPECT_EQ(Read(PathOf("real/a (2).txt")), "precious");

    // Moving onto itself has nothing to do.
    CopyJob move(CopyJob::Operation::Move, {PathOf("real/a.txt")}, PathOf("alias"));
    // A move whose target resolves to the source's own folder reports Done and changes nothing;
    // Names still shows both files.
    EXPECT_EQ(Run(move), Outcome::Done);
    EXPECT_EQ(Read(PathOf("real/a.txt")), "precious");
    EXPECT_EQ(Names("real"), (QStringList{"a (2).txt", "a.txt"}));
}

TEST_F(CopyJobTest, AFolderCannotGoInsideItself) {
    Make("tree/sub/f", "f");
    for (const char* target : {"tree", "tree/sub"}) {
        for (CopyJob::Operation op : {CopyJob::Operation::Copy, CopyJob::Operation::Move}) {
            // Both the folder itself and its subfolder are refused as targets, for copy and for
            // move alike, each with kInvalidParameter.
            CopyJob job(op, {PathOf("tree")}, PathOf(target));
            EXPECT_EQ(Run(job), Outcome::Failed) << target;
            EXPECT_EQ(job.errorCode(), qel::syserr::kInvalidParameter);
        }
    }
    // Nothing was created, neither a numbered copy nor a nested copy.
    EXPECT_EQ(Names("tree"), QStringList{"sub"});
    EXPECT_EQ(Names("tree/sub"), QStringList{"f"});
}

TEST_F(CopyJobTest, AMoveWithinOneFileSystemRenamesWithoutCopying) {
    Make("from/file.txt", "f");
    Make("from/folder/inner/deep.txt", "d");
    QDir().mkpath(PathOf("to"));
    // The inodes are taken before the move. Equal inodes afterwards prove a rename rather than a
    // copy and delete.
    const ino_t fileInode = Stat(PathOf("from/file.txt")).st_ino;
    const ino_t folderInode = Stat(PathOf("from/folder")).st_ino;
    CopyJob job(CopyJob::Operation::Move, {PathOf("from/file.txt"), PathOf("from/folder")}, PathOf("to"));
    ASSERT_EQ(Run(job), Outcome::Done);
    EXPECT_EQ(Names("from"), QStringList());
    EXPECT_EQ(Stat(PathOf("to/file.txt")).st_ino, fileInode);
    EXPECT_EQ(Stat(PathOf("to/folder")).st_ino, folderInode);
    EXPECT_EQ(Read(PathOf("to/folder/inner/deep.txt")), "d");

    // Moving into a folder that already has the folder merges, and the
    // emptied source goes.
    Make("again/folder/more.txt", "m");
    // to/folder already exists, so the move merges more.txt into it and then removes the emptied
    // again/folder.
    CopyJob merge(CopyJob::Operation::Move, {PathOf("again/folder")}, PathOf("to"));
    ASSERT_EQ(Run(merge), Outcome::Done);
    EXPECT_EQ(Names("to/folder"), (QStringList{"inner", "more.txt"}));
    EXPECT_EQ(Names("again"), QStringList());
}

TEST_F(CopyJobTest, AMoveAcrossFileSystemsCopiesThenRemovesTheOriginals) {
    const QString other = QStringLiteral("/dev/shm");
    // /dev/shm serves as the second file system only when its st_dev differs from the test
    // folder's. Otherwise the test is skipped.
    if (!QFileInfo(other).isDir() || Stat(other).st_dev == Stat(PathOf(".")).st_dev)
        GTEST_SKIP() << "no second file system to move to";
    QTemporaryDir far(other + QStringLiteral("/copyjob-XXXXXX"));
    ASSERT_TRUE(far.isValid());
    Make("across/folder/a.bin", Content(200000, 9));
    Make("across/folder/sub/b.txt", "b");
    SetTimes(PathOf("across/folder/a.bin"), 1300000000, 11);
    CopyJob job(CopyJob::Operation::Move, {PathOf("across/folder")}, far.path());
    ASSERT_EQ(Run(job), Outcome::Done);
    EXPECT_FALSE(Exists(PathOf("across/folder")));
    EXPECT_EQ(Read(far.filePath("folder/a.bin")), Content(200000, 9));
    EXPECT_EQ(Read(far.filePath("folder/sub/b.txt")), "b");
    // 12 is the 11 given to SetTimes plus one, so the mtime survives the copy across devices.
    EXPECT_EQ(MTime(far.filePath("folder/a.bin")).tv_nsec, 12);
}

TEST_F(CopyJobTest, ACancelLeavesNoPartialFile) {
    const QByteArray big = Content(6 * 1024 * 1024, 5);
    Make("c/src/big.bin", big);
    Make("c/src/after.txt", "later");
    QDir().mkpath(PathOf("c/dst"));
    for (CopyJob::Operation op : {CopyJob::Operation::Copy, CopyJob::Operation::Move}) {
        // The same sources are used for both operations. The move runs after the cancelled copy,
        // on whatever that copy left in place.
        CopyJob job(op, {PathOf("c/src/big.bin"), PathOf("c/src/after.txt")}, PathOf("c/dst"));
        // Only the copy path writes in pieces; a move across file systems
        // would too, a rename here does not.
        job.onProgress = [&](const CopyJob::Progress& p) {
            // The cancel comes from inside the progress callback as soon as any bytes are
            // reported.
            if (p.bytesDone > 0) job.cancel();
        };
        job.start();
        job.wait();
        // Only the copy's outcome is checked. A rename within one file system may finish before
        // any progress report with bytes arrives.
        if (op == CopyJob::Operation::Copy) {
            EXPECT_EQ(job.outcome(), Outcome::Cancelled);
            // An empty dst means no partial big.bin, no work file and no after.txt.
            EXPECT_EQ(Names("c/dst"), QStringList());
            EXPECT_EQ(job.placed(), QStringList());
        }
    }
    // Whatever happened, each file is whole in exactly one place or both.
    for (const char* name : {"big.bin", "after.txt"}) {
        const QString src = PathOf(QStringLiteral("c/src/") + name), dst = PathOf(QStringLiteral("c/dst/") + name);
        EXPECT_TRUE(Exists(src) || Exists(dst)) << name;
    }
    // Whichever copy of big.bin exists must hold the full content.
    for (const char* where : {"c/dst/big.bin", "c/src/big.bin"}) {
        if (Exists(PathOf(where))) {
            EXPECT_EQ(Read(PathOf(where)), big) << where;
        }
    }
}

TEST_F(CopyJobTest, WrittenHoldsOnlyWhatTheJobPutInPlace) {
    // A folder merged into one of the same name, one file kept by the user,
    // one replaced, one new, and a link.
    Make("w/src/d/kept.txt", "new kept");
    Make("w/src/d/replaced.txt", "new replaced");
    Make("w/src/d/fresh.txt", "fresh");
    ASSERT_EQ(::symlink("fresh.txt", QFile::encodeName(PathOf("w/src/d/link")).constData()), 0);
    Make("w/dst/d/kept.txt", "old kept");
    Make("w/dst/d/replaced.txt", "old replaced");
    Make("w/dst/d/theirs.txt", "theirs");
    CopyJob job(CopyJob::Operation::Copy, {PathOf("w/src/d")}, PathOf("w/dst"));
    // The job skips kept.txt and replaces every other colliding entry.
    job.askCollision = [&](const QString& existing) {
        return existing.endsWith(QLatin1String("kept.txt")) ? Collision::Skip : Collision::Replace;
    };
    ASSERT_EQ(Run(job), Outcome::Done);
    // The merged folder is placed, but only the files written are its copies.
    EXPECT_EQ(job.placed(), QStringList{PathOf("w/dst/d")});
    QStringList copies;
    for (const qel::WrittenEntry& w : job.written()) {
        copies.append(w.copy);
        // Each copy sits at the same relative path below dst as its original does below src.
        EXPECT_EQ(w.copy.mid(PathOf("w/dst").size()), w.original.mid(PathOf("w/src").size()));
        // The original as the job read it.
        EXPECT_EQ(w.device, uint64_t(Stat(w.original).st_dev)) << qPrintable(w.original);
        EXPECT_EQ(w.inode, uint64_t(Stat(w.original).st_ino)) << qPrintable(w.original);
    }
    std::sort(copies.begin(), copies.end());
    // The skipped kept.txt, the user's theirs.txt and the merged folder itself are absent from
    // written(). Only the three entries the job actually wrote appear.
    EXPECT_EQ(copies,
              (QStringList{PathOf("w/dst/d/fresh.txt"), PathOf("w/dst/d/link"), PathOf("w/dst/d/replaced.txt")}));

    // A move within one file system renames whole entries.
    Make("w/from/folder/in.txt", "in");
    CopyJob move(CopyJob::Operation::Move, {PathOf("w/from/folder")}, PathOf("w/dst"));
    // The inode is read before the move; a rename keeps it.
    const ino_t inode = Stat(PathOf("w/from/folder")).st_ino;
    ASSERT_EQ(Run(move), Outcome::Done);
    // A whole-folder rename yields one written entry, not one per file inside.
    ASSERT_EQ(move.written().size(), 1);
    EXPECT_EQ(move.written().constFirst().copy, PathOf("w/dst/folder"));
    EXPECT_EQ(move.written().constFirst().inode, uint64_t(inode));
}

TEST_F(CopyJobTest, ACancelledMoveAcrossFileSystemsKeepsTheSourceWhole) {
    const QString other = QStringLiteral("/dev/shm");
    if (!QFileInfo(other).isDir() || Stat(other).st_dev == Stat(PathOf(".")).st_dev)
        GTEST_SKIP() << "no second file system to move to";
    QTemporaryDir far(other + QStringLiteral("/copyjob-XXXXXX"));
    ASSERT_TRUE(far.isValid());
    const QByteArray big = Content(6 * 1024 * 1024, 8);
    Make("x/big.bin", big);
    CopyJob job(CopyJob::Operation::Move, {PathOf("x/big.bin")}, far.path());
    // Stopped in the middle of the file, after its first piece.
    job.onProgress = [&](const CopyJob::Progress& p) {
        // The cancel happens only while the file is partly copied, never after its last byte.
        if (p.bytesDone > 0 && p.bytesDone < uint64_t(big.size())) job.cancel();
    };
    ASSERT_EQ(Run(job), Outcome::Cancelled);
    EXPECT_EQ(Read(PathOf("x/big.bin")), big);
    // Neither the file nor its work file is there.
    EXPECT_EQ(QDir(far.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList());
    EXPECT_TRUE(job.written().isEmpty());
}

// Failures, a pipe and the error details the job reports.
TEST_F(CopyJobTest, FailuresAndSpecialFiles) {
    // A source that is gone.
    QDir().mkpath(PathOf("f/dst"));
    CopyJob missing(CopyJob::Operation::Copy, {PathOf("f/none.txt")}, PathOf("f/dst"));
    EXPECT_EQ(Run(missing), Outcome::Failed);
    EXPECT_EQ(missing.errorCode(), qel::syserr::kFileNotFound);
    // The error message must name the missing source path.
    EXPECT_TRUE(missing.errorMessage().contains(PathOf("f/none.txt")));

    // A target folder that is gone.
    Make("f/a.txt", "a");
    CopyJob nowhere(CopyJob::Operation::Copy, {PathOf("f/a.txt")}, PathOf("f/no-such-folder"));
    EXPECT_EQ(Run(nowhere), Outcome::Failed);
    // A missing target folder reports kPathNotFound, a different code from a missing source.
    EXPECT_EQ(nowhere.errorCode(), qel::syserr::kPathNotFound);

    // A pipe is left alone instead of waiting forever for a writer.
    Make("p/src/plain.txt", "p");
    // Opening a FIFO for reading blocks until a writer appears, so the job must skip it. The
    // folder copy still ends as Done with only plain.txt.
    ASSERT_EQ(::mkfifo(QFile::encodeName(PathOf("p/src/pipe")).constData(), 0600), 0);
    QDir().mkpath(PathOf("p/dst"));
    ASSERT_EQ(Copy({"p/src"}, "p/dst"), Outcome::Done);
    EXPECT_EQ(Names("p/dst/src"), QStringList{"plain.txt"});
}

// A paste killed in the middle of a file, in a child process: where the
// file system has unnamed files, nothing of the copy is left; elsewhere its
// work file is, and the next job into the folder takes it away. Either way
// a replaced file stays as it was until the copy is whole.
TEST_F(CopyJobTest, AKilledJobLeavesNoWorkFileOnceTheNextJobRan) {
    struct Case {
        const char* name;
        bool namedWorkFiles;
        bool replacing;
    };
    const Case cases[] = {
        {"unnamed, new file", false, false},
        {"unnamed, replacing", false, true},
        {"named, new file", true, false},
        {"named, replacing", true, true},
    };
    const QByteArray big = Content(6 * 1024 * 1024, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = QStringLiteral("kill-") + QString::number(&c - cases);
        Make(folder + QStringLiteral("/src/big.bin"), big);
        if (c.replacing) Make(folder + QStringLiteral("/dst/big.bin"), "the older copy");
        QDir().mkpath(PathOf(folder + QStringLiteral("/dst")));
        const QStringList sources{PathOf(folder + QStringLiteral("/src/big.bin"))};
        const QString target = PathOf(folder + QStringLiteral("/dst"));

        // The mode is set before fork, so the child inherits it. It is reset at the end of each
        // case.
        qel::UseNamedWorkFilesForTesting(c.namedWorkFiles);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child runs the job synchronously with run(), on its own thread, so the kill
            // lands inside the copy.
            CopyJob job(CopyJob::Operation::Copy, sources, target);
            job.askCollision = [](const QString&) { return Collision::Replace; };
            job.onProgress = [](const CopyJob::Progress& p) {
                // SIGKILL at 2 MiB stops the process in the middle of the 6 MiB file, where no
                // cleanup code can run.
                if (p.bytesDone >= 2 * 1024 * 1024) ::raise(SIGKILL);
            };
            job.run();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the copy was not killed";

        const QStringList before = c.replacing ? QStringList{"big.bin"} : QStringList();
        if (c.namedWorkFiles) {
            // With named work files, exactly one ".part" file is left behind.
            EXPECT_EQ(Leftovers(folder + QStringLiteral("/dst")).size(), 1);
        } else {
            // With unnamed work files, dst holds only what was there before the killed copy.
            EXPECT_EQ(Names(folder + QStringLiteral("/dst")), before);
        }
        if (c.replacing) {
            // The older file is unchanged, so the killed copy never replaced it while incomplete.
            EXPECT_EQ(Read(target + QStringLiteral("/big.bin")), "the older copy");
        }

        // The paste again, as the user would.
        CopyJob again(CopyJob::Operation::Copy, sources, target);
        again.askCollision = [](const QString&) { return Collision::Replace; };
        EXPECT_EQ(Run(again), Outcome::Done);
        // The second paste removes the leftover work file and leaves only the whole big.bin.
        EXPECT_EQ(Names(folder + QStringLiteral("/dst")), QStringList{"big.bin"});
        EXPECT_EQ(Read(target + QStringLiteral("/big.bin")), big);
        qel::UseNamedWorkFilesForTesting(false);
    }
}

// Only work names that nobody holds go: a job running in the folder keeps
// its lock on its own, and names of the user's that merely look alike stay.
TEST_F(CopyJobTest, OnlyAbandonedWorkFilesAreRemoved) {
    Make("sweep/src/new.txt", "new");
    // Each kept name differs in form from the two that get removed. ".held..." is locked,
    // ".notes.part" has no number, "visible..." has no leading dot, and ".short.123.part" has a
    // shorter number.
    const QStringList kept{".held.0123abcd.part", ".notes.part", "visible.0123abcd.part", ".short.123.part"};
    for (const QString& name : kept)
        Make(QStringLiteral("sweep/dst/") + name, "mine");
    Make("sweep/dst/.abandoned.txt.89abcdef.part", "half");
    // A work file inside a folder that the job merges into is swept as well.
    Make("sweep/dst/merged/.inner.txt.00000000.part", "half");
    Make("sweep/src/merged/x.txt", "x");
    const int held = ::open(QFile::encodeName(PathOf("sweep/dst/.held.0123abcd.part")).constData(), O_RDONLY);
    ASSERT_GE(held, 0);
    // An exclusive flock held by this process marks the file as in use, so the job's sweep must
    // leave it.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_EQ(Copy({"sweep/src/new.txt", "sweep/src/merged"}, "sweep/dst"), Outcome::Done);
    ::close(held);
    QStringList expected = kept;
    expected << "merged" << "new.txt";
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names("sweep/dst"), expected);
    // The merged folder keeps only x.txt, since its abandoned work file is gone.
    EXPECT_EQ(Names("sweep/dst/merged"), QStringList{"x.txt"});
}

} // namespace
