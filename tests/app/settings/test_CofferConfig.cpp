/*
 * Tests CofferConfig, which loads and saves the program's settings in a text file at
 * DefaultFilePath under XDG_CONFIG_HOME, with a [Config] section and a [Favorite Folders] section.
 * Before each test ConfigTest wipes the folder and the autostart entry; Loaded writes the given
 * contents and runs LoadSettings and LoadFavorites on a new object that uses FakeProtection. The
 * tests cover the defaults and their order of writing, corrections of impossible layout values,
 * numbered lists that end at the first gap, keeping lines the program does not change, error
 * codes, the autostart entry, and the protected GData password, whose failures only reach debug
 * output captured by DebugCapture.
 */
#include "settings/CofferConfig.h"

#include "core/Base64Text.h"
#include "core/QelException.h"
#include "platform/AutoStartEntry.h"
#include "platform/DataProtection.h"
#include "platform/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace {

using qel::CofferConfig;

// A file that cannot be opened reads as "<missing>", so it never compares equal to an empty file.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Parent folders are created first, so a test can write a file whose folder was just removed.
void WriteAll(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Stands in for the Secret Service: binds the description like the real one
// and can be told to fail as a missing service does.
class FakeProtection : public qel::DataProtection {
public:
    // Setting available to false makes both calls throw kServiceUnavailable.
    bool available = true;
    // A blob is "FAKE:", the description, a colon, then each data byte XORed with 0x5a, so only
    // the same description's prefix matches on Unprotect.
    QByteArray Protect(const qel::SecureBytes& data, const QString& description) override {
        if (!available) throw qel_exception(kServiceUnavailable, "no service");
        QByteArray blob = "FAKE:" + description.toUtf8() + ':';
        for (uint8_t b : data)
            blob += static_cast<char>(b ^ 0x5a);
        return blob;
    }
    qel::SecureBytes Unprotect(const QByteArray& blob, const QString& description) override {
        const QByteArray prefix = "FAKE:" + description.toUtf8() + ':';
        // Availability is checked before the prefix, so a missing service is reported ahead of
        // data that is not ours.
        if (!available) throw qel_exception(kServiceUnavailable, "no service");
        if (!blob.startsWith(prefix)) throw qel_exception(kInvalidData, "not ours");
        qel::SecureBytes out;
        for (char c : blob.mid(prefix.size()))
            out.push_back(static_cast<uint8_t>(c ^ 0x5a));
        return out;
    }
};

// Collects what goes to the debug output.
class DebugCapture {
public:
    // The handler is a plain function pointer that cannot capture, so it reaches the lines through
    // the static pointer; only one DebugCapture can collect at a time.
    DebugCapture() {
        s_lines = &m_lines;
        // The rule turns on debug messages of the drovanix category, which are off otherwise.
        QLoggingCategory::setFilterRules(QStringLiteral("drovanix.debug=true"));
        m_previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& text) { s_lines->append(text); });
    }
    // The previous handler and the filter rules are put back so later tests print as before.
    ~DebugCapture() {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
        s_lines = nullptr;
    }
    const QStringList& lines() const { return m_lines; }

private:
    static inline QStringList* s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous;
};

