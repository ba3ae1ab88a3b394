/*
 * Checks how ErrorReporter::ReportError turns an error code and a text into a message box, with
 * DialogSeam recording each box in place of showing it. The first table pairs a code and text with
 * the caption|text lines that ShownTexts() returns and the icon of the first box; two of its codes
 * produce no box at all. The second table puts a DriveNode root of a given kind above a nested
 * folder and reports a failure on the deepest node. On removable, optical and floppy roots, the
 * no-media codes relabel the root, clear its media flag and later drop its children without a box,
 * while other codes and fixed drives get a box.
 */
#include "BrowserTestSupport.h"

#include "gui/window/DialogSeam.h"
#include "gui/browser/DriveNode.h"
#include "gui/window/ErrorReporter.h"
#include "gui/window/ProgramEntry.h"

#include <QTest>
#include <QTreeWidget>

using namespace browsertest;

class TestReportError : public QObject {
    Q_OBJECT

private slots:
    // Runs once: the application identity is set before any caption is built, and DialogSeam is
    // told to answer boxes itself so no box waits on a user.
    void initTestCase() {
        ProgramEntry::setApplicationIdentity();
        DialogSeam::setAnswering(true);
    }

    // Clears the recorded boxes before each test, so DialogSeam::shown() holds only what that test
    // caused.
    void init() { DialogSeam::reset(); }

    void showsTheBoxThatFitsTheCode_data() {
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QStringList>("shown");

        // Icons go through the table as ints, and the test compares int(icon) of the first shown
        // box against them.
        const int warning = int(DialogSeam::Icon::Warning);
        const int error = int(DialogSeam::Icon::Error);
        // For code 3 a non-empty text is appended after a blank line; an empty text leaves the
        // message at its first sentence.
        QTest::newRow("3 with a text") << 3u << "/media/usb/photos" << warning
                                       << QStringList{"Drovanix|The folder could not be found.\n\n/media/usb/photos"};
        QTest::newRow("3 without a text")
            << 3u << "" << warning << QStringList{"Drovanix|The folder could not be found."};
        // Code 32 has two forms: without a text it gets its own caption and disk advice, while
        // with a text it keeps the application caption, quotes the text and ends with
        // close-the-file advice.
        QTest::newRow("32 without a text")
            << 32u << "" << error
            << QStringList{"Error Deleting File or Folder|Access to the file or folder is denied.\n\n"
                           "Make sure the disk is not full or write-protected and that the file is "
                           "not currently in use by another program."};
        QTest::newRow("32 with a text names the file")
            << 32u << "Shred failed: another program has '/home/a/b.txt' open" << error
            << QStringList{"Drovanix|The file is in use by another program.\n\n"
                           "Shred failed: another program has '/home/a/b.txt' open\n\n"
                           "Save and close it in that program, then try again."};
        // These codes show nothing, so the expected list is empty and the icon column goes
        // unchecked.
        QTest::newRow("1223 is silent") << 1223u << "Encrypt" << error << QStringList();
        QTest::newRow("the program's own cancel is silent") << 0x20000024u << "Load Key" << error << QStringList();
        // Any other code is shown as the text, the code in parentheses, a blank line and the
        // system's message, e.g. 5 gives "Cannot open /x (5).\n\nAccess is denied.".
        QTest::newRow("other codes") << 5u << "Cannot open /x" << error
                                     << QStringList{"Drovanix|Cannot open /x (5).\n\nAccess is denied."};
        // The percent signs reach the box unchanged, so the text is never treated as a format
        // pattern.
        QTest::newRow("a text with a percent sign is shown as it is")
            << 2u << "Cannot open %1 %s" << error
            << QStringList{"Drovanix|Cannot open %1 %s (2).\n\nThe system cannot find the file specified."};
    }

    void showsTheBoxThatFitsTheCode() {
        QFETCH(uint, code);
        QFETCH(QString, text);
        ErrorReporter::ReportError(nullptr, code, text);
        QTEST(ShownTexts(), "shown");
        // Silent rows recorded no box, so there is no icon to compare.
        if (!DialogSeam::shown().isEmpty()) QTEST(int(DialogSeam::shown().first().icon), "icon");
    }

