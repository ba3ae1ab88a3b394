#pragma once

#include "fileops/ProgressCounter.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class FileBrowser;
class TfrmCoffer;
class QWidget;
class TSuspendFolderMonitoring;
class qel_exception;

namespace qel {
class CofferConfig;
class FileOpsHost;
}

// Encrypt, Decrypt, Decrypt file names and Delete over the list's selection
// or, with nothing selected, the tree's whole folder, with the progress
// window. A batch runs on the user-interface thread from start to end: it
// cannot be interrupted, and it stops at the first file that fails, with
// the files before it done and the rest as they were.
class BatchCommands : public QObject {
    Q_OBJECT
public:
    BatchCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);
    ~BatchCommands() override;

    void mitmEncryptClick();
    void mitmDecryptClick();
    void mitmDecryptFilenamesClick();
    void mitmDeleteClick();


    // Counts what the next Encrypt or Decrypt works on and opens the
    // progress window when that is many files or many bytes.
    void PrepareProgress(bool decrypting);

    // The Delete command's question: the whole folder (by its caption), one
    // entry (by its name) or several; true when the user says Yes.
    static bool ConfirmDelete(QWidget* owner, bool wholeFolder, const QString& folderCaption, size_t entryCount,
                              const QString& firstName);

    // Asks before a batch changes files of the operating system; true to go
    // on.
    static bool ConfirmSystemFolder(QWidget* owner, const QString& path, const char* verb);

private:
    // Runs `each` on every selected item of the list (links to folders left
    // out) and then lets the selection go, or on the whole folder when
    // nothing is selected.
    void ForEachTarget(const QString& folder, const std::function<void(const QString& path, bool isFolder)>& each);
    // The end of a command that changed files, and of one that failed.
    void Finish(TSuspendFolderMonitoring& suspend);
    void Fail(const qel_exception& e);
    // "finished N files left by an interrupted run" and the files kept in
    // both forms, in the status bar.
    void TellInterruptedWork(const qel::FileOpsHost& host);

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
};
