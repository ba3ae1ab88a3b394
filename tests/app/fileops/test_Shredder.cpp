// The shredder, the Delete command's collection and removal, and the
// removal of a secure move's originals.

#include "FileFixture.h"

#include "core/QelException.h"
#include "fileops/CopyJob.h"
#include "fileops/Deletion.h"
#include "fileops/TShredFile.h"
#include "platform/DeferredRelease.h"

#include <QDir>

#include <unistd.h>

#include <functional>

#include <set>
#include <vector>

namespace {

using qel::TShredFile;

struct Recorded {
    TShredFile::Step step;
    QString path;
    int64_t offset;
    size_t length;
};

class Shredder : public FileFixture {
protected:
    void SetUp() override {
        TShredFile::SetFaultHookForTesting(
            [this](TShredFile::Step step, const QString& path, int64_t offset, size_t len) {
                calls.push_back({step, path, offset, len});
                if (step == TShredFile::Step::Delete) atDelete = Read(path);
                return 0;
            });
    }
    void TearDown() override { TShredFile::SetFaultHookForTesting({}); }
    std::vector<Recorded> Of(TShredFile::Step step) const {
        std::vector<Recorded> out;
        for (const auto& c : calls)
            if (c.step == step) out.push_back(c);
        return out;
    }
    // A second name of the same file keeps its blocks reachable after the
    // shredder removed the first, so the overwritten content can be read.
    QString KeepInode(const QString& path) {
        const QString link = PathOf(QStringLiteral("inode-keeper"));
        EXPECT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0);
        return link;
    }

    std::vector<Recorded> calls;
    // The content of the file just before its deletion: what the overwriting left.
    QByteArray atDelete;
};

TEST_F(Shredder, OnePassWritesZerosThreePassesEndWithTheRandomByte) {
    for (int mode : {0, 1}) {
        calls.clear();
        const QString path = Make(QStringLiteral("secret.txt"), Content(600000, mode));
        TShredFile shredder(1, mode);
        shredder.ShredFileByPath(path);
        EXPECT_FALSE(Exists(path));
        const QByteArray after = atDelete;
        ASSERT_EQ(after.size(), 600000);
        const char expected = mode == 1 ? char(shredder.thirdPatternByte()) : '\0';
        EXPECT_EQ(after.count(expected), 600000) << "mode " << mode;
        // The last byte first, then the rest in 256 KiB pieces, per pass.
        const auto writes = Of(TShredFile::Step::Write);
        const int passes = mode == 1 ? 3 : 1;
        ASSERT_EQ(writes.size(), size_t(passes * (1 + 3)));
        EXPECT_EQ(writes[0].offset, 599999);
        EXPECT_EQ(writes[0].length, 1u);
        EXPECT_EQ(writes[passes].offset, 0);
        EXPECT_EQ(writes[passes].length, 262144u);
        EXPECT_EQ(writes[passes + 2].length, 599999u - 2 * 262144u);
    }
}

TEST_F(Shredder, SmallFilesAndOrdinaryDeletion) {
    // One byte, three passes: three one-byte writes at 0 and nothing else.
    TShredFile three(1, 1);
    three.ShredFileByPath(Make(QStringLiteral("one"), "x"));
    auto writes = Of(TShredFile::Step::Write);
    ASSERT_EQ(writes.size(), 3u);
    for (const auto& w : writes) {
        EXPECT_EQ(w.offset, 0);
        EXPECT_EQ(w.length, 1u);
    }
    // An empty file is not opened, but renamed and deleted.
    calls.clear();
    three.ShredFileByPath(Make(QStringLiteral("empty"), ""));
    EXPECT_TRUE(Of(TShredFile::Step::Open).empty());
    ASSERT_EQ(Of(TShredFile::Step::Delete).size(), 1u);
    EXPECT_EQ(QFileInfo(Of(TShredFile::Step::Delete)[0].path).fileName(), QStringLiteral("99999"));
    EXPECT_TRUE(Names().isEmpty());

    // Deletion mode 0: nothing overwritten or renamed; read-only goes too.
    calls.clear();
    const QString ro = Make(QStringLiteral("read-only.txt"), "data");
    const QString keeper = KeepInode(ro);
    ::chmod(QFile::encodeName(ro).constData(), 0444);
    TShredFile plain(0, 1);
    plain.ShredFileByPath(ro);
    EXPECT_FALSE(Exists(ro));
    EXPECT_TRUE(Of(TShredFile::Step::Write).empty());
    EXPECT_EQ(QFileInfo(Of(TShredFile::Step::Delete)[0].path).fileName(), QStringLiteral("read-only.txt"));
    EXPECT_EQ(Read(keeper), QByteArray("data"));
}

