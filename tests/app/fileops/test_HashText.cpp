// The Hash command's text against a digest worked out here from the
// published SHA-1 of "abc", and the module's codes for the failures.

#include "FileFixture.h"

#include "core/QelException.h"
#include "fileops/HashText.h"

#include <qel/ErrorCodes.h>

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

TEST_F(HashTextTest, FailuresCarryTheModuleCode) {
    const struct {
        const char* name;
        bool create;
        uint32_t code;
    } cases[] = {
        {"empty.txt", true, qel::err::kEmptyFile},
        {"missing.txt", false, 2},
    };
    for (const auto& c : cases) {
        const QString path = c.create ? Make(c.name, {}) : PathOf(c.name);
        try {
            qel::HashFileText(path);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const qel_exception& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
            EXPECT_EQ(e.message(), QStringLiteral("HashFile")) << c.name;
        }
    }
}

} // namespace
