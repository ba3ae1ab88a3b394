// ZIP archives read back with libzip: the entry names of each folder-path
// option, replacement inside an existing archive, names that try to climb
// out of the folder, links, and failures that must leave the user's
// archive as it was and no temporary file behind.

#include "FileFixture.h"

#include "core/QelException.h"
#include "fileops/ZipArchive.h"

#include <QMap>

#include <zip.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using qel::ZipArchive;
using qel::ZipFolderPaths;
using qel::ZipItem;
using qel::ZipRequest;

// Holds what one archive gives back when read through libzip: whether it opened and every entry
// could be read whole, each entry's bytes by name, and whether every non-empty entry was stored
// with deflate.
struct ReadBack {
    // Stays false when zip_open refuses the file, and turns false when any entry cannot be opened
    // or yields fewer bytes than its recorded size.
    bool valid = false;
    QMap<QString, QByteArray> entries;
    // Starts true and can only turn false; entries of size zero are not counted, so an empty file
    // stored without compression does not fail the check.
    bool allDeflated = true;
};

// ZIP_CHECKCONS makes libzip check the archive's consistency on opening, so a structurally broken
// archive comes back with valid false and no entries rather than being read in part.
ReadBack ReadArchive(const QString& path) {
    ReadBack result;
    int error = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!za) return result;
    result.valid = true;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, zip_uint64_t(i), 0, &st);
        // The buffer is sized from the uncompressed size in the stat, so a complete read must
        // return exactly that many bytes.
        QByteArray content(qsizetype(st.size), '\0');
        zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
        // A missing handle or a short read only marks the archive invalid; the loop goes on so the
        // remaining names are still collected.
        if (!f || zip_fread(f, content.data(), st.size) != zip_int64_t(st.size)) result.valid = false;
        if (f) zip_fclose(f);
        // st.size > 0 skips empty entries, which may be stored rather than compressed.
        if (st.size > 0 && st.comp_method != ZIP_CM_DEFLATE) result.allDeflated = false;
        // QMap::insert replaces an existing key, so two entries with the same name would leave
        // only the later one's bytes here.
        result.entries.insert(QString::fromUtf8(st.name), content);
    }
    zip_close(za);
    return result;
}

// Every test builds its files under the fixture's temporary folder and checks the folder's listing
// afterwards to see that no temporary file was left.
class ZipArchiveTest : public FileFixture {
protected:
    // src/a.txt, src/sub/b.txt, src/sub/deep/c.txt
    void MakeTree() {
        // Three levels deep so the recurse flag and each folder-path option give distinguishable
        // entry names.
        Make("src/a.txt", "alpha");
        Make("src/sub/b.txt", "bravo");
        Make("src/sub/deep/c.txt", "charlie");
    }
    ZipRequest Request(const QString& archive, QList<ZipItem> items, ZipFolderPaths paths = ZipFolderPaths::Relative,
                       bool recurse = true) const {
        // Every request uses src as the base folder, so item names are relative to it; in these
        // tests the second value of an item is true for folders and false for files.
        return {PathOf(archive), PathOf("src"), std::move(items), paths, recurse};
    }
    // Returns the qel_exception that Create throws; the caller then checks its code and message.
    static qel_exception CreateFails(const ZipRequest& request, const std::atomic<bool>* cancel = nullptr,
                                     const std::function<void(double)>& progress = {}) {
        try {
            ZipArchive::Create(request, cancel, progress);
        } catch (const qel_exception& e) {
            return e;
        }
        // ADD_FAILURE is non-fatal, so the dummy exception with code 0 lets the caller's checks
        // run and fail on their own.
        ADD_FAILURE() << "Create succeeded";
        return qel_exception(0, "none");
    }
};

