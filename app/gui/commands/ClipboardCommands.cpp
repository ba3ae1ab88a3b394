#include "gui/commands/ClipboardCommands.h"
#include "core/NativeName.h"
#include "gui/window/FileJobLock.h"

#include "gui/commands/BatchJob.h"
#include "gui/commands/ProgressWindow.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/browser/DroppedFiles.h"
#include "gui/browser/FavoriteFolders.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FolderTree.h"
#include "gui/browser/TSuspendFolderMonitoring.h"
#include "gui/window/TWaitCursor.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/TfrmCopyProgress.h"
#include "core/DebugLog.h"
#include "core/QelException.h"
#include "fileops/Deletion.h"
#include "fileops/FileProtection.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/TShredFile.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QAction>
#include <QCoreApplication>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QSet>
#include <QTreeWidget>

#include <sys/stat.h>

#include <optional>

namespace {

// The shell's code for "the directory name is invalid".
constexpr uint32_t kDirectoryInvalid = 267;
// The system's "not supported", for a cloud paste while no cloud client is
// there.
constexpr uint32_t kNotSupported = 50;

bool SameDevice(const QString& a, const QString& b) {
    struct stat sa {
    }, sb{};
    if (::stat(qel::NativePath(a).constData(), &sa) != 0 || ::stat(qel::NativePath(b).constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev;
}

bool IsCloudPath(const QString& path) {
    return path.startsWith(FolderTree::kCloudPrefix);
}

} // namespace

ClipboardCommands::ClipboardCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config) {
    setObjectName(QStringLiteral("ClipboardCommands"));
    sameVolume = SameDevice;
    shiftHeld = [] { return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier); };

    CofferCommands* commands = window.commands();
    const auto on = [this, commands](const char* name, auto handler) {
        connect(commands->action(QLatin1String(name)), &QAction::triggered, this, handler);
    };
    on("mitmCut", [this] { mitmCutCopyClick(true); });
    on("pmitmCut", [this] { mitmCutCopyClick(true); });
    on("mitmCopy", [this] { mitmCutCopyClick(false); });
    on("pmitmCopy", [this] { mitmCutCopyClick(false); });
    on("mitmPaste", [this] { mitmPasteClick(); });
    on("pmitmPaste", [this] { mitmPasteClick(); });
    connect(commands->mnuQuickPaste, &QMenu::triggered, this, &ClipboardCommands::mitmQuickPasteClick);
    connect(commands->mnuAutoEncryptFolder, &QMenu::triggered, this,
            &ClipboardCommands::mitmSendToAutoEncryptFolderClick);

    FolderTree* tree = browser.tree();
    connect(tree, &FolderTree::dropped, this,
            [this, tree](QTreeWidgetItem* target, const QList<QUrl>& urls, bool ctrl) {
                const QString folder = tree->NodePath(target);
                if (!DropFiles(urls, folder, ctrl)) return;
                // The paste may have changed the tree: the node is looked up again.
                QTreeWidgetItem* node = tree->FindNodeForPath(folder);
                if (node && node->isExpanded()) tree->AddMissingChildren(node);
            });
    connect(browser.tabs(), &FileTabs::listDropped, this,
            [this](const QString& target, const QList<QUrl>& urls, bool ctrl, bool) { DropFiles(urls, target, ctrl); });
    connect(browser.tabs(), &FileTabs::tabDropped, this, [this](int index, const QList<QUrl>& urls, bool ctrl) {
        QPointer<TfraFileList> page = m_browser.tabs()->frame(index);
        if (DropFiles(urls, page->folder(), ctrl) && page) page->needsRefresh = true;
    });
    connect(browser.favorites(), &FavoriteFolders::filesDropped, this,
            [this](const QString& folder, const QList<QUrl>& urls, bool ctrl) { DropFiles(urls, folder, ctrl); });
    connect(&window, &TfrmCoffer::programEnded, this, &ClipboardCommands::programEnded);
}

ClipboardCommands::~ClipboardCommands() = default;

