/*
 * Checks ErrorCodeText, which maps module codes from 0x20000000 and system codes to one-line
 * sentences, both as a QString and into a caller's buffer. Also checks ErrorBoxText, which builds
 * the text of an error box from a message and a code. The box text is the message, the code in
 * decimal in parentheses, a blank line and the code's sentence. Code 0 gives the message alone, a
 * cancel code gives no box, and the result is cut to kErrorBoxMaxLength.
 */
#include "core/ErrorText.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct TextCase {
    uint32_t code;
    const char* text;
};

class ErrorCodeTextTable : public testing::TestWithParam<TextCase> {};

TEST_P(ErrorCodeTextTable, GivesTheStandardText) {
    EXPECT_EQ(ErrorCodeText(GetParam().code).toStdString(), GetParam().text);
}

// Module codes without a text and large codes get a fixed sentence, while an unknown system code
// such as 4242 gives an empty string.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorCodeTextTable,
    testing::Values(
        TextCase{0, "No error."}, TextCase{0x20000000, "The input key is zero length."},
        TextCase{0x2000000b, "User not found.  Verify username and password."},
        TextCase{0x2000002f, "The Unicode string could not be converted to Ansi."},
        // Codes of the module without a text, and one past the table.
        TextCase{0x20000024, "Unknown error code."}, TextCase{0x20000029, "Unknown error code."},
        TextCase{0x2000003b, "Unknown error code."}, TextCase{0x7fffffff, "Unknown error code."},
        TextCase{5, "Access is denied."},
        TextCase{32, "The process cannot access the file because it is being used by another process."},
        TextCase{1223, "The operation was canceled by the user."},
        TextCase{10061, "No connection could be made because the target machine actively refused it."},
        TextCase{11001, "No such host is known."},
        TextCase{404, "The server has not found anything matching the requested URI (Uniform Resource Identifier)."},
        TextCase{12007, "Could not connect to the specified server."},
        TextCase{12029, "Could not connect to the specified server port."},
        // A system code the program never produces has no text.
        TextCase{4242, ""}));

// Every listed code needs a single-line sentence ending in a full stop, so a box built from it
// reads as whole sentences.
TEST(ErrorCodeText, EveryCodeTheProgramProducesHasAText) {
    for (uint32_t code :
         {2u,     3u,     5u,     13u,    17u,    19u,    21u,    24u,    32u,    80u,    85u,    87u,
          112u,   145u,   183u,   206u,   267u,   1062u,  1117u,  1155u,  1223u,  1326u,  1413u,  10004u,
          10013u, 10022u, 10024u, 10035u, 10038u, 10048u, 10049u, 10050u, 10051u, 10052u, 10053u, 10054u,
          10055u, 10056u, 10057u, 10058u, 10060u, 10061u, 10064u, 10065u, 11001u, 11002u, 11003u, 11004u}) {
        const QString text = ErrorCodeText(code);
        EXPECT_FALSE(text.isEmpty()) << code;
        EXPECT_TRUE(text.endsWith(u'.')) << code;
        EXPECT_FALSE(text.contains(u'\n')) << code;
    }
}

TEST(ErrorCodeText, BufferFormCutsToCapacityAndReportsCharactersWritten) {
    struct Case {
        uint32_t capacity;
        const char16_t* expected;
    };
    // Capacity counts the terminator: 18 fits all 17 characters of "Access is denied.", 17 leaves
    // room for 16, 5 for 4 and 1 only for the terminator. On return, capacity holds the characters
    // written, without the terminator.
    for (const Case c : {Case{100, u"Access is denied."}, Case{18, u"Access is denied."}, Case{17, u"Access is denied"},
                         Case{5, u"Acce"}, Case{1, u""}}) {
        // One extra slot set to '#' catches any write at or past the given capacity.
        std::vector<char16_t> buffer(c.capacity + 1, u'#');
        uint32_t capacity = c.capacity;
        ErrorCodeText(5, buffer.data(), capacity);
        EXPECT_EQ(std::u16string(buffer.data()), std::u16string(c.expected)) << c.capacity;
        EXPECT_EQ(capacity, std::char_traits<char16_t>::length(c.expected)) << c.capacity;
        EXPECT_EQ(buffer[c.capacity], u'#') << "wrote past the capacity " << c.capacity;
    }
    // A null buffer with zero capacity writes nothing and reports zero.
    uint32_t zero = 0;
    ErrorCodeText(5, nullptr, zero);
    EXPECT_EQ(zero, 0u);
}

TEST(ErrorBoxText, ComposesMessageCodeAndText) {
    // 0x20000000 is 536870912 in decimal, the form the code takes in the box.
    EXPECT_EQ(ErrorBoxText(0x20000000, QStringLiteral("SetCipherKey failed")),
              QStringLiteral("SetCipherKey failed (536870912).\n\nThe input key is zero length."));
    EXPECT_EQ(ErrorBoxText(0, QStringLiteral("Just a note")), QStringLiteral("Just a note"));
    // A system code without a text still shows message and code.
    EXPECT_EQ(ErrorBoxText(4242, QStringLiteral("x")), QStringLiteral("x (4242).\n\n"));
}

// Both 0x20000024 and 1223 count as a user cancel, so no box text is built.
TEST(ErrorBoxText, CancelShowsNothing) {
    EXPECT_FALSE(ErrorBoxText(0x20000024, QStringLiteral("cancelled")).has_value());
    EXPECT_FALSE(ErrorBoxText(1223, QStringLiteral("cancelled")).has_value());
}

TEST(ErrorBoxText, MessageIsShownLiterallyAndCutAt639) {
    // Percent signs and %1 placeholders are kept as written, so the message is not read as a
    // format.
    const QString tricky = QStringLiteral("100% done %1 %2 %s %lu");
    EXPECT_EQ(*ErrorBoxText(5, tricky), tricky + QStringLiteral(" (5).\n\nAccess is denied."));

    const QString longText(1000, u'x');
    // The whole box text is cut, so a message longer than the limit pushes out the code and its
    // sentence entirely.
    const QString box = *ErrorBoxText(0x20000012, longText);
    EXPECT_EQ(box.size(), kErrorBoxMaxLength);
    EXPECT_EQ(box, longText.left(kErrorBoxMaxLength));
    EXPECT_EQ(ErrorBoxText(0, longText)->size(), kErrorBoxMaxLength);
    // With a limit of 639 units, the surrogate pair would take units 639 and 640. The cut
    // therefore drops the whole character and keeps only the 638 y's.
    const QString straddling = QString(638, u'y') + QString::fromUtf8("\xf0\x9f\x94\x91");
    EXPECT_EQ(*ErrorBoxText(0, straddling), QString(638, u'y'));
}

} // namespace
