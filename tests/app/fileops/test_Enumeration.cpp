// Folder listings for browsing and for the walks, and the progress counting.

#include "FileFixture.h"

#include "core/NativeName.h"
#include "core/PathText.h"
#include "core/QelException.h"
#include "fileops/BatchWalk.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/ProgressCounter.h"
#include "platform/FileMetadata.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QScopeGuard>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using qel::EnumerationMode;

class Enumeration : public FileFixture {
protected:
    // Runs EnumerateFolder on the fixture's folder, or on `folder` when one is given, and expects
    // a return of 0. It flattens the result into one list: folders first, each with a trailing
    // "/", then files. That way one QStringList comparison checks the folder/file split and the
    // order together. The byte total is written back only when `bytes` is non-null.
    QStringList List(EnumerationMode mode, int64_t* bytes = nullptr, const qel::BrowseFilter& filter = {},
                     const QString& folder = {}) {
        std::vector<qel::DirectoryEntry> folders, files;
        int64_t total = 0;
        // A non-zero return fails the check but does not stop List, which still returns whatever
        // was filled.
        EXPECT_EQ(qel::EnumerateFolder(folder.isEmpty() ? dir.path() : folder, &folders, &files, total, mode, filter), 0u);
        if (bytes) *bytes = total;
        QStringList out;
        for (const auto& f : folders) out << f.name + u'/';
        for (const auto& f : files) out << f.name;
        return out;
    }
};

TEST_F(Enumeration, ModesAndFilters) {
    Make(QStringLiteral("b.txt"), "12345");
    Make(QStringLiteral("a.DVX"), "123");
    Make(QStringLiteral(".hidden"), "1");
    Make(QStringLiteral("draft.txt~"), "12");
    Make(QStringLiteral("sub/x"), "");
    QFile::link(PathOf(QStringLiteral("b.txt")), PathOf(QStringLiteral("link")));
    QFile::link(PathOf(QStringLiteral("sub")), PathOf(QStringLiteral("linkdir")));

    int64_t bytes = 0;
    // Encrypt mode lists every file at this level, hidden and "~" names included, but neither
    // link.
    EXPECT_EQ(List(EnumerationMode::Encrypt, &bytes),
              (QStringList{"sub/", ".hidden", "a.DVX", "b.txt", "draft.txt~"}))
        << "every file, links left out";
    // 11 is 5 + 3 + 1 + 2, the sizes of the four files listed.
    EXPECT_EQ(bytes, 11);
    // Decrypt mode keeps the folder and only the encrypted-extension file; the upper-case "a.DVX"
    // still counts, so the total is its 3 bytes.
    EXPECT_EQ(List(EnumerationMode::Decrypt, &bytes), (QStringList{"sub/", "a.DVX"}));
    EXPECT_EQ(bytes, 3);

    // BrowseFilter fields are positional; with these values every entry, links included, is shown.
    qel::BrowseFilter showAll{true, true, true, false};
    EXPECT_EQ(List(EnumerationMode::Browse, nullptr, showAll),
              (QStringList{"linkdir/", "sub/", ".hidden", "a.DVX", "b.txt", "draft.txt~", "link"}))
        << "browsing shows links; a link to a folder is a folder";
    // Turning the third field off and the fourth on drops ".hidden" and "draft.txt~", while both
    // links stay.
    EXPECT_EQ(List(EnumerationMode::Browse, nullptr, {true, true, false, true}),
              (QStringList{"linkdir/", "sub/", "a.DVX", "b.txt", "link"}));

    std::vector<qel::DirectoryEntry> folders, files;
    int64_t total = 0;
    // The listing is repeated here because List keeps only names and the attributes are needed.
    qel::EnumerateFolder(dir.path(), &folders, &files, total, EnumerationMode::Browse, showAll);
    for (const auto& f : files) {
        if (f.name == u"link") {
            // A symbolic link listed in Browse mode carries the kReparsePoint attribute bit.
            EXPECT_TRUE(f.attributes & qel::attr::kReparsePoint);
        }
    }
}

TEST_F(Enumeration, MissingFolderRaisesWithItsPath) {
    const QString missing = PathOf(QStringLiteral("nope"));
    try {
        // EnumerateFolder on a missing folder throws; FAIL() is reached only if nothing was
        // thrown.
        List(EnumerationMode::Encrypt, nullptr, {}, missing);
        FAIL();
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), qel::syserr::kPathNotFound);
        // The exception's message is exactly the missing path, with no extra text.
        EXPECT_EQ(e.message(), missing);
    }
}