void ClipboardCommands::programEnded() {
    // The loop that waits for the job may be the one the exit ran in; the
    // job stops so that the wait ends, and asks nothing more.
    m_exiting = true;
    if (m_runningJob) m_runningJob->cancel();
    if (m_runningWork) m_runningWork->RequestStop();
}

QStringList ClipboardCommands::names() const {
    QStringList list;
    for (const Item& item : m_items)
        list.append(item.name);
    return list;
}

void ClipboardCommands::clearClipboard() {
    showCutState(false);
    m_cutFlag = false;
    m_sourceFolder.clear();
    m_items.clear();
}

void ClipboardCommands::showCutState(bool cut) {
    FileTabs* tabs = m_browser.tabs();
    FolderTree* tree = m_browser.tree();
    if (!cut) {
        if (m_markedFolder.isEmpty()) return;
        for (int i = 0; i < tabs->count(); ++i)
            tabs->frame(i)->model()->setCutItems(QString(), {});
        if (QTreeWidgetItem* node = tree->FindNodeForPath(m_markedFolder)) node->setData(0, Qt::ForegroundRole, {});
        m_markedFolder.clear();
        return;
    }
    if (m_sourceFolder.isEmpty()) return;
    m_markedFolder = m_sourceFolder;
    if (m_items.isEmpty()) {
        if (QTreeWidgetItem* node = tree->FindNodeForPath(m_sourceFolder))
            node->setForeground(0, QGuiApplication::palette().brush(QPalette::Disabled, QPalette::Text));
        return;
    }
    QSet<QString> cutNames;
    for (const Item& item : m_items)
        cutNames.insert(item.name);
    for (int i = 0; i < tabs->count(); ++i)
        tabs->frame(i)->model()->setCutItems(m_sourceFolder, cutNames);
}

void ClipboardCommands::mitmCutCopyClick(bool cut) {
    clearClipboard();
    m_cutFlag = cut;
    if (!m_browser.selectedNode()) return;
    m_sourceFolder = m_browser.selectedFolder();
    const QList<FileBrowser::SelectedItem> selected = m_browser.selectedItems();
    if (m_browser.listIsActiveControl() && !selected.isEmpty()) {
        TWaitCursor wait;
        for (const FileBrowser::SelectedItem& item : selected)
            m_items.append({item.caption, item.isFolder});
    }
    showCutState(cut);
    m_browser.UpdateCommandState();
}

void ClipboardCommands::mitmPasteClick() {
    if (!m_browser.selectedNode() || m_sourceFolder.isEmpty()) return;
    const QString target = m_browser.selectedFolder();
    if (PasteFiles(m_sourceFolder, target)) RememberQuickPaste(target);
}

void ClipboardCommands::mitmQuickPasteClick(QAction* item) {
    if (FileJobLock::held()) return;
    const QString target = item->text();
    // Quick Paste always copies, whatever the clipboard held.
    mitmCutCopyClick(false);
    if (m_sourceFolder.isEmpty()) return;
    if (PasteFiles(m_sourceFolder, target)) RememberQuickPaste(target);
}

void ClipboardCommands::mitmSendToAutoEncryptFolderClick(QAction* item) {
    if (FileJobLock::held()) return;
    const QString target = item->data().toString().isEmpty() ? item->text() : item->data().toString();
    mitmCutCopyClick(false);
    if (!m_sourceFolder.isEmpty()) PasteFiles(m_sourceFolder, target);
}

void ClipboardCommands::RememberQuickPaste(const QString& targetFolder) {
    CofferCommands* commands = m_window.commands();
    QStringList folders = commands->quickPasteFolders();
    const qsizetype at = folders.indexOf(targetFolder);
    if (at == 0) return;
    if (at > 0) folders.removeAt(at);
    folders.prepend(targetFolder);
    while (folders.size() > qel::CofferConfig::kQuickPasteCount)
        folders.removeLast();
    const QList<QAction*> items = commands->mnuQuickPaste->actions();
    for (qsizetype i = 0; i < folders.size(); ++i) {
        if (i < items.size())
            items[i]->setText(folders[i]);
        else
            commands->addQuickPasteFolder(folders[i]);
    }
}

