/*
 * Exercises the shell helpers and the Properties window against real temporary files and folders,
 * with dialogs answered through DialogSeam rather than by a user. Each test judges a helper by
 * what it leaves on disk or in widgets: the folder handed back by browsing, the name and contents
 * of a desktop link, a script that must not run, the counted contents of a tree, and the words a
 * command line splits into. Answers are queued on DialogSeam before the call that shows the
 * dialog. The seam's record of shown dialogs is then read back, and init clears it before each
 * test together with the remembered folder.
 */
#include "BrowserTestSupport.h"

#include "gui/window/DialogSeam.h"
#include "gui/commands/ShellHelpers.h"
#include "gui/commands/TfrmProperties.h"
#include "core/QelException.h"

#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace browsertest;

class TestShellHelpers : public QObject {
    Q_OBJECT

private slots:
    // Set once, before the first test, rather than in init.
    void initTestCase() { DialogSeam::setAnswering(true); }

    void init() {
        DialogSeam::reset();
        // Each test starts with no remembered folder, so BrowseForFolder opens at the path its
        // caller passes.
        ShellHelpers::forgetLastBrowsedFolder();
    }

    void browsingOpensWhereTheUserLastChose() {
        QTemporaryDir a, b;
        QString path = a.path();
        // The chooser is answered with b plus a trailing slash; the comparison below shows the
        // slash is dropped from the path handed back.
        DialogSeam::queueFolder(b.path() + "/");
        // True means a folder was chosen and written back into path.
        QVERIFY(ShellHelpers::BrowseForFolder(path, nullptr));
        QCOMPARE(path, b.path());
        QCOMPARE(DialogSeam::shown().last().caption, QStringLiteral("Select Folder"));
        // The chooser opened at the caller's suggestion a, since nothing had been chosen yet.
        QCOMPARE(DialogSeam::shown().last().text, a.path());

        // Another caller suggests another folder: the last choice wins.
        QString other = QStringLiteral("/usr");
        // No folder is queued this time, so nothing is chosen: false comes back and other is left
        // as it was, yet the chooser still opened at b.
        QVERIFY(!ShellHelpers::BrowseForFolder(other, nullptr));
        QCOMPARE(DialogSeam::shown().last().text, b.path());
        QCOMPARE(other, QStringLiteral("/usr"));
    }