TEST_F(Enumeration, NamesThatAreNotUtf8AreWalkedAndLeadBackToTheirFiles) {
    Make(QStringLiteral("z.txt"), "z");
    // The native byte form of the folder, so raw byte names can be appended that a QString could
    // not carry.
    const QByteArray base = qel::NativePath(dir.path());
    // The temporary folder cannot take names that are not UTF-8 away itself.
    const auto removeRaw = qScopeGuard([&base] {
        ::unlink((base + "/sub\xfe/bad\xff\xc0\xaf.txt").constData());
        ::rmdir((base + "/sub\xfe").constData());
        ::unlink((base + "/caf\xe9.txt").constData());
    });
    // mkdir and open are used directly because the names must reach the file system byte for byte.
    ASSERT_EQ(::mkdir((base + "/sub\xfe").constData(), 0700), 0);
    for (const QByteArray& name : {QByteArray("/caf\xe9.txt"), QByteArray("/sub\xfe/bad\xff\xc0\xaf.txt")}) {
        const int fd = ::open((base + name).constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    std::vector<qel::DirectoryEntry> folders, files;
    int64_t total = 0;
    // Encrypt mode with the default filter should see one subfolder and two files: z.txt and the
    // raw-named one.
    qel::EnumerateFolder(dir.path(), &folders, &files, total, EnumerationMode::Encrypt);
    ASSERT_EQ(folders.size(), 1u);
    ASSERT_EQ(files.size(), 2u);
    // Joining the listed name back onto the folder and converting it with NativePath must give the
    // exact bytes that were created.
    const QString sub = qel::JoinPath(dir.path(), folders[0].name);
    EXPECT_EQ(qel::NativePath(sub), base + "/sub\xfe");
    std::vector<qel::DirectoryEntry> inner;
    // A null folder list asks for files only; `total` is reused because only the entries matter
    // here.
    qel::EnumerateFolder(sub, nullptr, &inner, total, EnumerationMode::Encrypt);
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(qel::NativePath(qel::JoinPath(sub, inner[0].name)), base + "/sub\xfe/bad\xff\xc0\xaf.txt");
    // IsRegularFile on each joined name shows that every listed name leads back to its file on
    // disk.
    for (const auto& f : files) EXPECT_TRUE(qel::IsRegularFile(qel::JoinPath(dir.path(), f.name)));
}

TEST(Progress, GranularityAndThresholds) {
    // Granularity is 1 up to 200 files, grows by one per further hundred to 4 at 401, and is 9 at
    // 1000 and 10 at 1001.
    const std::pair<uint64_t, uint64_t> table[] = {{1, 1},   {100, 1}, {200, 1}, {201, 2}, {300, 2},
                                                   {301, 3}, {400, 3}, {401, 4}, {1000, 9}, {1001, 10}};
    for (const auto& [total, granularity] : table)
        EXPECT_EQ(qel::ProgressCounter::Granularity(total, qel::ProgressKind::Encrypt), granularity) << total;
    // For DeleteOriginals the granularity stays 1 even at 1000 files.
    EXPECT_EQ(qel::ProgressCounter::Granularity(1000, qel::ProgressKind::DeleteOriginals), 1u);

    // 250 files fall in the 201–300 row, so the granularity is 2: the first Step returns false and
    // the second returns true.
    qel::ProgressCounter counter(250, qel::ProgressKind::Decrypt);
    EXPECT_FALSE(counter.Step(1));
    EXPECT_TRUE(counter.Step(1));
    EXPECT_EQ(counter.label(), QStringLiteral("2 files out of 250 decrypted"));
    EXPECT_EQ(counter.caption(), QStringLiteral("Decrypt Files"));

    // Neither 30 files nor 1000000 bytes is enough; 31 files, or 1000001 bytes with a single file,
    // each need progress.
    EXPECT_FALSE(qel::BatchNeedsProgress(30, 1000000));
    EXPECT_TRUE(qel::BatchNeedsProgress(31, 0));
    EXPECT_TRUE(qel::BatchNeedsProgress(1, 1000001));
}

TEST_F(Enumeration, BatchCountIgnoresSubfolderSettingsAndSkips) {
    Make(QStringLiteral("a.txt"), QByteArray(100, 'a'));
    Make(QStringLiteral("b.dvx"), QByteArray(50, 'b'));
    Make(QStringLiteral("deep/er/c.dvx"), QByteArray(7, 'c'));
    Make(QStringLiteral("k.uky"), "k");
    uint64_t files = 0, bytes = 0;
    // Each entry pairs a path with a flag; with the second argument false the walk goes into
    // deep/er even though no subfolder setting is given.
    qel::BatchWalk::CountBatch({{dir.path(), true}}, false, files, bytes);
    EXPECT_EQ(files, 4u);
    // 158 = 100 + 50 + 7 + 1: all four files count, the nested one and the .uky file included.
    EXPECT_EQ(bytes, 158u);
    files = bytes = 0;
    qel::BatchWalk::CountBatch({{dir.path(), true}}, true, files, bytes);
    EXPECT_EQ(files, 2u);
    // 57 = 50 + 7: with the second argument true, only the two .dvx files count.
    EXPECT_EQ(bytes, 57u);
    files = bytes = 0;
    qel::BatchWalk::CountBatch({{PathOf(QStringLiteral("a.txt")), false}, {PathOf(QStringLiteral("b.dvx")), false}},
                               true, files, bytes);
    // Given as single entries, only b.dvx counts when the second argument is true.
    EXPECT_EQ(files, 1u);
}

} // namespace
