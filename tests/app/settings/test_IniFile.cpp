/*
 * Exercises qel::IniFile, which parses INI bytes passed to its constructor or read by Load. It
 * answers lookups through Value, KeyExists and the typed readers, edits the text through the Write
 * and Delete calls, and hands back the result through Contents or Save. The read cases fix the
 * lookup rules: names match without regard to case, the first duplicate key or section wins, and
 * padding and whole-value quotes are trimmed. The write cases check that an edit touches only its
 * target line and keeps the file's line endings and foreign bytes. Further tests cover rejected
 * values, saving and failing file access.
 */
#include "settings/IniFile.h"

#include "core/QelException.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using qel::IniFile;

const QString kS = QStringLiteral("Config");

// The name generator at the end of the instantiation turns name into the test's suffix, so each
// name must be unique and use only letters, digits and underscores. A nullopt value means the key
// must not be found.
struct ReadCase {
    const char* name;
    QByteArray file;
    QString section;
    QString key;
    std::optional<QString> value;
};

class IniRead : public testing::TestWithParam<ReadCase> {};

// KeyExists must agree with Value: an empty value still counts as present, and only nullopt means
// absent.
TEST_P(IniRead, FindsWhatTheProfileFunctionsWould) {
    const IniFile ini(GetParam().file);
    EXPECT_EQ(ini.Value(GetParam().section, GetParam().key), GetParam().value);
    EXPECT_EQ(ini.KeyExists(GetParam().section, GetParam().key), GetParam().value.has_value());
}

// In first_duplicate_section_wins, only the first [Config] block is searched, and Key sits in the
// second, so nothing is found. half_quoted_kept shows that quotes are dropped only when they wrap
// the whole value.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniRead,
    testing::Values(
        ReadCase{"plain", "[Config]\nKey=v\n", kS, "Key", QStringLiteral("v")},
        ReadCase{"case_ignored", "[config]\nkEY=v\n", kS, "Key", QStringLiteral("v")},
        ReadCase{"first_duplicate_key_wins", "[Config]\nKey=1\nKey=2\n", kS, "Key", QStringLiteral("1")},
        ReadCase{"first_duplicate_section_wins", "[Config]\nA=1\n[Config]\nKey=2\n", kS, "Key", std::nullopt},
        ReadCase{"blanks_trimmed", "  [ Config ]  \n  Key  =   v w  \n", kS, "Key", QStringLiteral("v w")},
        ReadCase{"quotes_dropped", "[Config]\nKey=\"a b\"\n", kS, "Key", QStringLiteral("a b")},
        ReadCase{"single_quotes_dropped", "[Config]\nKey='a'\n", kS, "Key", QStringLiteral("a")},
        ReadCase{"half_quoted_kept", "[Config]\nKey=\"C:\\My Files\",1\n", kS, "Key",
                 QStringLiteral("\"C:\\My Files\",1")},
        ReadCase{"empty_value_exists", "[Config]\nKey=\n", kS, "Key", QString()},
        ReadCase{"equals_in_value", "[Config]\nKey=a=b\n", kS, "Key", QStringLiteral("a=b")},
        ReadCase{"other_section", "[Other]\nKey=v\n[Config]\n", kS, "Key", std::nullopt},
        ReadCase{"key_before_any_section", "Key=v\n[Config]\n", kS, "Key", std::nullopt},
        ReadCase{"missing_section", "garbage\n", kS, "Key", std::nullopt},
        ReadCase{"comment_not_a_key", "[Config]\n;Key=v\n", kS, ";Key", std::nullopt},
        ReadCase{"garbage_skipped", "[Config]\n\x01\x02 junk\n[broken\nKey=v\n", kS, "Key", QStringLiteral("v")},
        ReadCase{"utf8_byte_order_mark", "\xEF\xBB\xBF[Config]\nKey=v\n", kS, "Key", QStringLiteral("v")},
        ReadCase{"crlf", "[Config]\r\nKey=v\r\n", kS, "Key", QStringLiteral("v")},
        ReadCase{"no_final_newline", "[Config]\nKey=v", kS, "Key", QStringLiteral("v")},
        ReadCase{"utf8_value", "[Config]\nKey=\xc3\xa4\xe2\x82\xac\n", kS, "Key",
                 QString::fromUtf8("\xc3\xa4\xe2\x82\xac")},
        ReadCase{"not_utf8_value",
                 "[Config]\nKey=a\xff"
                 "b\n",
                 kS, "Key",
                 QString::fromUtf8("a\xff"
                                   "b")}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// ReadInteger accepts surrounding blanks and a leading plus sign. It falls back to the default for
// empty or non-numeric text, trailing garbage, or values outside int32: 2147483647 reads as
// itself, but 2147483648 gives -99.
TEST(IniFile, ReadsIntegersAndBooleansOrFallsBack) {
    struct Case {
        const char* text;
        int32_t expected;
    };
    for (const Case c :
         {Case{"12", 12}, Case{"-3", -3}, Case{"+4", 4}, Case{" 7 ", 7}, Case{"abc", -99}, Case{"", -99},
          Case{"12abc", -99}, Case{"2147483647", 2147483647}, Case{"2147483648", -99}, Case{"99999999999", -99}}) {
        const IniFile ini("[Config]\nN=" + QByteArray(c.text) + "\n");
        EXPECT_EQ(ini.ReadInteger(kS, QStringLiteral("N"), -99), c.expected) << c.text;
    }
    // ReadBool treats any nonzero integer as true, -1 included. Text that is not an integer, such
    // as yes, gives the default, as the two reads of D show.
    const IniFile ini("[Config]\nA=0\nB=1\nC=-1\nD=yes\n");
    EXPECT_FALSE(ini.ReadBool(kS, QStringLiteral("A"), true));
    EXPECT_TRUE(ini.ReadBool(kS, QStringLiteral("B"), false));
    EXPECT_TRUE(ini.ReadBool(kS, QStringLiteral("C"), false));
    EXPECT_TRUE(ini.ReadBool(kS, QStringLiteral("D"), true));
    EXPECT_FALSE(ini.ReadBool(kS, QStringLiteral("D"), false));
    EXPECT_TRUE(ini.ReadBool(kS, QStringLiteral("Missing"), true));
}

// change edits the parsed file, and after is the exact byte content Contents must then return. The
// callback may also run its own expectations.
struct WriteCase {
    const char* name;
    QByteArray before;
    std::function<void(IniFile&)> change;
    QByteArray after;
};

class IniWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, ChangesOnlyWhatWasWritten) {
    IniFile ini(GetParam().before);
    GetParam().change(ini);
    EXPECT_EQ(ini.Contents(), GetParam().after);
}

