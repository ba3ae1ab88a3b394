// Hash, Compress and Mail recipient driven in the real window over folders
// the tests build: what the user is shown, what the Create ZIP File dialog
// proposes, what lands on the disk, and what reaches xdg-email.

#include "BrowserTestSupport.h"
#include "FakeKeyService.h"

#include "gui/commands/ArchiveCommands.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/TfrmCreateDirectory.h"
#include "gui/commands/WindowHost.h"
#include "gui/fileops/TfrmCreateZip.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>

#include <zip.h>

using namespace browsertest;

namespace {

struct Started : StartedWindow {

    // The browser owns these commands; tests call their slots directly when they bypass the menu
    // and toolbar.
    ArchiveCommands* archive() const { return browser->archiveCommands(); }
    // The active file list is looked up on every call, so it is always the one in the current tab.
    TfraFileList* list() const { return browser->tabs()->ActiveFileList(); }
    // Actions are looked up by object name in the window's command set, the same objects the menu
    // and toolbar items trigger.
    QAction* action(const char* name) const { return window->commands()->action(QLatin1String(name)); }

    // Selects the named rows of the list and gives it the focus.
    bool Select(const QStringList& names) const {
        TfraFileList* frame = list();
        // Clears any earlier selection first. The same window is reused across runs in
        // compressReplacesEntriesOfAnExistingArchive, and without this the previous run's rows
        // would stay selected.
        frame->lvFiles()->clearSelection();
        const auto& entries = frame->model()->entries();
        // Counts the rows that matched. If any requested name is missing from the list, Select
        // returns false and the calling test stops at its QVERIFY.
        int found = 0;
        for (int row = 0; row < int(entries.size()); ++row)
            if (names.contains(entries[size_t(row)].name)) {
                frame->lvFiles()->selectionModel()->select(frame->model()->index(row, 0),
                                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
                ++found;
            }
        // The list takes the focus so that listIsActiveControl() reports true. The compress
        // proposal depends on whether the list or the tree has the focus.
        frame->lvFiles()->setFocus();
        // For example, {"report.doc", "notes.txt"} with both files present gives found == 2 ==
        // names.size(), so the result is true.
        return found == names.size();
    }
    // Returns the list's current names, sorted, so that comparisons after a command do not depend
    // on the view's order.
    QStringList Listed() const {
        QStringList names;
        for (const FileListEntry& e : list()->model()->entries())
            names.append(e.name);
        names.sort();
        return names;
    }
};

std::unique_ptr<Started> Start(const QString& folder) {
    auto s = StartWindow<Started>(folder);
    // The window is made active only when it started. Keyboard focus and focus-dependent commands
    // need an active window. A failed start returns null, which each test checks with QVERIFY(s).
    if (s) QApplication::setActiveWindow(s->window.get());
    return s;
}

// Reads every entry name of a ZIP with libzip and sorts them. A file that fails to open returns a
// single marker name, so QCOMPARE prints a readable mismatch.
QStringList ArchiveEntries(const QString& path) {
    QStringList names;
    int error = 0;
    // ZIP_CHECKCONS makes libzip run extra consistency checks on open. A damaged archive is
    // therefore reported as not an archive rather than listed.
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!za) return {"<not an archive>"};
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        names.append(QString::fromUtf8(zip_get_name(za, zip_uint64_t(i), 0)));
    zip_close(za);
    names.sort();
    return names;
}

// Returns the bytes of one entry. Distinct marker texts separate a file that is not an archive, a
// missing entry, and an entry that could not be read in full.
QByteArray EntryContent(const QString& archive, const char* name) {
    int error = 0;
    zip_t* za = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!za) return "<not an archive>";
    QByteArray content = "<no such entry>";
    zip_stat_t st;
    if (zip_stat(za, name, 0, &st) == 0) {
        // The buffer is sized from the entry's stored uncompressed size. A read that returns fewer
        // bytes counts as unreadable, not as shorter content.
        content = QByteArray(qsizetype(st.size), '\0');
        zip_file_t* f = zip_fopen(za, name, 0);
        if (!f || zip_fread(f, content.data(), st.size) != zip_int64_t(st.size)) content = "<unreadable>";
        if (f) zip_fclose(f);
    }
    zip_close(za);
    return content;
}