class ConfigTest : public testing::Test {
protected:
    void SetUp() override {
        path = CofferConfig::DefaultFilePath();
        ASSERT_TRUE(path.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME"))) << "tests need a throwaway HOME";
        // The whole configuration folder is removed, so no test sees files an earlier one left.
        QDir(QFileInfo(path).absolutePath()).removeRecursively();
        QFile::remove(qel::AutoStartEntry::FilePath());
        WriteAll(path, {});
    }

    // A fresh object over `contents`, loaded (settings and favorites).
    std::unique_ptr<CofferConfig> Loaded(const QByteArray& contents) {
        // errorText is printed when a load fails, to show why.
        WriteAll(path, contents);
        auto config = std::make_unique<CofferConfig>(&protection);
        EXPECT_TRUE(config->LoadSettings()) << config->errorText.toStdString();
        EXPECT_TRUE(config->LoadFavorites()) << config->errorText.toStdString();
        return config;
    }

    QString path;
    FakeProtection protection;
};

// What the program writes for the defaults, key by key in its order of writing.
const QByteArray kDefaultFile = "[Config]\n"
                                "SaveSettingsOnExit=1\n"
                                "ViewFileDetails=1\n"
                                "ToolbarVisible=1\n"
                                "ToolbarCaptions=1\n"
                                "SortAscending=1\n"
                                "DecryptSubfolders=1\n"
                                "EncryptSubfolders=1\n"
                                "ShowHiddenFiles=1\n"
                                "ShowSystemFiles=1\n"
                                "ShowTemporaryFiles=1\n"
                                "EncryptFileName=0\n"
                                "AutoStart=1\n"
                                "DisplayExitTrayNote=1\n"
                                "AutoUpdate=1\n"
                                "AutoDecryptDownloads=1\n"
                                "SaveGDataPassword=0\n"
                                "DisplayTips=1\n"
                                "UnloadKeyOnLock=1\n"
                                "RestoreTabs=1\n"
                                "TabCount=0\n"
                                "ActiveTab=0\n"
                                "MainFormLeft=0\n"
                                "MainFormTop=0\n"
                                "MainFormWidth=640\n"
                                "MainFormHeight=480\n"
                                "SplitterPosition=200\n"
                                "SortColumn=0\n"
                                "EncryptReadOnlyFiles=0\n"
                                "KeyTimeout=0\n"
                                "DeletionMode=1\n"
                                "ShredMode=1\n"
                                "DirListHeight=30\n"
                                "KeyFilename=\n"
                                "StartDirectory=/\n"
                                "GoogleEmailAddress=\n"
                                "ServerIP=\n"
                                "ServerPort=\n"
                                "GDataServiceURL=\n"
                                "QuickPasteDirectory1=\n"
                                "QuickPasteDirectory2=\n"
                                "QuickPasteDirectory3=\n"
                                "QuickPasteDirectory4=\n"
                                "QuickPasteDirectory5=\n";

// hideNoNameFiles and the font size have defaults although kDefaultFile writes neither key.
TEST_F(ConfigTest, EmptyFileLoadsDefaultsAndIsFilledWithEveryKeyAtExit) {
    auto config = Loaded({});
    EXPECT_TRUE(config->viewFileDetails);
    EXPECT_FALSE(config->encryptFileName);
    EXPECT_FALSE(config->saveGDataPassword);
    EXPECT_TRUE(config->hideNoNameFiles);
    EXPECT_TRUE(config->unloadKeyOnLock);
    EXPECT_EQ(config->mainFormWidth, 640);
    EXPECT_EQ(config->fontSize, 8);
    EXPECT_EQ(config->startDirectory, QStringLiteral("/"));
    EXPECT_EQ(config->AutoEncryptFolderCount(), 0);
    EXPECT_EQ(config->FavoriteCount(), 0);
    EXPECT_FALSE(config->orvCardRawEncrypt);
    EXPECT_EQ(config->filePath, path);

    // Saving after loading an empty file writes every key of kDefaultFile, in that order.
    ASSERT_TRUE(config->SaveSettings()) << config->errorText.toStdString();
    ASSERT_TRUE(config->SaveFavorites());
    EXPECT_EQ(ReadAll(path), kDefaultFile);

    // Saving what was loaded from that file changes nothing.
    auto again = Loaded(kDefaultFile);
    ASSERT_TRUE(again->SaveSettings());
    EXPECT_EQ(ReadAll(path), kDefaultFile);
}

TEST_F(ConfigTest, MissingFileIsCreatedEmptyAndPrivate) {
    // LoadSettings creates both the folder and the file, with errorCode left at 0.
    QDir(QFileInfo(path).absolutePath()).removeRecursively();
    CofferConfig config(&protection);
    ASSERT_TRUE(config.LoadSettings()) << config.errorText.toStdString();
    EXPECT_EQ(config.errorCode, 0u);
    ASSERT_TRUE(QFileInfo::exists(path));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // Masking with 0777 compares the permission bits only: owner read and write, nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, FileThatCannotBeMadeFailsEveryLoadAndSaveWithCode2) {
    // A plain file named not-a-folder makes every path below it impossible to create.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    const QString blocker = QString::fromLocal8Bit(saved) + QStringLiteral("/not-a-folder");
    WriteAll(blocker, "x");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker + QStringLiteral("/inside")));
    CofferConfig config(&protection);
    config.mainFormWidth = 1234;
    const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
        {"LoadSettings", [&] { return config.LoadSettings(); }},
        {"SaveSettings", [&] { return config.SaveSettings(); }},
        {"LoadFavorites", [&] { return config.LoadFavorites(); }},
        {"SaveFavorites", [&] { return config.SaveFavorites(); }}};
    for (const auto& [name, operation] : operations) {
        // errorText is made stale before each call to check that a failure clears it.
        config.errorText = QStringLiteral("stale");
        EXPECT_FALSE(operation()) << name;
        EXPECT_EQ(config.errorCode, 2u) << name;
        EXPECT_EQ(config.errorText, QString()) << name;
    }
    // A failed load leaves in-memory values as they were, and the favorites list stays unloaded.
    EXPECT_EQ(config.mainFormWidth, 1234) << "a failed load keeps what it did not read";
    EXPECT_FALSE(config.favoriteFolders.has_value());
    qputenv("XDG_CONFIG_HOME", saved);
    QFile::remove(blocker);
}

struct CorrectionCase {
    QByteArray keys;
    // The values each field must hold after loading the case's keys.
    int32_t width, height, splitter, sortColumn;
};