bool ClipboardCommands::DropFiles(const QList<QUrl>& urls, const QString& targetFolder, bool ctrl) {
    if (FileJobLock::held()) return false;
    const QString source = DroppedFiles::SourceFolder(urls);
    if (source.isEmpty() || !DroppedFiles::CanDropInto(targetFolder, urls)) return false;
    bool move =
        IsCloudPath(source) == IsCloudPath(targetFolder) && (IsCloudPath(source) || sameVolume(source, targetFolder));
    if (ctrl) move = !move;
    // What was dropped becomes the clipboard's content, as Cut or Copy of
    // the same entries would make it.
    clearClipboard();
    m_cutFlag = move;
    m_sourceFolder = source;
    for (const QString& name : DroppedFiles::Names(urls)) {
        const QFileInfo info(source + u'/' + name);
        m_items.append({name, info.isDir() && !info.isSymLink()});
    }
    const bool done = PasteFiles(source, targetFolder);
    if (done) RememberQuickPaste(targetFolder);
    return done;
}

bool ClipboardCommands::PasteFiles(const QString& sourceFolder, const QString& targetFolder) {
    // Files a batch job is working on are left to it.
    if (FileJobLock::held()) return false;
    ProgressWindow* progress = m_browser.progressWindow();
    bool done = false;
    // Copies: the members change when the paste ends.
    const QList<Item> items = m_items;
    const bool cut = m_cutFlag;
    {
        TWaitCursor wait;
        TSuspendFolderMonitoring suspend(m_browser.activeList());
        try {
            if (IsCloudPath(sourceFolder) || IsCloudPath(targetFolder)) {
                if (!pasteToOrFromCloud) throw qel_exception(kNotSupported, QStringLiteral("Failure pasting files"));
                pasteToOrFromCloud(sourceFolder, targetFolder, cut, names());
            } else {
                if (!QFileInfo(targetFolder).isDir())
                    throw qel_exception(kDirectoryInvalid, "Cannot paste to %s", qUtf8Printable(targetFolder));
                // A cut onto another volume while files are shredded: copy,
                // prove each copy equal, then shred the original.
                bool secure = cut && m_config.deletionMode == 1 && !(shiftHeld && shiftHeld()) &&
                              !sameVolume(sourceFolder, targetFolder);
                QStringList sources;
                for (const Item& item : items)
                    sources.append(sourceFolder + u'/' + item.name);
                if (items.isEmpty()) sources.append(sourceFolder);
                const bool move = cut && !secure;
                qel::CopyJob job(move ? qel::CopyJob::Operation::Move : qel::CopyJob::Operation::Copy, sources,
                                 targetFolder);
                job.setRenameOnCollision(sourceFolder == targetFolder);
                job.setSyncWrites(secure);
                const qel::CopyJob::Outcome outcome =
                    runJob(job, move ? QStringLiteral("Moving Files...") : QStringLiteral("Copying Files..."));
                if (outcome == qel::CopyJob::Outcome::Failed) {
                    qel::DebugOutput(
                        QStringLiteral("Paste failed: %1 (%2)").arg(job.errorMessage()).arg(job.errorCode()));
                    throw qel_exception(job.errorCode(), QStringLiteral("Failure pasting files"));
                }
                // Stopped by the user: what arrived counts, but no original
                // is shredded for a copy that may be incomplete.
                if (outcome == qel::CopyJob::Outcome::Cancelled) secure = false;
                // The program is ending: what arrived stays, every original
                // stays too, and nothing more is asked or shown.
                if (m_exiting) throw qel_exception(qel::syserr::kCancelled, QString());
                bool stopped = false;
                if (secure) {
                    std::vector<qel::DeleteEntry> moved;
                    for (const Item& item : items)
                        moved.push_back({item.name, item.isFolder});
                    const int deletionMode = m_config.deletionMode, shredMode = m_config.shredMode;
                    stopped = !runAfterCopy([=, written = job.written()](BatchJob& work) {
                        const QString countedFolder = moved.empty() ? QFileInfo(sourceFolder).path() : sourceFolder;
                        const std::vector<qel::DeleteEntry> counted = qel::CollectDeleteEntries(
                            countedFolder,
                            moved.empty() ? std::vector<qel::DeleteEntry>{{QFileInfo(sourceFolder).fileName(), true}}
                                          : moved);
                        work.OpenProgress(counted.size(), qel::ProgressKind::DeleteOriginals);
                        qel::TShredFile shredder(deletionMode, shredMode);
                        qel::DeleteOriginalsOfMove(sourceFolder, targetFolder, moved, written, shredder, [&work] {
                            work.StepProgress(1);
                            work.CheckStop();
                        });
                    });
                }
                if (m_exiting) throw qel_exception(qel::syserr::kCancelled, QString());
                if (!stopped && !m_config.IsInAutoEncryptFolder(targetFolder) &&
                    m_config.IsInAutoEncryptFolder(sourceFolder))
                    runAfterCopy([written = job.written()](BatchJob& work) { DecryptPasted(work, written); });
            }
            // Tabs in the back that show the target, or the source of a
            // cut, are listed again when they come to the front.
            FileTabs* tabs = m_browser.tabs();
            for (int i = 0; i < tabs->count(); ++i) {
                TfraFileList* page = tabs->frame(i);
                if (page == tabs->ActiveFileList()) continue;
                if (page->folder() == targetFolder || (cut && !items.isEmpty() && page->folder() == sourceFolder))
                    page->needsRefresh = true;
            }
            if (cut) removeMovedNodes(sourceFolder);
            m_browser.Refresh(true);
            done = true;
        } catch (const qel_exception& e) {
            m_window.ReportError(e.code(), e.message());
        }
    }
    progress->Close();
    // A cut is pasted once; a copy stays for the next paste.
    if (cut) clearClipboard();
    m_browser.UpdateCommandState();
    return done;
}