// Removed files are closed on other threads; every descriptor is closed
// once the releases are waited for, whether the deletion worked or failed.
TEST_F(Shredder, RemovedFilesLeaveNoDescriptorBehind) {
    auto openDescriptors = [] { return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot).size(); };
    qel::WaitForReleases();
    const auto before = openDescriptors();
    TShredFile shred(1, 0), plain(0, 0);
    for (int i = 0; i < 100; ++i) {
        (i % 2 ? shred : plain).ShredFileByPath(Make(QStringLiteral("f%1.bin").arg(i), QByteArray(5000, 'p')));
    }
    EXPECT_TRUE(Names().isEmpty());
    // A deletion that fails keeps the file and raises, holding nothing.
    TShredFile::SetFaultHookForTesting([](TShredFile::Step step, const QString&, int64_t, size_t) {
        return step == TShredFile::Step::Delete ? EACCES : 0;
    });
    const QString kept = Make(QStringLiteral("kept.txt"), "data");
    EXPECT_THROW(plain.ShredFileByPath(kept), qel_exception);
    EXPECT_TRUE(Exists(kept));
    qel::WaitForReleases();
    EXPECT_EQ(openDescriptors(), before);
    TShredFile::SetFaultHookForTesting({});

    // Releases gathered on the way (as a batch's flush gathers them) are
    // handed over in groups and the rest at the end; a wait in the middle
    // hands over what is gathered so far.
    {
        const qel::GatheredReleases gathered;
        {
            const qel::GatheredReleases nested;
            for (int i = 0; i < 45; ++i)
                plain.ShredFileByPath(Make(QStringLiteral("g%1.bin").arg(i), "gathered"));
        }
        qel::WaitForReleases();
        EXPECT_EQ(openDescriptors(), before);
        for (int i = 0; i < 5; ++i)
            shred.ShredFileByPath(Make(QStringLiteral("h%1.bin").arg(i), "gathered"));
    }
    qel::WaitForReleases();
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Shredder, RenamingRoundsKeepDotsAndNeverReplaceAnotherFile) {
    // a.b.c becomes 0.0.0 ... 9.9.9 and is deleted under the last name.
    TShredFile shredder(1, 0);
    shredder.ShredFileByPath(Make(QStringLiteral("a.b.c"), "abc"));
    ASSERT_EQ(Of(TShredFile::Step::Delete).size(), 1u);
    EXPECT_EQ(QFileInfo(Of(TShredFile::Step::Delete)[0].path).fileName(), QStringLiteral("9.9.9"));

    // A file named like a round stops the rounds there, untouched.
    calls.clear();
    const QString blocker = Make(QStringLiteral("5.5.5"), "not ours");
    shredder.ShredFileByPath(Make(QStringLiteral("x.y.z"), "xyz"));
    EXPECT_EQ(QFileInfo(Of(TShredFile::Step::Delete)[0].path).fileName(), QStringLiteral("4.4.4"));
    EXPECT_EQ(Read(blocker), QByteArray("not ours"));
    EXPECT_EQ(Names(), QStringList{QStringLiteral("5.5.5")});

    calls.clear();
    Make(QStringLiteral("000000.000"), "blocks the first round");
    shredder.ShredFileByPath(Make(QStringLiteral("report.doc"), "report"));
    EXPECT_EQ(QFileInfo(Of(TShredFile::Step::Delete)[0].path).fileName(), QStringLiteral("report.doc"));
    EXPECT_EQ(Read(PathOf(QStringLiteral("000000.000"))), QByteArray("blocks the first round"));
}

TEST_F(Shredder, ThirdPatternRotatesThroughTwentyRandomValues) {
    std::vector<uint8_t> bytes;
    for (int batch = 0; batch < 41; ++batch) {
        TShredFile shredder(1, 1);
        bytes.push_back(shredder.thirdPatternByte());
    }
    for (int i = 0; i + 20 < 41; ++i)
        EXPECT_EQ(bytes[i], bytes[i + 20]) << i;
    EXPECT_GT(std::set<uint8_t>(bytes.begin(), bytes.begin() + 20).size(), 1u);
    // Buffers stay while any shredder lives: a three-pass shredder made while
    // a one-pass one lives still writes three patterns.
    TShredFile one(1, 0);
    TShredFile three(1, 1);
    calls.clear();
    three.ShredFileByPath(Make(QStringLiteral("f"), Content(1000)));
    EXPECT_EQ(Of(TShredFile::Step::Write).size(), 6u);
}