TEST_F(ZipArchiveTest, EachFolderPathOptionGivesItsEntryNames) {
    MakeTree();
    // Drops the leading "/" of the absolute path, since Full entry names are expected without it:
    // "/tmp/x/src" gives "tmp/x/src".
    const QString full = PathOf("src").mid(1); // the path below "/"
    const struct {
        ZipFolderPaths paths;
        bool recurse;
        QStringList names;
    } cases[] = {
        {ZipFolderPaths::None, true, {"a.txt", "b.txt", "c.txt"}},
        {ZipFolderPaths::None, false, {"a.txt", "b.txt"}},
        {ZipFolderPaths::Relative, true, {"a.txt", "sub/b.txt", "sub/deep/c.txt"}},
        {ZipFolderPaths::Relative, false, {"a.txt", "sub/b.txt"}},
        {ZipFolderPaths::Full, true, {full + "/a.txt", full + "/sub/b.txt", full + "/sub/deep/c.txt"}},
    };
    // Each case writes its own archive, out0.zip to out4.zip, so no case updates an archive an
    // earlier case made.
    int n = 0;
    for (const auto& c : cases) {
        const QString name = QStringLiteral("out%1.zip").arg(n++);
        // Items are the file a.txt and the folder sub; without recursion only sub's own files are
        // taken, so sub/deep/c.txt is missing from the expected names.
        ZipArchive::Create(Request(name, {{"a.txt", false}, {"sub", true}}, c.paths, c.recurse));
        const ReadBack archive = ReadArchive(PathOf(name));
        ASSERT_TRUE(archive.valid) << name.toStdString();
        QStringList names = archive.entries.keys();
        names.sort();
        QStringList expected = c.names;
        expected.sort();
        EXPECT_EQ(names, expected) << "option " << int(c.paths) << " recurse " << c.recurse;
        // After sorting, the a.txt entry is first in every case: for Full, full + "/a.txt" sorts
        // before full + "/sub/..." because 'a' comes before 's'.
        EXPECT_EQ(archive.entries.value(expected.first()), QByteArray("alpha"));
        EXPECT_TRUE(archive.allDeflated);
    }
    // Only the archives are new in the folder: no temporary file stayed.
    EXPECT_EQ(Names(), (QStringList{"out0.zip", "out1.zip", "out2.zip", "out3.zip", "out4.zip", "src"}));
}

TEST_F(ZipArchiveTest, ExistingArchiveGetsSameNamedEntriesReplacedAndKeepsTheOthers) {
    Make("src/a.txt", "old a");
    Make("src/keep.txt", "kept");
    // The first archive holds a.txt and keep.txt; the contents change on disk before the second
    // Create.
    ZipArchive::Create(Request("out.zip", {{"a.txt", false}, {"keep.txt", false}}));
    Make("src/a.txt", "new a");
    Make("src/b.txt", "new b");
    // The second Create targets the same archive: a.txt must come out with its new bytes, b.txt is
    // added, and keep.txt, not named this time, must survive.
    ZipArchive::Create(Request("out.zip", {{"a.txt", false}, {"b.txt", false}}));
    const ReadBack archive = ReadArchive(PathOf("out.zip"));
    ASSERT_TRUE(archive.valid);
    EXPECT_EQ(archive.entries,
              (QMap<QString, QByteArray>{{"a.txt", "new a"}, {"b.txt", "new b"}, {"keep.txt", "kept"}}));
}

TEST_F(ZipArchiveTest, NamesNeverClimbOutOfTheFolder) {
    // "\" is an ordinary character here but a separator to other systems.
    Make("src/..\\..\\evil.txt", "e");
    // Makes a folder whose name contains backslashes, holding a file whose name does too.
    Make("src/...\\x/..\\y.txt", "y");
    Make("outside.txt", "o");
    // Items that point above src, a file outside it, and backslash names that other systems would
    // read as climbing paths.
    const QList<ZipItem> items = {
        {"..", true}, {"../outside.txt", false}, {"..\\..\\evil.txt", false}, {"...\\x", true}};
    for (ZipFolderPaths paths : {ZipFolderPaths::None, ZipFolderPaths::Relative, ZipFolderPaths::Full}) {
        // The option's integer value makes a distinct archive name for each option.
        const QString name = QStringLiteral("out%1.zip").arg(int(paths));
        ZipArchive::Create(Request(name, items, paths, true));
        const ReadBack archive = ReadArchive(PathOf(name));
        ASSERT_TRUE(archive.valid);
        // Only a lower bound, so the test does not pin how each climbing item is renamed or
        // dropped.
        EXPECT_GE(archive.entries.size(), 3);
        for (const QString& entry : archive.entries.keys()) {
            EXPECT_FALSE(entry.startsWith(u'/')) << entry.toStdString();
            EXPECT_FALSE(entry.contains(u'\\')) << entry.toStdString();
            for (const QString& segment : entry.split(u'/'))
                EXPECT_TRUE(segment != "." && segment != ".." && !segment.isEmpty()) << entry.toStdString();
        }
    }
    // Backslashes split like slashes, and "..", "." and empty segments are dropped rather than
    // resolved: the segments .., a, ., b, .., c, (empty), d leave a, b, c, d, so b is kept even
    // though ".." follows it.
    EXPECT_EQ(ZipArchive::CleanEntryName("../a/./b\\..\\c//d"), QStringLiteral("a/b/c/d"));
}