void ClipboardCommands::removeMovedNodes(const QString& sourceFolder) {
    FolderTree* tree = m_browser.tree();
    FileTabs* tabs = m_browser.tabs();
    // Only folders that really left: a cancelled move, or originals kept
    // because their copies differ, keep their nodes.
    const auto remove = [tabs](QTreeWidgetItem* node) {
        for (QTreeWidgetItem* listed = tabs->lastListedNode(); listed; listed = listed->parent())
            if (listed == node) tabs->forgetLastListedNode();
        delete node;
    };
    QTreeWidgetItem* node = tree->FindNodeForPath(sourceFolder);
    if (!node) return;
    if (m_items.isEmpty()) {
        if (!QFileInfo::exists(sourceFolder)) remove(node);
        return;
    }
    for (const Item& item : m_items) {
        if (!item.isFolder) continue;
        QTreeWidgetItem* child = tree->childNamed(node, item.name);
        if (child && !QFileInfo::exists(sourceFolder + u'/' + item.name)) remove(child);
    }
}

bool ClipboardCommands::runAfterCopy(std::function<void(BatchJob&)> work) {
    ProgressWindow* progress = m_browser.progressWindow();
    const FileJobLock::Hold lock;
    m_browser.UpdateCommandState();
    BatchJob job(m_browser.keys(), m_config);
    progress->Follow(job);
    std::optional<BatchJob::Outcome> outcome;
    m_runningWork = &job;
    job.Start(std::move(work), [&outcome](const BatchJob::Outcome& ended) { outcome = ended; });
    // As the copy's wait: events are processed here rather than in an event
    // loop, which the application's exit would end at once.
    while (!outcome)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    m_runningWork = nullptr;
    progress->Close();
    if (outcome->stopped) return false;
    if (outcome->failure) throw *outcome->failure;
    return true;
}

