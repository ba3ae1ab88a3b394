#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qel {

// The record one auto-encrypt thread is started with; the thread owns it.
struct AUTO_ENCRYPT_DIR_INFO {
    QString folder;
    bool includeSubfolders = false;
    // The files the start already asked the user about. The thread's first
    // look after its watches are armed leaves them alone (the user may have
    // said No); anything else it finds there arrived in between.
    QStringList offered;
};

// One start of the auto-encrypt folders. Every thread of a start holds it;
// stopping it wakes them all at once and it stays stopped, so a thread that
// outlives the stop (one waiting on the window while the window restarts)
// ends as soon as it looks again and never watches beside the threads of the
// next start, which get a generation of their own.
class AutoEncryptGeneration {
public:
    AutoEncryptGeneration();
    ~AutoEncryptGeneration();
    AutoEncryptGeneration(const AutoEncryptGeneration&) = delete;
    AutoEncryptGeneration& operator=(const AutoEncryptGeneration&) = delete;

    void Stop();
    bool stopped() const { return m_stopped.load(); }
    // Readable once stopped; the threads poll it beside their watches.
    int wakeFd() const { return m_wakeFd; }

    // Threads of this start still running, and of those the ones inside
    // their request to the window (which end only once it is answered).
    int running() const { return m_running.load(); }
    int waitingOnWindow() const { return m_waitingOnWindow.load(); }

    // Kept by the threads themselves.
    void threadStarted() { ++m_running; }
    void threadEnded() { --m_running; }
    void messageSent() { ++m_waitingOnWindow; }
    void messageAnswered() { --m_waitingOnWindow; }

private:
    std::atomic<bool> m_stopped{false};
    std::atomic<int> m_running{0};
    std::atomic<int> m_waitingOnWindow{0};
    int m_wakeFd = -1;
};

// What a thread needs from the window. Every function is called on the
// thread itself.
struct AutoEncryptServices {
    // MSG_ENCRYPT_NEW_FILE: returns once the window has handled the file.
    std::function<void(const QString& file)> encryptNewFile;
    std::function<void(uint32_t code, const QString& text)> reportError;
    // A stop the generation does not carry (optional); looked at every
    // stopPollInterval.
    std::function<bool()> programStopping;
    // The window's count of running threads, +1 at the start, -1 at the end.
    std::function<void(int delta)> runningChanged;
    // How often files found in use are tried again.
    std::chrono::milliseconds retryInterval{2500};
    std::chrono::milliseconds stopPollInterval{200};
};

// Appends the plaintext files of `folder` (and of its sub-folders with the
// flag) that auto-encryption takes: not encrypted files, not names beginning
// with "~$", not symbolic links, nothing but regular files, and no file with
// a temporary name (another program's work in progress; a folder with such a
// name is listed like any other). Raises qel_exception when the folder cannot
// be listed.
void ScanAutoEncryptFolder(const QString& folder, bool includeSubfolders, QStringList& files);

// Watches one folder until the generation or the program stops: every name
// change of a folder or of a file other than an encrypted one scans the
// folder; files nobody else has open go to the window at once, the others
// are tried again every retryInterval and whenever a file is closed after
// writing. The folder itself may be a symbolic link; nothing below it is
// followed. Failures are reported through the services and end the thread.
void AutoEncryptDirectoryThread(std::unique_ptr<AUTO_ENCRYPT_DIR_INFO> info,
                                std::shared_ptr<AutoEncryptGeneration> generation, AutoEncryptServices services);

// Runs AutoEncryptDirectoryThread detached; counts it as running from here.
// Raises qel_exception "chBEGINTHREADEX" when no thread can be made.
void StartAutoEncryptDirectoryThread(std::unique_ptr<AUTO_ENCRYPT_DIR_INFO> info,
                                     std::shared_ptr<AutoEncryptGeneration> generation, AutoEncryptServices services);

} // namespace qel
