// The loaded key in the real window: loading through the Load Key dialog
// and the recent-keys menu, the timeout, unloading (command, timer,
// suspend), the single sign-on store, the key commands of the Tools menu,
// and a whole round of encryption and decryption with a key made here.

#include "BrowserTestSupport.h"

#include "gui/window/CofferCommands.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/keys/LoadedKey.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/WindowHost.h"
#include "core/QelException.h"
#include "fileops/FileProtection.h"
#include "keys/KeyFile.h"
#include "keys/SingleSignOnStore.h"

#include <qel/CryptoModule.h>

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

using namespace browsertest;

namespace {

// Drives the real main window through its key commands and checks what the key object, the
// pnlLoadedKey panel, the recent-keys menu, the timeout timer and the files on disk show
// afterwards. Each slot opens a window with Start, passing settings text such as "KeyTimeout=5",
// and queues the answers of the dialogs it expects through DialogSeam. It then triggers commands
// by object name and compares ShownTexts, whose entries are a title, a bar and the message text.
// Key files are made directly with MakeKeyFile and compared by Fingerprint, and FakeSignOn
// replaces the single sign-on store so reads and forgets can be counted.
const QString kUser = QStringLiteral("dana");
const QString kPassword = QStringLiteral("correct horse 42");

// Accessors over the started window that read the state the slots compare: the browser's key
// object, commands by object name, the panel text, the recent-keys popup and the timeout timer.
struct Started : StartedWindow {

    LoadedKey& key() const { return *browser->loadedKey(); }
    QAction* action(const char* name) const { return window->commands()->action(QLatin1String(name)); }
    QString panel() const { return window->findChild<QLabel*>("pnlLoadedKey")->text(); }
    // Each entry is the caption, '=' and the path held in the action's data, so a comparison
    // checks both what is shown and which file the item loads; e.g. keys/a.uky appears as
    // "a=<dir>/keys/a.uky".
    QStringList menu() const {
        QStringList items;
        for (QAction* a : window->commands()->popKeys->actions())
            items.append(a->text() + u'=' + a->data().toString());
        return items;
    }
    // Matches the caption only, not the path; returns nullptr when no item has that caption.
    QAction* menuItem(const QString& caption) const {
        for (QAction* a : window->commands()->popKeys->actions())
            if (a->text() == caption) return a;
        return nullptr;
    }
    QTimer& timer() const { return window->keyTimeoutTimer(); }
};

// `extra` is settings text read when the window starts; KeyEntryN lines fill the recent-keys menu.
std::unique_ptr<Started> Start(const QString& startFolder, const QByteArray& extra = {}) {
    return StartWindow<Started>(startFolder, extra);
}

// Turns both strings into UTF-16 bytes in secure buffers and has KeyFile::CreateKey write the file
// after making its folder; the CryptoModule is local and dropped, so no window gets a key from
// this. Returns CreateKey's result.
bool MakeKeyFile(const QString& path, const QString& user, const QString& password) {
    const qel::SecureBytes u = qel::Utf16Bytes(qel::Chars(user)), p = qel::Utf16Bytes(qel::Chars(password));
    qel::KeyFile file;
    qel::CryptoModule key(false);
    QDir().mkpath(QFileInfo(path).absolutePath());
    return file.CreateKey(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), key);
}

// Two keys encrypt a block alike exactly when they are the same key.
QByteArray Fingerprint(qel::CryptoModule& key) {
    // A block of 16 zero bytes; an empty result means EncryptRaw failed.
    uint8_t in[16] = {}, out[16] = {};
    if (!key.EncryptRaw(in, sizeof in, out)) return {};
    return QByteArray(reinterpret_cast<char*>(out), sizeof out);
}

// Opens with the fixed kUser and kPassword; an empty result means the file could not be opened
// with them.
QByteArray FileKey(const QString& path) {
    qel::KeyFile file;
    qel::CryptoModule key(false);
    if (!file.OpenKey(path, qel::Chars(kUser), qel::Chars(kPassword), key)) return {};
    return Fingerprint(key);
}