TEST_F(Shredder, DeleteCollectsContentBeforeFoldersAndRemovesLastToFirst) {
    Make(QStringLiteral("top/a.txt"), "a");
    Make(QStringLiteral("top/sub/b.txt"), "b");
    Make(QStringLiteral("top/sub/.hidden"), "h");
    Make(QStringLiteral("file.txt"), "f");
    Make(QStringLiteral("keep.txt"), "k");
    const auto entries =
        qel::CollectDeleteEntries(dir.path(), {{QStringLiteral("top"), true}, {QStringLiteral("file.txt"), false}});
    QStringList listed;
    for (const auto& e : entries)
        listed << (e.relativePath + (e.isFolder ? QStringLiteral("/") : QString()));
    EXPECT_EQ(listed,
              (QStringList{QStringLiteral("top/"), QStringLiteral("top/sub/"), QStringLiteral("top/sub/.hidden"),
                           QStringLiteral("top/sub/b.txt"), QStringLiteral("top/a.txt"), QStringLiteral("file.txt")}));
    int steps = 0;
    TShredFile shredder(1, 0);
    qel::RemoveCollectedEntries(dir.path(), entries, shredder, [&] { ++steps; });
    EXPECT_EQ(steps, 6);
    EXPECT_EQ(Names(), QStringList{QStringLiteral("keep.txt")});

    // A symbolic link is never followed: what it points at survives.
    Make(QStringLiteral("outside/precious.txt"), "precious");
    Make(QStringLiteral("victim/x.txt"), "x");
    ASSERT_TRUE(QFile::link(PathOf(QStringLiteral("outside")), PathOf(QStringLiteral("victim/link"))));
    const auto withLink = qel::CollectDeleteEntries(dir.path(), {{QStringLiteral("victim"), true}});
    EXPECT_EQ(withLink.size(), 2u);
    QString message;
    try {
        qel::RemoveCollectedEntries(dir.path(), withLink, shredder);
    } catch (const qel_exception& e) {
        message = e.message();
    }
    EXPECT_EQ(message, QStringLiteral("Cannot delete folder '%1'").arg(PathOf(QStringLiteral("victim"))));
    EXPECT_EQ(Read(PathOf(QStringLiteral("outside/precious.txt"))), QByteArray("precious"));
}