void ClipboardCommands::DecryptPasted(BatchJob& job, const QList<qel::WrittenEntry>& written) {
    // Only what the paste brought: files that were in the target before, or
    // that the user chose to keep there, are not the paste's to decrypt. A
    // folder here was moved whole, so all of it came with the paste.
    QStringList files;
    for (const qel::WrittenEntry& entry : written) {
        const QString& path = entry.copy;
        const QFileInfo info(path);
        if (info.isSymLink()) continue;
        if (info.isDir()) {
            QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString file = it.next();
                if (qel::IsEncryptedFile(file)) files.append(file);
            }
        } else if (qel::IsEncryptedFile(path)) {
            files.append(path);
        }
    }
    if (files.isEmpty()) return;
    job.OpenProgress(uint64_t(files.size()), qel::ProgressKind::Decrypt);
    qel::FileProtection protection(job);
    for (const QString& file : files) {
        job.CheckStop();
        if (!QFileInfo::exists(file)) continue;
        QString decrypted;
        protection.DecryptWithKeyFallback(file, decrypted);
    }
}

qel::CopyJob::Outcome ClipboardCommands::runJob(qel::CopyJob& job, const QString& title) {
    TfrmCopyProgress progress(title, &m_window);
    progress.setWindowModality(Qt::ApplicationModal);
    // The worker's reports cross to this thread queued; the dialog is their
    // context, so none arrives after it is gone.
    job.onProgress = [&progress](const qel::CopyJob::Progress& p) {
        QMetaObject::invokeMethod(
            &progress, [&progress, p] { progress.setProgress(p); }, Qt::QueuedConnection);
    };
    // Wakes the wait below.
    job.onFinished = [&progress] {
        QMetaObject::invokeMethod(
            &progress, [] {}, Qt::QueuedConnection);
    };
    job.askCollision = [this, &progress, &job](const QString& existing) {
        qel::CopyJob::Collision answer = qel::CopyJob::Collision::Stop;
        if (job.cancelRequested()) return answer;
        QMetaObject::invokeMethod(
            &progress,
            [&] {
                if (job.cancelRequested()) return;
                // The progress window is not to pop up over the question.
                const bool waiting = progress.showTimer()->isActive();
                progress.showTimer()->stop();
                answer = askCollision(existing, progress.isVisible() ? static_cast<QWidget*>(&progress) : &m_window);
                if (waiting && !job.cancelRequested()) progress.showTimer()->start();
            },
            Qt::BlockingQueuedConnection);
        // Stopped while the question was open (the program's end).
        return job.cancelRequested() ? qel::CopyJob::Collision::Stop : answer;
    };
    connect(&progress, &TfrmCopyProgress::cancelClicked, &progress, [&job] { job.cancel(); });
    connect(progress.showTimer(), &QTimer::timeout, &progress, [&] {
        if (!job.cancelRequested()) progress.show();
    });
    m_runningJob = &job;
    progress.showTimer()->start();
    job.start();
    // Until the window shows, no user input reaches the program; once it
    // shows, it is modal and takes the input itself (Cancel). The wait
    // processes events itself rather than running an event loop: after the
    // application's exit every event loop returns at once, and the worker
    // may still need this thread to answer a question.
    while (!job.isFinished())
        QCoreApplication::processEvents(
            QEventLoop::WaitForMoreEvents |
            (progress.isVisible() ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents));
    m_runningJob = nullptr;
    job.wait();
    progress.showTimer()->stop();
    progress.hide();
    return job.outcome();
}

qel::CopyJob::Collision ClipboardCommands::askCollision(const QString& existing, QWidget* owner) {
    const QFileInfo info(existing);
    const QString text = QStringLiteral("The folder '%1' already contains a file named '%2'.\n\nWould you like to "
                                        "replace the existing file?")
                             .arg(info.path(), info.fileName());
    switch (DialogSeam::messageBox(owner, DialogSeam::Icon::Question, QStringLiteral("Confirm File Replace"), text,
                                   QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No | QMessageBox::NoToAll |
                                       QMessageBox::Cancel,
                                   QMessageBox::No)) {
    case QMessageBox::Yes:
        return qel::CopyJob::Collision::Replace;
    case QMessageBox::YesToAll:
        return qel::CopyJob::Collision::ReplaceAll;
    case QMessageBox::No:
        return qel::CopyJob::Collision::Skip;
    case QMessageBox::NoToAll:
        return qel::CopyJob::Collision::SkipAll;
    default:
        return qel::CopyJob::Collision::Stop;
    }
}