// The user's answer to the Load Key dialog.
std::function<void(QDialog*)> LoadKeyAnswer(const QString& path, const QString& user = kUser,
                                            const QString& password = kPassword) {
    // Captures by value because the answer runs later, when the dialog opens, after the call that
    // queued it has returned.
    return [=](QDialog* d) {
        d->findChild<QComboBox*>("cboKeyFileLoc")->setEditText(path);
        d->findChild<QLineEdit*>("edtUsername")->setText(user);
        d->findChild<QLineEdit*>("edtPassword")->setText(password);
    };
}

// Every file under `root` with its contents, by relative path.
QMap<QString, QByteArray> Snapshot(const QString& root) {
    QMap<QString, QByteArray> files;
    // Hidden files and subfolders are included, so any file left over by encryption or decryption
    // shows up; keys are relative so snapshots taken before and after compare equal.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), ReadFile(path));
    }
    return files;
}

// A saved entry whose key is 32 bytes of 0x77 until it is forgotten.
class FakeSignOn : public qel::SingleSignOnStore {
public:
    // Counts every call, even when nothing is saved, so a slot can prove the store was not asked
    // again.
    bool ReadKey(qel::SecureBytes& fek) override {
        ++reads;
        if (!saved) return false;
        fek.assign(32, 0x77);
        return true;
    }
    void WriteEntry(const Entry&) override {}
    // Returns whether an entry was there and clears it, so a second call returns false.
    bool Forget() override {
        ++forgets;
        return std::exchange(saved, false);
    }
    int reads = 0;
    int forgets = 0;
    bool saved = true;
};

// `plain` encrypted beside itself with the key of FakeSignOn, and gone.
void EncryptWithSignOnKey(const QString& plain) {
    // Uses the same 32 bytes that FakeSignOn::ReadKey gives, so only a key taken from that store
    // opens the result.
    qel::CryptoModule key(false);
    const qel::SecureBytes bytes(32, 0x77);
    QVERIFY(key.SetCipherKey(bytes.data(), 32));
    QVERIFY(key.EncryptAFile(QFile::encodeName(plain), QFile::encodeName(plain + ".dvx")));
    QVERIFY(QFile::remove(plain));
}

} // namespace

// Each slot works in its own temporary directory made by init; path() builds absolute paths inside
// it.
class LoadedKeyTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString& relative) const { return m_dir->path() + u'/' + relative; }

