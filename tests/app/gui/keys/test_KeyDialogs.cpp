// The key dialogs as a user drives them: fields typed, OK clicked, the
// questions answered through the dialog seam. Each test checks what is on
// the disk afterwards, what the dialog said and where the focus went.

#include "BrowserTestSupport.h"

#include "core/QelException.h"
#include "cards/CardFactory.h"
#include "keys/KeyFile.h"
#include "keys/SingleSignOnStore.h"
#include "gui/keys/TfrmLogin.h"
#include "gui/keys/TfrmRegisterUser.h"
#include "gui/keys/TfrmSaveKey.h"
#include "gui/keys/TfrmUpdateUser.h"

#include <qel/CryptoModule.h>

#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>

#include <memory>

using namespace browsertest;

namespace {

const QString kCaption = QStringLiteral("Drovanix");
const QString kMinimumText = QStringLiteral("Username plus password must be at least 16 characters long.");
const QString kUnlockText = QStringLiteral("The key could not be unlocked with the supplied credentials.");

// Looks the control up by object name anywhere under the dialog, so renaming a control in a dialog
// breaks these tests. A missing control ends the whole run through qFatal rather than letting a
// check pass against nothing.
template <class T> T* Child(QWidget* dialog, const char* name) {
    T* child = dialog->findChild<T*>(QLatin1String(name));
    if (!child) qFatal("no control %s", name);
    return child;
}

// setText replaces the whole content and emits textChanged but not textEdited, so handlers bound
// only to keystrokes do not run. Passing an empty string clears the field.
void Type(QWidget* dialog, const char* name, const QString& text) {
    Child<QLineEdit>(dialog, name)->setText(text);
}

// A real mouse click, so the button must be enabled for its handler to run. Any question the
// handler asks is answered from the DialogSeam queue, so the checks right after this call already
// see the outcome.
void ClickOK(QWidget* dialog) {
    QTest::mouseClick(Child<QPushButton>(dialog, "btnOK"), Qt::LeftButton);
}

// True when the keyboard focus of the dialog is on `control` (or inside it,
// as with the edit of a combo box).
bool Focused(QWidget* dialog, QWidget* control) {
    // focusWidget gives the child that last had focus even when the window is not active, which
    // lets the check work without a focused window.
    QWidget* focus = dialog->focusWidget();
    return focus && (focus == control || control->isAncestorOf(focus));
}

// Shows the dialog and waits for the set-up its first paint runs.
template <class D> bool Open(D& dialog) {
    // The dialogs fill their defaults and pick the first focus at first paint, so typing must wait
    // until this returns true. After 5000 ms it returns false and the caller's QVERIFY fails.
    // presetPath is called before this so the preset is in place for that paint.
    dialog.show();
    return QTest::qWaitFor([&] { return dialog.firstPaintDone(); }, 5000);
}

// A picture of the dialog for a person to look at, when asked for.
void SaveShot(QWidget* dialog, const char* name) {
    // Does nothing unless DVX_SHOT_DIR is set. The save result is not checked, so a bad folder
    // never fails a test.
    if (qEnvironmentVariableIsSet("DVX_SHOT_DIR"))
        dialog->grab().save(qEnvironmentVariable("DVX_SHOT_DIR") + u'/' + QLatin1String(name) + ".png");
}

// Builds a key file outside the dialogs, so Load and Update tests start from known credentials.
// User and password go in as UTF-16 bytes, and the parent folders are made first. Returns the
// result of CreateKey, which callers check with QVERIFY.
bool MakeKeyFile(const QString& path, const QString& user, const QString& password) {
    const qel::SecureBytes u = qel::Utf16Bytes(qel::Chars(user)), p = qel::Utf16Bytes(qel::Chars(password));
    qel::KeyFile file;
    qel::CryptoModule key(false);
    QDir().mkpath(QFileInfo(path).absolutePath());
    return file.CreateKey(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), key);
}

// The check that a file is under given credentials: true only when OpenKey accepts this user and
// password, so a false result also covers a missing file.
bool Opens(const QString& path, const QString& user, const QString& password) {
    qel::KeyFile file;
    qel::CryptoModule key(false);
    return file.OpenKey(path, qel::Chars(user), qel::Chars(password), key);
}

// One card in its reader: the key record and the passcode it was written
// under, and which card type the dialog asked for.
struct CardMemory {
    // An empty key means a blank card. CardHasKey and ReadCardKey both test for this.
    qel::SecureBytes key;
    std::u16string passcode;
    // Overwritten by the factory in cardPagesWriteReadAndRewriteTheCard each time a card is made,
    // so it holds the type of the last card opened.
    qel::CardType openedAs = qel::CardType::Pellcard;
    bool openedForWrite = false;
    // Set to false to make Open throw, as a reader with no card does.
    bool present = true;
};

