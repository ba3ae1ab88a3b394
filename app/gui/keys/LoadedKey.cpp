/*
 * Holds the window's loaded key, the credentials it was opened with and the key-server and cloud
 * secrets, and wires the key menu commands to them. A key comes from the single sign-on store,
 * from remembered credentials, from the Load Key dialog (a file or a card), or is adopted from a
 * transfer's prompt. Calls from transfer threads are run on the user-interface thread through
 * OnUiThread, which blocks the caller until done. Each change of key ends in keyStateChanged,
 * which tells the browser, and sets the panel text. Loading restarts the window's timeout timer,
 * and unloading or a sign-on key stops it.
 */
#include "gui/keys/LoadedKey.h"

#include "gui/cards/TfrmOrvCardUtils.h"
#include "gui/cards/TfrmSmartCardType.h"

#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/FileBrowser.h"
#include "gui/window/TfrmCoffer.h"
#include "core/QelException.h"
#include "keys/KeyFile.h"
#include "keys/SingleSignOnStore.h"
#include "gui/keys/TfrmLogin.h"
#include "gui/keys/TfrmRegisterUser.h"
#include "gui/keys/TfrmUpdateUser.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QDir>
#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QThread>

#include <algorithm>
#include <climits>
#include <optional>

namespace {

constexpr qint64 kMillisecondsPerMinute = 60000;

SecretString Secret(const QString& text) {
    // The string's UTF-16 units are copied one for one; the count is in units, not bytes.
    return SecretString(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

// Runs `work` on the user-interface thread, waiting for it when called from
// another thread (a transfer that needs the Load Key dialog).
template <class F> void OnUiThread(QObject* owner, F&& work) {
    // A blocking queued call from the user-interface thread to itself would wait forever, so that
    // thread runs the work directly. From another thread the caller waits, which keeps the work's
    // references to the caller's locals valid.
    if (QThread::currentThread() == owner->thread())
        work();
    else
        QMetaObject::invokeMethod(owner, std::forward<F>(work), Qt::BlockingQueuedConnection);
}

} // namespace

void WipeString(SecretString& text) {
    if (text.empty()) return;
    // Through the volatile pointer each write must really happen. Each unit is overwritten ten
    // times, once with each digit, before clear().
    volatile char16_t* chars = text.data();
    for (char16_t digit = u'0'; digit <= u'9'; ++digit)
        for (size_t i = 0; i < text.size(); ++i)
            chars[i] = digit;
    text.clear();
}

LoadedKey::LoadedKey(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config) {
    setObjectName(QStringLiteral("LoadedKey"));

    m_window.hooks().unloadKey = [this] { UnloadKey(); };
    // The browser gets the key only while one is loaded, and null otherwise.
    m_browser.setKeyProvider([this]() -> qel::CryptoModule* { return m_keyLoaded ? &m_loadedKey : nullptr; });

    CofferCommands* commands = m_window.commands();
    // Each helper call enables the action and connects it to the handler, which gets the action as
    // its sender.
    const auto command = [&](const char* name, auto handler) {
        QAction* action = commands->action(QLatin1String(name));
        action->setEnabled(true);
        connect(action, &QAction::triggered, this, [this, action, handler] { (this->*handler)(action); });
    };
    command("mitmLoadKey", &LoadedKey::mitmLoadKeyClick);
    command("btnLoadKey", &LoadedKey::mitmLoadKeyClick);
    command("mitmCreateKey", &LoadedKey::mitmCreateKeyClick);
    command("mitmUpdateKey", &LoadedKey::mitmUpdateKeyClick);
    command("mitmSmartCardUtils", &LoadedKey::mitmSmartCardUtilsClick);
    // The window answers these two itself, as it answers suspend and lock,
    // and runs the command through its hook.
    for (const char* name : {"mitmUnloadKey", "btnUnloadKey"})
        commands->action(QLatin1String(name))->setEnabled(true);
    m_window.hooks().unloadKeyCommand = [this] { mitmUnloadKeyClick(); };
    if (QAction* forget = commands->action(QStringLiteral("mitmForgetSingleSignOn"))) {
        forget->setEnabled(true);
        connect(forget, &QAction::triggered, this, &LoadedKey::mitmForgetSingleSignOnClick);
    }

    commands->popKeys->setToolTipsVisible(true);
    for (const QString& path : existingRecentKeyFiles())
        addKeyEntry(path);
}

LoadedKey::~LoadedKey() {
    // The window is half gone by now (this is one of its children): only
    // our own secrets are touched.
    WipeString(m_keyUsername);
    WipeString(m_keyPassword);
    WipeString(keyServerUsername);
    WipeString(keyServerPassword);
    WipeString(cloudPassword);
}

void LoadedKey::EnsureKeyLoaded() {
    // A key that is loaded already is kept; mitmLoadKeyClick clears m_keyLoaded first when it
    // wants a fresh one.
    if (m_keyLoaded) return;
    if (QThread::currentThread() != thread()) {
        // A transfer thread: the store and the dialog are the window's.
        std::optional<qel_exception> failure;
        // The exception is caught on the user-interface thread and rethrown here on the caller's
        // thread.
        OnUiThread(this, [&] {
            try {
                EnsureKeyLoaded();
            } catch (const qel_exception& e) {
                failure = e;
            }
        });
        if (failure) throw *failure;
        return;
    }
    if (m_trySingleSignOn) takeSingleSignOnKey();
    // false skips remembered credentials, so when the store gives no key the dialog always asks.
    if (!m_keyLoaded) LoadKeyFromFile(m_config.keyFilename, false);
}

qel::SingleSignOnStore& LoadedKey::signOnStore() const {
    // An injected store is used when set, and the process-wide store otherwise.
    return m_singleSignOn ? *m_singleSignOn : qel::SingleSignOn();
}

bool LoadedKey::takeSingleSignOnKey() {
    qel::SecureBytes fek;
    // An empty store gives false. A key the module refuses throws.
    if (!signOnStore().ReadKey(fek)) return false;
    if (!m_loadedKey.SetCipherKey(fek.data(), static_cast<uint32_t>(fek.size())))
        throw qel_exception(m_loadedKey.GetLastError(), "SetCipherKey");
    m_keyLoaded = true;
    m_keyFromSingleSignOn = true;
    // A key from the sign-on store never times out, whatever timer the key
    // before it had running.
    m_window.keyTimeoutTimer().stop();
    setPanel(QStringLiteral("Single Sign-on"));
    keyStateChanged();
    return true;
}

bool LoadedKey::LoadSingleSignOnKey() {
    bool loaded = false;
    OnUiThread(this, [&] {
        if (m_keyLoaded) {
            // A key that is already loaded counts as success. Once the user has unloaded a key,
            // m_trySingleSignOn is false and the store is not read.
            loaded = true;
            return;
        }
        if (!m_trySingleSignOn) return;
        try {
            loaded = takeSingleSignOnKey();
        } catch (const qel_exception& e) {
            // The file's own key prompt follows; the store's failure is
            // said all the same.
            report(e);
        }
    });
    return loaded;
}

bool LoadedKey::keyFromSingleSignOn() const {
    // UnloadKey leaves m_keyFromSingleSignOn as it was, so the flag counts only while a key is
    // loaded.
    return m_keyLoaded && m_keyFromSingleSignOn;
}

// The key file the Load Key dialog offers: the one chosen last, or, before
// any was ever chosen, the key file that Create Key makes by default when it
// is there, so that a new user's first key is already filled in.
QString LoadedKey::OfferedKeyFile(const QString& path) {
    if (!path.isEmpty()) return path;
    const QString fallback = qel::DefaultKeyFilePath();
    return !fallback.isEmpty() && QFileInfo(fallback).isFile() ? fallback : QString();
}

void LoadedKey::LoadKeyFromFile(const QString& path, bool tryRemembered) {
    m_keyFromSingleSignOn = false;
    // A silent open is tried only when both remembered values are non-empty.
    if (tryRemembered && !m_keyUsername.empty() && !m_keyPassword.empty()) {
        // A failure here only means that the dialog has to ask.
        qel::KeyFile keyFile;
        m_keyLoaded = keyFile.OpenKey(path, keyUsername(), keyPassword(), m_loadedKey);
    }
    QString loadedPath = path;
    if (!m_keyLoaded) {
        // The dialog is handed m_loadedKey itself. Once it is accepted, the key counts as loaded
        // with no further step here.
        TfrmLogin dialog(&m_window, m_loadedKey);
        dialog.cboKeyFileLoc()->setKeyFiles(existingRecentKeyFiles());
        dialog.cboKeyFileLoc()->presetPath(OfferedKeyFile(path));
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted)
            throw qel_exception(qel::syserr::kCancelled, "Load Key");
        m_keyLoaded = true;
        WipeString(m_keyUsername);
        WipeString(m_keyPassword);
        m_keyUsername = Secret(dialog.username());
        m_keyPassword = Secret(dialog.password());
        // This returns before the settings' key file is changed, so the file chosen last is still
        // offered next time.
        if (dialog.keyFromCard()) {
            // The key file in the location box had no part in it.
            ShowLoadedKey(QString(), dialog.cardName());
            keyStateChanged();
            return;
        }
        loadedPath = dialog.keyFilePath();
        // A key opened with remembered credentials leaves the setting alone, because it was set
        // already.
        m_config.keyFilename = loadedPath;
    }
    ShowLoadedKey(loadedPath);
    keyStateChanged();
}

void LoadedKey::ShowLoadedKey(const QString& path, const QString& cardName) {
    setPanel(QStringLiteral("Loaded Key: %1").arg(cardName.isEmpty() ? qel::KeyDisplayName(path) : cardName));
    if (m_config.keyTimeout > 0) {
        // Setting it again restarts the interval; the Options command uses
        // the same timer and the same arithmetic when the timeout changes.
        const qint64 interval = std::min<qint64>(m_config.keyTimeout * kMillisecondsPerMinute, INT_MAX);
        m_window.keyTimeoutTimer().start(static_cast<int>(interval));
    }
    // A card's key has no file to offer again.
    if (path.isEmpty()) return;
    const QList<QAction*> items = m_window.commands()->popKeys->actions();
    const bool listed =
        std::any_of(items.begin(), items.end(), [&](QAction* a) { return a->data().toString() == path; });
    if (!listed) {
        addKeyEntry(path);
        m_config.AddRecentKeyFile(path);
    }
}

void LoadedKey::UnloadKey() {
    m_keyLoaded = false;
    m_loadedKey.ZeroizeCipherKey();
    m_window.keyTimeoutTimer().stop();
    WipeString(m_keyUsername);
    WipeString(m_keyPassword);
    keyServerSession.ZeroizeCipherKey();
    WipeString(keyServerUsername);
    WipeString(keyServerPassword);
    setPanel(QStringLiteral("No Key Loaded"));
    if (cloudProxy) {
        // The cloud session is closed through its callback, when one is set, before the proxy
        // pointer is dropped.
        if (closeCloudSession) closeCloudSession();
        cloudProxy = nullptr;
        WipeString(cloudPassword);
    }
    keyStateChanged();
}

bool LoadedKey::RunLoadKeyCommand() {
    // A null sender skips the browser refresh that the menu command does.
    OnUiThread(this, [this] { mitmLoadKeyClick(nullptr); });
    return m_keyLoaded;
}

void LoadedKey::mitmLoadKeyClick(QObject* sender) {
    // Clearing the flag first makes EnsureKeyLoaded load again even when a key is loaded.
    m_keyLoaded = false;
    try {
        EnsureKeyLoaded();
    } catch (const qel_exception& e) {
        report(e);
    }
    if (!m_keyLoaded) {
        // The panel must not go on naming a key that is no longer used.
        setPanel(QStringLiteral("No Key Loaded"));
        keyStateChanged();
    }
    if (sender) m_browser.Refresh(true);
}

void LoadedKey::mitmKeyEntryClick(QAction* item) {
    ReplaceKeyFromFile(item->data().toString(), true);
}

void LoadedKey::ReplaceKeyFromFile(const QString& path, bool tryRemembered) {
    m_keyLoaded = false;
    try {
        // This goes straight to the named file and never reads the sign-on store.
        LoadKeyFromFile(path, tryRemembered);
    } catch (const qel_exception& e) {
        report(e);
    }
    if (!m_keyLoaded) {
        setPanel(QStringLiteral("No Key Loaded"));
        keyStateChanged();
    }
    m_browser.Refresh(true);
}

void LoadedKey::mitmSmartCardUtilsClick(QObject*) {
    try {
        TfrmSmartCardType type(&m_window);
        // The card type is chosen first; cancelling it opens no utilities.
        if (DialogSeam::execDialog(&type) != QDialog::Accepted) return;
        TfrmOrvCardUtils utilities(&m_window);
        utilities.cardType = type.cardType();
        DialogSeam::execDialog(&utilities);
    } catch (const qel_exception& e) {
        report(e);
    }
}

void LoadedKey::OpenKeyFile(const QString& path) {
    // false means the dialog always asks, even with remembered credentials.
    ReplaceKeyFromFile(path, false);
}

void LoadedKey::mitmCreateKeyClick(QObject*) {
    try {
        TfrmRegisterUser dialog(&m_window);
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) return;
        if (!dialog.createdCardKey().empty()) {
            // The card is the only place the new key exists: it is loaded
            // at once, and the user is told how to keep a second copy.
            const qel::SecureBytes& key = dialog.createdCardKey();
            if (!m_loadedKey.SetCipherKey(key.data(), static_cast<uint32_t>(key.size())))
                throw qel_exception(m_loadedKey.GetLastError(), "SetCipherKey");
            m_keyLoaded = true;
            m_keyFromSingleSignOn = false;
            // The passcode of the new card key is not kept, so the credentials of any earlier key
            // are wiped.
            WipeString(m_keyUsername);
            WipeString(m_keyPassword);
            ShowLoadedKey(QString(), dialog.createdCardName());
            keyStateChanged();
            m_browser.Refresh(true);
            DialogSeam::messageBox(
                &m_window, DialogSeam::Icon::Information, QStringLiteral("Keep Your Key Safe"),
                QStringLiteral("A new key was written to the card and is now the loaded key.\n\nThe card together "
                               "with its passcode is the only way to your encrypted files: without it nobody, you "
                               "included, can decrypt them.  Export the key into a key file (Tools > Card "
                               "Utilities) and keep that in a safe place away from this computer."));
            return;
        }
        // An empty path means no key file was made, so there is nothing to tell.
        if (dialog.createdKeyFile().isEmpty()) return;
        // The one thing a new user must know before encrypting anything.
        QString note = QStringLiteral("Your new key file is in the folder\n\n%1\n\nThe key file together with its "
                                      "user name and password is the only way to your encrypted files: without "
                                      "them nobody, you included, can decrypt them.  Keep a copy of the key file "
                                      "in a safe place away from this computer, and do not forget the password.")
                           .arg(QDir::toNativeSeparators(QFileInfo(dialog.createdKeyFile()).absolutePath()));
        if (m_config.IsKeyServerConfigured())
            note += QStringLiteral("\n\nA key server is configured: escrow a copy of the key there as well.");
        DialogSeam::messageBox(&m_window, DialogSeam::Icon::Information, QStringLiteral("Keep Your Key Safe"), note);
    } catch (const qel_exception& e) {
        report(e);
    }
}