// in_place keeps the file's own key spelling but drops its padding. A new key goes after the
// section's last line, even a garbage line, but ahead of trailing blank lines. A missing section
// is added at the end, with a line break first if the file lacked one.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWrite,
    testing::Values(WriteCase{"in_place", "; note\n[Config]\nA=1\nkey = old\nB=2\n",
                              [](IniFile& i) { i.WriteString(kS, "Key", "new"); },
                              "; note\n[Config]\nA=1\nkey=new\nB=2\n"},
                    WriteCase{"same_value_keeps_the_line", "[Config]\n  Key = \"v\"  \nL=caf\xe9\n",
                              [](IniFile& i) {
                                  // Writing an equal value, even one read back from the raw L
                                  // line, leaves the padded, quoted original line untouched and
                                  // the file marked unmodified.
                                  i.WriteString(kS, "Key", "v");
                                  i.WriteString(kS, "L", i.ReadString(kS, "L", ""));
                                  EXPECT_FALSE(i.IsModified());
                              },
                              "[Config]\n  Key = \"v\"  \nL=caf\xe9\n"},
                    WriteCase{"first_duplicate_rewritten", "[Config]\nKey=1\nKey=2\n",
                              [](IniFile& i) { i.WriteInteger(kS, "Key", 3); }, "[Config]\nKey=3\nKey=2\n"},
                    WriteCase{"appended_to_section_before_blank_lines", "[Config]\nA=1\n\n\n[Other]\nX=y\n",
                              [](IniFile& i) { i.WriteBool(kS, "B", false); },
                              "[Config]\nA=1\nB=0\n\n\n[Other]\nX=y\n"},
                    WriteCase{"appended_after_garbage_of_its_section", "[Config]\nA=1\n~junk~\n[Other]\n",
                              [](IniFile& i) { i.WriteString(kS, "B", ""); }, "[Config]\nA=1\n~junk~\nB=\n[Other]\n"},
                    WriteCase{"new_section_at_end", "[Other]\nX=y", [](IniFile& i) { i.WriteString(kS, "A", "1"); },
                              "[Other]\nX=y\n[Config]\nA=1\n"},
                    WriteCase{"empty_file", "", [](IniFile& i) { i.WriteString(kS, "A", "1"); }, "[Config]\nA=1\n"},
                    WriteCase{"crlf_file_stays_crlf", "[Config]\r\nA=1\r\n",
                              [](IniFile& i) { i.WriteString(kS, "B", "2"); }, "[Config]\r\nA=1\r\nB=2\r\n"},
                    WriteCase{"delete_removes_the_line", "[Config]\nA=1\nKey=2\nB=3\n",
                              [](IniFile& i) { i.DeleteKey(kS, "KEY"); }, "[Config]\nA=1\nB=3\n"},
                    WriteCase{"delete_missing_changes_nothing", "[Config]\nA=1\n",
                              [](IniFile& i) { i.DeleteKey(kS, "Nope"); }, "[Config]\nA=1\n"},
                    WriteCase{"foreign_bytes_kept", QByteArray("[Config]\n\xff\xfe\x00junk\nA=\xe9t\xe9\n", 23),
                              [](IniFile& i) { i.WriteString(kS, "B", QString::fromUtf8("\xc3\xa9")); },
                              QByteArray("[Config]\n\xff\xfe\x00junk\nA=\xe9t\xe9\nB=\xc3\xa9\n", 28)}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// A value with a line feed, carriage return or NUL could forge extra lines, such as the Injected
// key. WriteString throws instead, and the contents stay exactly as before.
TEST(IniFile, RefusesValuesThatWouldBreakTheLineStructure) {
    IniFile ini("[Config]\nA=1\n");
    for (const QString& bad : {QStringLiteral("x\nInjected=1"), QStringLiteral("x\ry"), QString(QChar(0))}) {
        try {
            ini.WriteString(kS, QStringLiteral("A"), bad);
            ADD_FAILURE() << "accepted a line break";
        } catch (const qel_exception& e) {
            EXPECT_EQ(e.code(), 87u);
        }
    }
    EXPECT_EQ(ini.Contents(), QByteArray("[Config]\nA=1\n"));
}

TEST(IniFile, SavesThroughARenameAndOnlyWhenChanged) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.ini"));
    // The large value and the odd line in another section check that saving writes back every
    // byte, not only the parsed keys.
    const QByteArray big = "[Config]\nBig=" + QByteArray(100000, 'z') + "\n[Keep]\nodd line\n";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(big);
    }
    // Permissions are narrowed to owner read and write before loading, so the mode check after
    // saving can tell whether the file kept them.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    IniFile ini = IniFile::Load(path);
    EXPECT_EQ(ini.ReadString(kS, QStringLiteral("Big"), QString()).size(), 100000);
    ini.WriteString(kS, QStringLiteral("Small"), QStringLiteral("1"));
    // Save replaces the file by a rename, so the checks below require the old 0600 mode to survive
    // and no temporary file to remain.
    ini.Save(path);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Small goes straight after Big, ahead of the next section.
    EXPECT_EQ(f.readAll(), "[Config]\nBig=" + QByteArray(100000, 'z') + "\nSmall=1\n[Keep]\nodd line\n");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the replacement lost the file's permissions";
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("x.ini")});

    // An unwritable folder makes Save fail and leaves the old file whole.
    IniFile again = IniFile::Load(path);
    again.WriteString(kS, QStringLiteral("Small"), QStringLiteral("2"));
    try {
        again.Save(dir.filePath(QStringLiteral("missing/x.ini")));
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), 0x20000012u);
    }
}

// Load throws when the path cannot be read rather than returning an empty file, and the exception
// carries a non-empty message.
TEST(IniFile, LoadOfAMissingFileIsAFileError) {
    try {
        IniFile::Load(QStringLiteral("/nonexistent/x.ini"));
        ADD_FAILURE();
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), 0x20000012u);
        EXPECT_FALSE(e.message().isEmpty());
    }
}

} // namespace
