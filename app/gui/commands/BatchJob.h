#pragma once

#include "core/QelException.h"
#include "fileops/FileOpsHost.h"
#include "fileops/ProgressCounter.h"

#include <qel/CryptoModule.h>

#include <QObject>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

class KeyService;

namespace qel {
class CofferConfig;
}

// One Encrypt, Decrypt or Delete batch on a worker thread, so that the
// window keeps painting and browsing while it runs. The worker sees the
// job as its file operations' host: it works with a copy of the loaded key
// taken at the start (the window may unload or replace its own meanwhile),
// and every question it needs answered (the Load Key dialog, a
// confirmation) runs on the window's thread while the worker waits for the
// answer. Progress goes to the window as queued calls, one per finished
// file in order. Stop ends the batch after the file in hand, as a failure
// at the next file would (code 1223). The job object lives on the window's
// thread; `done` runs there once the worker has ended.
class BatchJob : public QObject, public qel::FileOpsHost {
    Q_OBJECT
public:
    // Takes the key and the settings now, on the window's thread.
    BatchJob(KeyService& keys, const qel::CofferConfig& config, QObject* parent = nullptr);
    // Stops a worker that still runs and waits for it, answering its
    // questions with "cancel" meanwhile; `done` is not called then.
    ~BatchJob() override;

    struct Outcome {
        std::optional<qel_exception> failure;
        // The failure is the user's Stop (or the program's exit).
        bool stopped = false;
    };
    // `onOpen` and `onStep` run on the window's thread for OpenProgress and
    // each finished file; `done` once, after the worker ended.
    void Start(std::function<void(BatchJob&)> work, std::function<void(const Outcome&)> done);
    void setProgressHandlers(std::function<void(uint64_t, qel::ProgressKind)> onOpen,
                             std::function<void(uint32_t)> onStep);

    void RequestStop() { m_stop = true; }
    bool running() const { return m_thread.joinable(); }
    // Stops and waits, keeping the window's queue moving so that the
    // worker's last calls reach it; `done` runs before this returns.
    void StopAndWait();
    // True while one of the worker's questions runs on the window's thread.
    bool asking() const { return m_asking > 0; }

    // For the worker: raises code 1223 when a stop was asked for.
    void CheckStop() const;
    // For the worker: the progress window for `total` files of `kind`.
    void OpenProgress(uint64_t total, qel::ProgressKind kind);
    // For the worker: runs `question` on the window's thread and waits for
    // it; after a stop it does not run and `false` comes back.
    bool Ask(const std::function<bool()>& question);

    // The file operations' host.
    bool keyLoaded() const override { return m_keyLoaded; }
    qel::CryptoModule& loadedKey() override { return m_key; }
    std::u16string_view keyUsername() const override { return m_user; }
    std::u16string_view keyPassword() const override { return m_password; }
    void EnsureKeyLoaded() override;
    bool RunLoadKeyCommand() override;
    bool LoadSingleSignOnKey() override;
    bool canAskForKey() const override { return m_canAskForKey; }
    bool AskForKey(qel::CryptoModule& key, QString& keyFile, QString& user, QString& password,
                   const QString& forFile) override;
    void AdoptLoadedKey(const qel::CryptoModule& key, const QString& keyFile, const QString& user,
                        const QString& password) override;
    QStringList recentKeyFiles() const override;
    void AddRecentKeyFile(const QString& path) override;
    bool encryptFileName() const override { return m_encryptFileName; }
    bool encryptSubfolders() const override { return m_encryptSubfolders; }
    bool decryptSubfolders() const override { return m_decryptSubfolders; }
    int shredMode() const override { return m_shredMode; }
    int deletionMode() const override { return m_deletionMode; }
    int fileFormat() const override { return m_fileFormat; }
    void StepProgress(uint32_t files) override;
    bool stopRequested() const override { return m_stop; }

    // Called on the worker after each finished file with the number done so
    // far, before the next file starts: a test pauses or stops the batch at
    // an exact file through it.
    using FileDoneHook = std::function<void(BatchJob& job, uint64_t filesDone)>;
    static void SetFileDoneHookForTesting(FileDoneHook hook);

private:
    // Runs on the window's thread and waits; false when the job is being
    // abandoned and `work` did not run.
    bool OnWindowThread(const std::function<void()>& work) const;
    // Copies the window's loaded key and credentials into the job.
    void TakeKey();
    void FlushSteps();
    void WorkerEnded();
    void WipeCredentials();

    KeyService& m_keys;
    qel::CryptoModule m_key{false};
    bool m_keyLoaded = false;
    std::u16string m_user, m_password;
    bool m_canAskForKey = false;
    bool m_encryptFileName = false;
    bool m_encryptSubfolders = false;
    bool m_decryptSubfolders = false;
    int m_shredMode = 0;
    int m_deletionMode = 0;
    int m_fileFormat = 1;

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Set on the window's thread when nobody waits for `done` any more.
    std::atomic<bool> m_abandoned{false};
    std::atomic<bool> m_finished{false};
    std::atomic<uint64_t> m_pendingSteps{0};
    uint64_t m_filesDone = 0; // worker's count, for the test hook
    mutable int m_asking = 0; // window's thread only
    Outcome m_outcome;
    std::function<void(const Outcome&)> m_done;
    std::function<void(uint64_t, qel::ProgressKind)> m_onOpen;
    std::function<void(uint32_t)> m_onStep;
};
