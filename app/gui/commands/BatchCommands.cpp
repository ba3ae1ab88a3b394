#include "gui/commands/BatchCommands.h"
#include "core/NativeName.h"
#include "core/PathText.h"
#include "gui/cloud/CloudFolder.h"
#include "gui/commands/ProgressWindow.h"

#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FolderTree.h"
#include "gui/browser/TSuspendFolderMonitoring.h"
#include "gui/window/TWaitCursor.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/TfrmProgress.h"
#include "gui/commands/TfrmReencrypt.h"
#include "gui/commands/WindowHost.h"
#include "core/QelException.h"
#include "fileops/BatchWalk.h"
#include "fileops/Deletion.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FileProtection.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/Reencryption.h"
#include "fileops/RemovalQueue.h"
#include "fileops/TShredFile.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QAbstractItemView>
#include <QAction>
#include <QStatusBar>
#include <QGuiApplication>
#include <QTreeWidget>

#include <QFile>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The folders of the operating system: a batch there asks first.
const char* const kSystemFolders[] = {"/bin",  "/boot", "/etc", "/lib",  "/lib64",
                                      "/sbin", "/usr",  "/var", "/proc", "/sys"};

bool IsSystemFolder(const QString& path) {
    for (const char* folder : kSystemFolders) {
        const QString f = QLatin1String(folder);
        if (path == f || path.startsWith(f + u'/')) return true;
    }
    return false;
}

} // namespace

BatchCommands::BatchCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config) {
    setObjectName(QStringLiteral("BatchCommands"));
    CofferCommands* commands = window.commands();
    const auto on = [this, commands](const char* name, void (BatchCommands::*handler)()) {
        connect(commands->action(QLatin1String(name)), &QAction::triggered, this, handler);
    };
    for (const char* name : {"mitmEncrypt", "btnEncrypt", "pmitmEncrypt"})
        on(name, &BatchCommands::mitmEncryptClick);
    for (const char* name : {"mitmDecrypt", "btnDecrypt", "pmitmDecrypt"})
        on(name, &BatchCommands::mitmDecryptClick);
    on("pmitmDecryptFilenames", &BatchCommands::mitmDecryptFilenamesClick);
    for (const char* name : {"mitmReencrypt", "pmitmReencrypt"})
        on(name, &BatchCommands::mitmReencryptClick);
    for (const char* name : {"mitmDelete", "btnDelete", "pmitmDelete"})
        on(name, &BatchCommands::mitmDeleteClick);
    window.hooks().stopBatchJob = [this] { StopJobAndWait(); };
}

// The browser closes the progress window as it goes; by the time its children
// go, it holds none to reach. A job still running is stopped and waited for
// without its end being handled: the window it would report to is going.
BatchCommands::~BatchCommands() {
    if (m_job) {
        delete m_job;
        QGuiApplication::restoreOverrideCursor();
    }
}

void BatchCommands::StopJobAndWait() {
    m_exiting = true;
    if (QPointer<BatchJob> job = m_job) {
        job->RequestStop();
        while (job && job->running() && !job->asking())
            job->StopAndWait();
    }
}

void BatchCommands::StartJob(std::function<void(BatchJob&)> work,
                             std::function<void(BatchJob&, const BatchJob::Outcome&)> finish) {
    auto* job = new BatchJob(m_browser.keys(), m_config, this);
    m_job = job;
    m_lock.emplace();
    m_browser.progressWindow()->Follow(*job);
    // The window stays usable: the pointer says it is busy, not that it waits.
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    m_browser.UpdateCommandState();
    job->Start(std::move(work), [this, job, finish = std::move(finish)](const BatchJob::Outcome& outcome) {
        QGuiApplication::restoreOverrideCursor();
        m_browser.progressWindow()->Close();
        m_job = nullptr;
        m_lock.reset();
        job->deleteLater();
        finish(*job, outcome);
        m_browser.UpdateCommandState();
    });
}

