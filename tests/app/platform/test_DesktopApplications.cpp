// Which applications open a type, in the order the desktop's choices give,
// and how an Exec line becomes the arguments of one file: the file is
// always one argument, whatever its name holds.

#include "core/NativeName.h"
#include "core/QelException.h"
#include "platform/DesktopApplications.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QProcess>

using qel::DesktopApplications;

namespace {

// Creates the parent folders so that nested paths such as vendor/sub.desktop can be written; an
// ASSERT here returns only from this helper, not from the test.
void Write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(content), content.size());
}

// A minimal Application entry whose Exec is the lowercased name followed by %f; any extra lines go
// after MimeType.
QByteArray Entry(const QByteArray& name, const QByteArray& mime, const QByteArray& extra = {}) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + name.toLower() + " %f\nMimeType=" + mime +
           "\n" + extra;
}

// Reduces applications to their ids, so that the order can be compared as a list.
QStringList Ids(const QList<DesktopApplications::Application>& apps) {
    QStringList ids;
    for (const auto& a : apps)
        ids.append(a.id);
    return ids;
}

class DesktopApplicationsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString& relative) const { return dir.path() + u'/' + relative; }
    DesktopApplications Apps() const {
        // Each test gets a tree of its own. Folders whose applications subfolders hold entries
        // come first, with user ahead of system; folders holding mimeapps.list come second, with
        // config ahead of etc; XFCE is the current desktop.
        return DesktopApplications({path("user"), path("system")}, {path("config"), path("etc")}, {"XFCE"});
    }
    QTemporaryDir dir;
};

TEST_F(DesktopApplicationsTest, ReadsAnEntryWithItsEscapesAndLanguage) {
    // Exercises a comment line, spaces around '=', a localized Name that must not replace the
    // plain one, escapes, and a later group whose keys must be ignored.
    const QByteArray content = "# a comment\n"
                               "[Desktop Entry]\n"
                               "Type = Application\n"
                               "Name=Text Editor\n"
                               "Name[xx]=Other\n"
                               "Icon=accessories-text-editor\n"
                               "Exec=editor --title \"a\\\\\\\\b\"\\s%F\n"
                               "Path=/srv/work\n"
                               "MimeType=text/plain;text/x-weird\\;name;\n"
                               "Terminal=true\n"
                               "[Desktop Action new]\n"
                               "Name=Not this\n";
    const auto app = DesktopApplications::ParseEntry(content, "editor.desktop", "/x/editor.desktop");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->name, "Text Editor");
    EXPECT_EQ(app->icon, "accessories-text-editor");
    // File escapes are decoded first: the four backslashes become two, and \s becomes a space.
    EXPECT_EQ(app->exec, "editor --title \"a\\\\b\" %F");
    EXPECT_EQ(app->workingDir, "/srv/work");
    EXPECT_EQ(app->mimeTypes, (QStringList{"text/plain", "text/x-weird;name"}));
    EXPECT_TRUE(app->terminal);
    // ExpandExec then unescapes within double quotes, turning the two backslashes into one and
    // dropping the quotes, so the argument is a\b; %F becomes the one file.
    EXPECT_EQ(DesktopApplications::ExpandExec(app->exec, "/f"), (QStringList{"editor", "--title", "a\\b", "/f"}));
}