void LoadedKey::mitmUpdateKeyClick(QObject*) {
    try {
        TfrmUpdateUser dialog(&m_window);
        dialog.cboKeyFileLoc()->setKeyFiles(existingRecentKeyFiles());
        dialog.cboKeyFileLoc()->presetPath(m_config.keyFilename);
        // Only a card update has a message; a key file update shows none.
        if (DialogSeam::execDialog(&dialog) == QDialog::Accepted && dialog.updatedCard())
            DialogSeam::messageBox(&m_window, DialogSeam::Icon::Information, QStringLiteral("Update Key"),
                                   QStringLiteral("The key on the card is now protected by the new passcode."));
    } catch (const qel_exception& e) {
        report(e);
    }
}

void LoadedKey::mitmForgetSingleSignOnClick() {
    const QString caption = QStringLiteral("Forget Single Sign-on");
    try {
        // The store is emptied first. Only a key that came from it is unloaded; a key from a file
        // or card stays loaded.
        const bool forgotten = signOnStore().Forget();
        if (keyFromSingleSignOn()) {
            UnloadKey();
            m_browser.Refresh(true);
        }
        DialogSeam::messageBox(&m_window, DialogSeam::Icon::Information, caption,
                               forgotten ? QStringLiteral("The saved single sign-on credentials were removed: no "
                                                          "program takes the key from them any more.")
                                         : QStringLiteral("No single sign-on credentials were saved."));
    } catch (const qel_exception& e) {
        report(e);
    }
}