class ConfigCorrections : public ConfigTest, public testing::WithParamInterface<CorrectionCase> {};

TEST_P(ConfigCorrections, ImpossibleLayoutValuesAreCorrected) {
    auto config = Loaded("[Config]\n" + GetParam().keys);
    EXPECT_EQ(config->mainFormWidth, GetParam().width);
    EXPECT_EQ(config->mainFormHeight, GetParam().height);
    EXPECT_EQ(config->splitterPosition, GetParam().splitter);
    EXPECT_EQ(config->sortColumn, GetParam().sortColumn);
}

// Width or height of zero or less fall back to 640 and 480; the splitter must be below the width,
// so 639 stays for width 640 but 640 and 700 fall back to 200, while width 1000 keeps 700;
// SortColumn 4 stays, 7 and -1 become 0; text that is no number keeps the defaults.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigCorrections,
                         testing::Values(CorrectionCase{"MainFormWidth=0\nMainFormHeight=0\n", 640, 480, 200, 0},
                                         CorrectionCase{"MainFormWidth=-5\nMainFormHeight=-1\n", 640, 480, 200, 0},
                                         CorrectionCase{"SplitterPosition=700\nMainFormWidth=640\n", 640, 480, 200, 0},
                                         CorrectionCase{"SplitterPosition=640\n", 640, 480, 200, 0},
                                         CorrectionCase{"SplitterPosition=639\nSortColumn=4\n", 640, 480, 639, 4},
                                         CorrectionCase{"MainFormWidth=1000\nSplitterPosition=700\n", 1000, 480, 700,
                                                        0},
                                         CorrectionCase{"SortColumn=7\n", 640, 480, 200, 0},
                                         CorrectionCase{"SortColumn=-1\n", 640, 480, 200, 0},
                                         CorrectionCase{"MainFormWidth=wide\nSortColumn=x\n", 640, 480, 200, 0}));

TEST_F(ConfigTest, SaveSettingsOnExitOffWritesOnlyThatKey) {
    ASSERT_TRUE(qel::AutoStartEntry::Enable(QStringLiteral("/usr/bin/drovanix")));
    const QByteArray before = "[Config]\nSaveSettingsOnExit=0\nMainFormLeft=5\n";
    auto config = Loaded(before);
    EXPECT_FALSE(config->saveSettingsOnExit);
    // These changes, and the autostart change below, must all be dropped, since the loaded file
    // turned saving off.
    config->mainFormLeft = 77;
    config->autoStart = false;
    config->keyFilename = QStringLiteral("/k.uky");
    ASSERT_TRUE(config->SaveSettings());
    // The file is byte for byte as before, and the autostart entry made above is left in place.
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_TRUE(qel::AutoStartEntry::IsEnabled()) << "AutoStart must not reach the desktop";

    // Turned off during the session: the key itself is still written.
    auto other = Loaded("[Config]\nMainFormLeft=5\n");
    // Turned off after loading, only the SaveSettingsOnExit key is appended, and the new
    // MainFormLeft is still not written.
    other->saveSettingsOnExit = false;
    other->mainFormLeft = 77;
    ASSERT_TRUE(other->SaveSettings());
    EXPECT_EQ(ReadAll(path), QByteArray("[Config]\nMainFormLeft=5\nSaveSettingsOnExit=0\n"));
}

TEST_F(ConfigTest, UnloadKeyOnLockIsReadAndWrittenBack) {
    auto config = Loaded("[Config]\nUnloadKeyOnLock=0\n");
    EXPECT_FALSE(config->unloadKeyOnLock);
    config->unloadKeyOnLock = true;
    ASSERT_TRUE(config->SaveSettings());
    EXPECT_TRUE(ReadAll(path).contains("\nUnloadKeyOnLock=1\n"));
}

// The file format is written once chosen, and back to 1 once it was; a
// value that is no format reads as 1.
TEST_F(ConfigTest, FileFormatIsReadAndWrittenOnlyOnceChosen) {
    // With no FileFormat key the format reads as 1, and kDefaultFile shows it is not written then.
    auto config = Loaded({});
    EXPECT_EQ(config->fileFormat, 1);
    config->fileFormat = 2;
    ASSERT_TRUE(config->SaveSettings());
    EXPECT_TRUE(ReadAll(path).contains("\nFileFormat=2\n"));
    // The written 2 is read back by a new load.
    EXPECT_EQ(Loaded(ReadAll(path))->fileFormat, 2);
    auto back = Loaded(ReadAll(path));
    back->fileFormat = 1;
    ASSERT_TRUE(back->SaveSettings());
    EXPECT_TRUE(ReadAll(path).contains("\nFileFormat=1\n"));
    // 7 is no format, so it reads as 1.
    EXPECT_EQ(Loaded("[Config]\nFileFormat=7\n")->fileFormat, 1);
}

