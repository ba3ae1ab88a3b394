// The login, conflict and transfer dialogs of the cloud folder, offscreen:
// the login's empty-field rule and focus, the conflict question's texts and
// answers, and an upload with a conflict answered through the dialog seam.
// With DVX_SHOTS_DIR set, each dialog is also saved as a picture there.
#include "DavServer.h"

#include "cloud/CloudSession.h"
#include "cloud/CloudTransfer.h"
#include "cloud/NubridgeLibrary.h"
#include "gui/cloud/CloudDialogs.h"
#include "gui/window/DialogSeam.h"

#include <qel/CryptoModule.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace fs = std::filesystem;

namespace {

// Saves a grab of the widget under `name` in the DVX_SHOTS_DIR folder. When the variable is unset
// or empty it returns before grabbing, so ordinary runs write no pictures.
void Shot(QWidget* w, const char* name) {
    const QByteArray dir = qgetenv("DVX_SHOTS_DIR");
    if (dir.isEmpty()) return;
    w->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name));
}

// The conflict the conflict test checks against. Its folder and file name come back in the
// dialog's labels. Its sizes and times are only displayed and never compared.
qel::CloudConflict Conflict() {
    qel::CloudConflict c;
    c.folder = QStringLiteral("Google Docs Root");
    c.fileName = QStringLiteral("report.doc");
    c.existingSize = QStringLiteral("2.0 KB");
    c.existingDate = QStringLiteral("modified: 2026/12/01 10:00");
    c.newSize = QStringLiteral("3.5 KB");
    c.newDate = QStringLiteral("modified: 2026/12/13 05:00");
    return c;
}

} // namespace

class CloudDialogsTest : public QObject {
    Q_OBJECT
private slots:
    // Puts the seam into answering mode for the whole run. Also sets the library folders from
    // DVX_NUBRIDGE_DIR before any session is opened.
    void initTestCase() {
        DialogSeam::setAnswering(true);
        qel::NubridgeLibrary::SetFolders({QStringLiteral(DVX_NUBRIDGE_DIR)});
    }
    // reset comes first so that shown() counts only this test's dialogs. Answering is then
    // switched on again.
    void init() { DialogSeam::reset(); DialogSeam::setAnswering(true); }

    // With an address given, focus goes to the password. Login with an empty password shows one
    // error and keeps the dialog open. Once a password is typed, Login accepts. With both fields
    // empty, focus goes to the address instead.
    void loginNeedsBothFieldsAndFocusesWhatIsMissing() {
        TfrmGoogleDocsLogin filled(QStringLiteral("me@example.org"), QString());
        filled.show();
        QVERIFY(QTest::qWaitForWindowExposed(&filled));
        // QTRY_VERIFY polls because the focus is set through events that follow the exposure.
        QTRY_VERIFY(filled.edtPassword()->hasFocus());
        Shot(&filled, "login.png");
        // The password is still empty, so the click raises the error box, which the seam records
        // instead of blocking.
        filled.findChild<QPushButton*>(QStringLiteral("btnLogin"))->click();
        QVERIFY(filled.isVisible()); // stays open
        QCOMPARE(DialogSeam::shown().size(), 1);
        QCOMPARE(DialogSeam::shown().first().icon, DialogSeam::Icon::Error);
        QCOMPARE(DialogSeam::shown().first().caption, QStringLiteral("Google Docs Login"));
        QCOMPARE(DialogSeam::shown().first().text, QStringLiteral("Please enter your Google email address and password."));
        filled.edtPassword()->setText(QStringLiteral("secret"));
        filled.findChild<QPushButton*>(QStringLiteral("btnLogin"))->click();
        // Both fields are now filled, so the same button ends the dialog as Accepted.
        QCOMPARE(filled.result(), int(QDialog::Accepted));

        TfrmGoogleDocsLogin empty{QString(), QString()};
        empty.show();
        QVERIFY(QTest::qWaitForWindowExposed(&empty));
        QTRY_VERIFY(empty.edtEmail()->hasFocus());
        QCOMPARE(empty.edtPassword()->echoMode(), QLineEdit::Password);
    }

