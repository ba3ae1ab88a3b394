#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class QTimer;
class QWidget;

class FileBrowser;
class TfrmCoffer;

namespace qel {
class AutoEncryptGeneration;
class CofferConfig;
} // namespace qel

// The auto-encrypt folders and the opening of encrypted files with their program, encrypted again when the program lets
// them go.
//
// The watching threads and the monitor threads never touch the window
// directly: what they ask of it goes through queued calls into the
// user-interface thread, and what they need to know (stop, the window's
// count) sits in a small record they share with this controller, which the
// controller lets go of when it goes. The window's two stop events are
// looked at from the user-interface thread (at the program's end, and by a
// timer while threads run) and passed on to that record.
class AutoEncryptCommands : public QObject {
    Q_OBJECT
public:
    AutoEncryptCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);
    ~AutoEncryptCommands() override;

    // The auto-encrypt folders dialog over the settings' list; true when it
    // closed with OK (the list may have changed).
    bool EditFolders(QWidget* parent);
    // Stops every auto-encrypt thread and starts one per listed folder.
    void RestartAutoEncryptFolders();
    void StartAutoEncryptFolders();
    void StopAutoEncryptFolders();
    void mitmCreateADEClick();

    // MSG_ENCRYPT_NEW_FILE's work: one file of a watched folder.
    void EncryptNewFile(const QString& file);
    // Opens a file of the active list: a plain one with its program, an
    // encrypted one decrypted, opened and watched until it is encrypted again.
    void OpenListItem(const QString& path);

    // What was started for a file: the process id (0 when none is known)
    // and the program file it runs (empty when not known).
    struct StartedProgram {
        StartedProgram(qint64 pid = 0, QString program = QString()) : pid(pid), program(std::move(program)) {}
        qint64 pid;
        QString program;
    };
    // How a file is handed to its program, or raises qel_exception (1155
    // when no program is associated with the file). Tests put a stand-in here.
    using ProgramStarter = std::function<StartedProgram(const QString& file, const QString& folder)>;
    void setProgramStarter(ProgramStarter starter) { m_startProgram = std::move(starter); }
    static StartedProgram StartAssociatedProgram(const QString& file, const QString& folder);

    // Waits of the threads; tests shorten them.
    void setRetryInterval(std::chrono::milliseconds interval) { m_retryInterval = interval; }
    void setHandOffTime(std::chrono::milliseconds handOff) { m_handOff = handOff; }

    // Threads of the current start still running.
    int runningThreads() const;
    // Monitor threads of opened files still running.
    int runningMonitors() const;

private:
    struct Shared;
    void watchStopEvents();
    void programEnded();

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<qel::AutoEncryptGeneration> m_generation;
    QTimer* m_stopWatch = nullptr;
    ProgramStarter m_startProgram;
    std::chrono::milliseconds m_retryInterval{2500};
    std::chrono::milliseconds m_handOff{5000};
};