// autoStart defaults to on, so the first save writes the desktop autostart entry, and turning it
// off removes the file.
TEST_F(ConfigTest, AutoStartWritesAndRemovesTheAutostartEntry) {
    auto config = Loaded({});
    ASSERT_TRUE(config->SaveSettings());
    const QByteArray entry = ReadAll(qel::AutoStartEntry::FilePath());
    EXPECT_TRUE(entry.contains("\nName=File Encryption Client\n")) << entry.constData();
    // The Exec line is what ExecValue makes of this test binary's path.
    EXPECT_TRUE(entry.contains("\nExec=" + qel::AutoStartEntry::ExecValue(qel::ProgramFilePath()).toUtf8() + "\n"));
    EXPECT_TRUE(entry.contains(QFileInfo(qel::ProgramFilePath()).fileName().toUtf8()));

    config->autoStart = false;
    ASSERT_TRUE(config->SaveSettings());
    EXPECT_FALSE(QFileInfo::exists(qel::AutoStartEntry::FilePath()));
}

struct AutoEncryptCase {
    const char* name;
    QByteArray keys;
    std::vector<CofferConfig::AutoEncryptFolder> folders;
};

class ConfigAutoEncrypt : public ConfigTest, public testing::WithParamInterface<AutoEncryptCase> {};

TEST_P(ConfigAutoEncrypt, ReadsTheNumberedCommaTextList) {
    auto config = Loaded("[Config]\n" + GetParam().keys);
    // The count must match first, so the per-item checks below never index past the list.
    ASSERT_EQ(config->AutoEncryptFolderCount(), static_cast<int>(GetParam().folders.size()));
    for (size_t i = 0; i < GetParam().folders.size(); ++i) {
        EXPECT_EQ((*config->autoEncryptFolders)[i].path, GetParam().folders[i].path) << i;
        EXPECT_EQ((*config->autoEncryptFolders)[i].flag, GetParam().folders[i].flag) << i;
    }
}

// Reading stops at the first missing or empty index; an item with an unquoted space or no comma is
// skipped and reading goes on; a flag that is no number reads as 0 and other numbers are kept;
// items sort ignoring case, with "/A" before "/a" on a tie, and of exact duplicate paths only the
// first, with its flag, stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigAutoEncrypt,
    testing::Values(
        AutoEncryptCase{"first_missing_ends_the_list", "AutoDirEncryptPath2=/b,1\n", {}},
        AutoEncryptCase{"first_empty_ends_the_list", "AutoDirEncryptPath1=\nAutoDirEncryptPath2=/b,1\n", {}},
        AutoEncryptCase{"unquoted_space_skipped_reading_goes_on",
                        "AutoDirEncryptPath1=C:\\My Files,1\nAutoDirEncryptPath2=/b,1\n",
                        {{"/b", 1}}},
        AutoEncryptCase{"quoted_space", "AutoDirEncryptPath1=\"/My Files\",0\n", {{"/My Files", 0}}},
        AutoEncryptCase{"one_item_skipped", "AutoDirEncryptPath1=/a\nAutoDirEncryptPath2=/b,0\n", {{"/b", 0}}},
        AutoEncryptCase{"flag_not_a_number_is_0", "AutoDirEncryptPath1=/a,yes\n", {{"/a", 0}}},
        AutoEncryptCase{"other_flag_kept", "AutoDirEncryptPath1=/a,2\n", {{"/a", 2}}},
        AutoEncryptCase{"sorted_ignoring_case_exact_duplicates_dropped",
                        "AutoDirEncryptPath1=/b,1\nAutoDirEncryptPath2=/A,0\nAutoDirEncryptPath3=/b,0\n"
                        "AutoDirEncryptPath4=/a,1\n",
                        {{"/A", 0}, {"/a", 1}, {"/b", 1}}}),
    [](const testing::TestParamInfo<AutoEncryptCase>& info) { return std::string(info.param.name); });