// The key and its passcode live in the shared CardMemory, not in the object. Every card the
// factory returns therefore sees what an earlier one wrote. Only the passcode given to Open or
// SetPasscode is kept per object, and it is what the stored one is compared with.
class FakeCard : public qel::OrvCard {
public:
    explicit FakeCard(CardMemory& memory) : qel::OrvCard(nullptr), m_memory(memory) {}
    void SelectZone(int) override {}
    void PowerDown() override {}
    bool VerifyConfigPassword(const uint8_t*) override { return true; }
    // Throws before storing anything when no card is present; the thrown text is the one
    // loadKeyCardPage expects to be shown.
    void Open(std::u16string_view passcode, bool prepareForWrite) override {
        if (!m_memory.present) throw qel_exception(0, "The card reader could not detect a card.");
        m_passcode = passcode;
        m_memory.openedForWrite = prepareForWrite;
    }
    bool CardHasKey() override { return !m_memory.key.empty(); }
    // A blank card fails before the passcode is compared. A wrong passcode throws, and the test
    // expects the dialog to show the unlock message and pause once. Only on success is the stored
    // key copied into PseudoBio.
    void ReadCardKey() override {
        if (m_memory.key.empty()) throw qel_exception(0x20000010, "The card does not contain correctly formatted data");
        if (m_passcode != m_memory.passcode) throw qel_exception(0x20000017, "Decrypt failed");
        PseudoBio = m_memory.key;
    }
    // Stores PseudoBio under the object's current passcode. SetPasscode followed by this call
    // therefore rewrites the same key under a new passcode, which the Update step checks.
    void WriteCardKey() override {
        m_memory.key = PseudoBio;
        m_memory.passcode = m_passcode;
    }
    void SetPasscode(std::u16string_view passcode) override { m_passcode = passcode; }

private:
    CardMemory& m_memory;
    std::u16string m_passcode;
};

// ReadKey always reports no stored key, so no dialog can take credentials from the store.
// WriteEntry keeps a copy of fek, only the size of userKey, keyMask, and a count of calls.
class RecordingSignOn : public qel::SingleSignOnStore {
public:
    bool ReadKey(qel::SecureBytes&) override { return false; }
    void WriteEntry(const Entry& entry) override {
        fek = entry.fek;
        userKeySize = entry.userKey.size();
        keyMask = entry.keyMask;
        ++writes;
    }
    qel::SecureBytes fek;
    size_t userKeySize = 0;
    uint32_t keyMask = 0;
    int writes = 0;
};

// Copies the bytes so QCOMPARE can compare them and print both sides on failure.
QByteArray Bytes(const qel::SecureBytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

} // namespace

// Qt runs each private slot as a test in declaration order, calling init before each test and
// before each data row. The temporary folder, the recorded pauses and DialogSeam are shared state,
// all reset in init.
class KeyDialogsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Each pause a dialog asks for after a failed unlock is appended here instead of waiting.
    // Tests stay fast and can count pauses and check their lengths.
    QList<int> m_pauses;

    // Absolute path inside this test's folder; `relative` may name subfolders that do not exist
    // yet.
    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