private slots:
    // Runs before every slot; "start" is the folder each window opens in.
    void init() {
        FreshStart(m_dir);
        QVERIFY(QDir().mkpath(path("start")));
    }

    void keyCommandsAreThereFromTheStart() {
        // All six key commands must be enabled even when no key is loaded.
        auto s = Start(path("start"));
        QVERIFY(s);
        for (const char* name :
             {"mitmLoadKey", "btnLoadKey", "mitmCreateKey", "mitmUpdateKey", "mitmUnloadKey", "btnUnloadKey"})
            QVERIFY2(s->action(name)->isEnabled(), name);
        QCOMPARE(s->panel(), QStringLiteral("No Key Loaded"));
        QVERIFY(!s->key().keyLoaded());
    }

    // The menu starts with the remembered key files that exist, and a key
    // file already in it is never added twice.
    void recentKeysMenuHasNoDuplicates() {
        const QString a = path("keys/a.uky"), b = path("keys/b.uky");
        QVERIFY(MakeKeyFile(a, kUser, kPassword));
        QVERIFY(MakeKeyFile(b, kUser, kPassword));
        // gone.uky is never made, so its entry is left out of the menu and only a remains.
        auto s =
            Start(path("start"), "KeyEntry1=" + a.toUtf8() + "\nKeyEntry2=" + path("keys/gone.uky").toUtf8() + "\n");
        QVERIFY(s);
        QCOMPARE(s->menu(), QStringList{"a=" + a});

        // Loading a, already listed, leaves the menu unchanged.
        DialogSeam::queueDialog(QDialog::Accepted, LoadKeyAnswer(a));
        s->action("mitmLoadKey")->trigger();
        QVERIFY(s->key().keyLoaded());
        QCOMPARE(s->panel(), QStringLiteral("Loaded Key: a"));
        QCOMPARE(s->menu(), QStringList{"a=" + a});

        // b is new: it is appended after a, kept in the recent list and becomes the current key
        // file.
        DialogSeam::queueDialog(QDialog::Accepted, LoadKeyAnswer(b));
        s->action("btnLoadKey")->trigger();
        QCOMPARE(s->menu(), (QStringList{"a=" + a, "b=" + b}));
        QVERIFY(s->config->recentKeyFiles->contains(b));
        QCOMPARE(s->config->keyFilename, b);
        QCOMPARE(Fingerprint(s->key().loadedKey()), FileKey(b));

        // Choosing a from the menu uses the remembered credentials, so both dialogs shown are the
        // two Load Key commands and the order stays.
        s->menuItem("a")->trigger();
        QCOMPARE(s->menu(), (QStringList{"a=" + a, "b=" + b}));
        QCOMPARE(ShownTexts(), (QStringList{"Load Key|", "Load Key|"}));
    }

    void switchingKeysThroughTheMenuNeedsNoDialogAndRestartsTheTimer() {
        const QString a = path("a.uky"), b = path("b.uky"), other = path("other.uky");
        QVERIFY(MakeKeyFile(a, kUser, kPassword));
        QVERIFY(MakeKeyFile(b, kUser, kPassword));
        QVERIFY(MakeKeyFile(other, "somebody", "else entirely"));
        auto s = Start(path("start"), "KeyTimeout=5\nKeyEntry1=" + a.toUtf8() + "\nKeyEntry2=" + b.toUtf8() +
                                          "\nKeyEntry3=" + other.toUtf8() + "\n");
        QVERIFY(s);
        DialogSeam::queueDialog(QDialog::Accepted, LoadKeyAnswer(a));
        s->action("mitmLoadKey")->trigger();
        // KeyTimeout is in minutes: 5 gives 5 * 60000 = 300000 ms.
        QVERIFY(s->timer().isActive());
        QCOMPARE(s->timer().interval(), 5 * 60000);

        // Stopping the timer and clearing the seam first means an active timer and an empty
        // ShownTexts below can only come from the menu switch.
        s->timer().stop();
        DialogSeam::reset();
        // b opens with the user name and password remembered from a, so no dialog is shown.
        s->menuItem("b")->trigger();
        QCOMPARE(ShownTexts(), QStringList());
        QVERIFY(s->key().keyLoaded());
        QCOMPARE(Fingerprint(s->key().loadedKey()), FileKey(b));
        QCOMPARE(s->panel(), QStringLiteral("Loaded Key: b"));
        QVERIFY(s->timer().isActive());
        QCOMPARE(s->timer().interval(), 5 * 60000);

        // Other credentials: the dialog asks; cancelling it leaves no key
        // and says so, without an error.
        s->menuItem("other")->trigger();
        // The credentials of a and b do not open other, so the one Load Key dialog is shown and
        // b's key is gone afterwards.
        QCOMPARE(ShownTexts(), QStringList{"Load Key|"});
        QVERIFY(!s->key().keyLoaded());
        QCOMPARE(s->panel(), QStringLiteral("No Key Loaded"));
    }

    void unloadKeyWipesTheRememberedCredentials() {
        const QString a = path("a.uky");
        QVERIFY(MakeKeyFile(a, kUser, kPassword));
        auto s = Start(path("start"), "KeyTimeout=5\n");
        QVERIFY(s);
        DialogSeam::queueDialog(QDialog::Accepted, LoadKeyAnswer(a));
        s->action("mitmLoadKey")->trigger();
        // The credentials stay in memory after loading; this is what lets a menu item switch keys
        // without the dialog.
        QVERIFY(s->key().keyUsername() == kUser.toStdU16String());
        QVERIFY(s->key().keyPassword() == kPassword.toStdU16String());

        s->action("btnUnloadKey")->trigger();
        QVERIFY(!s->key().keyLoaded());
        QVERIFY(!s->key().loadedKey().HasKey());
        QVERIFY(s->key().keyUsername().empty());
        QVERIFY(s->key().keyPassword().empty());
        QVERIFY(!s->timer().isActive());
        // After the user's own unload sign-on is not tried again; after a timeout it is
        // (keyTimeoutUnloadsTheKey).
        QVERIFY(!s->key().trySingleSignOn());
        QCOMPARE(s->panel(), QStringLiteral("No Key Loaded"));

        // Without remembered credentials the menu has to ask.
        DialogSeam::reset();
        s->menuItem("a")->trigger();
        QCOMPARE(ShownTexts(), QStringList{"Load Key|"});
        QVERIFY(!s->key().keyLoaded());
    }

    void wipeStringOverwritesTheCharactersInPlace() {
        // The text is longer than the small buffer the string keeps inline, so its characters sit
        // in a separate buffer whose address can be compared after wiping.
        SecretString secret(u"a secret that is longer than the small buffer");
        const size_t size = secret.size();
        const char16_t* chars = secret.data();
        WipeString(secret);
        QVERIFY(secret.empty());
        // The buffer is still the string's own; what it held is gone.
        QCOMPARE(secret.data(), chars);
        for (size_t i = 1; i < size; ++i)
            QCOMPARE(chars[i], u'9');
    }

    void keyTimeoutUnloadsTheKey_data() {
        QTest::addColumn<int>("minutes");
        // 0 turns the timeout off: no timer runs, and the slot ends after loading.
        QTest::newRow("off") << 0;
        QTest::newRow("5 minutes") << 5;
    }

    void keyTimeoutUnloadsTheKey() {
        QFETCH(int, minutes);
        const QString a = path("a.uky");
        QVERIFY(MakeKeyFile(a, kUser, kPassword));
        auto s = Start(path("start"), "KeyTimeout=" + QByteArray::number(minutes) + "\n");
        QVERIFY(s);
        DialogSeam::queueDialog(QDialog::Accepted, LoadKeyAnswer(a));
        s->action("mitmLoadKey")->trigger();
        QVERIFY(s->key().keyLoaded());
        QCOMPARE(s->timer().isActive(), minutes > 0);
        if (minutes == 0) return;
        QCOMPARE(s->timer().interval(), minutes * 60000);

        // Calling WmTimer directly stands for the timer firing, without waiting minutes.
        s->window->WmTimer();
        QVERIFY(!s->key().keyLoaded());
        QVERIFY(s->key().keyPassword().empty());
        QCOMPARE(s->panel(), QStringLiteral("No Key Loaded"));
        QVERIFY(!s->timer().isActive());
        // A timeout is not the user's Unload Key.
        QVERIFY(s->key().trySingleSignOn());
    }

    // A key from the sign-on store never times out; after Unload Key, or a
    // suspend, the store is not asked again and the dialog is.
    void singleSignOnUntilTheUserUnloads_data() {
        QTest::addColumn<QString>("unload");
        QTest::newRow("command") << "command";
        QTest::newRow("suspend") << "suspend";
    }

    void singleSignOnUntilTheUserUnloads() {
        QFETCH(QString, unload);
        FakeSignOn store;
        auto s = Start(path("start"), "KeyTimeout=5\n");
        QVERIFY(s);
        // The store is set on this key object only, so Load Key reads it before any dialog would
        // open.
        s->key().setSingleSignOnStore(&store);
        s->action("mitmLoadKey")->trigger();
        QCOMPARE(store.reads, 1);
        QVERIFY(s->key().keyLoaded());
        QCOMPARE(s->panel(), QStringLiteral("Single Sign-on"));
        QCOMPARE(ShownTexts(), QStringList());
        QVERIFY(!s->timer().isActive());
        // A sign-on key keeps no user name and adds nothing to the recent-keys menu.
        QVERIFY(s->key().keyUsername().empty());
        QCOMPARE(s->menu(), QStringList());

        // Both ways of unloading must end alike: the key gone, and the next Load Key showing the
        // dialog instead of reading the store again, so reads stays 1.
        if (unload == "command")
            s->action("mitmUnloadKey")->trigger();
        else
            s->window->WmPowerBroadcast(TfrmCoffer::kPowerSuspend);
        QVERIFY(!s->key().keyLoaded());
        QCOMPARE(s->panel(), QStringLiteral("No Key Loaded"));

        s->action("mitmLoadKey")->trigger();
        QCOMPARE(store.reads, 1);
        QCOMPARE(ShownTexts(), QStringList{"Load Key|"});
        QVERIFY(!s->key().keyLoaded());
    }

    // Forget Single Sign-on (Tools menu) takes the saved entry away and the
    // key that came from it; a lock of the session that unloads the key
    // (UnloadKeyOnLock) takes the entry away too.
    void forgetSingleSignOnEndsTheSavedEntry() {
        FakeSignOn store;
        // UnloadKeyOnLock=1 makes a session lock unload the key, which the second window below
        // relies on.
        auto s = Start(path("start"), "UnloadKeyOnLock=1\n");
        QVERIFY(s);
        s->key().setSingleSignOnStore(&store);
        QAction* forget = s->action("mitmForgetSingleSignOn");
        QVERIFY(forget);
        QVERIFY(forget->isEnabled());
        QCOMPARE(forget->text(), QStringLiteral("Forget Single Sign-on"));
        QVERIFY(s->window->findChild<QMenu*>("mitmTools")->actions().contains(forget));

        s->action("mitmLoadKey")->trigger();
        QVERIFY(s->key().keyFromSingleSignOn());
        forget->trigger();
        QCOMPARE(store.forgets, 1);
        QVERIFY(!s->key().keyLoaded());
        QCOMPARE(s->panel(), QStringLiteral("No Key Loaded"));
        QCOMPARE(ShownTexts(),
                 QStringList{"Forget Single Sign-on|The saved single sign-on credentials were removed: no program "
                             "takes the key from them any more."});
        // saved is false now, so Forget returns false and the message says nothing was saved.
        forget->trigger();
        QCOMPARE(ShownTexts().last(),
                 QStringLiteral("Forget Single Sign-on|No single sign-on credentials were saved."));

        // A lock with the key loaded from the process's store.
        store.saved = true;
        // This time the store is set for the whole process instead of on one key object; Restore
        // clears it on every exit from the slot, a failed check included, so later slots do not
        // see it.
        qel::SetSingleSignOnStore(&store);
        struct Restore {
            ~Restore() { qel::SetSingleSignOnStore(nullptr); }
        } restore;
        // The second window is given no store of its own, so its key can only come from the
        // process's store.
        auto again = Start(path("start"), "UnloadKeyOnLock=1\n");
        QVERIFY(again);
        again->action("mitmLoadKey")->trigger();
        QVERIFY(again->key().keyFromSingleSignOn());
        // With UnloadKeyOnLock set, the lock both unloads the key and calls Forget, which clears
        // saved.
        again->window->MsgSessionLocked();
        QVERIFY(!again->key().keyLoaded());
        QVERIFY(!store.saved);
    }

    // Decrypt with no key loaded and a saved sign-on entry takes the key
    // from the entry, as Encrypt does; with no entry the Load Key dialog
    // says that the file needs a key, not that a loaded key fails.
    void decryptTakesTheKeyFromSingleSignOn() {
        const QString note = path("start/note.txt");
        WriteFile(note, "a note\n");
        // note.txt.dvx opens only with the key FakeSignOn returns.
        EncryptWithSignOnKey(note);
        FakeSignOn store;
        {
            // This window is destroyed at the end of the block, before the second one starts.
            auto s = Start(path("start"));
            QVERIFY(s);
            s->key().setSingleSignOnStore(&store);
            Select(s->browser->tabs()->ActiveFileList(), {"note.txt.dvx"});
            s->action("mitmDecrypt")->trigger();
            QVERIFY(WaitForBatchJob(s->browser));
            QCOMPARE(ShownTexts(), QStringList());
            QCOMPARE(ReadFile(note), QByteArray("a note\n"));
            QVERIFY(s->key().keyFromSingleSignOn());
            QCOMPARE(s->panel(), QStringLiteral("Single Sign-on"));
        }

        // The first decrypt brought note.txt back; this encrypts it again and removes it.
        EncryptWithSignOnKey(note);
        store.saved = false;
        auto s = Start(path("start"));
        QVERIFY(s);
        s->key().setSingleSignOnStore(&store);
        QString prompt;
        // The dialog is rejected and only its request text is kept; the encrypted file must stay
        // where it was.
        DialogSeam::queueDialog(QDialog::Rejected,
                                [&](QDialog* d) { prompt = d->findChild<QLabel*>("lblRequestingFile")->text(); });
        Select(s->browser->tabs()->ActiveFileList(), {"note.txt.dvx"});
        s->action("mitmDecrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(prompt, QStringLiteral("A key is needed to open 'note.txt.dvx'. Load the key it was encrypted with."));
        QVERIFY(QFileInfo::exists(note + ".dvx"));
    }

    // A file key's timer must not go on running for a sign-on key that
    // takes its place, nor be started for one by the Options dialog.
    void signOnKeyStopsTheTimerOfTheKeyBefore() {
        const QString a = path("a.uky");
        QVERIFY(MakeKeyFile(a, kUser, kPassword));
        auto s = Start(path("start"), "KeyTimeout=5\n");
        QVERIFY(s);
        DialogSeam::queueDialog(QDialog::Accepted, LoadKeyAnswer(a));
        s->action("mitmLoadKey")->trigger();
        QVERIFY(s->key().keyLoaded());
        QVERIFY(s->timer().isActive());

        FakeSignOn store;
        s->key().setSingleSignOnStore(&store);
        // Load Key with a file key already loaded still reads the store first, and the sign-on key
        // takes its place.
        s->action("mitmLoadKey")->trigger();
        QCOMPARE(store.reads, 1);
        QCOMPARE(s->panel(), QStringLiteral("Single Sign-on"));
        QVERIFY(!s->timer().isActive());

        // Saving Options with a timeout of 7 changes the setting but must not start the timer for
        // a sign-on key.
        DialogSeam::queueDialog(QDialog::Accepted, [](QDialog* d) {
            d->findChild<QLineEdit*>("edtKeyTimeout")->setText(QStringLiteral("7"));
        });
        s->action("mitmOptions")->trigger();
        QCOMPARE(s->config->keyTimeout, 7);
        QVERIFY(!s->timer().isActive());
        s->action("mitmUnloadKey")->trigger();
    }

    // Before any key file was ever chosen, Load Key offers the key file that
    // Create Key makes by default, once it is there.
    void loadKeyOffersTheNewUsersKeyFile() {
        const QString fallback = qel::DefaultKeyFilePath();
        // The file is removed first and again at the end, so what is offered depends only on
        // whether it exists.
        QFile::remove(fallback);
        auto s = Start(path("start"));
        QVERIFY(s);
        // A value unlike both expected results, so a check fails if the dialog was never shown.
        QString offered = QStringLiteral("<not asked>");
        const auto peek = [&offered](QDialog* d) {
            offered = d->findChild<QComboBox*>("cboKeyFileLoc")->currentText();
        };
        DialogSeam::queueDialog(QDialog::Rejected, peek);
        s->action("mitmLoadKey")->trigger();
        QCOMPARE(offered, QString());

        QVERIFY(MakeKeyFile(fallback, kUser, kPassword));
        DialogSeam::queueDialog(QDialog::Rejected, peek);
        s->action("mitmLoadKey")->trigger();
        QCOMPARE(offered, fallback);
        QFile::remove(fallback);
    }

    void createAndUpdateKeyWriteFilesAndLoadNothing() {
        auto s = Start(path("start"));
        QVERIFY(s);
        const QString created = path("made/by/create.uky");
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            d->findChild<QLineEdit*>("edtUsername")->setText(kUser);
            d->findChild<QLineEdit*>("edtPassword")->setText(kPassword);
            d->findChild<QLineEdit*>("edtConfPassword")->setText(kPassword);
            d->findChild<QLineEdit*>("edtKeyFileLoc")->setText(created);
        });
        s->action("mitmCreateKey")->trigger();
        // FileKey opening the new file with kUser and kPassword shows that Create Key wrote it
        // with those credentials.
        QVERIFY(!FileKey(created).isEmpty());

        const QString updated = path("updated.uky");
        // updated.uky does not exist; the Yes queued next answers the question whether to create
        // it, so a new file with the new credentials is made.
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            d->findChild<QComboBox*>("cboKeyFileLoc")->setEditText(updated);
            d->findChild<QLineEdit*>("edtUsername")->setText("anybody");
            d->findChild<QLineEdit*>("edtPassword")->setText("any password at all");
            d->findChild<QLineEdit*>("edtNewUsername")->setText(kUser);
            d->findChild<QLineEdit*>("edtNewPassword")->setText(kPassword);
            d->findChild<QLineEdit*>("edtConfPassword")->setText(kPassword);
        });
        DialogSeam::queueAnswer(QMessageBox::Yes);
        s->action("mitmUpdateKey")->trigger();
        QVERIFY(!FileKey(updated).isEmpty());
        // The two files were made separately and must hold different keys although their
        // credentials match.
        QVERIFY(FileKey(updated) != FileKey(created));

        // After Create Key, the note on keeping the key, naming its folder.
        const QStringList shown = ShownTexts();
        // Four dialogs: Create Key, the note on keeping the key, Update Key and the question to
        // create the file.
        QCOMPARE(shown.size(), 4);
        QVERIFY2(shown[1].startsWith("Keep Your Key Safe|Your new key file is in the folder\n\n" + path("made/by") +
                                     "\n\nThe key file together with its user name and password is the only way "
                                     "to your encrypted files"),
                 qPrintable(shown[1]));
        QVERIFY(!shown[1].contains("key server"));
        QCOMPARE(shown.mid(0, 1) + shown.mid(2),
                 (QStringList{"Create Key|", "Update Key|",
                              "Create Key File|The specified key file does not exist.\n\nDo you wish "
                              "to create a new one?"}));
        // Neither command loads the key it wrote, and neither adds a recent entry.
        QVERIFY(!s->key().keyLoaded());
        QCOMPARE(s->panel(), QStringLiteral("No Key Loaded"));
        QCOMPARE(s->menu(), QStringList());
    }

    // A file operation on another thread that needs the Load Key dialog
    // gets it on the window's thread, and the key it chose becomes the
    // loaded key there.
    void keyAskedForFromAnotherThread() {
        const QString keyFile = path("keys/a.uky");
        QVERIFY(MakeKeyFile(keyFile, kUser, kPassword));
        // The encrypted file is made outside the window, so the window has no key until the dialog
        // loads one.
        qel::KeyFile file;
        qel::CryptoModule key(false);
        QVERIFY(file.OpenKey(keyFile, qel::Chars(kUser), qel::Chars(kPassword), key));
        WriteFile(path("plain.txt"), "the plain text\n");
        QVERIFY(key.EncryptAFile(QFile::encodeName(path("plain.txt")), QFile::encodeName(path("plain.txt.dvx"))));
        QVERIFY(QFile::remove(path("plain.txt")));

        auto s = Start(path("start"));
        QVERIFY(s);
        DialogSeam::queueDialog(QDialog::Accepted, LoadKeyAnswer(keyFile));
        std::atomic<bool> done{false};
        QString failure, decrypted;
        std::thread worker([&] {
            try {
                // The worker reaches the window's key and settings only through WindowHost;
                // DecryptWithKeyFallback, finding no key, asks for the dialog through it.
                WindowHost host(s->key(), *s->config);
                qel::FileProtection(host).DecryptWithKeyFallback(path("plain.txt.dvx"), decrypted);
            } catch (const qel_exception& e) {
                failure = e.message();
            }
            done = true;
        });
        // qWaitFor keeps this thread's event loop running for up to 20 seconds, which the dialog
        // on the window's thread needs; join is called only after it.
        const bool finished = QTest::qWaitFor([&] { return done.load(); }, 20000);
        // Joined before any check, so the locals the worker captured by reference outlive it.
        worker.join();
        QVERIFY(finished);
        QCOMPARE(failure, QString());
        QCOMPARE(decrypted, path("plain.txt"));
        QCOMPARE(ReadFile(path("plain.txt")), QByteArray("the plain text\n"));
        QCOMPARE(ShownTexts(), QStringList{"Load Key|"});
        QVERIFY(s->key().keyLoaded());
        QCOMPARE(s->panel(), QStringLiteral("Loaded Key: a"));
        QVERIFY(s->config->recentKeyFiles->contains(keyFile));
    }

    // From an empty home: a key made and loaded, a folder encrypted with
    // encrypted names, the list showing the plain names, the key unloaded,
    // and the folder decrypted with the key chosen in the dialog.
    void encryptAndDecryptAFolderWithANewKey() {
        // The default key file must not exist yet, so Create Key really writes it there.
        QVERIFY(!QFileInfo::exists(qel::DefaultKeyFilePath()));
        const QString data = path("start");
        WriteFile(data + "/top.txt", "top of the folder\n");
        WriteFile(data + "/docs/report.txt", QByteArray(70000, 'r'));
        WriteFile(data + "/docs/notes.md", "# notes\n");
        const QMap<QString, QByteArray> before = Snapshot(data);
        auto s = Start(data);
        QVERIFY(s);

        const QString keyFile = qel::DefaultKeyFilePath();
        DialogSeam::queueDialog(QDialog::Accepted, [&](QDialog* d) {
            d->findChild<QLineEdit*>("edtUsername")->setText(kUser);
            d->findChild<QLineEdit*>("edtPassword")->setText(kPassword);
            d->findChild<QLineEdit*>("edtConfPassword")->setText(kPassword);
            d->findChild<QLineEdit*>("edtKeyFileLoc")->setText(keyFile);
        });
        s->action("mitmCreateKey")->trigger();
        QVERIFY(QFileInfo(keyFile).isFile());

        DialogSeam::queueDialog(QDialog::Accepted, LoadKeyAnswer(keyFile));
        s->action("mitmLoadKey")->trigger();
        QVERIFY(s->key().keyLoaded());
        // Set directly in the settings so that Encrypt also encrypts the names.
        s->config->encryptFileName = true;

        s->action("mitmEncrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        // Encrypt shows no dialog of its own; the three entries come from creating and loading the
        // key.
        QCOMPARE(ShownTexts().size(), 3);
        QCOMPARE(ShownTexts()[0], QStringLiteral("Create Key|"));
        QVERIFY(ShownTexts()[1].startsWith("Keep Your Key Safe|"));
        QCOMPARE(ShownTexts()[2], QStringLiteral("Load Key|"));
        const QMap<QString, QByteArray> encrypted = Snapshot(data);
        // Each file's name is encrypted; the folder docs keeps its name, as the list shows below.
        QCOMPARE(encrypted.size(), 3);
        for (const QString& name : encrypted.keys())
            QVERIFY2(QFileInfo(name).fileName().startsWith("orv") && name.endsWith(".dvx"), qPrintable(name));

        TfraFileList* list = s->browser->tabs()->ActiveFileList();
        FileListModel* model = list->model();
        QStringList shown;
        // Waits for the list to refresh to two rows: the docs folder and the one encrypted file at
        // the top.
        QTRY_VERIFY(model->rowCount() == 2);
        // Each row is the name, '>' and the decrypted name; docs has none, and the top file shows
        // top.txt.dvx.
        for (int row = 0; row < model->rowCount(); ++row)
            shown.append(model->data(model->index(row, FileListModel::ColName), Qt::DisplayRole).toString() + u'>' +
                         model->data(model->index(row, FileListModel::ColDecryptedName), Qt::DisplayRole).toString());
        QCOMPARE(shown.size(), 2);
        QVERIFY2(shown.contains("docs>"), qPrintable(shown.join(", ")));
        QVERIFY2(std::any_of(shown.begin(), shown.end(),
                             [](const QString& r) { return r.startsWith("orv") && r.endsWith(">top.txt.dvx"); }),
                 qPrintable(shown.join(", ")));
        // Only when DVX_SHOT_DIR is set is a picture of the window saved there; no check depends
        // on it.
        if (qEnvironmentVariableIsSet("DVX_SHOT_DIR")) {
            s->window->resize(1000, 600);
            QTest::qWait(50);
            s->window->grab().save(qEnvironmentVariable("DVX_SHOT_DIR") + "/list-decrypted-names.png");
        }

        s->action("mitmUnloadKey")->trigger();
        QVERIFY(!s->key().keyLoaded());
        // Without the key the plain names are gone from the list.
        list = s->browser->tabs()->ActiveFileList();
        model = list->model();
        for (int row = 0; row < model->rowCount(); ++row)
            QCOMPARE(model->data(model->index(row, FileListModel::ColDecryptedName), Qt::DisplayRole).toString(),
                     QString());
        DialogSeam::reset();
        // Decrypt with no key loaded shows the Load Key dialog, answered with the new key file.
        DialogSeam::queueDialog(QDialog::Accepted, LoadKeyAnswer(keyFile));
        s->action("mitmDecrypt")->trigger();
        QVERIFY(WaitForBatchJob(s->browser));
        QCOMPARE(ShownTexts(), QStringList{"Load Key|"});
        // Same relative paths and contents as before encryption, so names and data both came back.
        QCOMPARE(Snapshot(data), before);
        // The key chosen for decryption became the loaded key.
        QVERIFY(s->key().keyLoaded());
        // The panel names the key by the base name of its file, here that of DefaultKeyFilePath,
        // as "a" for a.uky above.
        QCOMPARE(s->panel(), QStringLiteral("Loaded Key: OrvKeyFile"));
    }
};

// Creates the application object and runs every private slot, each after init.
QTEST_MAIN(LoadedKeyTest)
#include "test_LoadedKey.moc"