// Key 4 is missing, so key 5 is not part of the loaded list.
TEST_F(ConfigTest, AutoEncryptFoldersAreWrittenRenumberedAndQuoted) {
    auto config = Loaded("[Config]\nAutoDirEncryptPath1=/z,1\nAutoDirEncryptPath2=/y,0\n"
                         "AutoDirEncryptPath3=/x,1\nAutoDirEncryptPath5=/stray,1\n");
    config->ClearAutoEncryptFolders();
    config->AddAutoEncryptFolder(QStringLiteral("/home/u/My Files"), true);
    // The path is listed already, so this call changes nothing and its flag stays true.
    config->AddAutoEncryptFolder(QStringLiteral("/home/u/My Files"), false); // already listed
    config->AddAutoEncryptFolder(QStringLiteral("/data"), false);
    ASSERT_TRUE(config->SaveSettings());
    const QByteArray file = ReadAll(path);
    EXPECT_TRUE(file.contains("\nAutoDirEncryptPath1=/data,0\nAutoDirEncryptPath2=\"/home/u/My Files\",1\n"))
        << file.constData();
    // Old keys beyond the new count are removed: only two folders remain, so key 3 goes.
    EXPECT_FALSE(file.contains("AutoDirEncryptPath3"));
    // Beyond the first gap the keys were never part of the list: left alone.
    EXPECT_TRUE(file.contains("AutoDirEncryptPath5=/stray,1"));

    auto reloaded = Loaded(file);
    bool sub = false;
    // Index 1 is the second folder in sorted order, /data coming first.
    EXPECT_EQ(reloaded->GetAutoEncryptFolder(1, sub), QStringLiteral("/home/u/My Files"));
    EXPECT_TRUE(sub);
}

TEST_F(ConfigTest, IsInAutoEncryptFolderHonoursTheSubfolderFlag) {
    auto config = Loaded("[Config]\nAutoDirEncryptPath1=/deep,1\nAutoDirEncryptPath2=/flat/,0\n"
                         "AutoDirEncryptPath3=/odd,2\n");
    struct Case {
        const char* path;
        bool inside;
    };
    // Flag 1 takes the folder and everything below it; flags 0 and 2 take only the folder itself;
    // a trailing slash on the stored folder still matches; matching is case-sensitive and goes by
    // whole path parts, so /deeper is not inside /deep.
    for (const Case c : {Case{"/deep", true}, Case{"/deep/", true}, Case{"/deep/a/b", true}, Case{"/deeper", false},
                         Case{"/flat", true}, Case{"/flat/sub", false}, Case{"/odd", true}, Case{"/odd/sub", false},
                         Case{"/Deep/a", false}, Case{"/", false}}) {
        EXPECT_EQ(config->IsInAutoEncryptFolder(QString::fromUtf8(c.path)), c.inside) << c.path;
    }
}