    void aLongMessageIsCut() {
        // A 2000-character text for code 5 still yields exactly one box, and its whole text is cut
        // to 639 characters.
        ErrorReporter::ReportError(nullptr, 5, QString(2000, u'x'));
        QCOMPARE(DialogSeam::shown().size(), 1);
        QCOMPARE(DialogSeam::shown().first().text.size(), 639);
    }

    void removableDrivesWithoutMediaAreMarkedQuietly_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("hasMedia");
        QTest::addColumn<int>("children");
        QTest::addColumn<int>("boxes");

        // Code 2 on a removable drive counts as media present: caption and media flag stay, the
        // folder stays and no box is shown.
        QTest::newRow("2 on a removable drive means media")
            << int(DriveNode::Kind::Removable) << 2u << "USB" << true << 1 << 0;
        // The no-media rows append the kind and " (No Disk)" to the caption, clear hasMedia, prune
        // the folder and show no box.
        QTest::newRow("21 on a removable drive")
            << int(DriveNode::Kind::Removable) << 21u << "USB Removable (No Disk)" << false << 0 << 0;
        QTest::newRow("1235 on an optical drive")
            << int(DriveNode::Kind::Optical) << 1235u << "USB Optical (No Disk)" << false << 0 << 0;
        QTest::newRow("21 on a floppy") << int(DriveNode::Kind::Floppy) << 21u << "USB Floppy (No Disk)" << false << 0
                                        << 0;
        // A code outside the no-media set, or a no-media code on a fixed drive, is reported in a
        // box and changes nothing in the tree.
        QTest::newRow("other codes on a removable drive are reported")
            << int(DriveNode::Kind::Removable) << 5u << "USB" << false << 1 << 1;
        QTest::newRow("21 on a fixed drive is reported")
            << int(DriveNode::Kind::Fixed) << 21u << "USB" << false << 1 << 1;
    }

    void removableDrivesWithoutMediaAreMarkedQuietly() {
        QFETCH(int, kind);
        QFETCH(uint, code);
        QTreeWidget tree;
        auto* root = new QTreeWidgetItem(&tree, {QStringLiteral("USB")});
        DriveNode::setKind(root, DriveNode::Kind(kind));
        auto* folder = new QTreeWidgetItem(root, {QStringLiteral("photos")});
        auto* below = new QTreeWidgetItem(folder, {QStringLiteral("2024")});

        // The failure came from a folder deep in the drive: its root decides.
        tree.setCurrentItem(below);
        int currentChanges = 0;
        // Counts currentItemChanged emissions; the test expects none, even in rows where the
        // folder holding the current item is removed.
        connect(&tree, &QTreeWidget::currentItemChanged, this, [&] { ++currentChanges; });
        // The last argument is the node the failure came from, three levels down from the root
        // whose kind is set above.
        ErrorReporter::ReportError(&tree, code, QStringLiteral("/media/usb/photos/2024"), below);

        QTEST(root->text(0), "caption");
        QTEST(DriveNode::hasMedia(root), "hasMedia");
        QTEST(int(DialogSeam::shown().size()), "boxes");
        // The caller goes on with its node: it is still there until the
        // loop runs again.
        QCOMPARE(root->childCount(), 1);
        QCOMPARE(below->text(0), QStringLiteral("2024"));
        QCOMPARE(below->parent(), folder);
        QFETCH(int, children);
        // QTRY_COMPARE lets the event loop run, after which no-media rows are left with 0 children
        // and the others with 1.
        QTRY_COMPARE(root->childCount(), children);
        QCOMPARE(currentChanges, 0);
        // When the folder was removed, the current item must be the root.
        QVERIFY(tree.currentItem() == root || children > 0);
    }
};

QTEST_MAIN(TestReportError)
#include "test_ReportError.moc"