void LoadedKey::mitmUnloadKeyClick() {
    UnloadKey();
    // A user who unloads the key wants to be asked for one next time, even
    // when the sign-on store could answer.
    m_trySingleSignOn = false;
    m_browser.Refresh(true);
}

bool LoadedKey::AskForKey(qel::CryptoModule& key, QString& keyFile, QString& user, QString& password,
                          const QString& forFile) {
    bool chosen = false;
    OnUiThread(this, [&] {
        TfrmLogin dialog(&m_window, key);
        // The dialog gets the file that needs a key and whether a key is loaded already.
        dialog.setRequestingFile(forFile, m_keyLoaded);
        dialog.cboKeyFileLoc()->setKeyFiles(existingRecentKeyFiles());
        dialog.cboKeyFileLoc()->presetPath(OfferedKeyFile(m_config.keyFilename));
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) return;
        // The card name is kept for a later AdoptLoadedKey, which uses it when the key file is
        // empty.
        m_askedCardName = dialog.keyFromCard() ? dialog.cardName() : QString();
        // Every output stays untouched unless the dialog is accepted.
        keyFile = dialog.keyFromCard() ? QString() : dialog.keyFilePath();
        user = dialog.username();
        password = dialog.password();
        chosen = true;
    });
    return chosen;
}

