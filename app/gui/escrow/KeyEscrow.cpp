/*
 * Runs key server requests for the window. Each public operation first gets key server credentials
 * through a dialog on the user-interface thread, then passes a request callback to Run, which
 * connects, logs in and runs the callback on a worker thread. Meanwhile Run spins a local event
 * loop until the worker posts a quit, so the window keeps painting while an application-wide event
 * filter drops user input. If the worker is still busy after the delay, a progress window appears,
 * and its Cancel calls Cancel on the connection. A failure caught on the worker is rethrown only
 * after the worker has been joined.
 */
#include "gui/escrow/KeyEscrow.h"

#include "core/QelException.h"
#include "escrow/CommManager.h"
#include "escrow/KeyServerRequests.h"
#include "gui/escrow/TfrmKeyServerLogin.h"
#include "gui/escrow/TfrmKeyServerProgress.h"
#include "gui/keys/LoadedKey.h"
#include "gui/keys/TfrmLogin.h"
#include "gui/window/DialogSeam.h"
#include "keys/KeyFile.h"
#include "settings/CofferConfig.h"
#include "settings/IniFile.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <thread>

namespace {

// A request that has not answered within this long shows its progress window.
constexpr int kProgressDelayMs = 500;

// Copies the QString's UTF-16 code units into a SecretString, one char16_t per QChar.
SecretString Secret(const QString& text) {
    return SecretString(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
}

// A view into s, valid only while s lives unchanged; in Run it points at the local copies the
// worker owns for the whole request.
std::u16string_view View(const SecretString& s) {
    return {s.data(), s.size()};
}

// While a request runs, the window keeps painting but takes no input, so
// nobody starts a second request inside the first; only the progress
// window (with its Cancel) takes input.
class InputBlocker : public QObject {
public:
    // Watches events for every object in the application from construction until destruction, so
    // the blocker's scope in Run is exactly how long input is blocked.
    explicit InputBlocker(const QPointer<TfrmKeyServerProgress>& progress) : m_progress(progress) {
        qApp->installEventFilter(this);
    }
    ~InputBlocker() override { qApp->removeEventFilter(this); }

protected:
    // Returns true, which drops the event, for mouse, key, wheel and shortcut events unless they
    // go to the progress window or a widget inside it. While progress is still null, all of them
    // are dropped; paint and other events pass.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride: {
            auto* widget = qobject_cast<QWidget*>(watched);
            return !(m_progress && widget && (widget == m_progress || m_progress->isAncestorOf(widget)));
        }
        default: return false;
        }
    }

private:
    // A reference to Run's QPointer rather than a copy, so the filter sees the window as soon as
    // the timer creates it; that QPointer must outlive the blocker.
    const QPointer<TfrmKeyServerProgress>& m_progress;
};

} // namespace

// Loads the settings file anew on each call, so a change on disk shows at once. A missing path or
// a load failure gives an empty string, and values are trimmed of surrounding white space.
QString KeyEscrow::Setting(const QString& name) const {
    if (m_config.filePath.isEmpty()) return {};
    try {
        return qel::IniFile::Load(m_config.filePath)
            .ReadString(qel::CofferConfig::kConfigSection, name, QString())
            .trimmed();
    } catch (const qel_exception&) {
        return {};
    }
}

QString KeyEscrow::signUpUrl() const {
    return Setting(QStringLiteral("KeyServerSignUpURL"));
}

// Keeps remembered credentials only when both are non-empty. A declined dialog throws kCancelled
// before anything changes; old values are wiped before being replaced, and the dialog fields are
// wiped once copied.
void KeyEscrow::AskForCredentials(QWidget* owner) {
    if (!m_keys.keyServerUsername.empty() && !m_keys.keyServerPassword.empty()) return;
    TfrmKeyServerLogin dialog(owner, signUpUrl());
    if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) throw qel_exception(qel::syserr::kCancelled, QString());
    WipeString(m_keys.keyServerUsername);
    WipeString(m_keys.keyServerPassword);
    m_keys.keyServerUsername = Secret(dialog.username());
    m_keys.keyServerPassword = Secret(dialog.password());
    dialog.WipeFields();
}