// The legacy path below HOME/Application Data is moved to XDG_CONFIG_HOME, the second /b/k.uky is
// dropped as a duplicate, /B/k.uky is kept as a distinct path, and KeyEntry6 lies beyond the gap
// at 5.
TEST_F(ConfigTest, RecentKeyFilesMoveFromTheLegacyFolderAndStopAtTheFirstGap) {
    const QString home = qEnvironmentVariable("HOME");
    const QString appData = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QByteArray legacy = (home + QStringLiteral("/Application Data")).toUtf8();
    auto config = Loaded("[Config]\nKeyEntry1=" + legacy +
                         "/Orv/OrvKeyFile.uky\nKeyEntry2=/b/k.uky\n"
                         "KeyEntry3=/B/k.uky\nKeyEntry4=/b/k.uky\nKeyEntry6=/after/gap.uky\n");
    ASSERT_TRUE(config->recentKeyFiles.has_value());
    QStringList expected = {appData + QStringLiteral("/Orv/OrvKeyFile.uky"), QStringLiteral("/B/k.uky"),
                            QStringLiteral("/b/k.uky")};
    // Same order as the configuration: ignoring case first, then exact comparison on ties.
    std::sort(expected.begin(), expected.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    EXPECT_EQ(*config->recentKeyFiles, expected);

    // A legacy prefix elsewhere than at the start is not a legacy path.
    auto other = Loaded("[Config]\nKeyEntry1=/x" + legacy + "/k.uky\n");
    EXPECT_EQ(other->recentKeyFiles->value(0), QString::fromUtf8("/x" + legacy + "/k.uky"));

    config->recentKeyFiles->removeLast();
    ASSERT_TRUE(config->SaveSettings());
    const QByteArray file = ReadAll(path);
    // Two entries remain, so KeyEntry3 and the old KeyEntry4 are removed from the file.
    EXPECT_TRUE(file.contains("KeyEntry1=" + expected[0].toUtf8() + "\nKeyEntry2=" + expected[1].toUtf8() + "\n"));
    EXPECT_FALSE(file.contains("KeyEntry3="));
    EXPECT_FALSE(file.contains("KeyEntry4="));
}

TEST_F(ConfigTest, FavoritesAreRenumberedWithoutGapsAfterARemoval) {
    // Index 5 is missing, so /gap is not loaded; the four others sort as /a, /B, /b, /c.
    auto config = Loaded("[Config]\n[Favorite Folders]\nFavoriteFolder1=/c\nFavoriteFolder2=/a\n"
                         "FavoriteFolder3=/b\nFavoriteFolder4=/B\nFavoriteFolder6=/gap\n");
    ASSERT_EQ(config->FavoriteCount(), 4);
    EXPECT_EQ(config->GetFavorite(0), QStringLiteral("/a"));
    EXPECT_EQ(config->GetFavorite(1), QStringLiteral("/B"));
    // An existing path is not added again; removing a path that is not listed is no error.
    config->AddFavorite(QStringLiteral("/a")); // already there
    config->RemoveFavorite(QStringLiteral("/b"));
    config->RemoveFavorite(QStringLiteral("/not-there"));
    ASSERT_TRUE(config->SaveFavorites());
    // List keys are rewritten 1 to 3 at the end of the section, while FavoriteFolder6, never part
    // of the list, keeps its line.
    EXPECT_EQ(ReadAll(path), QByteArray("[Config]\n[Favorite Folders]\nFavoriteFolder6=/gap\nFavoriteFolder1=/a\n"
                                        "FavoriteFolder2=/B\nFavoriteFolder3=/c\n"));
    auto reloaded = Loaded(ReadAll(path));
    // On reload FavoriteFolder6 again lies beyond a gap, at 4, so only three favorites load.
    EXPECT_EQ(*reloaded->favoriteFolders, (QStringList{"/a", "/B", "/c"}));
}

struct FontCase {
    QByteArray keys;
    QString name;
    int32_t color, size;
    // written tells whether FontName and FontSize appear in the saved file.
    bool written;
};

class ConfigFont : public ConfigTest, public testing::WithParamInterface<FontCase> {};

TEST_P(ConfigFont, OldDefaultFontMeansTheWindowsOwn) {
    auto config = Loaded("[Config]\n" + GetParam().keys);
    EXPECT_EQ(config->fontName, GetParam().name);
    EXPECT_EQ(config->fontColor, GetParam().color);
    EXPECT_EQ(config->fontSize, GetParam().size);
    // The file is emptied first, so only keys this save writes can show.
    WriteAll(path, {});
    ASSERT_TRUE(config->SaveSettings());
    EXPECT_EQ(ReadAll(path).contains("FontName="), GetParam().written);
    EXPECT_EQ(ReadAll(path).contains("FontSize="), GetParam().written);
}

// Font keys are read only when FontName is present; the old default name in any case with size 8
// and colour 0 means the system's own font, an empty name that is not written; the same name with
// no FontSize reads as size 9 and is kept, and so is any other colour or name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFont,
    testing::Values(FontCase{"", "", 0, 8, false},
                    FontCase{"FontColor=255\nFontSize=20\n", "", 0, 8, false}, // read only with FontName
                    FontCase{"FontName=MS Sans Serif\nFontColor=0\nFontSize=8\n", "", 0, 8, false},
                    FontCase{"FontName=ms sans serif\nFontSize=8\n", "", 0, 8, false},
                    FontCase{"FontName=MS Sans Serif\n", "MS Sans Serif", 0, 9, true},
                    FontCase{"FontName=MS Sans Serif\nFontColor=1\nFontSize=8\n", "MS Sans Serif", 1, 8, true},
                    FontCase{"FontName=DejaVu Sans\nFontSize=11\n", "DejaVu Sans", 0, 11, true}));

// SaveSettings never writes these four keys, so their lines stay unchanged although two of the
// values were changed in memory.
TEST_F(ConfigTest, KeysThatSaveSettingsNeverWritesStayAsTheyWere) {
    const QByteArray before = "[Config]\nHideNoNameFiles=0\nShowFirstRunWarning=0\nOrvCardRawEncrypt=1\n"
                              "GDataPassword=untouched\n";
    auto config = Loaded(before);
    EXPECT_FALSE(config->hideNoNameFiles);
    EXPECT_FALSE(config->showFirstRunWarning);
    EXPECT_TRUE(config->orvCardRawEncrypt);
    config->hideNoNameFiles = true;
    config->showFirstRunWarning = true;
    ASSERT_TRUE(config->SaveSettings());
    EXPECT_TRUE(ReadAll(path).startsWith(before));

    // SetShowFirstRunWarning writes its key to the file at once, in its existing line.
    config->SetShowFirstRunWarning(true);
    EXPECT_TRUE(config->showFirstRunWarning);
    EXPECT_TRUE(ReadAll(path).startsWith("[Config]\nHideNoNameFiles=0\nShowFirstRunWarning=1\n"));
}