TEST_F(ZipArchiveTest, LinksAreNotFollowedAndTheArchiveNeverGoesIntoItself) {
    MakeTree();
    Make("secret/key.txt", "secret");
    // A folder link inside src/sub pointing at secret, whose contents must never reach the
    // archive.
    ASSERT_EQ(::symlink(QFile::encodeName(PathOf("secret")).constData(),
                        QFile::encodeName(PathOf("src/sub/linked")).constData()),
              0);
    // A file link naming secret/key.txt; it is listed as an item but must not be stored.
    ASSERT_EQ(::symlink(QFile::encodeName(PathOf("secret/key.txt")).constData(),
                        QFile::encodeName(PathOf("src/key-link.txt")).constData()),
              0);
    // The whole folder, into an archive that is already one of its files.
    ZipArchive::Create({PathOf("src/all.zip"), PathOf("src"), {{"a.txt", false}}, ZipFolderPaths::Relative, true});
    ZipArchive::Create({PathOf("src/all.zip"),
                        PathOf("src"),
                        {{"a.txt", false}, {"all.zip", false}, {"key-link.txt", false}, {"sub", true}},
                        ZipFolderPaths::Relative,
                        true});
    const ReadBack archive = ReadArchive(PathOf("src/all.zip"));
    ASSERT_TRUE(archive.valid);
    // keys() comes back sorted; the exact list shows that all.zip, key-link.txt and anything under
    // sub/linked were left out.
    EXPECT_EQ(archive.entries.keys(), (QStringList{"a.txt", "sub/b.txt", "sub/deep/c.txt"}));
}

TEST_F(ZipArchiveTest, FailureMidwayLeavesTheExistingArchiveAndNoTemporaryFile) {
    MakeTree();
    ZipArchive::Create(Request("out.zip", {{"a.txt", false}}));
    // The archive's bytes and the folder listing are taken before each failing call, so any change
    // or leftover file shows.
    const QByteArray before = Read(PathOf("out.zip"));
    const QStringList namesBefore = Names();

    // A file that goes away while the archive is being written.
    bool removed = false;
    // The progress callback removes c.txt the first time it runs, after the walk has already
    // listed it; removed stops it from trying again.
    qel_exception vanished = CreateFails(Request("out.zip", {{"a.txt", false}, {"sub", true}}), nullptr, [&](double) {
        if (!removed) removed = QFile::remove(PathOf("src/sub/deep/c.txt"));
    });
    EXPECT_TRUE(removed);
    // The test expects code 2 and a message naming the file that vanished.
    EXPECT_EQ(vanished.code(), 2u);
    EXPECT_TRUE(vanished.message().contains(PathOf("src/sub/deep/c.txt"))) << vanished.what();
    EXPECT_EQ(Read(PathOf("out.zip")), before);
    EXPECT_EQ(Names(), namesBefore);

    // A cancel while writing is silent and changes nothing either.
    std::atomic<bool> cancel{false};
    qel_exception cancelled =
        CreateFails(Request("out.zip", {{"sub", true}}), &cancel, [&](double) { cancel.store(true); });
    EXPECT_EQ(cancelled.code(), 1223u);
    EXPECT_EQ(Read(PathOf("out.zip")), before);
    EXPECT_EQ(Names(), namesBefore);

    // A file that is not an archive is never overwritten.
    Make("notes.zip", "plain text");
    // A file that is not a ZIP archive makes Create fail with code 13 and leaves the file's bytes
    // as they were.
    EXPECT_EQ(CreateFails(Request("notes.zip", {{"a.txt", false}})).code(), 13u);
    EXPECT_EQ(Read(PathOf("notes.zip")), QByteArray("plain text"));
    // out.zip, notes.zip and src only: none of the three failed calls left a temporary file.
    EXPECT_EQ(Names(), (QStringList{"notes.zip", "out.zip", "src"}));
}