private slots:
    // Runs once, before every test; message boxes without a title of their own show this name as
    // their caption.
    void initTestCase() { QGuiApplication::setApplicationDisplayName(kCaption); }

    // Clears what earlier tests shown or queued through the seam and switches on answering through
    // it.
    void init() {
        DialogSeam::reset();
        DialogSeam::setAnswering(true);
        m_pauses.clear();
        // Replaced before every test, so the lambda never refers to a test that has ended.
        TfrmKeyDialog::setRetryPause([this](QWidget*, int ms) { m_pauses.append(ms); });
        // A fresh QTemporaryDir per test and per row. Assigning it deletes the previous one, which
        // removes its folder.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // Sixteen characters of user name and password together are the
    // minimum in every dialog that takes them.
    void credentialsNeedSixteenCharacters_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        // Two rows per dialog on the boundary: 6+10 = 16 characters is accepted, 6+9 = 15 is
        // refused.
        for (const char* dialog : {"Create Key", "Load Key", "Update Key", "Save Downloaded Key"}) {
            QTest::addRow("%s, 6+10", dialog) << dialog << "abcdef"
                                              << "0123456789" << true;
            QTest::addRow("%s, 6+9", dialog) << dialog << "abcdef"
                                             << "012345678" << false;
        }
    }

    void credentialsNeedSixteenCharacters() {
        QFETCH(QString, dialog);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        // The keys subfolder does not exist at first, so the Create Key row also has to make it.
        const QString keyPath = path("keys/mine.uky");
        // Only the Load Key row loads a key into this.
        qel::CryptoModule target(false);
        std::unique_ptr<TfrmKeyDialog> form;
        if (dialog == "Create Key") {
            form = std::make_unique<TfrmRegisterUser>(nullptr);
            QVERIFY(Open(*form));
            Type(form.get(), "edtKeyFileLoc", keyPath);
            // The confirmation equals the password, so only the length decides the outcome.
            Type(form.get(), "edtConfPassword", password);
        } else if (dialog == "Load Key") {
            // The file is under the 6+10 credentials. The refused row then expects only the
            // minimum message and no unlock message, which shows the length check comes before the
            // file is read.
            QVERIFY(MakeKeyFile(keyPath, "abcdef", "0123456789"));
            auto* login = new TfrmLogin(nullptr, target);
            // The unique_ptr owns the dialog; `login` is kept only to reach cboKeyFileLoc.
            form.reset(login);
            login->cboKeyFileLoc()->presetPath(keyPath);
            QVERIFY(Open(*form));
        } else if (dialog == "Update Key") {
            QVERIFY(MakeKeyFile(keyPath, "abcdef", "0123456789"));
            auto* update = new TfrmUpdateUser(nullptr);
            form.reset(update);
            update->cboKeyFileLoc()->presetPath(keyPath);
            QVERIFY(Open(*form));
            // The new password is 16 characters and the new user name is left empty. The row's
            // length therefore applies to the current credentials.
            Type(form.get(), "edtNewPassword", "another password");
            Type(form.get(), "edtConfPassword", "another password");
        } else {
            // "Work" is the name of the downloaded key.
            form = std::make_unique<TfrmSaveKey>(nullptr, "Work");
            QVERIFY(Open(*form));
            Type(form.get(), "edtConfPassword", password);
        }
        Type(form.get(), "edtUsername", user);
        Type(form.get(), "edtPassword", password);
        ClickOK(form.get());

        // Accepted means closed with no message. Refused means still open, exactly one message,
        // and focus back on the user name.
        QCOMPARE(form->result() == QDialog::Accepted, accepted);
        QCOMPARE(form->isVisible(), !accepted);
        QCOMPARE(ShownTexts(), accepted ? QStringList() : QStringList{kCaption + u'|' + kMinimumText});
        if (!accepted) QVERIFY(Focused(form.get(), Child<QLineEdit>(form.get(), "edtUsername")));
        if (accepted && dialog == "Create Key") QVERIFY(Opens(keyPath, user, password));
        if (dialog == "Load Key") QCOMPARE(target.HasKey(), accepted);
        // The current user name carries over, since no new one was typed.
        if (accepted && dialog == "Update Key") QVERIFY(Opens(keyPath, user, "another password"));
    }

    // The checks of Create Key come in their order, each with its field.
    void createKeyRefusesWhatIsMissing_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("focus");
        // Mismatched confirmation: the dialog refuses and puts focus on the password field, not on
        // the confirmation.
        QTest::newRow("confirmation differs") << "0123456789"
                                              << "0123456788"
                                              << "k.uky"
                                              << "The entered passwords do not match."
                                              << "edtPassword";
        // An empty location is refused with focus on the location field.
        QTest::newRow("no location") << "0123456789"
                                     << "0123456789"
                                     << ""
                                     << "Please specify a valid key file."
                                     << "edtKeyFileLoc";
    }

    void createKeyRefusesWhatIsMissing() {
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        QFETCH(QString, location);
        QFETCH(QString, text);
        QFETCH(QString, focus);
        TfrmRegisterUser form(nullptr);
        QVERIFY(Open(form));
        Type(&form, "edtUsername", "abcdef");
        Type(&form, "edtPassword", password);
        Type(&form, "edtConfPassword", confirmation);
        // An empty row value passes an empty text rather than a path inside the temporary folder.
        Type(&form, "edtKeyFileLoc", location.isEmpty() ? QString() : path(location));
        ClickOK(&form);
        QVERIFY(form.isVisible());
        QCOMPARE(ShownTexts(), QStringList{kCaption + u'|' + text});
        QVERIFY(Focused(&form, Child<QWidget>(&form, focus.toLatin1().constData())));
        // The temporary folder is still empty, so the refusal came before any file or folder was
        // written.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    void createKeyFillsTheDefaultLocationAtItsFirstPaint() {
        TfrmRegisterUser form(nullptr);
        QVERIFY(Open(form));
        // Set at first paint, which is why Open must return before this read.
        QCOMPARE(Child<QLineEdit>(&form, "edtKeyFileLoc")->text(), qel::DefaultKeyFilePath());
        // The password page comes first, not the card page.
        QCOMPARE(Child<QTabWidget>(&form, "pgRegisterUser")->currentWidget()->objectName(),
                 QStringLiteral("tsPassword"));
        // Filled only so the screenshot shows a completed form; OK is never clicked.
        Type(&form, "edtUsername", "dana");
        Type(&form, "edtPassword", "correct horse 42");
        Type(&form, "edtConfPassword", "correct horse 42");
        SaveShot(&form, "create-key");
    }

    void createKeyOverAnExistingFileAnsweredNoKeepsIt() {
        const QString keyPath = path("old.uky");
        QVERIFY(MakeKeyFile(keyPath, "olduser", "old password 123"));
        // The exact bytes, so the No answer can be shown to leave the file untouched.
        const QByteArray before = ReadFile(keyPath);
        TfrmRegisterUser form(nullptr);
        QVERIFY(Open(form));
        Type(&form, "edtUsername", "abcdef");
        Type(&form, "edtPassword", "0123456789");
        Type(&form, "edtConfPassword", "0123456789");
        Type(&form, "edtKeyFileLoc", keyPath);
        // Queued before the click, because the question is asked inside the click handler.
        DialogSeam::queueAnswer(QMessageBox::No);
        ClickOK(&form);

        QCOMPARE(ReadFile(keyPath), before);
        QVERIFY(form.isVisible());
        // result() stays at its initial Rejected value while the dialog is not accepted.
        QCOMPARE(form.result(), int(QDialog::Rejected));
        // The question and nothing after it.
        QCOMPARE(DialogSeam::shown().size(), 1);
        QCOMPARE(DialogSeam::shown().at(0).icon, DialogSeam::Icon::Question);
        QCOMPARE(DialogSeam::shown().at(0).caption, QStringLiteral("Key Exists"));
        QCOMPARE(DialogSeam::shown().at(0).defaultButton, QMessageBox::No); // Enter keeps the key
        QVERIFY(DialogSeam::shown().at(0).text.startsWith("The selected key file already exists.  Do you want to "
                                                          "overwrite it?\n\nNote: "));

        // Yes replaces it with a new key.
        DialogSeam::queueAnswer(QMessageBox::Yes);
        // Same form, same fields; only the answer differs this time.
        ClickOK(&form);
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QVERIFY(ReadFile(keyPath) != before);
        QVERIFY(Opens(keyPath, "abcdef", "0123456789"));
    }

    void createKeyMakesTheMissingFolders() {
        const QString keyPath = path("a/b/c/new.uky");
        TfrmRegisterUser form(nullptr);
        QVERIFY(Open(form));
        Type(&form, "edtUsername", "abcdef");
        Type(&form, "edtPassword", "0123456789");
        Type(&form, "edtConfPassword", "0123456789");
        // Three folder levels are missing below the temporary folder.
        Type(&form, "edtKeyFileLoc", keyPath);
        ClickOK(&form);
        QCOMPARE(ShownTexts(), QStringList());
        QCOMPARE(form.result(), int(QDialog::Accepted));
        // The exact size of a new key file, so a change in the file layout shows up here.
        QCOMPARE(QFileInfo(keyPath).size(), 99);
        QVERIFY(Opens(keyPath, "abcdef", "0123456789"));
    }

    void createKeyReportsAFolderItCannotMake() {
        // A file named plain blocks the creation of plain/sub.
        WriteFile(path("plain"), "a file, not a folder");
        TfrmRegisterUser form(nullptr);
        QVERIFY(Open(form));
        Type(&form, "edtUsername", "abcdef");
        Type(&form, "edtPassword", "0123456789");
        Type(&form, "edtConfPassword", "0123456789");
        Type(&form, "edtKeyFileLoc", path("plain/sub/new.uky"));
        ClickOK(&form);
        QVERIFY(form.isVisible());
        QCOMPARE(DialogSeam::shown().size(), 1);
        // The message names the first folder that could not be made. QVERIFY2 prints the actual
        // text when the check fails.
        QVERIFY2(DialogSeam::shown().at(0).text.startsWith("Could not create folder [" + path("plain/sub") + "]. ("),
                 qPrintable(DialogSeam::shown().at(0).text));
    }

    void loadKeyWithAWrongPasswordPausesAndClearsTheTarget() {
        const QString keyPath = path("k.uky");
        QVERIFY(MakeKeyFile(keyPath, "abcdef", "0123456789"));
        qel::CryptoModule target(false);
        // Any key loaded before, so the test can see the failed unlock clear it.
        const uint8_t earlier[32] = {1, 2, 3};
        QVERIFY(target.SetCipherKey(earlier, sizeof earlier));
        TfrmLogin form(nullptr, target);
        form.cboKeyFileLoc()->setKeyFiles({keyPath});
        form.cboKeyFileLoc()->presetPath(keyPath);
        // Asked for by a decryption: the dialog says which file needs the key.
        form.setRequestingFile(path("docs/report.doc.dvx"));
        QVERIFY(Open(form));
        QVERIFY(Child<QLabel>(&form, "lblRequestingFile")->isVisible());
        QVERIFY(Child<QLabel>(&form, "lblRequestingFile")->text().contains("'report.doc.dvx'"));
        // With a key file preset, first focus goes to the user name.
        QVERIFY(Focused(&form, Child<QLineEdit>(&form, "edtUsername")));
        Type(&form, "edtUsername", "abcdef");
        Type(&form, "edtPassword", "9876543210");
        SaveShot(&form, "load-key");
        ClickOK(&form);

        QCOMPARE(ShownTexts(), QStringList{"Load Key|" + kUnlockText});
        QCOMPARE(DialogSeam::shown().at(0).icon, DialogSeam::Icon::Error);
        // One pause of 1000 ms for one failed unlock.
        QCOMPARE(m_pauses, QList<int>{1000});
        QVERIFY(!target.HasKey());
        QVERIFY(form.isVisible());
        // The fields keep what was typed, and the right password opens it.
        QCOMPARE(Child<QLineEdit>(&form, "edtPassword")->text(), QStringLiteral("9876543210"));
        // Only the password is retyped; user name and file are kept from the failed try.
        Type(&form, "edtPassword", "0123456789");
        ClickOK(&form);
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QVERIFY(target.HasKey());
        // Still one pause: a successful unlock adds none.
        QCOMPARE(m_pauses.size(), 1);
    }

    void loadKeyWithoutAKeyFileRefusesAndFocusesTheBox() {
        const QString keyPath = path("k.uky");
        QVERIFY(MakeKeyFile(keyPath, "abcdef", "0123456789"));
        qel::CryptoModule target(false);
        TfrmLogin form(nullptr, target);
        form.cboKeyFileLoc()->setKeyFiles({keyPath});
        // This path is not in the list, so the box stays empty and takes the first focus.
        form.cboKeyFileLoc()->presetPath(path("not listed.uky"));
        QVERIFY(Open(form));
        QCOMPARE(form.cboKeyFileLoc()->currentText(), QString());
        QVERIFY(Focused(&form, form.cboKeyFileLoc()));
        Type(&form, "edtUsername", "abcdef");
        Type(&form, "edtPassword", "0123456789");
        // Focus is moved away on purpose, to see the refusal bring it back to the box.
        Child<QLineEdit>(&form, "edtUsername")->setFocus();
        ClickOK(&form);
        QCOMPARE(ShownTexts(), QStringList{kCaption + "|Please specify a valid key file."});
        QVERIFY(Focused(&form, form.cboKeyFileLoc()));
        QVERIFY(form.isVisible());
        // No pause, because no unlock was tried.
        QVERIFY(m_pauses.isEmpty());
    }

    void keyFileBoxListsExistingFilesAndPresetsExactly() {
        const QString a = path("a.uky"), b = path("b.uky");
        QVERIFY(MakeKeyFile(a, "abcdef", "0123456789"));
        QVERIFY(MakeKeyFile(b, "abcdef", "0123456789"));
        qel::CryptoModule target(false);
        TfrmLogin form(nullptr, target);
        KeyFileCombo* box = form.cboKeyFileLoc();
        // Files that do not exist are dropped and the rest keep their order: b, then a.
        box->setKeyFiles({b, path("gone.uky"), a});
        QCOMPARE(box->count(), 2);
        QCOMPARE(box->itemText(0), b);
        QCOMPARE(box->itemText(1), a);
        box->presetPath(a);
        QCOMPARE(box->currentText(), a);
        QCOMPARE(box->toolTip(), a);
        // Matching is by exact text, so a path differing only in case selects nothing.
        box->presetPath(path("A.uky"));
        QCOMPARE(box->currentText(), QString());

        // With no list, the preset path is the text and the only item.
        TfrmLogin empty(nullptr, target);
        // When every listed file is missing the list is empty, and the preset path becomes the
        // only item.
        empty.cboKeyFileLoc()->setKeyFiles({path("gone.uky")});
        empty.cboKeyFileLoc()->presetPath(path("gone.uky"));
        QCOMPARE(empty.cboKeyFileLoc()->count(), 1);
        QCOMPARE(empty.cboKeyFileLoc()->currentText(), path("gone.uky"));
    }

    // "Save credentials" is offered only for cards; with no card in the
    // reader the card page reports that no card was found, and the target
    // stays empty.
    void loadKeyCardPage() {
        CardMemory empty;
        empty.present = false;
        // Every card the factory makes shares `empty`, whose missing card makes Open throw.
        qel::SetCardFactory([&](qel::CardType) { return std::make_unique<FakeCard>(empty); });
        // The destructor clears the factory on any return, including the early return of a failed
        // QVERIFY, so later tests do not get this card.
        struct Restore {
            ~Restore() { qel::SetCardFactory({}); }
        } restore;
        qel::CryptoModule target(false);
        TfrmLogin form(nullptr, target);
        QVERIFY(Open(form));
        auto* sso = Child<QCheckBox>(&form, "chkSSO");
        QCOMPARE(sso->text(), QStringLiteral("Save credentials for use in other Drovanix applications"));
        // Disabled while the password page is shown.
        QVERIFY(!sso->isEnabled());
        auto* pages = Child<QTabWidget>(&form, "pgLogin");
        pages->setCurrentWidget(Child<QWidget>(&form, "tsOrv"));
        QVERIFY(sso->isEnabled());
        QVERIFY(Focused(&form, Child<QLineEdit>(&form, "edtPIN")));

        // OK with no passcode is refused before any card is opened.
        ClickOK(&form);
        QCOMPARE(ShownTexts(), QStringList{kCaption + "|Please enter the passcode."});
        Type(&form, "edtPIN", "1234");
        ClickOK(&form);
        // value(1) gives an empty string when fewer than two messages were shown, so a missing
        // message fails the comparison instead of aborting.
        QCOMPARE(ShownTexts().value(1), kCaption + "|The card reader could not detect a card.");
        QVERIFY(!target.HasKey());
        QVERIFY(form.isVisible());

        // Going back to the password page disables the check box again and moves the focus to the
        // user name.
        pages->setCurrentWidget(Child<QWidget>(&form, "tsPassword"));
        QVERIFY(!sso->isEnabled());
        QVERIFY(Focused(&form, Child<QLineEdit>(&form, "edtUsername")));
    }

    void updateKeyOnAMissingFileAnsweredYesCreatesIt() {
        const QString keyPath = path("fresh.uky");
        TfrmUpdateUser form(nullptr);
        // The file does not exist, so the current credentials cannot be checked against anything.
        form.cboKeyFileLoc()->presetPath(keyPath);
        QVERIFY(Open(form));
        Type(&form, "edtUsername", "current");
        Type(&form, "edtPassword", "current password");
        Type(&form, "edtNewUsername", "newuser");
        Type(&form, "edtNewPassword", "new password 123");
        Type(&form, "edtConfPassword", "new password 123");
        DialogSeam::queueAnswer(QMessageBox::Yes);
        ClickOK(&form);
        // Exactly one question, with a caption of its own; Yes makes a new file under the new
        // credentials.
        QCOMPARE(ShownTexts(), QStringList{"Create Key File|The specified key file does not exist.\n\nDo you wish to "
                                           "create a new one?"});
        QCOMPARE(form.result(), int(QDialog::Accepted));
        QVERIFY(Opens(keyPath, "newuser", "new password 123"));
    }

    void updateKeyRefusesNewCredentialsBelowTheMinimum() {
        const QString keyPath = path("k.uky");
        QVERIFY(MakeKeyFile(keyPath, "abcdef", "0123456789"));
        const QByteArray before = ReadFile(keyPath);
        TfrmUpdateUser form(nullptr);
        form.cboKeyFileLoc()->presetPath(keyPath);
        QVERIFY(Open(form));
        Type(&form, "edtUsername", "abcdef");
        Type(&form, "edtPassword", "0123456789");
        // 6 + 2 = 8 characters for the new credentials, under the 16 needed, while the current
        // ones are valid.
        Type(&form, "edtNewUsername", "robert");
        Type(&form, "edtNewPassword", "ab");
        Type(&form, "edtConfPassword", "ab");
        ClickOK(&form);
        QCOMPARE(ShownTexts(), QStringList{kCaption + u'|' + kMinimumText});
        // Focus goes to the new user name, the first field of the refused pair.
        QVERIFY(Focused(&form, Child<QLineEdit>(&form, "edtNewUsername")));
        QCOMPARE(ReadFile(keyPath), before);
        QVERIFY(Opens(keyPath, "abcdef", "0123456789"));
    }

    void updateKeyRewritesTheFileUnderTheNewCredentials() {
        const QString keyPath = path("k.uky");
        QVERIFY(MakeKeyFile(keyPath, "abcdef", "0123456789"));
        TfrmUpdateUser form(nullptr);
        form.cboKeyFileLoc()->presetPath(keyPath);
        QVERIFY(Open(form));
        Type(&form, "edtUsername", "abcdef");
        // Wrong current password, empty new user name.
        Type(&form, "edtPassword", "wrong password");
        Type(&form, "edtNewPassword", "new password 123");
        Type(&form, "edtConfPassword", "new password 123");
        ClickOK(&form);
        QCOMPARE(ShownTexts(), QStringList{"Update Key|" + kUnlockText});
        QCOMPARE(m_pauses, QList<int>{1000});
        // The failed unlock left the file under the old credentials.
        QVERIFY(Opens(keyPath, "abcdef", "0123456789"));

        Type(&form, "edtPassword", "0123456789");
        ClickOK(&form);
        QCOMPARE(form.result(), int(QDialog::Accepted));
        // An empty new user name keeps the current one.
        QVERIFY(Opens(keyPath, "abcdef", "new password 123"));
        QVERIFY(!Opens(keyPath, "abcdef", "0123456789"));
    }

    void saveDownloadedKeyChecksBeforeTheDisk() {
        TfrmSaveKey form(nullptr, "Work");
        QVERIFY(Open(form));
        // The default is the folder of the default key file path, not the file itself.
        QCOMPARE(Child<QLineEdit>(&form, "edtKeyFileLoc")->text(), QFileInfo(qel::DefaultKeyFilePath()).path());
        Type(&form, "edtUsername", "abcdef");
        Type(&form, "edtPassword", "0123456789");
        Type(&form, "edtConfPassword", "0123456789");
        // Cleared, to test the empty-folder check.
        Type(&form, "edtKeyFileLoc", "");
        ClickOK(&form);
        QCOMPARE(ShownTexts(), QStringList{kCaption + "|Please enter the folder to save your downloaded key in."});
        QVERIFY(Focused(&form, Child<QLineEdit>(&form, "edtKeyFileLoc")));

        // A file named after the key plus .uky in the chosen folder triggers the overwrite
        // question.
        WriteFile(path("Work.uky"), "old");
        Type(&form, "edtKeyFileLoc", m_dir->path());
        DialogSeam::queueAnswer(QMessageBox::No);
        ClickOK(&form);
        // The second message of the test; the first was the empty-folder refusal.
        QCOMPARE(ShownTexts().value(1), QStringLiteral("Key Exists|The selected folder already contains a key file "
                                                       "named 'Work'.  Do you want to overwrite it?"));
        QVERIFY(form.isVisible());
        DialogSeam::queueAnswer(QMessageBox::Yes);
        ClickOK(&form);
        QCOMPARE(form.result(), int(QDialog::Accepted));
        // The saved path is the chosen folder plus the key name and .uky.
        QCOMPARE(form.keyFilePath(), path("Work.uky"));
    }

    // The name comes from the key server; it must not lead out of the
    // chosen folder.
    void saveDownloadedKeyRefusesANameWithAPath() {
        TfrmSaveKey form(nullptr, "../../.config/autostart/x");
        QVERIFY(Open(form));
        Type(&form, "edtUsername", "abcdef");
        Type(&form, "edtPassword", "0123456789");
        Type(&form, "edtConfPassword", "0123456789");
        Type(&form, "edtKeyFileLoc", m_dir->path());
        ClickOK(&form);
        QVERIFY(form.isVisible());
        // Only the refusal: no overwrite question and no file written.
        QCOMPARE(DialogSeam::shown().size(), 1);
        QVERIFY(DialogSeam::shown().at(0).text.startsWith("The key name '../../.config/autostart/x' cannot be used"));
    }

    // The card pages against a card double: Create writes a new key (asking
    // before it replaces one), Load reads it and saves it for single
    // sign-on when asked, Update rewrites it under the new passcode.
    void cardPagesWriteReadAndRewriteTheCard() {
        CardMemory card;
        // Records the type each time a card is made, so openedAs shows the type the last dialog
        // asked for.
        qel::SetCardFactory([&](qel::CardType type) {
            card.openedAs = type;
            return std::make_unique<FakeCard>(card);
        });
        RecordingSignOn signOn;
        // The store is cleared at the end of the test.
        qel::SetSingleSignOnStore(&signOn);

        TfrmRegisterUser create(nullptr);
        QVERIFY(Open(create));
        Child<QTabWidget>(&create, "pgRegisterUser")->setCurrentWidget(Child<QWidget>(&create, "tsOrv"));
        // Selects the card type that shows up later as PellcardRF.
        Child<QRadioButton>(&create, "rbPellcardRF")->setChecked(true);
        Type(&create, "edtPin", "4711");
        // Mismatched passcodes are refused before the card is opened.
        Type(&create, "edtConfPin", "4712");
        ClickOK(&create);
        QCOMPARE(ShownTexts(), QStringList{kCaption + "|The passcodes do not match."});
        Type(&create, "edtConfPin", "4711");
        ClickOK(&create);
        QCOMPARE(create.result(), int(QDialog::Accepted));
        // A 32-byte key is written, with the card opened for writing.
        QCOMPARE(card.key.size(), size_t(32));
        QVERIFY(card.openedForWrite);
        QCOMPARE(card.openedAs, qel::CardType::PellcardRF);
        const QByteArray written = Bytes(card.key);

        // A second Create on the same card, with the default card type left selected, which the
        // test expects to be Pellcard.
        TfrmRegisterUser again(nullptr);
        QVERIFY(Open(again));
        Child<QTabWidget>(&again, "pgRegisterUser")->setCurrentWidget(Child<QWidget>(&again, "tsOrv"));
        Type(&again, "edtPin", "4711");
        Type(&again, "edtConfPin", "4711");
        // Clears the earlier messages, so only this dialog's are counted.
        DialogSeam::reset();
        DialogSeam::queueAnswer(QMessageBox::No);
        ClickOK(&again);
        QCOMPARE(ShownTexts().size(), 1);
        QVERIFY(ShownTexts().at(0).startsWith("Key Exists|The card already contains an encryption key."));
        QCOMPARE(DialogSeam::shown().at(0).defaultButton, QMessageBox::No);
        // Answering No leaves the first key on the card.
        QCOMPARE(Bytes(card.key), written);
        QCOMPARE(card.openedAs, qel::CardType::Pellcard);

        qel::CryptoModule target(false);
        TfrmLogin login(nullptr, target);
        QVERIFY(Open(login));
        Child<QTabWidget>(&login, "pgLogin")->setCurrentWidget(Child<QWidget>(&login, "tsOrv"));
        Child<QCheckBox>(&login, "chkSSO")->setChecked(true);
        // A wrong passcode with single sign-on ticked.
        Type(&login, "edtPIN", "0000");
        DialogSeam::reset();
        ClickOK(&login);
        QCOMPARE(ShownTexts(), QStringList{"Load Key|" + kUnlockText});
        QCOMPARE(m_pauses, QList<int>{1000});
        // A failed unlock saves nothing for single sign-on.
        QCOMPARE(signOn.writes, 0);
        Type(&login, "edtPIN", "4711");
        ClickOK(&login);
        QCOMPARE(login.result(), int(QDialog::Accepted));
        // Encrypting the same block with the loaded key and with the card's key gives the same
        // output only if the loaded key is the card's key.
        qel::CryptoModule same(false);
        QVERIFY(same.SetCipherKey(card.key.data(), 32));
        uint8_t in[16] = {}, a[16], b[16];
        QVERIFY(target.EncryptRaw(in, 16, a) && same.EncryptRaw(in, 16, b));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(a), 16), QByteArray(reinterpret_cast<char*>(b), 16));
        QCOMPARE(signOn.writes, 1);
        // Exactly one entry is saved, with fek equal to the card key. keyMask and the size of
        // userKey are checked against fixed values.
        QCOMPARE(Bytes(signOn.fek), written);
        QCOMPARE(signOn.keyMask, 4u);
        QCOMPARE(signOn.userKeySize, size_t(20));

        TfrmUpdateUser update(nullptr);
        QVERIFY(Open(update));
        Child<QTabWidget>(&update, "pgUpdate")->setCurrentWidget(Child<QWidget>(&update, "tsOrv"));
        // Old passcode, then the new one twice.
        Type(&update, "edtOldCardPswd", "4711");
        Type(&update, "edtNewCardPswd", "8080");
        Type(&update, "edtConfCardPswd", "8080");
        ClickOK(&update);
        QCOMPARE(update.result(), int(QDialog::Accepted));
        // Same key bytes, now stored under the new passcode.
        QCOMPARE(Bytes(card.key), written);
        QVERIFY(card.passcode == u"8080");

        qel::SetSingleSignOnStore(nullptr);
        qel::SetCardFactory({});
    }

    void browsingPutsTheChosenKeyFileIntoTheField() {
        TfrmRegisterUser form(nullptr);
        QVERIFY(Open(form));
        // The path the seam returns when the browse button opens a file dialog.
        DialogSeam::queueFile(path("chosen.uky"));
        QTest::mouseClick(Child<QPushButton>(&form, "btnFindDir"), Qt::LeftButton);
        QCOMPARE(Child<QLineEdit>(&form, "edtKeyFileLoc")->text(), path("chosen.uky"));
        // The file dialog is recorded like a message: its caption, then the starting path as its
        // text.
        QCOMPARE(ShownTexts(), QStringList{"Select Key File|" + qel::DefaultKeyFilePath()});
    }
};

// QTEST_MAIN makes the application object and runs every slot. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(KeyDialogsTest)
#include "test_KeyDialogs.moc"
