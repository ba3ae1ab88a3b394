/*
 * Checks the mapping between byte-string file names and QString paths. PathFromNative decodes
 * valid UTF-8 as usual and turns each byte it cannot take into the lone surrogate 0xDC00 plus that
 * byte. NativePath turns those escapes back into bytes, DisplayPath shows them as U+FFFD, and
 * FileUrl percent-encodes the original bytes.
 */
#include "core/NativeName.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <QUrl>

namespace {

TEST(NativeName, EveryByteStringSurvivesTheRoundTrip) {
    struct Case {
        QByteArray bytes;
        bool valid; // plain UTF-8: decodes as UTF-8 does
    };
    const Case cases[] = {
        {"plain.txt", true},
        {"caf\xc3\xa9 \xf0\x9f\x94\x92.doc", true},
        {"bad\xff.txt", false},
        {"\x80", false},
        {"trunc\xe2\x82", false},          // sequence cut short at the end
        {"trunc\xe2\x82x", false},         // and in the middle
        {"overlong\xc0\xaf", false},       // "/" in two bytes must not become a separator
        {"surrogate\xed\xa0\x80", false},  // an encoded surrogate
        {"\xed\xb2\x80", false},           // the encoding of an escape itself
        {"beyond\xf4\x90\x80\x80", false}, // past U+10FFFF
        {"latin1 \xe9t\xe9/sub/\xfc", false},
    };
    for (const Case& c : cases) {
        const QString path = qel::PathFromNative(c.bytes);
        // Each input must come back byte for byte, and escapes must appear exactly when the bytes
        // are not valid UTF-8.
        EXPECT_EQ(qel::NativePath(path), c.bytes) << c.bytes.toHex().constData();
        EXPECT_EQ(qel::HasEscapedBytes(path), !c.valid) << c.bytes.toHex().constData();
        if (c.valid) {
            EXPECT_EQ(path, QString::fromUtf8(c.bytes));
        }
        // 0xDCFF is the escape for byte ff, which DisplayPath must have replaced.
        EXPECT_FALSE(qel::DisplayPath(path).contains(QChar(0xDC00 + 0xff)));
    }
}

TEST(NativeName, EscapedBytesKeepTheSeparatorsAndShowAsReplacementCharacters) {
    // The bytes c0 af would decode to "/" if overlong forms were accepted. Escaping both bytes
    // keeps the separator count at three.
    const QString path = qel::PathFromNative(QByteArray("/tmp/d\xff/a\xc0\xaf.txt"));
    EXPECT_EQ(path.count(u'/'), 3);
    EXPECT_EQ(path.section(u'/', -1), QString::fromUtf16(u"a\xdcc0\xdcaf.txt"));
    EXPECT_EQ(qel::DisplayPath(path), QString::fromUtf16(u"/tmp/d\xfffd/a\xfffd\xfffd.txt"));
}

TEST(NativeName, FileUrlsCarryTheBytesOfTheName) {
    // The Latin-1 byte e9 appears as %E9, not as the two UTF-8 bytes of é, so the URL keeps the
    // name's bytes.
    EXPECT_EQ(qel::FileUrl(qel::PathFromNative(QByteArray("/tmp/caf\xe9 \xff.txt"))),
              QByteArray("file:///tmp/caf%E9%20%FF.txt"));
    const QString plain = QString::fromUtf8("/tmp/caf\xc3\xa9 (1).txt");
    EXPECT_EQ(qel::FileUrl(plain), QUrl::fromLocalFile(plain).toEncoded());
}

} // namespace