bool BatchCommands::ConfirmSystemFolder(QWidget* owner, const QString& path, const char* verb) {
    if (!IsSystemFolder(path)) return true;
    return DialogSeam::messageBox(
               owner, DialogSeam::Icon::Warning, QStringLiteral("System File"),
               QString::asprintf("The selected item(s) may be part of the operating system.  Are you sure you want "
                                 "to %s?",
                                 verb),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void BatchCommands::PrepareProgress(bool decrypting) {
    m_browser.progressWindow()->Close();
    const QString folder = m_browser.selectedFolder();
    if (folder.isEmpty()) return;
    std::vector<qel::BatchWalk::Item> items;
    for (const FileBrowser::SelectedItem& item : m_browser.selectedItems())
        items.push_back({qel::JoinPath(folder, item.caption), item.isFolder});
    if (items.empty()) items.push_back({folder, true});
    uint64_t files = 0;
    uint64_t bytes = 0;
    qel::BatchWalk::CountBatch(items, decrypting, files, bytes);
    if (qel::BatchNeedsProgress(files, bytes))
        m_browser.progressWindow()->Open(files, decrypting ? qel::ProgressKind::Decrypt : qel::ProgressKind::Encrypt);
}

std::vector<qel::BatchWalk::Item> BatchCommands::Targets(const QString& folder) const {
    const QList<FileBrowser::SelectedItem> items = m_browser.selectedItems();
    if (items.isEmpty()) return {{folder, true}};
    std::vector<qel::BatchWalk::Item> targets;
    for (const FileBrowser::SelectedItem& item : items) {
        const QString path = qel::JoinPath(folder, item.caption);
        // A link is never followed: what it points at is not in this folder.
        if (item.isFolder && qel::IsSymbolicLink(path)) continue;
        targets.push_back({path, item.isFolder});
    }
    return targets;
}

namespace {

// Counts the batch on the worker and opens the progress window when it is
// many files or many bytes; only encrypted files count for the commands
// that read them (Decrypt, Re-encrypt).
void PrepareJobProgress(BatchJob& job, const std::vector<qel::BatchWalk::Item>& targets, qel::ProgressKind kind) {
    uint64_t files = 0;
    uint64_t bytes = 0;
    qel::BatchWalk::CountBatch(targets, kind != qel::ProgressKind::Encrypt, files, bytes);
    if (qel::BatchNeedsProgress(files, bytes)) job.OpenProgress(files, kind);
}

} // namespace

void BatchCommands::EndEncryptOrDecrypt(const BatchJob& job, const BatchJob::Outcome& outcome,
                                        TSuspendFolderMonitoring& suspend, TfraFileList* page, bool hadSelection) {
    if (!outcome.failure) {
        if (hadSelection && page) page->currentView()->clearSelection();
        Finish(suspend);
        TellInterruptedWork(job);
    } else if (outcome.stopped) {
        // Stopped by the user: nothing to report, but the list shows what
        // was done.
        TellInterruptedWork(job);
        suspend.release();
        if (!m_exiting) m_browser.Refresh(true);
    } else {
        TellInterruptedWork(job);
        Fail(*outcome.failure);
    }
}

void BatchCommands::Finish(TSuspendFolderMonitoring& suspend) {
    m_browser.progressWindow()->Close();
    suspend.release();
    m_browser.Refresh(true);
}

void BatchCommands::TellInterruptedWork(const qel::FileOpsHost& host) {
    const QString text = host.interruptedWork.Text();
    if (!text.isEmpty()) m_window.statusBar()->showMessage(QString(text).replace(u'\n', QStringLiteral("; ")));
}

void BatchCommands::Fail(const qel_exception& e) {
    m_browser.progressWindow()->Close();
    if (e.code() != qel::syserr::kCancelled) m_window.ReportError(e.code(), e.message());
}

void BatchCommands::mitmEncryptClick() {
    if (busy() || FileJobLock::held()) return;
    QTreeWidgetItem* node = m_browser.selectedNode();
    if (!node || FolderTree::isCloud(node)) return;
    const QString folder = m_browser.selectedFolder();
    if (!ConfirmSystemFolder(&m_window, folder, "encrypt")) return;
    auto suspend = std::make_shared<TSuspendFolderMonitoring>(m_browser.activeList());
    m_browser.progressWindow()->Close();
    const std::vector<qel::BatchWalk::Item> targets = Targets(folder);
    const bool hadSelection = !m_browser.selectedItems().isEmpty();
    QPointer<TfraFileList> page = m_browser.activeList();
    const int shredMode = m_config.shredMode;
    StartJob(
        [folder, targets, shredMode](BatchJob& job) {
            // One shredder for the batch: its pattern buffers are prepared
            // once. The plaintexts wait in the queue so that the disk is
            // flushed once for many files before they go.
            qel::TShredFile shredder(1, shredMode);
            PrepareJobProgress(job, targets, qel::ProgressKind::Encrypt);
            // The queue counts the files done and hears Stop between them.
            qel::RemovalQueue queue(shredder, 1024, &job);
            try {
                // What a killed run left in the folder is finished first.
                qel::BatchWalk(job).FinishInterruptedWork(folder, &shredder);
                for (const qel::BatchWalk::Item& target : targets) {
                    job.CheckStop();
                    if (target.isFolder)
                        qel::BatchWalk(job).EncryptFolder(target.path, &shredder, &queue);
                    else
                        qel::FileProtection(job).EncryptWithLoadedKey(target.path, true, &shredder, &queue);
                }
                queue.Flush();
            } catch (const qel_exception&) {
                // The files done before the failure keep only their encrypted
                // form; a failure of this flush is the one reported instead.
                queue.Flush();
                throw;
            }
        },
        [this, suspend, page, hadSelection](BatchJob& job, const BatchJob::Outcome& outcome) {
            EndEncryptOrDecrypt(job, outcome, *suspend, page, hadSelection);
        });
}

void BatchCommands::mitmDecryptClick() {
    if (busy() || FileJobLock::held()) return;
    QTreeWidgetItem* node = m_browser.selectedNode();
    if (!node || FolderTree::isCloud(node)) return;
    auto suspend = std::make_shared<TSuspendFolderMonitoring>(m_browser.activeList());
    m_browser.progressWindow()->Close();
    const QString folder = m_browser.selectedFolder();
    const std::vector<qel::BatchWalk::Item> targets = Targets(folder);
    const bool hadSelection = !m_browser.selectedItems().isEmpty();
    QPointer<TfraFileList> page = m_browser.activeList();
    StartJob(
        [folder, targets](BatchJob& job) {
            PrepareJobProgress(job, targets, qel::ProgressKind::Decrypt);
            // The encrypted files wait in the queue so that the disk is
            // flushed once for many files before they go.
            qel::TShredFile deletion(0, 0);
            qel::RemovalQueue queue(deletion, 1024, &job);
            try {
                qel::BatchWalk(job).FinishInterruptedWork(folder);
                for (const qel::BatchWalk::Item& target : targets) {
                    job.CheckStop();
                    if (target.isFolder) {
                        qel::BatchWalk(job).DecryptFolder(target.path, &queue);
                    } else {
                        QString decrypted;
                        qel::FileProtection(job).DecryptWithKeyFallback(target.path, decrypted, nullptr, &queue);
                    }
                }
                queue.Flush();
            } catch (const qel_exception&) {
                // The files done before the failure keep only their plain
                // form; a failure of this flush is the one reported instead.
                queue.Flush();
                throw;
            }
        },
        [this, suspend, page, hadSelection](BatchJob& job, const BatchJob::Outcome& outcome) {
            EndEncryptOrDecrypt(job, outcome, *suspend, page, hadSelection);
        });
}

void BatchCommands::mitmReencryptClick() {
    if (busy() || FileJobLock::held()) return;
    QTreeWidgetItem* node = m_browser.selectedNode();
    if (!node || FolderTree::isCloud(node)) return;
    const QString folder = m_browser.selectedFolder();
    if (!ConfirmSystemFolder(&m_window, folder, "re-encrypt")) return;
    TfrmReencrypt dialog(m_config.fileFormat, &m_window);
    if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) return;
    const int format = dialog.targetFormat();
    // The new key, kept wiped with the object until the job ends.
    auto newKey = std::make_shared<qel::CryptoModule>(false);
    try {
        if (dialog.newKey()) dialog.OpenNewKey(*newKey);
        else if (format == 0) return; // nothing would change
    } catch (const qel_exception& e) {
        Fail(e);
        return;
    }
    const bool keyChanges = dialog.newKey();
    auto suspend = std::make_shared<TSuspendFolderMonitoring>(m_browser.activeList());
    m_browser.progressWindow()->Close();
    const std::vector<qel::BatchWalk::Item> targets = Targets(folder);
    const bool hadSelection = !m_browser.selectedItems().isEmpty();
    QPointer<TfraFileList> page = m_browser.activeList();
    auto counts = std::make_shared<std::pair<int, int>>(0, 0);
    StartJob(
        [targets, format, keyChanges, newKey, counts](BatchJob& job) {
            job.EnsureKeyLoaded();
            qel::CryptoModule to(keyChanges ? *newKey : job.loadedKey());
            newKey->ZeroizeCipherKey();
            to.SetAppendEDC(false);
            qel::Reencryption reencryption(job, job.loadedKey(), to);
            if (format != 0)
                to.SetFileFormat(uint32_t(format));
            else
                reencryption.KeepEachFilesFormat();
            PrepareJobProgress(job, targets, qel::ProgressKind::Reencrypt);
            try {
                reencryption.Run(targets);
            } catch (const qel_exception&) {
                *counts = {reencryption.reencrypted(), reencryption.alreadyDone()};
                throw;
            }
            *counts = {reencryption.reencrypted(), reencryption.alreadyDone()};
        },
        [this, suspend, page, hadSelection, counts](BatchJob& job, const BatchJob::Outcome& outcome) {
            EndEncryptOrDecrypt(job, outcome, *suspend, page, hadSelection);
            if (!outcome.failure || outcome.stopped)
                m_window.statusBar()->showMessage(
                    QStringLiteral("%1 file(s) re-encrypted, %2 already done").arg(counts->first).arg(counts->second));
        });
}

void BatchCommands::mitmDecryptFilenamesClick() {
    if (busy() || FileJobLock::held()) return;
    QTreeWidgetItem* node = m_browser.selectedNode();
    if (!node || FolderTree::isCloud(node)) return;
    try {
        TWaitCursor wait;
        TSuspendFolderMonitoring suspend(m_browser.activeList());
        // Opened for the count only: renaming never advances it, so it never
        // shows.
        PrepareProgress(true);
        WindowHost host(m_browser.keys(), m_config);
        qel::DecryptNamesInFolder(host, m_browser.selectedFolder());
        Finish(suspend);
    } catch (const qel_exception& e) {
        Fail(e);
    }
}

namespace {
QString Count(size_t n, const char* one, const char* many) {
    return n == 1 ? QStringLiteral("1 %1").arg(QLatin1String(one)) : QStringLiteral("%1 %2").arg(n).arg(QLatin1String(many));
}
} // namespace

bool BatchCommands::ConfirmDelete(QWidget* owner, bool wholeFolder, const QString& folderCaption,
                                  const QString& folderPath, size_t files, size_t folders, const QString& firstName) {
    QString caption;
    QString text;
    if (wholeFolder) {
        caption = QStringLiteral("Confirm Folder Delete");
        text = QStringLiteral("Are you sure you want to remove the folder '%1' and all its contents?").arg(folderCaption);
        // Nothing selected takes the folder on show: said plainly, with
        // what it holds.
        if (!folderPath.isEmpty())
            text += QStringLiteral("\n\nNothing is selected, so the whole folder goes:\n%1\nand everything in it: %2 "
                                   "and %3.")
                        .arg(folderPath, Count(files, "file", "files"), Count(folders, "folder", "folders"));
    } else if (files + folders < 2) {
        caption = QStringLiteral("Confirm File Delete");
        text = QStringLiteral("Are you sure you want to permanently delete '%1'?").arg(firstName);
    } else {
        caption = QStringLiteral("Confirm Multiple File Delete");
        text = QStringLiteral("Are you sure you want to permanently delete these items?");
    }
    // Enter never deletes.
    return DialogSeam::messageBox(owner, DialogSeam::Icon::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) == QMessageBox::Yes;
}

void BatchCommands::mitmDeleteClick() {
    if (busy() || FileJobLock::held()) return;
    QTreeWidgetItem* node = m_browser.selectedNode();
    if (!node) return;
    if (FolderTree::isCloud(node)) {
        m_browser.cloud()->DeleteCloudItems(node, m_browser.selectedItems());
        m_browser.UpdateCommandState();
        return;
    }
    const QString folder = m_browser.selectedFolder();
    const QList<FileBrowser::SelectedItem> items = m_browser.selectedItems();
    const bool wholeFolder = items.isEmpty();
    // A volume's root is never removed itself.
    if (wholeFolder && FolderTree::isRoot(node)) return;
    auto suspend = std::make_shared<TSuspendFolderMonitoring>(m_browser.activeList());
    // The selection is what the question names, so it is also what goes,
    // wherever the keyboard focus is.
    std::vector<qel::DeleteEntry> selection;
    for (const FileBrowser::SelectedItem& item : items)
        selection.push_back({item.caption, item.isFolder});
    // A tree folder reached through a link: the link goes, never what it
    // points at.
    const bool folderIsLink = wholeFolder && qel::IsSymbolicLink(folder);
    const QString caption = FolderTree::caption(node);
    const QString firstName = wholeFolder ? QString() : items.constFirst().caption;
    const int deletionMode = m_config.deletionMode;
    const int shredMode = m_config.shredMode;
    QWidget* owner = &m_window;

    StartJob(
        [=](BatchJob& job) {
            const std::vector<qel::DeleteEntry> entries =
                folderIsLink ? std::vector<qel::DeleteEntry>{} : qel::CollectDeleteEntries(folder, selection);
            const size_t folders = size_t(std::count_if(entries.begin(), entries.end(),
                                                        [](const qel::DeleteEntry& e) { return e.isFolder; }));
            if (!job.Ask([&] {
                    return ConfirmDelete(owner, wholeFolder, caption, folderIsLink ? QString() : folder,
                                         entries.size() - folders, folders, firstName);
                }))
                throw qel_exception(qel::syserr::kCancelled, "Delete");
            job.OpenProgress(entries.size(), qel::ProgressKind::Delete);
            qel::TShredFile shredder(deletionMode, shredMode);
            qel::RemoveCollectedEntries(folder, entries, shredder, [&job] {
                job.StepProgress(1);
                job.CheckStop();
            });
            if (wholeFolder &&
                (folderIsLink ? ::unlink(qel::NativePath(folder).constData()) != 0 : !qel::RemoveFolder(folder))) {
                const int error = errno;
                throw qel_exception::FromErrno(error, QStringLiteral("Cannot delete folder '%1'").arg(folder));
            }
        },
        [this, suspend, folder, wholeFolder](BatchJob&, const BatchJob::Outcome& outcome) {
            if (!outcome.failure) {
                if (wholeFolder)
                    ForgetDeletedFolder(folder);
                else if (!m_exiting) {
                    // Listed again, so that deleted folders also leave the tree.
                    suspend->release();
                    m_browser.Refresh(true);
                }
                return;
            }
            const uint32_t code = outcome.failure->code();
            if (!outcome.stopped && code == qel::syserr::kCancelled) return;
            if (!outcome.stopped) m_window.ReportError(code, outcome.failure->message());
            // The list shows what is left.
            if ((outcome.stopped || code == 2 || code == 32 || code == 33 || code == 1026) && !m_exiting) {
                suspend->release();
                m_browser.Refresh(true);
            }
        });
}

void BatchCommands::ForgetDeletedFolder(const QString& folder) {
    // Roots are never removed, so the node has a parent. The user may have
    // browsed elsewhere while the job ran: the selection moves only when it
    // was on the folder or below it. Listing the node that takes the
    // selection may already drop the stale node (the parent's listing
    // does); whatever is left of it goes after.
    QTreeWidget* tree = m_browser.tree()->tree();
    QTreeWidgetItem* node = m_browser.tree()->FindNodeForPath(folder);
    if (!node || !node->parent()) return;
    QTreeWidgetItem* parent = node->parent();
    const QString caption = FolderTree::caption(node);
    bool selectedInside = false;
    for (QTreeWidgetItem* at = tree->currentItem(); at; at = at->parent())
        selectedInside = selectedInside || at == node;
    if (selectedInside) {
        const int index = parent->indexOfChild(node);
        tree->setCurrentItem(index > 0 ? parent->child(index - 1) : parent);
    }
    if (QTreeWidgetItem* stale = m_browser.tree()->childNamed(parent, caption)) delete stale;
}