// What the walk saw is what is read: a name given since to a pipe (which
// would block the worker for good), to a link, or reached through a folder
// swapped for a link fails the archive instead. The test's time limit
// catches a hang.
TEST_F(ZipArchiveTest, FileSwappedAfterTheWalkIsNotRead) {
    // Byte paths for the POSIX calls that swap c.txt, or its folder, for something else after the
    // walk.
    const QByteArray deep = QFile::encodeName(PathOf("src/sub/deep"));
    const QByteArray file = QFile::encodeName(PathOf("src/sub/deep/c.txt"));
    const QByteArray secret = QFile::encodeName(PathOf("elsewhere/c.txt"));
    const struct {
        const char* what;
        std::function<bool()> swap;
        uint32_t code;
    } cases[] = {
        {"a pipe", [&] { return ::unlink(file.constData()) == 0 && ::mkfifo(file.constData(), 0600) == 0; }, 5},
        {"a link",
         [&] { return ::unlink(file.constData()) == 0 && ::symlink(secret.constData(), file.constData()) == 0; }, 1117},
        {"a folder that became a link",
         [&] {
             const QByteArray moved = QFile::encodeName(PathOf("moved"));
             const QByteArray elsewhere = QFile::encodeName(PathOf("elsewhere"));
             // deep is moved away and replaced by a link to elsewhere, which holds its own c.txt,
             // so the same path now reaches a different file.
             return ::rename(deep.constData(), moved.constData()) == 0 &&
                    ::symlink(elsewhere.constData(), deep.constData()) == 0;
         },
         5},
    };
    for (const auto& c : cases) {
        // The whole temporary folder is rebuilt for each case, since every swap changes the tree.
        ASSERT_TRUE(QDir(dir.path()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        MakeTree();
        Make("elsewhere/c.txt", "secret");
        // An existing archive whose bytes must be the same after the failed update.
        ZipArchive::Create(Request("out.zip", {{"a.txt", false}}));
        const QByteArray before = Read(PathOf("out.zip"));

        bool swapped = false;
        const qel_exception e =
            CreateFails(Request("out.zip", {{"a.txt", false}, {"sub", true}}), nullptr, [&](double) {
                // The swap runs on the first progress report only; swapped records that it worked.
                if (!swapped) swapped = c.swap();
            });
        EXPECT_TRUE(swapped) << c.what;
        EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
        // The message names the path as walked, even when the file reached is another one through
        // the swapped folder.
        EXPECT_TRUE(e.message().startsWith("Failed adding " + PathOf("src/sub/deep/c.txt"))) << e.what();
        EXPECT_EQ(Read(PathOf("out.zip")), before) << c.what;
        // A substring filter: no name containing ".tmp" may remain in the folder.
        EXPECT_TRUE(Names().filter(".tmp").isEmpty()) << c.what;
    }
}

TEST_F(ZipArchiveTest, UnreadableFileFailsWithoutAHalfArchive) {
    // Permissions do not stop root from reading, so the failure could not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    MakeTree();
    // Only the owner's write bit is left, so b.txt cannot be opened for reading.
    ASSERT_TRUE(QFile::setPermissions(PathOf("src/sub/b.txt"), QFileDevice::WriteOwner));
    EXPECT_EQ(CreateFails(Request("out.zip", {{"a.txt", false}, {"sub", true}})).code(), 5u);
    // Only src remains: the failed first write left neither out.zip nor a temporary file.
    EXPECT_EQ(Names(), QStringList{"src"});
}

} // namespace