// A Create ZIP File dialog whose work waits until the dialog has been told
// to stop.
class HeldCreateZip : public TfrmCreateZip {
public:
    using TfrmCreateZip::TfrmCreateZip;

protected:
    // Busy-yields instead of building until cancelRequested() turns true. The base build then runs
    // with the cancel already set, and its handling of that request decides what reaches the disk.
    void buildArchive(const qel::ZipRequest& request, const std::function<void(double)>& progress) override {
        while (!cancelRequested())
            QThread::yieldCurrentThread();
        TfrmCreateZip::buildArchive(request, progress);
    }
};

// Lists the folder's actual contents by name, hidden files included. A leftover temporary or plain
// archive would therefore show up in the comparison.
QStringList FolderNames(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// What the Create ZIP File dialog held when it came up.
struct Proposal {
    // Each default is one the tests do not expect. A dialog that never came up leaves dirOption at
    // -1 and encrypt at true, so those checks fail.
    QString zipFile;
    bool recurse = false;
    int dirOption = -1;
    bool encrypt = true;
};

} // namespace

class ArchiveCommandsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // The PATH the test run started with. The mail tests replace PATH, and init restores it before
    // each test so their changes do not leak into later ones.
    QByteArray m_path;

    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

private slots:
    void initTestCase() { m_path = qgetenv("PATH"); }

    void init() {
        FreshStart(m_dir);
        // Runs before each test slot, after FreshStart(m_dir), putting PATH back to the saved
        // value.
        qputenv("PATH", m_path);
    }

    void hashShowsTheDigestTextToCopy() {
        WriteFile(path("f/abc.txt"), "abc");
        WriteFile(path("f/other.txt"), "other");
        auto s = Start(path("f"));
        QVERIFY(s);
        QVERIFY(s->Select({"abc.txt"}));
        QString caption, text, heading, hex;
        bool readOnly = false;
        // The queued callback records what the dialog shows. The hash result is built on the
        // Create Directory dialog class, so its name edit carries the digest text.
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            caption = d->windowTitle();
            auto* dialog = qobject_cast<TfrmCreateDirectory*>(d);
            QVERIFY(dialog);
            text = dialog->edtName()->text();
            readOnly = dialog->edtName()->isReadOnly();
            heading = d->findChild<QLabel*>("lblHashFile")->text();
            hex = d->findChild<QLineEdit*>("edtHashHex")->text();
        });
        // Through the menu item, as the user runs it.
        s->action("mitmHash")->setEnabled(true);
        s->action("mitmHash")->trigger();
        // The file is read on a worker; the result comes when it is there.
        QVERIFY(QTest::qWaitFor([&] { return !s->archive()->hashing(); }, 60000));

        // SHA-1("abc") in standard Base64, then the module's three letters.
        QByteArray expected = QByteArray::fromHex("a9993e364706816aba3e25717850c26c9cd0d89d").toBase64();
        // The 20-byte digest gives 28 Base64 characters: six full 3-byte groups plus one 2-byte
        // group padded with a single '='. After the three swaps that '=' becomes the closing ']'
        // checked below.
        expected.replace('+', '[').replace('/', '.').replace('=', ']');
        QCOMPARE(caption, QStringLiteral("Hash Result"));
        QCOMPARE(text, QString::fromLatin1(expected));
        QCOMPARE(text.size(), 28);
        QVERIFY(text.endsWith(u']'));
        QVERIFY(readOnly);
        // The file it is of, and the digest as sha1sum writes it.
        QCOMPARE(heading, QStringLiteral("SHA-1 of abc.txt:"));
        QCOMPARE(hex, QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
        // Only one dialog was shown, the result. It has an empty text part, because the digest
        // sits in its edits, not in a message.
        QCOMPARE(ShownTexts(), QStringList{"Hash Result|"});
    }

    void hashOfAnEmptyFileSaysSo() {
        WriteFile(path("f/empty.txt"), "");
        auto s = Start(path("f"));
        QVERIFY(s);
        QVERIFY(s->Select({"empty.txt"}));
        s->archive()->mitmHashClick();
        QVERIFY(QTest::qWaitFor([&] { return !s->archive()->hashing(); }, 60000));
        // An empty file gets an information message instead of a digest dialog.
        QCOMPARE(ShownTexts(), QStringList{"Hash File|The selected file is empty."});
        QCOMPARE(DialogSeam::shown().constFirst().icon, DialogSeam::Icon::Information);
    }

    // Each row gives the selection, whether the list or the folder tree has the focus, the
    // proposed file name relative to the folder, and whether recursion starts checked.
    void compressProposesTheArchive_data() {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<bool>("listFocused");
        QTest::addColumn<QString>("zipFile");
        QTest::addColumn<bool>("recurse");
        QTest::newRow("one file") << QStringList{"report.doc"} << true << "report.zip" << false;
        QTest::newRow("one folder") << QStringList{"photos"} << true << "photos.zip" << true;
        QTest::newRow("several files") << QStringList{"report.doc", "notes.txt"} << true << "MyArchive.zip" << false;
        // With the tree focused, the command works on the whole list even though one file is
        // selected. So the name falls back to MyArchive.zip and recursion is on, as for a folder.
        QTest::newRow("tree focused: the whole list") << QStringList{"report.doc"} << false << "MyArchive.zip" << true;
    }
    void compressProposesTheArchive() {
        QFETCH(QStringList, selected);
        QFETCH(bool, listFocused);
        QFETCH(QString, zipFile);
        QFETCH(bool, recurse);
        WriteFile(path("f/report.doc"), "r");
        WriteFile(path("f/notes.txt"), "n");
        WriteFile(path("f/photos/p.jpg"), "p");
        auto s = Start(path("f"));
        QVERIFY(s);
        QVERIFY(s->Select(selected));
        // Moving the focus to the folder tree makes the list no longer the active control. This
        // selects the whole-list case.
        if (!listFocused) s->window->findChild<QWidget*>("tvDirList")->setFocus();
        QCOMPARE(s->browser->listIsActiveControl(), listFocused);

        Proposal seen;
        // The dialog is answered Rejected, so only its proposal is read and nothing should be
        // written.
        DialogSeam::queueDialog(QDialog::Rejected, [&](QDialog* d) {
            auto* form = qobject_cast<TfrmCreateZip*>(d);
            QVERIFY(form);
            seen = {form->edtZipFile()->text(), form->chkRecurseDirs()->isChecked(), form->dirOption(),
                    form->chkEncryptZip()->isChecked()};
        });
        s->archive()->mitmCompressClick();
        QCOMPARE(seen.zipFile, path("f/" + zipFile));
        QCOMPARE(seen.recurse, recurse);
        // In every row the directory option starts at 0 and encryption starts unchecked.
        QCOMPARE(seen.dirOption, 0);
        QVERIFY(!seen.encrypt);
        QCOMPARE(ShownTexts(), QStringList{"Create ZIP File|"});
        // Cancelled: nothing was written.
        QCOMPARE(FolderNames(path("f")), (QStringList{"notes.txt", "photos", "report.doc"}));
    }

    void compressWritesTheArchiveAndListsIt() {
        WriteFile(path("f/report.doc"), "r");
        WriteFile(path("f/photos/p.jpg"), "p");
        WriteFile(path("f/photos/old/q.jpg"), "q");
        auto s = Start(path("f"));
        QVERIFY(s);
        QVERIFY(s->Select({"report.doc", "photos"}));
        DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) {
            auto* form = qobject_cast<TfrmCreateZip*>(d);
            // Directory option 2 with recursion off. The result keeps photos/p.jpg, stored under
            // its folder, but leaves out photos/old/q.jpg, since the old subfolder is not
            // descended.
            form->setDirOption(2);
            form->chkRecurseDirs()->setChecked(false);
        });
        // From the toolbar button.
        s->action("btnCompress")->setEnabled(true);
        s->action("btnCompress")->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Create ZIP File|"});
        QCOMPARE(ArchiveEntries(path("f/MyArchive.zip")), (QStringList{"photos/p.jpg", "report.doc"}));
        // The new archive appears in the list after the command, without any manual refresh.
        QCOMPARE(s->Listed(), (QStringList{"MyArchive.zip", "photos", "report.doc"}));
        // Monitoring of the list's folder is running again after the archive is written.
        QVERIFY(!s->list()->monitoringSuspended());
    }

    void compressReplacesEntriesOfAnExistingArchive() {
        WriteFile(path("f/a.txt"), "old");
        WriteFile(path("f/b.txt"), "b");
        auto s = Start(path("f"));
        QVERIFY(s);
        const struct {
            QStringList chosen;
            QByteArray content;
        } runs[] = {{{"a.txt", "b.txt"}, "old"}, {{"a.txt"}, "new content"}};
        for (const auto& run : runs) {
            WriteFile(path("f/a.txt"), run.content);
            // Each run starts with an empty record of shown dialogs, so ShownTexts() reflects only
            // that run.
            DialogSeam::reset();
            DialogSeam::setAnswering(true);
            QVERIFY(s->Select(run.chosen));
            DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
                qobject_cast<TfrmCreateZip*>(d)->edtZipFile()->setText("kept.zip"); // no folder: the list's
            });
            s->archive()->mitmCompressClick();
            QCOMPARE(ShownTexts(), QStringList{"Create ZIP File|"});
            QCOMPARE(EntryContent(path("f/kept.zip"), "a.txt"), run.content);
        }
        // After both runs the archive still has both entries. a.txt was replaced by the second run
        // and b.txt kept from the first, so adding to an existing archive keeps entries that were
        // not chosen.
        QCOMPARE(ArchiveEntries(path("f/kept.zip")), (QStringList{"a.txt", "b.txt"}));
        QCOMPARE(EntryContent(path("f/kept.zip"), "b.txt"), QByteArray("b"));
    }

    // The encryption leaves files named like encrypted files or key files
    // alone, so such an archive would stay in the clear.
    void encryptedArchiveNamedLikeAnEncryptedFileIsRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("dvx") << "report.dvx";
        QTest::newRow("uky, any case") << "Keys.UKY";
    }
    void encryptedArchiveNamedLikeAnEncryptedFileIsRefused() {
        QFETCH(QString, name);
        WriteFile(path("f/report.doc"), "report");
        auto s = Start(path("f"));
        QVERIFY(s);
        FakeKeyService keys;
        // A key is loaded, so the refusal below comes from the name check and not from a missing
        // key.
        keys.SetKey();
        s->browser->setKeyService(&keys);
        QVERIFY(s->Select({"report.doc"}));
        bool stillOpen = false, nameFocused = false;
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            auto* form = qobject_cast<TfrmCreateZip*>(d);
            // The dialog is shown so that its visibility and focus can be observed after accept()
            // is refused.
            form->show();
            form->edtZipFile()->setText(name);
            form->chkEncryptZip()->setChecked(true);
            form->findChild<QPushButton*>("btnOK")->setFocus();
            form->accept();
            // A refused accept() leaves the result unset and the dialog on screen.
            stillOpen = form->result() != QDialog::Accepted && form->isVisible();
            // The focus goes back to the name edit, away from the OK button that had it.
            nameFocused = form->focusWidget() == form->edtZipFile();
        });
        s->archive()->mitmCompressClick();
        QVERIFY(stillOpen);
        QVERIFY(nameFocused);
        // The first shown dialog is Create ZIP File itself. The second is the error about the
        // name.
        QVERIFY(DialogSeam::shown().size() >= 2);
        QCOMPARE(DialogSeam::shown().at(1).text,
                 name + " cannot be encrypted. Please enter a ZIP filename that does not end in .dvx or .uky.");
        QCOMPARE(DialogSeam::shown().at(1).icon, DialogSeam::Icon::Error);
        QCOMPARE(FolderNames(path("f")), QStringList{"report.doc"});
    }

    // The work is held until the cancel has arrived, so the dialog is
    // cancelled while it is busy whatever the machine's speed.
    void cancellingTheDialogDuringTheWorkClosesIt_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel button") << "button";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("closing the window") << "close";
    }
    void cancellingTheDialogDuringTheWorkClosesIt() {
        QFETCH(QString, how);
        WriteFile(path("f/report.doc"), "report");
        FakeKeyService keys;
        qel::CofferConfig config;
        // The dialog is built directly on a WindowHost, with no browser window. The fake key
        // service and a default config are enough for it.
        WindowHost host(keys, config);
        // One entry, report.doc, as a plain file (the false flag).
        HeldCreateZip form(host, path("f"), {{"report.doc", false}});
        form.show();
        // Posted now, delivered by the dialog's own wait for the worker.
        QMetaObject::invokeMethod(
            &form,
            [&] {
                if (how == "button")
                    form.findChild<QPushButton*>("btnCancel")->click();
                else if (how == "escape")
                    QTest::keyClick(&form, Qt::Key_Escape);
                else
                    form.close();
            },
            Qt::QueuedConnection);
        form.findChild<QPushButton*>("btnOK")->click();
        // All three ways of cancelling end the same way: the dialog is rejected and hidden, no
        // message is shown, and no archive is left in the folder.
        QCOMPARE(form.result(), int(QDialog::Rejected));
        QVERIFY(!form.isVisible());
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(FolderNames(path("f")), QStringList{"report.doc"});
    }

    void encryptedArchiveLeavesOnlyTheDvx() {
        WriteFile(path("f/report.doc"), "report");
        auto s = Start(path("f"));
        QVERIFY(s);
        FakeKeyService keys;
        s->browser->setKeyService(&keys);
        QVERIFY(s->Select({"report.doc"}));
        const auto encrypting = [](QDialog* d) { qobject_cast<TfrmCreateZip*>(d)->chkEncryptZip()->setChecked(true); };

        // No key and none loaded when asked: the dialog stays, nothing is
        // written, nothing is said.
        DialogSeam::queueDialog(QDialog::Accepted, encrypting);
        s->archive()->mitmCompressClick();
        // With no key loaded, the command asked the key service once to provide one. When that
        // gave none, nothing was written and no message was added.
        QCOMPARE(keys.ensureCalls, 1);
        QCOMPARE(ShownTexts(), QStringList{"Create ZIP File|"});
        QCOMPARE(FolderNames(path("f")), QStringList{"report.doc"});

        keys.SetKey();
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        DialogSeam::queueDialog(QDialog::Accepted, encrypting);
        s->archive()->mitmCompressClick();
        QCOMPARE(ShownTexts(), QStringList{"Create ZIP File|"});
        // With a key loaded, only the encrypted file remains. The plain report.zip it was made
        // from is gone.
        QCOMPARE(FolderNames(path("f")), (QStringList{"report.doc", "report.zip.dvx"}));
        QCOMPARE(s->Listed(), (QStringList{"report.doc", "report.zip.dvx"}));

        // The .dvx holds the archive.
        qel::CryptoModule key = keys.key;
        // The key is copied out of the fake service and decrypts outside the browsed folder, so
        // out.zip does not change the folder's listing.
        QVERIFY(key.DecryptAFile(QFile::encodeName(path("f/report.zip.dvx")).constData(),
                                 QFile::encodeName(path("out.zip")).constData()));
        QCOMPARE(ArchiveEntries(path("out.zip")), QStringList{"report.doc"});
    }

    void failedEncryptionLeavesNoPlainArchive() {
        WriteFile(path("f/report.doc"), "report");
        // A file already holding the encrypted name makes the encryption fail.
        WriteFile(path("f/report.zip.dvx"), "someone else's");
        auto s = Start(path("f"));
        QVERIFY(s);
        FakeKeyService keys;
        keys.SetKey();
        s->browser->setKeyService(&keys);
        QVERIFY(s->Select({"report.doc"}));
        DialogSeam::queueDialog(QDialog::Accepted,
                                [](QDialog* d) { qobject_cast<TfrmCreateZip*>(d)->chkEncryptZip()->setChecked(true); });
        s->archive()->mitmCompressClick();
        QCOMPARE(DialogSeam::shown().size(), 2);
        QCOMPARE(DialogSeam::shown().at(1).icon, DialogSeam::Icon::Error);
        // The message names the plain archive's path and a code in parentheses. The full text is
        // printed if the check fails.
        QVERIFY2(DialogSeam::shown().at(1).text.startsWith("Failed encrypting file " + path("f/report.zip") + " (80)"),
                 qPrintable(DialogSeam::shown().at(1).text));
        // The archive made for the encryption went with it; the file that
        // had the encrypted name is untouched.
        QCOMPARE(FolderNames(path("f")), (QStringList{"report.doc", "report.zip.dvx"}));
        QCOMPARE(ReadFile(path("f/report.zip.dvx")), QByteArray("someone else's"));
    }

    void emptyNameKeepsTheDialogOpen() {
        WriteFile(path("f/report.doc"), "r");
        auto s = Start(path("f"));
        QVERIFY(s);
        QVERIFY(s->Select({"report.doc"}));
        bool stillOpen = false;
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            auto* form = qobject_cast<TfrmCreateZip*>(d);
            // A name of spaces only is treated as empty.
            form->edtZipFile()->setText("  ");
            form->accept();
            stillOpen = form->result() != QDialog::Accepted;
        });
        s->archive()->mitmCompressClick();
        QVERIFY(stillOpen);
        QVERIFY(DialogSeam::shown().size() >= 2);
        QCOMPARE(DialogSeam::shown().at(1).text, QStringLiteral("Please enter the ZIP filename."));
        QCOMPARE(DialogSeam::shown().at(1).icon, DialogSeam::Icon::Error);
        QCOMPARE(FolderNames(path("f")), QStringList{"report.doc"});
    }

    void browseButtonChoosesTheFile() {
        WriteFile(path("f/report.doc"), "r");
        auto s = Start(path("f"));
        QVERIFY(s);
        QVERIFY(s->Select({"report.doc"}));
        QString afterCancel, afterChoice;
        DialogSeam::queueDialog(QDialog::Rejected, [&](QDialog* d) {
            auto* form = qobject_cast<TfrmCreateZip*>(d);
            auto* browse = form->findChild<QPushButton*>("btnZipFile");
            // With no file queued, the file dialog is cancelled and the proposed name stays as it
            // was.
            browse->click(); // nothing queued: cancelled
            afterCancel = form->edtZipFile()->text();
            DialogSeam::queueFile(path("elsewhere/chosen.zip"));
            browse->click();
            afterChoice = form->edtZipFile()->text();
        });
        s->archive()->mitmCompressClick();
        QCOMPARE(afterCancel, path("f/report.zip"));
        QCOMPARE(afterChoice, path("elsewhere/chosen.zip"));
        QCOMPARE(DialogSeam::shown().at(1).caption, QStringLiteral("Select Zip File"));
        // The Select Zip File dialog opened on the proposed path as its starting name.
        QCOMPARE(DialogSeam::shown().at(1).text, path("f/report.zip"));
    }

    void mailHandsTheSelectedFilesToXdgEmail() {
        const QString record = path("record");
        WriteFile(path("bin/xdg-email"), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                             QFile::encodeName(record) + "'\nexit 0\n");
        QFile::setPermissions(path("bin/xdg-email"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // The script's folder goes first in PATH, so it is found before any real xdg-email.
        qputenv("PATH", QFile::encodeName(path("bin")) + ':' + m_path);
        WriteFile(path("f/a b.txt"), "1");
        WriteFile(path("f/c.txt"), "2");
        WriteFile(path("f/skip.txt"), "3");
        auto s = Start(path("f"));
        QVERIFY(s);
        QVERIFY(s->archive()->mailAvailable());
        QVERIFY(s->Select({"a b.txt", "c.txt"}));
        s->action("pmitmSendToMailRecipient")->setEnabled(true);
        s->action("pmitmSendToMailRecipient")->trigger();
        // Waits until the record exists and the command has no running QProcess child left,
        // meaning the program has finished.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record) && s->archive()->findChildren<QProcess*>().isEmpty(), 20000);
        QString args = QString::fromUtf8(ReadFile(record));
        // Drops the trailing newline after the last argument, so split() yields no empty last
        // item.
        args.chop(1);
        // Each selected file follows its own --attach. The name with a space arrives as one
        // argument, and skip.txt, not selected, is not passed.
        QCOMPARE(args.split(u'\n'), (QStringList{"--attach", path("f/a b.txt"), "--attach", path("f/c.txt")}));
        QCOMPARE(ShownTexts(), QStringList());
    }

    void mailFailuresAreReported() {
        WriteFile(path("bin/xdg-email"), "#!/bin/sh\nexit 3\n");
        QFile::setPermissions(path("bin/xdg-email"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        WriteFile(path("f/a.txt"), "1");
        auto s = Start(path("f"));
        QVERIFY(s);
        QVERIFY(s->Select({"a.txt"}));

        // PATH points to a folder that does not exist, so xdg-email cannot be found.
        qputenv("PATH", QFile::encodeName(path("nowhere")));
        QVERIFY(!s->archive()->mailAvailable());
        s->archive()->mitmSendToMailRecipientClick();
        QCOMPARE(ShownTexts().size(), 1);
        QVERIFY2(ShownTexts().constFirst().contains("Could not find the xdg-email program"),
                 qPrintable(ShownTexts().constFirst()));

        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        // Now only the script that exits with status 3 is found.
        qputenv("PATH", QFile::encodeName(path("bin")));
        s->archive()->mitmSendToMailRecipientClick();
        QTRY_COMPARE_WITH_TIMEOUT(ShownTexts().size(), 1, 20000);
        // The failure message names the program and gives a code in parentheses.
        QVERIFY2(ShownTexts().constFirst().contains("xdg-email (1155)"), qPrintable(ShownTexts().constFirst()));
    }
};

QTEST_MAIN(ArchiveCommandsTest)
#include "test_ArchiveCommands.moc"