    // Each row gives the target's name, whether it is made as a folder, and the link's expected
    // file name: a file loses only its last extension, a folder keeps its whole name, and a name
    // without a dot simply gets .desktop, so backup.tar.gz gives backup.tar.desktop.
    void desktopLinksAreNamedAfterTheirTarget_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("link");
        QTest::newRow("file") << "report.pdf" << false << "report.desktop";
        QTest::newRow("two extensions") << "backup.tar.gz" << false << "backup.tar.desktop";
        QTest::newRow("no extension") << "README" << false << "README.desktop";
        QTest::newRow("folder with a dot") << "Photos.2024" << true << "Photos.2024.desktop";
        // The newline stays in the link's file name; the line count checked below shows it does
        // not break a key in two.
        QTest::newRow("name with spaces and a newline") << "my\nnotes.txt" << false << "my\nnotes.desktop";
    }

    void desktopLinksAreNamedAfterTheirTarget() {
        QFETCH(QString, target);
        QFETCH(bool, folder);
        QTemporaryDir dir;
        const QString path = dir.filePath(target);
        // The target must really exist, as a folder or as a one-byte file, before a link to it is
        // made.
        if (folder)
            QVERIFY(QDir().mkpath(path));
        else
            WriteFile(path, "x");

        // Returns the path of the link it wrote.
        const QString link = ShellHelpers::CreateDesktopShortcut(path, nullptr);
        QTEST(QFileInfo(link).fileName(), "link");
        // The link goes straight into the desktop folder that QStandardPaths reports.
        QCOMPARE(QFileInfo(link).absolutePath(), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));

        const QByteArray entry = ReadFile(link);
        QVERIFY(entry.startsWith("[Desktop Entry]\nType=Link\n"));
        // The URL key holds the target's percent-encoded file URL, so a newline in the name
        // becomes an escape rather than a line break.
        QVERIFY2(entry.contains("\nURL=" + QUrl::fromLocalFile(path).toEncoded() + "\n"), entry);
        // One line per key, whatever the name holds.
        QCOMPARE(entry.count('\n'), 6);
        QVERIFY(QFileInfo(link).isExecutable());

        // Again: the same link, replaced.
        QCOMPARE(ShellHelpers::CreateDesktopShortcut(path, nullptr), link);
        // After the second call only one file of that name exists: the link was overwritten, not
        // given a numbered name.
        QCOMPARE(QDir(QFileInfo(link).absolutePath()).entryList(QDir::Files).count(QFileInfo(link).fileName()), 1);
        // Removed by hand because the desktop lies outside the temporary folder.
        QFile::remove(link);
    }

    void desktopLinksNeverReplaceSomebodyElsesFile() {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("Firefox.sh"));
        WriteFile(target, "x");
        const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        QVERIFY(QDir().mkpath(desktop));
        const QString theirs = desktop + QStringLiteral("/Firefox.desktop");
        // A foreign entry of the same name is already on the desktop, an application entry rather
        // than a link to the target.
        WriteFile(theirs, "[Desktop Entry]\nType=Application\nExec=firefox\n");
        const QString link = ShellHelpers::CreateDesktopShortcut(target, nullptr);
        // The name collision is resolved by inserting " (2)" before the extension, while the
        // foreign file's bytes stay unchanged.
        QCOMPARE(QFileInfo(link).fileName(), QStringLiteral("Firefox (2).desktop"));
        QCOMPARE(ReadFile(theirs), QByteArray("[Desktop Entry]\nType=Application\nExec=firefox\n"));
        QCOMPARE(ShellHelpers::CreateDesktopShortcut(target, nullptr), link); // our own link is replaced
        QFile::remove(link);
        QFile::remove(theirs);
    }

    // The file is an executable shell script under a .txt name; opening it may fail, but the
    // script must not run.
    void openingAFileNeverRunsIt() {
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("ran"));
        const QString script = dir.filePath(QStringLiteral("README.txt"));
        // If the script ran, it would create the marker file in the temporary folder.
        WriteFile(script, "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n");
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // No exception, or a qel_exception with the code compared below, both pass; a
        // qel_exception with any other code fails the comparison.
        try {
            ShellHelpers::ShellExecuteVerb(QStringLiteral("open"), dir.path(), QStringLiteral("README.txt"), {});
        } catch (const qel_exception& e) {
            QCOMPARE(e.code(), 1155u); // no program for the file here
        }
        // Gives anything the open started half a second to act before checking that the marker
        // never appeared.
        QTest::qWait(500);
        QVERIFY(!QFileInfo::exists(marker));
    }

    void propertiesOfMissingItemsFailToParse() {
        QTemporaryDir dir;
        WriteFile(dir.filePath("here"), "x");
        try {
            // One existing name and one missing one: the call must throw, code 2 with the failing
            // step ParseDisplayName, rather than show properties of the existing item alone.
            ShellHelpers::ShowPropertiesOfItems(dir.path(), {"here", "gone"}, nullptr);
            QFAIL("no exception");
        } catch (const qel_exception& e) {
            QCOMPARE(e.code(), 2u);
            QCOMPARE(e.message(), QStringLiteral("ParseDisplayName"));
        }
    }

    void ownPropertiesCountWithoutFollowingLinks() {
        QTemporaryDir dir;
        // WriteFile makes tree/ and tree/sub/ on the way; the two files hold 1000 and 24 bytes,
        // 1024 in all.
        WriteFile(dir.filePath("tree/a"), QByteArray(1000, 'a'));
        WriteFile(dir.filePath("tree/sub/b"), QByteArray(24, 'b'));
        // A symbolic link to /usr inside the tree: the count must neither descend into it nor add
        // /usr's size.
        QVERIFY(QFile::link("/usr", dir.filePath("tree/sub/usr")));
        TfrmProperties properties({dir.filePath("tree")});
        QSignalSpy counted(&properties, &TfrmProperties::sizeCounted);
        // Counting runs in the background; sizeCounted marks its end and is waited for up to ten
        // seconds.
        QVERIFY(counted.wait(10000));
        // Either form of 1024 passes, since the thousands separator depends on the locale's number
        // format.
        QVERIFY2(properties.sizeText().contains("(1,024 bytes)") || properties.sizeText().contains("(1024 bytes)"),
                 qPrintable(properties.sizeText()));
        // a, b and the link itself make three files; sub is the one folder, and tree itself is not
        // counted.
        QCOMPARE(properties.findChild<QLabel*>("lblContents")->text(), QStringLiteral("3 files, 1 folder"));
        // One file is one file.
        TfrmProperties one({dir.filePath("tree/a")});
        QSignalSpy oneCounted(&one, &TfrmProperties::sizeCounted);
        QVERIFY(oneCounted.wait(10000));
        // A single file given as the item counts as itself: one file and no folders.
        QCOMPARE(one.findChild<QLabel*>("lblContents")->text(), QStringLiteral("1 file, 0 folders"));
    }

    void commandLinesNeverReachAShell() {
        QTemporaryDir dir;
        // Quoted words stay whole; ";" and "$(...)" are just characters.
        ShellHelpers::RunCommandLine(QStringLiteral("touch \"a b;c\" 'x$(id)' plain"), dir.path());
        QTRY_VERIFY(QFileInfo::exists(dir.filePath("plain")));
        QTRY_VERIFY(QFileInfo::exists(dir.filePath("a b;c")));
        // No retry here: the two files above already exist, and touch makes all three in the same
        // run.
        QVERIFY(QFileInfo::exists(dir.filePath("x$(id)")));
        // Exactly three files means nothing else was created, such as the output of id.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 3);
    }

    void commandLinesSplitAsAShellWould_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("plain") << "gedit  notes.txt" << QStringList{"gedit", "notes.txt"};
        QTest::newRow("double quotes") << "vi \"my notes.txt\"" << QStringList{"vi", "my notes.txt"};
        // Inside single quotes the $, the backslash and the double quotes are all kept as typed.
        QTest::newRow("single quotes keep everything")
            << "echo '$HOME \\n \"x\"'" << QStringList{"echo", "$HOME \\n \"x\""};
        // Inside double quotes a backslash before " or $ is removed, but before d it stays: a
        // \"b\" \$c \d gives a "b" $c \d.
        QTest::newRow("escapes in double quotes")
            << "echo \"a \\\"b\\\" \\$c \\d\"" << QStringList{"echo", "a \"b\" $c \\d"};
        // Outside quotes a backslash makes the next character, here a space, part of the word.
        QTest::newRow("backslash outside quotes") << "ls my\\ file" << QStringList{"ls", "my file"};
        // Quoted and unquoted pieces that touch join into one word: a, b, c and d give abcd.
        QTest::newRow("joined pieces") << "a'b'\"c\"d" << QStringList{"abcd"};
        // An empty pair of quotes is still a word, so printf gets one empty argument.
        QTest::newRow("empty quotes are a word") << "printf \"\"" << QStringList{"printf", ""};
        // Operators get no special treatment and split only at whitespace: a;b stays one word.
        QTest::newRow("operators are characters") << "a;b | c && $(d)" << QStringList{"a;b", "|", "c", "&&", "$(d)"};
    }

    void commandLinesSplitAsAShellWould() {
        QFETCH(QString, line);
        QTEST(ShellHelpers::SplitCommandLine(line), "words");
    }

    void unknownProgramsFail() {
        try {
            // A program not found makes RunCommandLine throw, with code 2 and the failing step
            // ShellExecuteEx, instead of returning.
            ShellHelpers::RunCommandLine(QStringLiteral("no-such-program-here --flag"), QDir::tempPath());
            QFAIL("no exception");
        } catch (const qel_exception& e) {
            QCOMPARE(e.code(), 2u);
            QCOMPARE(e.message(), QStringLiteral("ShellExecuteEx"));
        }
    }
};

QTEST_MAIN(TestShellHelpers)
#include "test_ShellHelpers.moc"
