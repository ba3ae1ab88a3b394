// The Hash command's text against a digest worked out here from the
// published SHA-1 of "abc", and the module's codes for the failures.

#include "FileFixture.h"

#include "core/QelException.h"
#include "fileops/HashText.h"

#include <qel/ErrorCodes.h>

#include <atomic>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file-name-safe Base64: standard Base64 with "[" for "+", "." for "/"
// and "]" for the pad.
QString SafeBase64(const QByteArray& bytes) {
    QByteArray text = bytes.toBase64();
    text.replace('+', '[').replace('/', '.').replace('=', ']');
    return QString::fromLatin1(text);
}

class HashTextTest : public FileFixture {};

TEST_F(HashTextTest, AbcGivesItsSha1InTwentyEightCharacters) {
    const QString expected = SafeBase64(QByteArray::fromHex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    const QString text = qel::HashFileText(Make("abc.txt", "abc"));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.size(), 28);
    EXPECT_TRUE(text.endsWith(u']'));
    EXPECT_FALSE(text.endsWith(QStringLiteral("]]")));
}

TEST_F(HashTextTest, ALinkToAFileHashesTheFile) {
    const QString target = Make("abc.txt", "abc");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(PathOf("link.txt")).constData()), 0);
    EXPECT_EQ(qel::HashFileText(PathOf("link.txt")), qel::HashFileText(target));
}

// A pipe with no writer would block the module's read for good; these cases
// must come back at once with the refusal (the test's time limit catches a
// hang).
TEST_F(HashTextTest, FailuresCarryTheModuleCode) {
    const auto pipe = [this](const QString& name) {
        EXPECT_EQ(::mkfifo(QFile::encodeName(PathOf(name)).constData(), 0600), 0);
    };
    const auto link = [this](const QString& name, const QString& target) {
        EXPECT_EQ(::symlink(QFile::encodeName(PathOf(target)).constData(), QFile::encodeName(PathOf(name)).constData()),
                  0);
    };
    const struct {
        const char* name;
        std::function<void(const QString&)> make;
        uint32_t code;
    } cases[] = {
        {"empty.txt", [this](const QString& n) { Make(n, {}); }, qel::err::kEmptyFile},
        {"missing.txt", nullptr, 2},
        {"no-folder/missing.txt", nullptr, 3},
        {"pipe", pipe, 5},
        {"pipe-link",
         [&](const QString& n) {
             pipe("linked-pipe");
             link(n, "linked-pipe");
         },
         5},
        {"folder", [this](const QString& n) { QDir().mkpath(PathOf(n)); }, 5},
        {"dangling-link", [&](const QString& n) { link(n, "nothing"); }, 2},
    };
    for (const auto& c : cases)
        if (c.make) c.make(c.name);
    // The module's whole-file hash and the stoppable one read here fail alike.
    const std::atomic<bool> running{false};
    for (const std::atomic<bool>* stop : {static_cast<const std::atomic<bool>*>(nullptr), &running}) {
        for (const auto& c : cases) {
            try {
                qel::HashFileText(PathOf(c.name), stop);
                ADD_FAILURE() << c.name << ": no failure, stoppable " << bool(stop);
            } catch (const qel_exception& e) {
                EXPECT_EQ(e.code(), c.code) << c.name << ", stoppable " << bool(stop);
                EXPECT_EQ(e.message(), QStringLiteral("HashFile")) << c.name;
            }
        }
    }
}

// Read in pieces of 512 KiB, the stoppable hash gives the module's digest
// for sizes around the piece boundaries, and a stop ends it with the silent
// abort.
TEST_F(HashTextTest, TheStoppableHashGivesTheModulesDigestAndStops) {
    const std::atomic<bool> running{false};
    for (const qsizetype size : {qsizetype(3), qsizetype(524287), qsizetype(524288), qsizetype(524289),
                                 qsizetype(3 * 524288 + 123)}) {
        QByteArray bytes(size, '\0');
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char((i * 131 + i / 524288) & 0xff);
        const QString path = Make(QStringLiteral("f%1").arg(size), bytes);
        EXPECT_EQ(qel::HashFileText(path, &running), qel::HashFileText(path)) << size;
    }
    EXPECT_EQ(qel::HashFileText(Make("abc.txt", "abc"), &running),
              SafeBase64(QByteArray::fromHex("a9993e364706816aba3e25717850c26c9cd0d89d")));

    const std::atomic<bool> stopped{true};
    try {
        qel::HashFileText(PathOf("abc.txt"), &stopped);
        ADD_FAILURE() << "not stopped";
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), 1223u);
    }
}

} // namespace