// What a copy job reports for a copy it wrote of `original`.
qel::WrittenEntry WrittenBy(const QString& original, const QString& copy) {
    struct stat st {};
    ::lstat(QFile::encodeName(original).constData(), &st);
    return {original, copy, uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

TEST_F(Shredder, OriginalsOfAMoveGoOnlyWhenTheCopyIsEqual) {
    Make(QStringLiteral("src/same.txt"), "same");
    Make(QStringLiteral("src/changed.txt"), "old");
    Make(QStringLiteral("src/empty.txt"), "");
    Make(QStringLiteral("src/nocopy.txt"), "alone");
    Make(QStringLiteral("src/dir/inner.txt"), "inner");
    Make(QStringLiteral("dst/same.txt"), "same");
    Make(QStringLiteral("dst/changed.txt"), "new");
    Make(QStringLiteral("dst/empty.txt"), "");
    Make(QStringLiteral("dst/dir/inner.txt"), "inner");
    QList<qel::WrittenEntry> written;
    for (const char* name : {"same.txt", "changed.txt", "empty.txt", "dir/inner.txt"})
        written.append(WrittenBy(PathOf(QStringLiteral("src/") + name), PathOf(QStringLiteral("dst/") + name)));
    TShredFile shredder(1, 0);
    qel::DeleteOriginalsOfMove(PathOf(QStringLiteral("src")), PathOf(QStringLiteral("dst")),
                               {{QStringLiteral("same.txt"), false},
                                {QStringLiteral("changed.txt"), false},
                                {QStringLiteral("empty.txt"), false},
                                {QStringLiteral("nocopy.txt"), false},
                                {QStringLiteral("dir"), true}},
                               written, shredder);
    EXPECT_EQ(Names(QStringLiteral("src")),
              (QStringList{QStringLiteral("changed.txt"), QStringLiteral("empty.txt"), QStringLiteral("nocopy.txt")}));
    EXPECT_EQ(Names(QStringLiteral("dst")).size(), 4);
}

TEST_F(Shredder, AnOriginalGoesOnlyForADistinctCopyTheJobWroteOfIt) {
    struct Case {
        const char* name;
        // Prepares src/<name>/f.txt and dst/<name>/f.txt, returns what the job reported.
        std::function<QList<qel::WrittenEntry>(const QString& original, const QString& copy)> prepare;
        bool shredded;
    };
    const auto plainCopy = [this](const QString& original, const QString& copy) {
        Make(original.mid(dir.path().size() + 1), "content");
        Make(copy.mid(dir.path().size() + 1), "content");
        return QList<qel::WrittenEntry>{WrittenBy(original, copy)};
    };
    const Case cases[] = {
        {"written", plainCopy, true},
        // Equal, but there before the paste (or kept by the user).
        {"not written",
         [&](const QString& o, const QString& c) {
             plainCopy(o, c);
             return QList<qel::WrittenEntry>{};
         },
         false},
        // Something else now stands where the copied original was.
        {"original replaced",
         [&](const QString& o, const QString& c) {
             const QList<qel::WrittenEntry> w = plainCopy(o, c);
             // Made while the old one still exists, so it is another inode.
             const QString replacement = Make(QStringLiteral("replacement"), "content");
             EXPECT_EQ(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(o).constData()), 0);
             return w;
         },
         false},
        // The target is the source seen by another path: the "copy" is the
        // original, and shredding it would destroy the only one.
        {"copy is the original",
         [&](const QString& o, const QString& c) {
             Make(o.mid(dir.path().size() + 1), "content");
             QDir().mkpath(QFileInfo(c).path());
             EXPECT_EQ(::link(QFile::encodeName(o).constData(), QFile::encodeName(c).constData()), 0);
             return QList<qel::WrittenEntry>{WrittenBy(o, c)};
         },
         false},
    };
    TShredFile shredder(1, 0);
    for (const Case& c : cases) {
        const QString name = QLatin1String(c.name);
        const QString original = PathOf(QStringLiteral("src/") + name + QStringLiteral("/f.txt"));
        const QString copy = PathOf(QStringLiteral("dst/") + name + QStringLiteral("/f.txt"));
        const QList<qel::WrittenEntry> written = c.prepare(original, copy);
        qel::DeleteOriginalsOfMove(PathOf(QStringLiteral("src/") + name), PathOf(QStringLiteral("dst/") + name),
                                   {{QStringLiteral("f.txt"), false}}, written, shredder);
        EXPECT_EQ(Exists(original), !c.shredded) << c.name;
        EXPECT_EQ(Read(copy), QByteArray("content")) << c.name;
    }
}

TEST_F(Shredder, LinksOfAMoveAreComparedByTheirTextAndNeverFollowed) {
    Make(QStringLiteral("elsewhere/folder/precious.txt"), "precious");
    Make(QStringLiteral("elsewhere/file.txt"), "file");
    const QByteArray folderTarget = QFile::encodeName(PathOf(QStringLiteral("elsewhere/folder")));
    const QByteArray fileTarget = QFile::encodeName(PathOf(QStringLiteral("elsewhere/file.txt")));
    QDir().mkpath(PathOf(QStringLiteral("src")));
    QDir().mkpath(PathOf(QStringLiteral("dst")));
    const auto link = [this](const QByteArray& text, const char* where) {
        ASSERT_EQ(::symlink(text.constData(), QFile::encodeName(PathOf(QLatin1String(where))).constData()), 0);
    };
    link(folderTarget, "src/to-folder");
    link(folderTarget, "dst/to-folder");
    link(fileTarget, "src/to-file");
    link(fileTarget, "dst/to-file");
    link(folderTarget, "src/retargeted");
    link(fileTarget, "dst/retargeted");
    QList<qel::WrittenEntry> written;
    for (const char* name : {"to-folder", "to-file", "retargeted"})
        written.append(WrittenBy(PathOf(QStringLiteral("src/") + name), PathOf(QStringLiteral("dst/") + name)));
    TShredFile shredder(1, 0);
    qel::DeleteOriginalsOfMove(PathOf(QStringLiteral("src")), PathOf(QStringLiteral("dst")),
                               {{QStringLiteral("to-folder"), true},
                                {QStringLiteral("to-file"), false},
                                {QStringLiteral("retargeted"), false}},
                               written, shredder);
    // The links whose copies say the same went; what they point at did not.
    EXPECT_EQ(Names(QStringLiteral("src")), QStringList{QStringLiteral("retargeted")});
    EXPECT_EQ(Names(QStringLiteral("dst")).size(), 3);
    EXPECT_EQ(Read(PathOf(QStringLiteral("elsewhere/folder/precious.txt"))), QByteArray("precious"));
    EXPECT_EQ(Read(PathOf(QStringLiteral("elsewhere/file.txt"))), QByteArray("file"));

    // A tree folder reached through a link: the link itself was copied.
    link(folderTarget, "src/alias");
    link(folderTarget, "dst/alias");
    qel::DeleteOriginalsOfMove(PathOf(QStringLiteral("src/alias")), PathOf(QStringLiteral("dst")), {},
                               {WrittenBy(PathOf(QStringLiteral("src/alias")), PathOf(QStringLiteral("dst/alias")))},
                               shredder);
    EXPECT_FALSE(Exists(PathOf(QStringLiteral("src/alias"))));
    EXPECT_EQ(Read(PathOf(QStringLiteral("elsewhere/folder/precious.txt"))), QByteArray("precious"));
}

} // namespace