TEST_F(ConfigTest, DamagedFileLoadsAndKeepsEveryLineItDidNotChange) {
    const QByteArray huge(100000, 'q');
    // The file mixes lines before any section, an unknown section, non-UTF-8 bytes, a duplicate
    // key, a line with no key, a UTF-8 value, Latin-1 bytes and a 100001-byte value.
    const QByteArray before = QByteArray("garbage before any section\n"
                                         "[Unknown]\nSomething=else\n\xff\xfe binary \x01\x02\n"
                                         "[Config]\n"
                                         "MainFormWidth=800\nMainFormWidth=999\n"
                                         "this line means nothing\n"
                                         "StartDirectory=/caf\xc3\xa9\n"
                                         "Comment=\xe9\xe8 latin-1\n"
                                         "KeyFilename=/") +
                              huge + "\n" + "[Favorite Folders]\nFavoriteFolder1=/x\n";
    auto config = Loaded(before);
    // Of two MainFormWidth lines the first gives the value, yet both lines are kept at save.
    EXPECT_EQ(config->mainFormWidth, 800) << "the first of duplicate keys wins";
    EXPECT_EQ(config->startDirectory, QString::fromUtf8("/caf\xc3\xa9"));
    EXPECT_EQ(config->keyFilename.size(), 100001);
    EXPECT_EQ(config->FavoriteCount(), 1);

    ASSERT_TRUE(config->SaveSettings());
    ASSERT_TRUE(config->SaveFavorites());
    const QByteArray after = ReadAll(path);
    // Every line of the old file is still there, in its order.
    qsizetype from = 0;
    for (const QByteArray& line : before.split('\n')) {
        // Each old line must appear after the previous one, so both loss and reordering fail.
        const qsizetype at = after.indexOf(line, from);
        ASSERT_GE(at, 0) << "lost: " << line.left(60).constData();
        from = at + line.size();
    }
    EXPECT_TRUE(after.contains("MainFormWidth=800\nMainFormWidth=999\n"));
}

TEST_F(ConfigTest, ValueThatCannotBeStoredFailsTheSaveAndKeepsTheOldFile) {
    // A file with no [Config] section still loads its favorites.
    auto config = Loaded("[Favorite Folders]\nFavoriteFolder1=/a\n");
    config->AddFavorite(QStringLiteral("/odd\nFavoriteFolder9=/injected"));
    EXPECT_FALSE(config->SaveFavorites());
    // The path holds a newline that would make a second key, so the save fails with code 87 and
    // writes nothing.
    EXPECT_EQ(config->errorCode, 87u);
    EXPECT_EQ(ReadAll(path), QByteArray("[Favorite Folders]\nFavoriteFolder1=/a\n"));
}

TEST_F(ConfigTest, ListsThatWereNeverLoadedKeepTheirKeysAtSave) {
    // These list keys must survive a save by an object that never loaded them.
    const QByteArray lists = "AutoDirEncryptPath1=/a,1\nKeyEntry1=/k.uky\n";
    const QByteArray favorites = "[Favorite Folders]\nFavoriteFolder1=/f\n";
    WriteAll(path, "[Config]\n" + lists + favorites);
    // An object that was never loaded has no lists, so the save leaves their keys as they were.
    CofferConfig config(&protection); // as after a load that failed early
    ASSERT_TRUE(config.SaveSettings());
    ASSERT_TRUE(config.SaveFavorites());
    const QByteArray file = ReadAll(path);
    EXPECT_TRUE(file.startsWith("[Config]\n" + lists)) << file.constData();
    EXPECT_TRUE(file.endsWith(favorites)) << file.constData();
}

TEST_F(ConfigTest, AccessorsRaiseTheirErrors) {
    CofferConfig unloaded(&protection);
    auto loaded = Loaded({});
    bool flag = false;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // Every error below carries the same code; unloaded lists refuse every access, favorite and
    // auto-encrypt indexes must lie within the loaded list, and Quick Paste indexes must be 0 to
    // 4.
    const std::vector<Case> cases = {
        {"GetFavorite unloaded", [&] { unloaded.GetFavorite(0); }, "The configuration settings are not loaded."},
        {"AddFavorite unloaded", [&] { unloaded.AddFavorite("/a"); }, "The configuration settings are not loaded."},
        {"RemoveFavorite unloaded", [&] { unloaded.RemoveFavorite("/a"); },
         "The configuration settings are not loaded."},
        {"GetAutoEncryptFolder unloaded", [&] { unloaded.GetAutoEncryptFolder(0, flag); },
         "The configuration settings are not loaded."},
        {"AddAutoEncryptFolder unloaded", [&] { unloaded.AddAutoEncryptFolder("/a", true); },
         "The configuration settings are not loaded."},
        {"ClearAutoEncryptFolders unloaded", [&] { unloaded.ClearAutoEncryptFolders(); },
         "The configuration settings are not loaded."},
        {"GetFavorite index", [&] { loaded->GetFavorite(0); }, "0 is not a valid index for a favorite folder."},
        {"GetFavorite negative", [&] { loaded->GetFavorite(-1); }, "-1 is not a valid index for a favorite folder."},
        {"GetAutoEncryptFolder index", [&] { loaded->GetAutoEncryptFolder(3, flag); },
         "3 is not a valid index for an auto encrypt folder path."},
        {"GetQuickPasteDirectory", [&] { loaded->GetQuickPasteDirectory(5); },
         "5 is not a valid index for a Quick Paste folder."},
        {"SetQuickPasteDirectory", [&] { loaded->SetQuickPasteDirectory(-1, "/x"); },
         "-1 is not a valid index for a Quick Paste folder."},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << " did not raise";
        } catch (const qel_exception& e) {
            EXPECT_EQ(e.code(), 0x2000000Du) << c.name;
            EXPECT_EQ(e.message().toStdString(), c.message) << c.name;
        }
    }
    // Counts on an unloaded object are 0 instead of an error.
    EXPECT_EQ(unloaded.FavoriteCount(), 0);
    EXPECT_EQ(unloaded.AutoEncryptFolderCount(), 0);
    // 4, the highest Quick Paste index, is accepted both for setting and reading.
    loaded->SetQuickPasteDirectory(4, QStringLiteral("/q"));
    EXPECT_EQ(loaded->GetQuickPasteDirectory(4), QStringLiteral("/q"));
}

