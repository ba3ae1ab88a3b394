#pragma once

#include <qel/CryptoModule.h>

#include <QString>

#include <optional>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qel {

// The record one monitor thread is started with; the thread owns it. Its
// end closes the process handle and wipes the key.
struct APP_MONITOR_INFO {
    APP_MONITOR_INFO() = default;
    APP_MONITOR_INFO(const APP_MONITOR_INFO&) = delete;
    APP_MONITOR_INFO& operator=(const APP_MONITOR_INFO&) = delete;
    ~APP_MONITOR_INFO();

    // A pidfd of the application to wait for; -1: none was given, look for
    // whoever holds the file.
    int process = -1;
    // A program was started for the file but had ended before a handle to
    // it could be taken: a launcher that handed the file on at once. Its
    // successor is looked for after the hand-off time, without a word when
    // there is none.
    bool launcherEnded = false;
    // The program started for the file (resolved path), if known. A program
    // that was already running may take the file over from the one started
    // without keeping it open or naming it; after a hand-off it is waited
    // for when no holder of the file is found.
    QString program;
    // The decrypted file.
    QString path;
    // The key that decrypted it, which encrypts it again whatever key is
    // loaded by then.
    CryptoModule key{false};
    // Whether its encrypted name was encrypted too: it comes back in the
    // form it had, whatever the setting says by then. Unset: the setting.
    std::optional<bool> encryptName;
};

// What a monitor thread needs from the window; every function is called on
// the thread itself.
struct ApplicationMonitorServices {
    // The settings that steer the re-encryption, copied at the opening.
    bool encryptFileName = false;
    int shredMode = 0;
    int fileFormat = 1;
    // MSG_FILE_RELEASED: returns once the window has handled it.
    std::function<void(const QString& path)> fileReleased;
    std::function<void(uint32_t code, const QString& text)> reportError;
    // The window's monitor stop event (set at exit); looked at every
    // stopPollInterval.
    std::function<bool()> stopRequested;
    // What a stop does with the file, asked once the stop event has ended
    // the wait: leave it decrypted (also without this function), encrypt it
    // now, or encrypt it only when no program holds it any more.
    enum class AtStop { Leave, Encrypt, EncryptIfReleased };
    std::function<AtStop()> atStop;
    // FindFileHolder, or a test's stand-in.
    std::function<int(const QString& path, bool quiet)> findHolder;
    // Called last, whatever the end.
    std::function<void()> finished;
    // An application that ends sooner than this after the wait began may
    // have handed the document to another process.
    std::chrono::milliseconds handOff{5000};
    std::chrono::milliseconds stopPollInterval{200};
};

// Waits for the application to let the file go, then encrypts the file
// again with the record's key (the plaintext is shredded) and tells the
// window. The stop event leaves the file as atStop says (decrypted unless it
// says otherwise; the window is not told then). A file deleted
// or renamed meanwhile is left alone without a word. Failures are reported
// through the services.
void MonitorApplicationThread(std::unique_ptr<APP_MONITOR_INFO> info, ApplicationMonitorServices services);

// Runs MonitorApplicationThread detached. Raises qel_exception
// "chBEGINTHREADEX" when no thread can be made (the record is then freed).
void StartMonitorApplicationThread(std::unique_ptr<APP_MONITOR_INFO> info, ApplicationMonitorServices services);

} // namespace qel