// Overwriting a file reaches the content every other name of it shares:
// shredding refuses such a file and changes nothing, in the Delete
// command and in a secure move alike. Ordinary deletion removes only the
// name, so it goes on.
TEST_F(Shredder, AFileWithOtherNamesIsRefusedAndLeftAsItIs) {
    const QString path = Make(QStringLiteral("t/f"), "DATA");
    const QString other = PathOf(QStringLiteral("o/f.bak"));
    QDir().mkpath(PathOf(QStringLiteral("o")));
    ASSERT_EQ(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()), 0);
    TShredFile shredder(1, 0);

    QString message;
    EXPECT_EQ(CodeOf([&] { shredder.ShredFileByPath(path); }, &message), 5u);
    EXPECT_TRUE(message.contains(QLatin1String("hard links"))) << message.toStdString();
    const auto entries = qel::CollectDeleteEntries(PathOf(QStringLiteral("t")), {});
    EXPECT_EQ(CodeOf([&] { qel::RemoveCollectedEntries(PathOf(QStringLiteral("t")), entries, shredder); }), 5u);

    const QString copy = Make(QStringLiteral("dst/f"), "DATA");
    EXPECT_EQ(CodeOf([&] {
                  qel::DeleteOriginalsOfMove(PathOf(QStringLiteral("t")), PathOf(QStringLiteral("dst")),
                                             {{QStringLiteral("f"), false}}, {WrittenBy(path, copy)}, shredder);
              }),
              5u);
    EXPECT_TRUE(Of(TShredFile::Step::Write).empty());
    EXPECT_EQ(Read(path), QByteArray("DATA"));
    EXPECT_EQ(Read(other), QByteArray("DATA"));
    EXPECT_EQ(Names(QStringLiteral("t")), QStringList{QStringLiteral("f")});

    TShredFile ordinary(0, 0);
    ordinary.ShredFileByPath(path);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(Read(other), QByteArray("DATA"));
}

// Pipes, devices and sockets are not files to overwrite: shredding refuses
// them at once and leaves them in place.
TEST_F(Shredder, OnlyRegularFilesAreShredded) {
    const QString fifo = PathOf(QStringLiteral("p"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    TShredFile shredder(1, 0);
    QString message;
    EXPECT_EQ(CodeOf([&] { shredder.ShredFileByPath(fifo); }, &message), 5u);
    EXPECT_TRUE(message.contains(QLatin1String("not a regular file"))) << message.toStdString();
    EXPECT_TRUE(Exists(fifo));
}

// A program that saves a new version the usual way (a temporary file
// renamed over the name) while the old one is overwritten: the new file is
// never renamed or deleted.
TEST_F(Shredder, ANewFileUnderTheNameIsNeverRenamedOrDeleted) {
    const QString path = Make(QStringLiteral("doc"), Content(600000));
    bool saved = false;
    TShredFile::SetFaultHookForTesting([&](TShredFile::Step step, const QString&, int64_t, size_t) {
        if (step == TShredFile::Step::Write && !saved) {
            saved = true;
            const QString tmp = Make(QStringLiteral("doc.tmp"), "NEW");
            EXPECT_EQ(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()), 0);
        }
        return 0;
    });
    TShredFile shredder(1, 0);
    QString message;
    EXPECT_EQ(CodeOf([&] { shredder.ShredFileByPath(path); }, &message), 32u);
    EXPECT_TRUE(message.contains(QLatin1String("replaced"))) << message.toStdString();
    EXPECT_EQ(Read(path), QByteArray("NEW"));
    EXPECT_EQ(Names(), QStringList{QStringLiteral("doc")});
}
