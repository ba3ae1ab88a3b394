/*
 * Checks qel_exception, which carries a code and a message built printf-style or from a QString
 * and capped at kMaxMessageLength UTF-16 units. Also checks FromErrno, which maps an errno value
 * to a code and appends the cause text when no mapping exists.
 */
#include "core/QelException.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(QelException, FormatsPrintfStyleAndCapsTheMessage) {
    const qel_exception e(0x2000000d, "%d is not a valid index for a %s.", 7, "favorite folder");
    EXPECT_EQ(e.code(), 0x2000000du);
    EXPECT_EQ(e.message(), QStringLiteral("7 is not a valid index for a favorite folder."));
    EXPECT_STREQ(e.what(), "7 is not a valid index for a favorite folder.");

    // Arguments are read as UTF-8, so the bytes c3 a4 become one character in the message.
    const qel_exception utf8(2, "%s", "Datei \xc3\xa4rger.txt");
    EXPECT_EQ(utf8.message(), QString::fromUtf8("Datei \xc3\xa4rger.txt"));

    const qel_exception longOne(5, "%s", std::string(5000, 'a').c_str());
    EXPECT_EQ(longOne.message().size(), qel_exception::kMaxMessageLength);

    // A character outside the BMP straddling the limit is dropped whole.
    const QString pair = QString::fromUtf8("\xf0\x9f\x94\x91"); // one emoji, two UTF-16 units
    // The 1022 single units put the pair at units 1023 and 1024, across the cap, so both units are
    // dropped.
    const qel_exception straddling(5, QString(1022, u'a') + pair);
    EXPECT_EQ(straddling.message(), QString(1022, u'a'));
}

TEST(QelException, FromErrnoUsesTheSharedMappingAndKeepsUnmappedCauses) {
    struct Case {
        int error;
        bool pathMissing;
        uint32_t code;
    };
    // ENOENT maps to 2, or to 3 when the caller says the path itself is missing. EACCES and EPERM
    // share 5.
    for (const Case c : {Case{ENOENT, false, 2}, Case{ENOENT, true, 3}, Case{EACCES, false, 5}, Case{EPERM, false, 5},
                         Case{EBUSY, false, 32}, Case{ENOSPC, false, 112}, Case{ENAMETOOLONG, false, 206}}) {
        const qel_exception e = qel_exception::FromErrno(c.error, QStringLiteral("op(/x)"), c.pathMissing);
        EXPECT_EQ(e.code(), c.code) << c.error;
        EXPECT_EQ(e.message(), QStringLiteral("op(/x)")) << c.error;
    }
    // ELOOP has no mapping: it gets 1117, and the strerror text is appended to the message in
    // parentheses.
    const qel_exception unmapped = qel_exception::FromErrno(ELOOP, QStringLiteral("open(/x)"));
    EXPECT_EQ(unmapped.code(), 1117u);
    EXPECT_EQ(unmapped.message(), QStringLiteral("open(/x) (%1)").arg(QString::fromLocal8Bit(strerror(ELOOP))));
}

} // namespace