// Credentials are asked for before the thread starts, because dialogs must run on the
// user-interface thread; a cancel throws here, before any connection is made.
void KeyEscrow::Run(QWidget* owner, const Request& request) {
    AskForCredentials(owner);
    // The worker gets copies of everything it reads: nothing it touches is
    // shared with the window while it runs.
    const QString serverIP = m_config.serverIP, serverPort = m_config.serverPort;
    const SecretString user = m_keys.keyServerUsername, password = m_keys.keyServerPassword;
    qel::CommManager connection;
    connection.setPinnedCertificate(m_config.keyServerCertSHA256);
    std::exception_ptr failure;
    QEventLoop loop;
    // The lambda captures Run's locals by reference, which holds only because Run joins the worker
    // before any of them leave scope.
    std::thread worker([&] {
        try {
            qel::CryptoModule session(true);
            connection.Connect(serverIP, serverPort);
            qel::KeyServerLogin(connection, View(user), View(password), session);
            request(connection, session);
            connection.Disconnect();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued, so quit runs on the user-interface thread. If the worker ends before exec
        // starts, the posted call waits in the queue and still ends the loop.
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    // Declared before the blocker so it outlives the blocker's reference; it stays null until the
    // timer fires.
    QPointer<TfrmKeyServerProgress> progress;
    InputBlocker blocker(progress);
    QTimer later;
    later.setSingleShot(true);
    // Fires only if the loop is still running after kProgressDelayMs, so a quick answer never
    // shows a window. Cancel calls connection.Cancel from the user-interface thread while the
    // worker may be inside a call on that connection.
    QObject::connect(&later, &QTimer::timeout, [&] {
        progress = new TfrmKeyServerProgress(owner, serverIP, [&connection] { connection.Cancel(); });
        progress->setAttribute(Qt::WA_DeleteOnClose);
        progress->show();
    });
    later.start(kProgressDelayMs);
    loop.exec();
    // Joined before failure is read or any captured local is destroyed.
    worker.join();
    later.stop();
    if (progress) progress->close();
    if (failure) std::rethrow_exception(failure);
}

// Tries the remembered key file credentials first. If either is empty or the file does not open
// with them, the Open Key dialog asks instead, preset to this file with no other files offered.
void KeyEscrow::EscrowKey(QWidget* owner, const QString& path) {
    AskForCredentials(owner);
    qel::KeyFile file;
    qel::CryptoModule scratch(false);
    const std::u16string_view user = m_keys.keyUsername(), password = m_keys.keyPassword();
    bool opened = !user.empty() && !password.empty() && file.OpenKey(path, user, password, scratch);
    if (!opened) {
        TfrmLogin dialog(owner, scratch);
        dialog.setWindowTitle(QStringLiteral("Open Key for Escrow"));
        dialog.cboKeyFileLoc()->setKeyFiles({});
        dialog.cboKeyFileLoc()->presetPath(path);
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted)
            throw qel_exception(qel::syserr::kCancelled, "Load Key");
        const QString typedUser = dialog.username(), typedPassword = dialog.password();
        // Remembered before the open attempt, so they stay remembered even when this open fails.
        m_keys.RememberKeyCredentials(typedUser, typedPassword);
        if (!file.OpenKey(path, qel::Chars(typedUser), qel::Chars(typedPassword), scratch))
            throw qel_exception(file.lastError, file.errorText);
    }
    if (file.PseudoBio.size() != qel::kEscrowedKeySize)
        throw qel_exception(qel::err::kInvalidParameter, "The key file '%s' holds no key of 32 bytes.",
                            qUtf8Printable(path));
    const QString name = qel::KeyDisplayName(path);
    // A reference into file, which lives until Run has joined its worker.
    const qel::SecureBytes& key = file.PseudoBio;
    Run(owner, [&](qel::CommManager& connection, qel::CryptoModule& session) {
        qel::EscrowKeyRequest(connection, session, name, key.data());
    });
}

void KeyEscrow::ListEscrowedKeys(QWidget* owner, QStringList& names) {
    // The worker fills a copy, and names changes only when Run returns without throwing, so a
    // failed or cancelled listing leaves the caller's list as it was.
    QStringList got = names;
    Run(owner, [&](qel::CommManager& connection, qel::CryptoModule& session) {
        qel::ListKeysRequest(connection, session, got);
    });
    names = got;
}

void KeyEscrow::RetrieveEscrowedKey(QWidget* owner, const QString& keyName, qel::SecureBytes& key) {
    const QString name = keyName;
    Run(owner, [&](qel::CommManager& connection, qel::CryptoModule& session) {
        qel::RetrieveKeyRequest(connection, session, name, key);
    });
}