TEST_F(DesktopApplicationsTest, EntriesThatCannotStartAreNotApplications) {
    // Each case must be rejected; its reason is printed if it is not.
    const struct {
        const char* why;
        QByteArray content;
    } cases[] = {
        {"a link", "[Desktop Entry]\nType=Link\nName=L\nURL=file:///\n"},
        {"hidden", Entry("Gone", "text/plain", "Hidden=true\n")},
        {"no Exec", "[Desktop Entry]\nType=Application\nName=N\n"},
        {"no group", "Type=Application\nName=N\nExec=n\n"},
        {"TryExec not installed", Entry("T", "text/plain", "TryExec=/nonexistent/program-xyz\n")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(DesktopApplications::ParseEntry(c.content, "x.desktop", "/x.desktop")) << c.why;
    // A TryExec that names an existing program, such as sh, lets the entry through.
    EXPECT_TRUE(DesktopApplications::ParseEntry(Entry("T", "text/plain", "TryExec=sh\n"), "t.desktop", "/t"));
}

TEST_F(DesktopApplicationsTest, OrderIsDefaultThenAddedThenClaimedAndRemovedOnesAreLeftOut) {
    Write(path("system/applications/zeta.desktop"), Entry("Zeta", "text/plain;"));
    Write(path("system/applications/alpha.desktop"), Entry("Alpha", "text/plain;"));
    Write(path("system/applications/added.desktop"), Entry("Added", "image/png;"));
    Write(path("system/applications/removed.desktop"), Entry("Removed", "text/plain;"));
    Write(path("system/applications/default.desktop"), Entry("Default", "image/png;"));
    // An entry in a subfolder gets an id with the folder joined by '-': vendor-sub.desktop.
    Write(path("system/applications/vendor/sub.desktop"), Entry("Sub", "text/plain;"));
    Write(path("system/applications/image.desktop"), Entry("Image", "image/png;"));
    // The user's copy masks the system's: this one is hidden.
    Write(path("system/applications/masked.desktop"), Entry("Masked", "text/plain;"));
    Write(path("user/applications/masked.desktop"), Entry("Masked", "text/plain;", "Hidden=true\n"));
    // Defaults name uninstalled ids first; the first installed one counts.
    Write(path("config/mimeapps.list"), "[Default Applications]\ntext/plain=missing.desktop;default.desktop;\n"
                                        "[Added Associations]\ntext/plain=added.desktop;\n"
                                        "[Removed Associations]\ntext/plain=removed.desktop;\n");
    // A less important file cannot bring back what a more important one
    // removed, and its default loses.
    Write(path("system/applications/mimeapps.list"),
          "[Default Applications]\ntext/plain=zeta.desktop\n"
          "[Added Associations]\ntext/plain=removed.desktop;image.desktop\n");

    // default.desktop wins because missing.desktop is not installed, and zeta loses as the default
    // of a less important file. Next come the added associations: added.desktop from config, then
    // image.desktop from the system list. After them the entries that claim text/plain follow
    // alphabetically; removed.desktop stays out despite being re-added, and masked.desktop is
    // hidden by the user's copy.
    EXPECT_EQ(Ids(Apps().ApplicationsFor("text/plain")),
              (QStringList{"default.desktop", "added.desktop", "image.desktop", "alpha.desktop", "vendor-sub.desktop",
                           "zeta.desktop"}));
}

// xfce-mimeapps.list outranks the plain mimeapps.list in the same folder for the XFCE desktop.
// plain.desktop follows because it handles text/plain, from which text/x-csrc derives.
TEST_F(DesktopApplicationsTest, DesktopSpecificChoicesComeFirstAndDerivedTypesFollow) {
    Write(path("system/applications/plain.desktop"), Entry("Plain", "text/plain;"));
    Write(path("system/applications/csrc.desktop"), Entry("C Source", "text/x-csrc;"));
    Write(path("system/applications/other.desktop"), Entry("Other", "text/x-csrc;"));
    Write(path("etc/mimeapps.list"), "[Default Applications]\ntext/x-csrc=csrc.desktop\n");
    Write(path("etc/xfce-mimeapps.list"), "[Default Applications]\ntext/x-csrc=other.desktop\n");
    EXPECT_EQ(Ids(Apps().ApplicationsFor("text/x-csrc")),
              (QStringList{"other.desktop", "csrc.desktop", "plain.desktop"}));
    // A type nothing handles gives an empty list, not an error.
    EXPECT_TRUE(Apps().ApplicationsFor("application/x-nothing-here").isEmpty());
}

TEST(DesktopExecTest, FieldCodesExpandWithTheFileAsOneArgument) {
    DesktopApplications::Application app;
    app.name = "My App";
    app.icon = "my-icon";
    app.desktopFile = "/apps/my.desktop";
    // The name holds a single quote, double quotes, $( ) and backticks, which must all end up as
    // plain characters of one argument.
    const QString file = "/tmp/it's a \"quoted\" $(touch pwned) `x` name.txt";
    // A URL that reads back as the same file, in one argument.
    const QString url = QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded);
    ASSERT_FALSE(url.contains(' '));
    ASSERT_EQ(QUrl(url).toLocalFile(), file);
    // %f and %F give the file once, and %u and %U give the URL. With no code at all, the file is
    // appended; a code inside a word is substituted in place. %i gives two arguments, while %c and
    // %k give the name and the desktop file path. %% is a literal %, and the other listed codes
    // vanish. Quoted parts unescape \", \$ and \\. A second %f adds nothing. An unterminated
    // quote, an empty line and a line holding only a code all give an empty list.
    const struct {
        const char* exec;
        QStringList expected;
    } cases[] = {
        {"prog %f", {"prog", file}},
        {"prog %F", {"prog", file}},
        {"prog %u", {"prog", url}},
        {"prog %U --new", {"prog", url, "--new"}},
        {"prog", {"prog", file}},
        {"prog --file=%f", {"prog", "--file=" + file}},
        {"prog %i %c %k %f", {"prog", "--icon", "my-icon", "My App", "/apps/my.desktop", file}},
        {"prog 100%% %f", {"prog", "100%", file}},
        {"prog %d %D %n %N %v %m %f", {"prog", file}},
        {"\"/opt/my prog/bin\" \"a \\\"b\\\" \\$c \\\\d\" %f", {"/opt/my prog/bin", "a \"b\" $c \\d", file}},
        {"sh -c 'echo $0' %f", {"sh", "-c", "echo $0", file}},
        {"prog %f %f", {"prog", file}},
        {"prog \"unterminated %f", {}},
        {"", {}},
        {"%f", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopApplications::ExpandExec(c.exec, file, &app), c.expected) << c.exec;
    // A code inside double quotes is a piece of a shell line: the name goes
    // in quoted for the shell, and the shell gets exactly the name back.
    QString quoted = file;
    // Standard shell single-quote escaping: each ' becomes '\'' (close, escaped quote, reopen).
    quoted.replace("'", "'\\''");
    // %% becomes %, and %f inside double quotes becomes the name in single quotes for the shell.
    const QStringList shellLine = DesktopApplications::ExpandExec("sh -c \"printf %%s %f\"", file, &app);
    EXPECT_EQ(shellLine, (QStringList{"sh", "-c", "printf %s '" + quoted + "'"}));
    QTemporaryDir dir;
    QProcess shell;
    shell.setWorkingDirectory(dir.path());
    // Runs a real shell in an empty folder: output equal to the name, with no file named pwned,
    // shows that the command substitution inside the name never ran.
    shell.start(shellLine.first(), shellLine.mid(1));
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(shell.readAllStandardOutput()), file);
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/pwned"));
    // Without an application %i, %c and %k give nothing to expand.
    EXPECT_EQ(DesktopApplications::ExpandExec("prog %i %f", file), (QStringList{"prog", file}));
}

TEST_F(DesktopApplicationsTest, TerminalApplicationsRunInTheTerminalEmulator) {
    // PATH is restored before any check, so a failing expectation cannot leave it changed.
    const QByteArray savedPath = qgetenv("PATH");
    Write(path("bin/x-terminal-emulator"), "#!/bin/sh\n");
    // Without the execute bit the emulator would not count as found on PATH.
    QFile::setPermissions(path("bin/x-terminal-emulator"), QFile::ReadOwner | QFile::ExeOwner);
    qputenv("PATH", path("bin").toUtf8());
    const QStringList wrapped = DesktopApplications::InTerminal({"vim", "/a b"});
    qputenv("PATH", path("none").toUtf8());
    const QStringList unwrapped = DesktopApplications::InTerminal({"vim", "/a b"});
    qputenv("PATH", savedPath);
    // The wrapped form is the emulator's full path, then -e, then the original arguments
    // unchanged.
    EXPECT_EQ(wrapped, (QStringList{path("bin/x-terminal-emulator"), "-e", "vim", "/a b"}));
    // With no emulator on PATH the arguments come back as they were.
    EXPECT_EQ(unwrapped, (QStringList{"vim", "/a b"}));
}

TEST_F(DesktopApplicationsTest, LaunchStartsDetachedInTheFolderWithExactArguments) {
    const QString script = path("bin/record");
    // The script records its working folder in $0.pwd, and its argument count followed by each
    // argument on its own line in $0.args, where $0 is the script's own path.
    Write(script, "#!/bin/sh\npwd > \"$0.pwd\"\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString work = path("work folder");
    QDir().mkpath(work);
    // The folder name has a space, and the file name has $( ) and double quotes.
    const QString file = work + "/a $(touch pwned) \"b\".txt";
    DesktopApplications::Launch(DesktopApplications::ExpandExec("\"" + script + "\" %f", file), work);
    QFile args(script + ".args");
    // Launch does not wait, so this polls up to 500 × 10 ms = 5 s until both records exist.
    for (int i = 0; i < 500 && !(QFileInfo(args).size() > 0 && QFileInfo::exists(script + ".pwd")); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // A count of 1 shows that the whole name arrived as one argument.
    EXPECT_EQ(QString::fromUtf8(args.readAll()), "1\n" + file + "\n");
    QFile pwd(script + ".pwd");
    ASSERT_TRUE(pwd.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(pwd.readAll()).trimmed(), work);
    EXPECT_FALSE(QFileInfo::exists(work + "/pwned"));
    // Also checks the test's own current folder, in case the name had been run there.
    EXPECT_FALSE(QFileInfo::exists("pwned"));

    // A file name that is not UTF-8 reaches the program as the bytes it is.
    const QByteArray raw = QFile::encodeName(work) + "/caf\xe9 \xff.txt";
    // 0xe9 and 0xff are not valid UTF-8; PathFromNative turns the raw bytes into a path that
    // Launch must turn back into those same bytes.
    const QString rawFile = qel::PathFromNative(raw);
    args.close();
    // Removes the first run's records so that polling waits for the second run.
    QFile::remove(script + ".args");
    QFile::remove(script + ".pwd");
    DesktopApplications::Launch(DesktopApplications::ExpandExec("\"" + script + "\" %f", rawFile), work);
    for (int i = 0; i < 500 && !(QFileInfo(args).size() > 0 && QFileInfo::exists(script + ".pwd")); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(args.readAll(), "1\n" + raw + "\n");
    args.close();

    try {
        // A program that cannot be found makes Launch itself throw, with code 2 and the message
        // CreateProcess.
        DesktopApplications::Launch({"no-such-program-xyz", "a"}, work);
        FAIL() << "started a program that does not exist";
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), 2u);
        EXPECT_EQ(e.message(), "CreateProcess");
    }
}

} // namespace
