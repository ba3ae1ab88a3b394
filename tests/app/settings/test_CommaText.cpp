/*
 * Checks qel::CommaTextSplit and qel::CommaTextJoin against table cases. Split breaks text at
 * commas and unquoted blanks, trims padding, keeps empty items and turns doubled quotes inside a
 * quoted item into one quote. Join quotes any item with a blank, comma, quote or tab, so that
 * Split gives back the same list.
 */
#include "settings/CommaText.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

namespace {

// One split expectation: the raw text and the exact list Split must return for it.
struct SplitCase {
    QString text;
    QStringList items;
};

class CommaTextSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(CommaTextSplit, ReadsItemsAsTheListNotationDoes) {
    EXPECT_EQ(qel::CommaTextSplit(GetParam().text), GetParam().items);
}

// Empty or all-blank text gives no items, but a leading, trailing or doubled comma gives an empty
// item. An unterminated quote takes in the rest of the text, commas included. Text after a closing
// quote starts a new item, so "a"b,1 gives three items.
INSTANTIATE_TEST_SUITE_P(Cases, CommaTextSplit,
                         testing::Values(SplitCase{"", {}}, SplitCase{"   ", {}}, SplitCase{"/a,1", {"/a", "1"}},
                                         // Unquoted blanks separate items: a path with a space falls apart.
                                         SplitCase{"C:\\My Files,1", {"C:\\My", "Files", "1"}},
                                         SplitCase{"\"C:\\My Files\",1", {"C:\\My Files", "1"}},
                                         SplitCase{"\"say \"\"hi\"\"\",0", {"say \"hi\"", "0"}},
                                         SplitCase{" /a , 1 ", {"/a", "1"}}, SplitCase{"/a,", {"/a", ""}},
                                         SplitCase{",1", {"", "1"}}, SplitCase{"/a,,1", {"/a", "", "1"}},
                                         SplitCase{"\"unterminated,1", {"unterminated,1"}},
                                         SplitCase{"\"a\"b,1", {"a", "b", "1"}}));

TEST(CommaText, JoinQuotesWhatSplitWouldOtherwiseBreak) {
    struct Case {
        QStringList items;
        QString text;
    };
    // Each case runs both ways, so the joined text must split back into the original items. For
    // example, /a,b is quoted because a bare comma would split it into /a and b.
    for (const Case& c :
         {Case{{"/a", "1"}, "/a,1"}, Case{{"/My Files", "1"}, "\"/My Files\",1"}, Case{{"/a,b", "0"}, "\"/a,b\",0"},
          Case{{"/\"q\"", "1"}, "\"/\"\"q\"\"\",1"}, Case{{"/tab\there", "1"}, "\"/tab\there\",1"}}) {
        EXPECT_EQ(qel::CommaTextJoin(c.items), c.text);
        EXPECT_EQ(qel::CommaTextSplit(c.text), c.items);
    }
}

} // namespace
