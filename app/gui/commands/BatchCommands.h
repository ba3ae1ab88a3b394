#pragma once

#include "fileops/BatchWalk.h"
#include "fileops/ProgressCounter.h"
#include "gui/commands/BatchJob.h"
#include "gui/window/FileJobLock.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class FileBrowser;
class TfraFileList;
class TfrmCoffer;
class QWidget;
class TSuspendFolderMonitoring;
class qel_exception;

namespace qel {
class CofferConfig;
class FileOpsHost;
}

// Encrypt, Decrypt, Re-encrypt, Decrypt file names and Delete over the
// list's selection or, with nothing selected, the tree's whole folder, with
// the progress window. Encrypt, Decrypt, Re-encrypt and Delete run as a job
// on a worker thread (one at a time) while the window goes on painting and
// browsing; the commands that change files wait for it (FileJobLock). A batch stops at the first
// file that fails, or after the file in hand when the user presses Stop,
// with the files before it done and the rest as they were.
class BatchCommands : public QObject {
    Q_OBJECT
public:
    BatchCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);
    ~BatchCommands() override;

    void mitmEncryptClick();
    void mitmDecryptClick();
    void mitmDecryptFilenamesClick();
    void mitmDeleteClick();
    // Re-encrypt: the encrypted files of the selection (or the folder) again
    // in place, in the file format and under the key the user chooses.
    void mitmReencryptClick();

    // True while a job runs.
    bool busy() const { return m_job != nullptr; }
    // Stops the running job after its file in hand and waits for its end
    // (the program's exit).
    void StopJobAndWait();

    // Counts what the next Encrypt or Decrypt works on and opens the
    // progress window when that is many files or many bytes.
    void PrepareProgress(bool decrypting);

    // The Delete command's question: the whole folder (by its caption, and
    // with its path and what it holds when `folderPath` is given), one entry
    // (by its name) or several (`files` and `folders`: what goes); true when
    // the user says Yes. No is the default button.
    static bool ConfirmDelete(QWidget* owner, bool wholeFolder, const QString& folderCaption, const QString& folderPath,
                              size_t files, size_t folders, const QString& firstName);

    // Asks before a batch changes files of the operating system; true to go
    // on.
    static bool ConfirmSystemFolder(QWidget* owner, const QString& path, const char* verb);

private:
    // The selected items of the list (links to folders left out), or the
    // whole folder when nothing is selected.
    std::vector<qel::BatchWalk::Item> Targets(const QString& folder) const;
    // Runs `work` on a worker; `finish` runs on this thread after the job
    // has closed its progress window and lifted the lock.
    void StartJob(std::function<void(BatchJob&)> work,
                  std::function<void(BatchJob&, const BatchJob::Outcome&)> finish);
    // The end of Encrypt and Decrypt.
    void EndEncryptOrDecrypt(const BatchJob& job, const BatchJob::Outcome& outcome, TSuspendFolderMonitoring& suspend,
                             TfraFileList* page, bool hadSelection);
    // The end of a command that changed files, and of one that failed.
    void Finish(TSuspendFolderMonitoring& suspend);
    void Fail(const qel_exception& e);
    // "finished N files left by an interrupted run" and the files kept in
    // both forms, in the status bar.
    void TellInterruptedWork(const qel::FileOpsHost& host);
    // After the whole tree folder was deleted: its node goes, and the
    // selection moves to the folder above it when it was there.
    void ForgetDeletedFolder(const QString& folder);

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
    QPointer<BatchJob> m_job;
    std::optional<FileJobLock::Hold> m_lock;
    bool m_exiting = false;
};
