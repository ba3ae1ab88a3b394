#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class QWidget;

class FileBrowser;
class TfrmCoffer;

namespace qel {
struct APP_MONITOR_INFO;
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
    // `starter` replaces the associated program (Open With); it is given the
    // decrypted file.
    struct StartedProgram;
    using ProgramStarter = std::function<StartedProgram(const QString& file, const QString& folder)>;
    void OpenListItem(const QString& path, const ProgramStarter& starter = {});
    // The name an encrypted file will have once decrypted, as far as it can
    // be told beforehand: its plain name, or the name without ".dvx".
    QString PlainNameOf(const QString& encryptedPath);

    // What was started for a file: the process id (0 when none is known)
    // and the program file it runs (empty when not known).
    struct StartedProgram {
        StartedProgram(qint64 pid = 0, QString program = QString()) : pid(pid), program(std::move(program)) {}
        qint64 pid;
        QString program;
    };
    // How a file is handed to its program, or raises qel_exception (1155
    // when no program is associated with the file). Tests put a stand-in here.
    // A stand-in starter knows its own programs: no finder is asked then
    // unless one is set after it.
    void setProgramStarter(ProgramStarter starter) {
        m_startProgram = std::move(starter);
        m_findProgram = {};
    }
    static StartedProgram StartAssociatedProgram(const QString& file, const QString& folder);
    // Whether a program is associated with a file of this name; asked before
    // an encrypted file is decrypted, so that nothing is left plain for
    // want of one. Tests put a stand-in here.
    using ProgramFinder = std::function<bool(const QString& file)>;
    void setProgramFinder(ProgramFinder finder) { m_findProgram = std::move(finder); }
    static bool HasAssociatedProgram(const QString& file);

    // Waits of the threads; tests shorten them.
    void setRetryInterval(std::chrono::milliseconds interval) { m_retryInterval = interval; }
    void setHandOffTime(std::chrono::milliseconds handOff) { m_handOff = handOff; }

    // Before an Exit the user chose: names the files opened from their
    // encrypted form that are still decrypted and asks whether to encrypt
    // them now, leave them, or not exit (false). Asks nothing (true) when
    // there are none.
    bool ConfirmExit();
    // The exit's look at those files: encrypted or left as ConfirmExit's
    // answer says (asked now when it was not asked before and `askUser`);
    // without `askUser` (the session's end, an exit request from outside)
    // those that no program holds are encrypted and the rest named to the
    // one who asked for the exit, or on standard error. What stays
    // decrypted is remembered for the next start.
    void SettleOpenFiles(bool askUser);
    // Encrypts with the loaded key the files remembered at an earlier exit,
    // or watches them while a program still holds them.
    void EncryptLeftDecrypted();
    QStringList openDecryptedFiles() const;
    static QString LeftDecryptedListPath();
    static QStringList ReadLeftDecrypted();
    static void WriteLeftDecrypted(const QStringList& files);

    // Threads of the current start still running.
    int runningThreads() const;
    // Monitor threads of opened files still running.
    int runningMonitors() const;

private:
    struct Shared;
    void watchStopEvents();
    void programEnded();
    void startMonitor(std::unique_ptr<qel::APP_MONITOR_INFO> info);

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<qel::AutoEncryptGeneration> m_generation;
    QTimer* m_stopWatch = nullptr;
    ProgramStarter m_startProgram;
    ProgramFinder m_findProgram;
    std::chrono::milliseconds m_retryInterval{2500};
    std::chrono::milliseconds m_handOff{5000};
    // ConfirmExit's answer: encrypt the files still decrypted now.
    std::optional<bool> m_encryptAtExit;
};