void LoadedKey::AdoptLoadedKey(const qel::CryptoModule& key, const QString& keyFile, const QString& user,
                               const QString& password) {
    OnUiThread(this, [&] {
        // The given key is assigned over the loaded one, and the remembered credentials are
        // replaced by those given.
        m_loadedKey = key;
        m_keyLoaded = true;
        m_keyFromSingleSignOn = false;
        WipeString(m_keyUsername);
        WipeString(m_keyPassword);
        m_keyUsername = Secret(user);
        m_keyPassword = Secret(password);
        ShowLoadedKey(keyFile, keyFile.isEmpty() ? m_askedCardName : QString());
        keyStateChanged();
    });
}

void LoadedKey::RememberKeyCredentials(const QString& user, const QString& password) {
    // The old secrets are overwritten before the new ones take their place.
    WipeString(m_keyUsername);
    WipeString(m_keyPassword);
    m_keyUsername = Secret(user);
    m_keyPassword = Secret(password);
}

QStringList LoadedKey::recentKeyFiles() const {
    // Unset settings give an empty list.
    return m_config.recentKeyFiles.value_or(QStringList());
}

void LoadedKey::AddRecentKeyFile(const QString& path) {
    if (path.isEmpty()) return;
    // An empty path is ignored. The settings are changed only on the user-interface thread.
    OnUiThread(this, [&] { m_config.AddRecentKeyFile(path); });
}

void LoadedKey::addKeyEntry(const QString& path) {
    QAction* item = m_window.commands()->popKeys->addAction(qel::KeyDisplayName(path));
    item->setToolTip(path);
    item->setStatusTip(path);
    // The full path in data is what mitmKeyEntryClick opens and what ShowLoadedKey matches
    // against.
    item->setData(path);
    connect(item, &QAction::triggered, this, [this, item] { mitmKeyEntryClick(item); });
}

QStringList LoadedKey::existingRecentKeyFiles() const {
    QStringList files;
    for (const QString& path : recentKeyFiles())
        if (QFileInfo(path).isFile()) files.append(path);
    return files;
}

void LoadedKey::setPanel(const QString& caption) {
    // The panel is found by its object name, and without it nothing is shown.
    if (auto* panel = m_window.findChild<QLabel*>(QStringLiteral("pnlLoadedKey"))) panel->setText(caption);
}

void LoadedKey::keyStateChanged() {
    m_browser.keyChanged();
}

void LoadedKey::report(const qel_exception& e) {
    m_window.ReportError(e.code(), e.message());
}