    // Each case sets "do for all", presses one button, and checks that answer() carries the
    // matching choice.
    void conflictShowsBothFilesAndReturnsTheChoice() {
        struct Case {
            const char* button;
            bool forAll;
            qel::CloudConflictChoice choice;
        };
        const Case cases[] = {{"btnSkip", true, qel::CloudConflictChoice::Skip},
                              {"btnReplace", false, qel::CloudConflictChoice::Replace},
                              {"btnCancel", true, qel::CloudConflictChoice::Cancel}};
        for (const Case& c : cases) {
            TfrmFileExists dialog(Conflict());
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            // Only the Skip case saves the picture, so conflict.png is written once per run.
            if (c.choice == qel::CloudConflictChoice::Skip) Shot(&dialog, "conflict.png");
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Google Docs File Copy"));
            QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("lblFolder"))->text(), QStringLiteral("Google Docs Root"));
            QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("lblFileExists"))->text(),
                     QStringLiteral("This folder already contains a file named 'report.doc'."));
            // Replace is the default button, so Enter would replace the file.
            QVERIFY(dialog.btnReplace()->isDefault());
            dialog.chkDoForAll()->setChecked(c.forAll);
            dialog.findChild<QPushButton*>(QString::fromLatin1(c.button))->click();
            QCOMPARE(dialog.answer().choice, c.choice);
            // forAll is compared only for Skip and Replace. For a Cancel answer it is not checked.
            if (c.choice != qel::CloudConflictChoice::Cancel) QCOMPARE(dialog.answer().forAll, c.forAll);
        }
    }

    // Uploads a large file and a file whose name already exists on the server. The queued answer
    // presses Replace on the conflict question. The run must end Accepted at 100 percent, with the
    // old remote content replaced, the large file stored as big.bin.dvx, and the session marked
    // stale.
    void uploadRunsInTheDialogAndAsksThroughIt() {
        davtest::DavServer server;
        qel::CloudSession session;
        QCOMPARE(session.Open(QString::fromStdString(server.url()), davtest::kUser, davtest::kPassword), 0u);
        qel::CryptoModule key(false);
        QVERIFY(key.CreateRandomKey());
        const fs::path src = server.scratch() / "src";
        // 3 << 20 is 3 × 1048576 = 3145728 bytes, so the progress bar changes value during the
        // run.
        davtest::writeFile(src / "big.bin", std::string(3 << 20, 'b'));
        davtest::writeFile(src / "taken.txt.dvx", "new");
        // The same name already on the server root is what makes the upload ask its conflict
        // question.
        davtest::writeFile(server.root() / "taken.txt.dvx", "old");

        QString folder = QString::fromStdString(src.string());
        auto entries = qel::CloudUpload::CollectLocal(folder, {"big.bin", "taken.txt.dvx"});
        qel::CloudKeyCopy copy;
        // The job gets a copy marked as loaded that holds the random key. The cancel test below
        // passes an empty CloudKeyCopy instead.
        copy.loaded = true;
        copy.key = key;
        auto job = std::make_unique<qel::CloudUpload>(session, std::move(copy), folder, entries, QString(), false);
        TfrmGoogleDocsTransfer dialog(std::move(job), true);
        // The question is answered as a user would: Replace.
        DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) {
            auto* question = qobject_cast<TfrmFileExists*>(d);
            if (question) question->btnReplace()->click();
        });
        bool shot = false;
        // The first progress change saves one picture while the transfer is still running. The
        // flag keeps later changes from saving again.
        QObject::connect(dialog.progressBar(), &QProgressBar::valueChanged, &dialog, [&] {
            if (!shot) Shot(&dialog, "upload.png");
            shot = true;
        });
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Google Docs Upload"));
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QCOMPARE(dialog.progressBar()->value(), 100);
        QCOMPARE(davtest::readFile(server.root() / "taken.txt.dvx"), std::string("new"));
        QVERIFY(fs::exists(server.root() / "big.bin.dvx"));
        QVERIFY(session.stale());
    }

    // Three files are queued for upload, and Cancel is pressed after 300 ms. The dialog must show
    // that it is canceling and stay open until the run ends. exec then returns Rejected with a
    // Cancelled outcome and not all files sent.
    void cancelEndsTheRunWithoutClosingEarly() {
        davtest::DavServer server(davtest::DavOptions{false, "1M"});
        qel::CloudSession session;
        QCOMPARE(session.Open(QString::fromStdString(server.url()), davtest::kUser, davtest::kPassword), 0u);
        const fs::path src = server.scratch() / "src";
        // Each file is 1 << 20 = 1048576 bytes.
        for (const char* n : {"a.dvx", "b.dvx", "c.dvx"}) davtest::writeFile(src / n, std::string(1 << 20, 'x'));
        QString folder = QString::fromStdString(src.string());
        auto entries = qel::CloudUpload::CollectLocal(folder, {"a.dvx", "b.dvx", "c.dvx"});
        auto job = std::make_unique<qel::CloudUpload>(session, qel::CloudKeyCopy{}, folder, entries, QString(), false);
        TfrmGoogleDocsTransfer dialog(std::move(job), true);
        // The timer fires inside exec's event loop. The checks run right after the click, while
        // the dialog is still open.
        QTimer::singleShot(300, &dialog, [&] {
            dialog.btnCancel()->click();
            QCOMPARE(dialog.lblFilename()->text(), QStringLiteral("Canceling upload..."));
            QVERIFY(!dialog.btnCancel()->isEnabled());
        });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QCOMPARE(dialog.transfer().outcome(), qel::CloudTransfer::Outcome::Cancelled);
        // Fewer than 3 transferred shows that the run stopped before the last file.
        QVERIFY(dialog.transfer().transferred() < 3);
    }
};

// QTEST_MAIN builds the application and runs each private slot in order, calling init before each
// one.
QTEST_MAIN(CloudDialogsTest)
#include "test_CloudDialogs.moc"