TEST_F(ConfigTest, KeyServerIsConfiguredWithHostAndPositivePort) {
    struct Case {
        const char* ip;
        const char* port;
        bool configured;
    };
    CofferConfig config(&protection);
    // The server counts as configured only with a non-empty IP and a port that reads as a positive
    // number.
    for (const Case c :
         {Case{"keys.example.org", "2050", true}, Case{"10.0.0.1", "1", true}, Case{"", "2050", false},
          Case{"host", "", false}, Case{"host", "0", false}, Case{"host", "-4", false}, Case{"host", "port", false}}) {
        config.serverIP = QString::fromUtf8(c.ip);
        config.serverPort = QString::fromUtf8(c.port);
        EXPECT_EQ(config.IsKeyServerConfigured(), c.configured) << c.ip << ":" << c.port;
    }
}

// SetGDataPassword writes the protected, text-encoded password straight to the file, and
// GetGDataPassword reads it from the file, so a new object sees it without loading.
TEST_F(ConfigTest, GDataPasswordIsStoredProtectedInTheTextForm) {
    auto config = Loaded("[Config]\nA=1\n");
    const QString password = QString::fromUtf8("p\xc3\xa4ss w\xe2\x82\xacrd");
    config->SetGDataPassword(password);
    const QByteArray file = ReadAll(path);
    ASSERT_TRUE(file.startsWith("[Config]\nA=1\nGDataPassword=")) << file.constData();
    // 14 is the length of "GDataPassword=", so stored is the value alone.
    const QByteArray stored = file.mid(file.indexOf("GDataPassword=") + 14).trimmed();
    // The stored text uses only the characters this pattern allows.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9\\[.]+\\]{0,2}$")).match(stored).hasMatch());
    EXPECT_FALSE(file.contains(password.toUtf8()));
    EXPECT_EQ(config->GetGDataPassword(), password);

    CofferConfig fresh(&protection);
    EXPECT_EQ(fresh.GetGDataPassword(), password);

    // DeleteGDataPassword removes the line, so the file is as it was before the password was set.
    config->DeleteGDataPassword();
    EXPECT_EQ(ReadAll(path), QByteArray("[Config]\nA=1\n"));
    EXPECT_EQ(config->GetGDataPassword(), QString());
}

// Password failures neither throw nor write; each only adds a debug line naming the failed step
// and its code.
TEST_F(ConfigTest, GDataPasswordFailuresOnlyReachTheDebugOutput) {
    auto config = Loaded("[Config]\n");
    DebugCapture debug;

    // An empty password is not stored.
    config->SetGDataPassword(QString());
    EXPECT_EQ(ReadAll(path), QByteArray("[Config]\n")) << "an empty password writes nothing";

    // With the service missing nothing is written; Protect's kServiceUnavailable appears as 1062
    // in the line checked at the end.
    protection.available = false;
    config->SetGDataPassword(QStringLiteral("secret"));
    EXPECT_EQ(ReadAll(path), QByteArray("[Config]\n"));
    protection.available = true;

    struct Case {
        QByteArray value;
        QString debugLine;
    };
    // A blob made for another description fails on Unprotect with kInvalidData, shown as 13; "A"
    // fails before that, as text that does not decode.
    const QByteArray otherUsers = "FAKE:Someone else:xyz";
    for (const Case& c :
         {Case{qel::Base64TextEncode(otherUsers), QStringLiteral("CryptUnprotectData[GData password] failed (13).")},
          Case{"A", QStringLiteral("Base64Decode[GData password] failed (536870914).")}}) {
        WriteAll(path, "[Config]\nGDataPassword=" + c.value + "\n");
        EXPECT_EQ(config->GetGDataPassword(), QString());
        EXPECT_TRUE(debug.lines().join(u'\n').contains(c.debugLine)) << c.debugLine.toStdString();
    }
    EXPECT_TRUE(debug.lines().join(u'\n').contains(QStringLiteral("CryptProtectData[GData password] failed (1062).")));
}

} // namespace
