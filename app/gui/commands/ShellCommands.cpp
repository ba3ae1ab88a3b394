/*
 * Carries out the window's file and shell commands, each one a slot connected by name to a menu or
 * popup action in the constructor. Handlers read the current node, folder and selection from
 * FileBrowser and show their dialogs through DialogSeam. They turn a thrown qel_exception into the
 * window's error report. The search and help windows are each created on first use, reused, and
 * deleted when closed. Network mounts run gio without waiting, and networkCommandFinished is
 * emitted when gio ends, fails to start or cannot be found.
 */
#include "gui/commands/ShellCommands.h"
#include "gui/window/TfrmHelp.h"
#include "gui/window/FileJobLock.h"
#include "core/PathText.h"

#include "gui/cloud/CloudFolder.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/browser/DriveNode.h"
#include "gui/browser/FavoriteFolders.h"
#include "gui/browser/FileTabs.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FolderTree.h"
#include "gui/keys/KeyService.h"
#include "gui/browser/MountedVolumes.h"
#include "gui/commands/ShellHelpers.h"
#include "gui/browser/TSuspendFolderMonitoring.h"
#include "gui/window/TWaitCursor.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/TfrmConnectNetworkDrive.h"
#include "gui/commands/TfrmCreateDirectory.h"
#include "gui/commands/TfrmDisconnectNetworkDrive.h"
#include "gui/commands/TfrmOpenWith.h"
#include "gui/commands/TfrmOptions.h"
#include "gui/commands/TfrmSearch.h"
#include "core/DebugLog.h"
#include "core/QelException.h"
#include "fileops/FolderEnumerator.h"
#include "platform/DesktopApplications.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QAbstractItemView>
#include <QAction>
#include <QScrollBar>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>

namespace {

// The provider's own failure, whose text comes with it.
constexpr uint32_t kExtendedError = 1208;
constexpr qint64 kMillisecondsPerMinute = 60000;

// Message boxes use the application's display name as their caption.
QString Title() {
    return QGuiApplication::applicationDisplayName();
}

// A folder the program can start something in: the selected one when it
// is a local folder that exists.
QString LocalFolder(const QString& folder) {
    // An empty path, a file, a missing path, or anything QFileInfo does not see as a directory
    // gives an empty string, so callers can fall back to the home folder.
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

} // namespace

// The help folder is resolved from the executable's own directory, one level up and then into
// share/drovanix, so it moves with the installed program.
ShellCommands::ShellCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config),
      m_helpFolder(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../share/drovanix"))) {
    // The browser is the QObject parent, so this object is destroyed with it.
    setObjectName(QStringLiteral("ShellCommands"));
    CofferCommands* commands = window.commands();
    // Looks the action up by name, connects its triggered signal to the handler and returns the
    // action, so the list below can connect and enable each one in a single step.
    const auto on = [this, commands](const char* name, void (ShellCommands::*handler)()) {
        QAction* action = commands->action(QLatin1String(name));
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    // The names with and without the leading p share one handler, so both copies of a command run
    // the same code.
    on("mitmRename", &ShellCommands::mitmRenameClick);
    on("pmitmRename", &ShellCommands::mitmRenameClick);
    on("mitmProperties", &ShellCommands::mitmPropertiesClick);
    on("pmitmProperties", &ShellCommands::mitmPropertiesClick);
    on("mitmCreateDirectory", &ShellCommands::mitmCreateDirectoryClick);
    on("pmitmCreateDirectory", &ShellCommands::mitmCreateDirectoryClick);
    on("pmitmOpenWith", &ShellCommands::mitmOpenWithClick);
    // The check mark starts from the same rule HiddenFilesShown applies, so the first toggle in
    // mitmShowHiddenClick flips what the user sees.
    commands->action(QStringLiteral("mitmShowHidden"))->setChecked(m_config.showHiddenFiles && !m_config.hideNoNameFiles);
    // F4 edits: the selected file with a program the user chooses.
    if (QAction* openWith = commands->action(QStringLiteral("pmitmOpenWith"))) {
        openWith->setShortcut(QKeySequence(Qt::Key_F4));
        // Adding the action to the main window lets its F4 shortcut fire from anywhere in the
        // window, not only while a menu that holds it is shown.
        m_window.addAction(openWith);
    }
    on("pmitmSendToDesktop", &ShellCommands::mitmSendToDesktopClick);
    on("pmitmSendToFavoriteFolders", &ShellCommands::mitmSendToFavoriteFoldersClick);

    // The commands that are always there.
    for (QAction* action : {
             // Each on() call connects its action and yields it, and the loop then enables every
             // action in the list.
             on("mitmRun", &ShellCommands::mitmRunClick),
             on("pmitmRun", &ShellCommands::mitmRunClick),
             on("mitmSelectAll", &ShellCommands::mitmSelectAllClick),
             on("mitmQuickFilter", &ShellCommands::mitmQuickFilterClick),
             on("mitmShowHidden", &ShellCommands::mitmShowHiddenClick),
             on("mitmView", &ShellCommands::mitmViewClick),
             on("mitmSearch", &ShellCommands::mitmSearchClick),
             on("btnSearch", &ShellCommands::mitmSearchClick),
             on("mitmOptions", &ShellCommands::mitmOptionsClick),
             on("btnOptions", &ShellCommands::mitmOptionsClick),
             on("mitmConnectNetworkDrive", &ShellCommands::mitmConnectNetworkDriveClick),
             on("mitmDisconnectNetworkDrive", &ShellCommands::mitmDisconnectNetworkDriveClick),
             on("mitmFormatDrive", &ShellCommands::mitmFormatDriveClick),
             on("mitmCofferHelp", &ShellCommands::mitmCofferHelpClick),
         })
        action->setEnabled(true);
}

void ShellCommands::mitmRenameClick() {
    // Renaming is refused while a file job holds the lock. From the tree, only a node flagged
    // editable is opened for in-place editing.
    if (FileJobLock::held()) return;
    if (m_browser.treeIsActiveControl()) {
        QTreeWidgetItem* node = m_browser.selectedNode();
        if (node && (node->flags() & Qt::ItemIsEditable)) m_browser.tree()->tree()->editItem(node, 0);
        return;
    }
    TfraFileList* page = m_browser.activeList();
    // The list must also be the focused control, so a selection left in an unfocused list is not
    // renamed. Exactly one selected row is required.
    if (!page || !m_browser.listIsActiveControl()) return;
    const QList<int> rows = page->selectedRows();
    if (rows.size() != 1) return;
    QAbstractItemView* view = page->currentView();
    const QModelIndex index = page->model()->index(rows.first(), 0);
    view->setCurrentIndex(index);
    view->edit(index);
}

void ShellCommands::mitmQuickFilterClick() {
    if (TfraFileList* page = m_browser.activeList()) page->showQuickFilter();
}

namespace {
// Hidden files as a Linux user means them: the dot files, which the "no
// name" rule hides as well as the hidden one.
bool HiddenFilesShown(const qel::CofferConfig& config) { return config.showHiddenFiles && !config.hideNoNameFiles; }
} // namespace

void ShellCommands::mitmShowHiddenClick() {
    // Both flags are written together, so the config always ends in one of the two states
    // HiddenFilesShown tells apart. For example, showHiddenFiles true with hideNoNameFiles true
    // reads as hidden, so the click sets show to true and then hideNoNameFiles to false. The
    // browser is then refreshed so the lists follow the new flags.
    const bool show = !HiddenFilesShown(m_config);
    m_config.showHiddenFiles = show;
    m_config.hideNoNameFiles = !show;
    m_window.commands()->action(QStringLiteral("mitmShowHidden"))->setChecked(show);
    m_browser.Refresh(true);
}

void ShellCommands::mitmViewClick() {
    // The selected file, opened as a double-click opens it.
    TfraFileList* page = m_browser.activeList();
    if (!page || !m_browser.listIsActiveControl()) return;
    const QList<int> rows = page->selectedRows();
    // Emitting the page's own rowActivated reuses the double-click path. With zero rows or several
    // rows nothing happens.
    if (rows.size() == 1) emit page->rowActivated(rows.first());
}

void ShellCommands::mitmPropertiesClick() {
    try {
        // Cloud nodes and a missing node are ignored. The branches below depend on where the focus
        // is and on how many items are selected.
        QTreeWidgetItem* node = m_browser.selectedNode();
        if (!node || FolderTree::isCloud(node)) return;
        const QString folder = m_browser.selectedFolder();
        const QList<FileBrowser::SelectedItem> items = m_browser.selectedItems();
        if (m_browser.treeIsActiveControl() || items.isEmpty()) {
            // Nothing selected in the list: the folder itself, as from the
            // tree, rather than a command that does nothing.
            ShellHelpers::ShellExecuteVerb(QStringLiteral("properties"), QString(), folder, QString());
        } else if (items.size() == 1 && !items.first().decryptedName.isEmpty()) {
            // The desktop's own window would show only the encrypted name.
            ShellHelpers::ShowPropertiesOfItems(folder, {items.first().caption}, &m_window,
                                                items.first().decryptedName);
        } else if (items.size() == 1) {
            // A single item without a decrypted name goes to the desktop's properties verb, given
            // its full joined path.
            ShellHelpers::ShellExecuteVerb(QStringLiteral("properties"), folder, qel::JoinPath(folder, items.first().caption),
                                           QString());
        } else {
            // With several items, only their captions are collected, and the folder is passed once
            // for the combined window.
            QStringList names;
            for (const auto& item : items)
                names.append(item.caption);
            ShellHelpers::ShowPropertiesOfItems(folder, names, &m_window);
        }
    } catch (const qel_exception& e) {
        // Any qel_exception raised by the helpers is reported by the window instead of escaping
        // the slot.
        m_window.ReportError(e.code(), e.message());
    }
}

void ShellCommands::mitmRunClick() {
    try {
        const QString folder = m_browser.selectedFolder();
        QString text = folder;
        const QList<FileBrowser::SelectedItem> items = m_browser.selectedItems();
        // The dialog is prefilled as follows. With the list focused and something selected, a
        // folder is offered by its full path and a file by its bare caption. Otherwise the
        // selected folder's path is offered.
        if (m_browser.listIsActiveControl() && !items.isEmpty())
            text = items.first().isFolder ? qel::JoinPath(folder, items.first().caption) : items.first().caption;
        // TfrmCreateDirectory serves here as a one-line prompt titled Run.
        TfrmCreateDirectory dialog(QStringLiteral("Run"), text, &m_window);
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) return;
        QString command = dialog.text();
        // Blank or whitespace-only input ends the command without running anything.
        if (command.trimmed().isEmpty()) return;
        QString workingFolder = LocalFolder(folder);
        // Without a folder of our own, relative text means the user's home,
        // not wherever the program was started.
        if (workingFolder.isEmpty()) workingFolder = QDir::homePath();
        // The selected file offered by its name and run as it stands is that
        // file, not a program of the same name on the PATH.
        if (command == text && text != folder && !items.first().isFolder) command = qel::JoinPath(workingFolder, text);
        ShellHelpers::RunCommandLine(command, qel::JoinPath(workingFolder, QString()));
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
    }
}

void ShellCommands::mitmOpenWithClick() {
    try {
        QTreeWidgetItem* node = m_browser.selectedNode();
        // Only a single selected item that is not a folder, in a tree node that is not cloud, can
        // be opened with a chosen program.
        if (!node || FolderTree::isCloud(node)) return;
        const QList<FileBrowser::SelectedItem> items = m_browser.selectedItems();
        if (items.size() != 1 || items.first().isFolder) return;
        const QString file = qel::JoinPath(m_browser.selectedFolder(), items.first().caption);
        // An encrypted file is offered the programs of what it holds, under
        // the name it will have once decrypted.
        const bool encrypted = qel::IsEncryptedFile(file) && m_browser.openFileWith;
        // When the browser has no openFileWith handler, encrypted is false, and an encrypted file
        // is treated as an ordinary one under its stored name.
        const QString shown = encrypted ? qel::JoinPath(m_browser.selectedFolder(), m_browser.PlainNameOf(file)) : file;
        // The type is matched by extension only, because the decrypted name need not exist on disk
        // and an encrypted file's contents would not reveal its real type.
        const QString type = QMimeDatabase().mimeTypeForFile(shown, QMimeDatabase::MatchExtension).name();
        TfrmOpenWith dialog(shown, qel::DesktopApplications::FromEnvironment().ApplicationsFor(type), &m_window);
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) return;
        // An encrypted file goes back to the browser with the chosen arguments and working folder,
        // while a plain file is launched directly.
        if (encrypted)
            m_browser.openFileWith(file, dialog.arguments(), dialog.workingFolder());
        else
            qel::DesktopApplications::Launch(dialog.arguments(), dialog.workingFolder());
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
    }
}

void ShellCommands::mitmSearchClick() {
    // The window deletes itself when closed, so a later click builds a fresh one and connects its
    // signals again.
    if (!m_search) {
        m_search = new TfrmSearch(&m_window);
        m_search->setAttribute(Qt::WA_DeleteOnClose);
        // Its own window beside the main one, not a sheet over it.
        m_search->setWindowFlag(Qt::Window, true);
        connect(m_search, &TfrmSearch::openRequested, this, &ShellCommands::openSearchResult);
        connect(m_search, &TfrmSearch::showRequested, this, &ShellCommands::showSearchResult);
    }
    // The key provider is set on every open, since the active tab may have changed since the
    // window was made.
    m_search->setKeyProvider(m_browser.tabs()->keyProvider());
    QString folder = LocalFolder(m_browser.selectedFolder());
    if (folder.isEmpty()) folder = QDir::homePath();
    // The start folder is replaced only while no search is running, so reopening the window leaves
    // a running search alone.
    if (!m_search->searching()) m_search->setFolder(folder);
    // Include-hidden follows showHiddenFiles alone, not the combined rule used by the Show Hidden
    // toggle.
    m_search->setIncludeHidden(m_config.showHiddenFiles);
    m_search->show();
    m_search->raise();
    m_search->activateWindow();
}

TfrmSearch* ShellCommands::searchWindow() const {
    return m_search;
}

void ShellCommands::openSearchResult(const QString& path, bool isFolder) {
    // A folder result is shown in the browser, and the main window is raised only if ShowFolder
    // succeeded. A file result goes to the browser's openFile callback when one is set, and
    // otherwise nothing happens.
    if (isFolder) {
        if (m_browser.ShowFolder(path)) {
            m_window.raise();
            m_window.activateWindow();
        }
        return;
    }
    if (m_browser.openFile) m_browser.openFile(path);
}

void ShellCommands::showSearchResult(const QString& path) {
    // The path is split at its last slash. For example, "/etc/hosts" gives folder "/etc" and name
    // "hosts", "/hosts" has its slash at 0 and gives folder "/", and a path with no slash is
    // ignored.
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0 || !m_browser.ShowFolder(slash == 0 ? QStringLiteral("/") : path.left(slash))) return;
    if (TfraFileList* page = m_browser.activeList()) {
        const QString name = path.mid(slash + 1);
        // The name is passed to restoreViewState both in a list and on its own, with the list's
        // present scroll position. Whatever becomes current is then scrolled into view.
        page->restoreViewState({{name}, name, page->currentView()->verticalScrollBar()->value()});
        const QModelIndex current = page->currentView()->currentIndex();
        if (current.isValid()) page->currentView()->scrollTo(current);
        page->currentView()->setFocus();
    }
    m_window.raise();
    m_window.activateWindow();
}

void ShellCommands::mitmCreateDirectoryClick() {
    // Creating a folder is refused while a file job holds the lock, and when no tree node is
    // selected.
    if (FileJobLock::held()) return;
    try {
        QTreeWidgetItem* node = m_browser.selectedNode();
        if (!node) return;
        TfrmCreateDirectory dialog(QStringLiteral("Create Folder"), QString(), &m_window);
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) return;
        const QString name = dialog.text();
        if (name.trimmed().isEmpty()) return;
        TWaitCursor wait;
        if (FolderTree::isCloud(node)) {
            // A cloud folder is made one level at a time, so a name with either kind of slash is
            // refused before anything is created.
            if (name.contains(u'/') || name.contains(u'\\')) {
                DialogSeam::messageBox(&m_window, DialogSeam::Icon::Warning, Title(),
                                       QStringLiteral("The Google Documents interface can only create one folder at "
                                                      "a time."));
                return;
            }
            m_browser.cloud()->CreateCloudFolder(node, name);
            m_browser.Refresh(true);
            return;
        }
        // Nested folders are made inside the selected one, never above it.
        if (name.startsWith(u'/') || name.split(u'/').contains(QStringLiteral(".."))) {
            DialogSeam::messageBox(&m_window, DialogSeam::Icon::Warning, Title(),
                                   QStringLiteral("A folder name cannot begin with \"/\" or contain \"..\"."));
            return;
        }
        const QString made = qel::JoinPath(m_browser.selectedFolder(), name);
        // exists() follows links, so a dangling link reports false; isSymLink catches it. Without
        // this check, create_directories would quietly succeed on a folder that is already there.
        if (QFileInfo(made).exists() || QFileInfo(made).isSymLink()) {
            DialogSeam::messageBox(&m_window, DialogSeam::Icon::Warning, Title(),
                                   QStringLiteral("'%1' already exists.").arg(name));
            return;
        }
        {
            // The inner braces end the monitoring suspension of the active list before Refresh
            // runs.
            TSuspendFolderMonitoring suspend(m_browser.activeList());
            std::error_code error;
            // create_directories makes every missing level. The error_code overload reports
            // failure instead of throwing, and the code's value is passed on as an errno.
            std::filesystem::create_directories(
                std::filesystem::path(qel::JoinPath(m_browser.selectedFolder(), name).toStdString()), error);
            if (error) throw qel_exception::FromErrno(error.value(), QStringLiteral("ForceDirectories"), true);
        }
        m_browser.Refresh(true);
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
    }
}

void ShellCommands::mitmSelectAllClick() {
    // Everything in the list's current view is selected, whichever control had focus, and the
    // focus then moves to that view.
    TfraFileList* page = m_browser.activeList();
    if (!page) return;
    QAbstractItemView* view = page->currentView();
    view->selectAll();
    view->setFocus();
}

void ShellCommands::mitmSendToDesktopClick() {
    try {
        const QString folder = m_browser.selectedFolder();
        // The shortcut points at the first selected item, file or folder, or at the selected
        // folder when nothing is selected. With several items selected, only the first is used.
        if (folder.isEmpty() || FolderTree::isCloud(m_browser.selectedNode())) return;
        const QList<FileBrowser::SelectedItem> items = m_browser.selectedItems();
        ShellHelpers::CreateDesktopShortcut(items.isEmpty() ? folder : qel::JoinPath(folder, items.first().caption), &m_window);
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
    }
}

void ShellCommands::mitmSendToFavoriteFoldersClick() {
    try {
        const QString folder = m_browser.selectedFolder();
        if (folder.isEmpty() || FolderTree::isCloud(m_browser.selectedNode())) return;
        const QList<FileBrowser::SelectedItem> items = m_browser.selectedItems();
        // Only a single selected folder is added by its own path. Files, several items or no
        // selection add the containing folder instead, and the favorites list is then refilled.
        const bool folderItem = items.size() == 1 && items.first().isFolder;
        m_config.AddFavorite(folderItem ? qel::JoinPath(folder, items.first().caption) : folder);
        m_browser.favorites()->Fill();
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
    }
}

void ShellCommands::mitmConnectNetworkDriveClick() {
    TfrmConnectNetworkDrive dialog(&m_window);
    if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) return;
    // The outcome arrives later, through runGio's process handlers.
    runGio({QStringLiteral("mount"), dialog.address()}, NetworkCommand::Connect);
}

void ShellCommands::mitmDisconnectNetworkDriveClick() {
    QList<TfrmDisconnectNetworkDrive::Mount> mounts;
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    // Looking for gio first reports its absence before the dialog opens, rather than after the
    // user has chosen a mount.
    if (gio.isEmpty()) {
        reportNetworkFailure(NetworkCommand::Disconnect, qel::syserr::kFileNotFound, QString());
        return;
    }
    {
        TWaitCursor wait;
        QProcess list;
        // Standard input comes from the null device, as in runGio, so a prompt cannot stall the
        // listing.
        list.setStandardInputFile(QProcess::nullDevice());
        list.start(gio, {QStringLiteral("mount"), QStringLiteral("-l")});
        // Listing asks the local volume monitor only; it answers at once.
        if (list.waitForFinished(10000) && list.exitStatus() == QProcess::NormalExit)
            mounts = TfrmDisconnectNetworkDrive::ParseMountList(list.readAllStandardOutput());
    }
    TfrmDisconnectNetworkDrive dialog(mounts, &m_window);
    // Cancelling, or an empty address, ends the command without running gio.
    if (DialogSeam::execDialog(&dialog) != QDialog::Accepted || dialog.address().isEmpty()) return;
    runGio({QStringLiteral("mount"), QStringLiteral("-u"), dialog.address()}, NetworkCommand::Disconnect);
}

void ShellCommands::runGio(const QStringList& arguments, NetworkCommand command) {
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty()) {
        reportNetworkFailure(command, qel::syserr::kFileNotFound, QString());
        emit networkCommandFinished();
        return;
    }
    // The process is owned by this object and deleted later by whichever handler sees it end. Each
    // run reaches one report path, and each path emits networkCommandFinished once.
    auto* process = new QProcess(this);
    // gio asks for a user name and password on its standard input when a
    // server wants them; with nothing to read it fails and says why instead
    // of waiting for ever.
    process->setStandardInputFile(QProcess::nullDevice());
    connect(process, &QProcess::finished, this, [this, process, command](int exitCode, QProcess::ExitStatus status) {
        // deleteLater takes effect only back in the event loop, so the output can still be read
        // below. A failure is an abnormal exit or a non-zero code. Standard error is preferred for
        // the message, standard output is the fallback, and the text is sent with kExtendedError
        // so that it is shown.
        process->deleteLater();
        if (status != QProcess::NormalExit || exitCode != 0) {
            QString text = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
            if (text.isEmpty()) text = QString::fromLocal8Bit(process->readAllStandardOutput()).trimmed();
            reportNetworkFailure(command, kExtendedError, text);
        } else if (command == NetworkCommand::Connect) {
            // The new mount reaches the tree through the volume watch when
            // it is a kernel mount; a refresh shows it either way.
            m_browser.Refresh(true);
        }
        emit networkCommandFinished();
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, command](QProcess::ProcessError error) {
        // FailedToStart is the one error after which QProcess never emits finished. A crash still
        // reaches the finished handler, so it is ignored here.
        if (error != QProcess::FailedToStart) return;
        process->deleteLater();
        reportNetworkFailure(command, qel::syserr::kFileNotFound, QString());
        emit networkCommandFinished();
    });
    process->start(gio, arguments);
}

void ShellCommands::reportNetworkFailure(NetworkCommand command, uint32_t code, const QString& text) {
    const char* call = command == NetworkCommand::Connect ? "gio mount" : "gio mount -u";
    // gio's own text is shown only for kExtendedError with non-empty text, for example "GVfs
    // failed - …". Otherwise the message names the call, for example "gio mount -u failed".
    // Connect failures go to the window's error report, except kInvalidParameter, which is
    // dropped. Disconnect failures get their own titled error box.
    const QString message = code == kExtendedError && !text.isEmpty()
                                ? QStringLiteral("GVfs failed - %1").arg(text)
                                : QStringLiteral("%1 failed").arg(QLatin1String(call));
    if (command == NetworkCommand::Connect) {
        if (code != qel::syserr::kInvalidParameter) m_window.ReportError(code, message);
        return;
    }
    DialogSeam::messageBox(&m_window, DialogSeam::Icon::Error, QStringLiteral("Disconnect Network Drive"), message);
}

void ShellCommands::mitmFormatDriveClick() {
    QTreeWidgetItem* node = m_browser.selectedNode();
    QTreeWidgetItem* root = node ? DriveNode::root(node) : nullptr;
    // Only the drive at the root of the selected node is formatted. Without a node, the kind stays
    // Special, which is neither Fixed nor Removable, so the error box follows.
    const DriveNode::Kind kind = root ? DriveNode::kind(root) : DriveNode::Kind::Special;
    const bool formattable =
        kind == DriveNode::Kind::Fixed || (kind == DriveNode::Kind::Removable && DriveNode::hasMedia(root));
    if (formattable && !FolderTree::isCloud(root) && !(FolderTree::nodeKind(root) & FolderTree::kSpecial)) {
        const QString mountPoint = root->data(0, DriveNode::kPathRole).toString();
        QString device;
        // Every volume on that mount point is checked without stopping, so the last match supplies
        // the device.
        for (const MountedVolumes::Volume& v : MountedVolumes::Read())
            if (v.mountPoint == mountPoint) device = v.device;
        // Only a /dev/ device is offered to the format dialog. Any other case ends in the same
        // error box below: no node, an unsuitable kind, no device found, or the dialog returning
        // false.
        if (device.startsWith(QLatin1String("/dev/")) && ShellHelpers::FormatDriveDialog(&m_window, device)) {
            m_browser.Refresh(true);
            return;
        }
    }
    DialogSeam::messageBox(&m_window, DialogSeam::Icon::Error, QStringLiteral("Error"),
                           QStringLiteral("The system cannot format the type of drive you selected."));
}

void ShellCommands::mitmCofferHelpClick() {
    const QString helpFile = QDir(m_helpFolder).absoluteFilePath(QStringLiteral("Drovanix.pdf"));
    // A missing PDF file writes its expected path to the debug log and shows an error box, without
    // trying the built-in help window.
    if (!QFileInfo(helpFile).isFile()) {
        qel::DebugOutput(QStringLiteral("Help file located at %1.").arg(helpFile));
        DialogSeam::messageBox(&m_window, DialogSeam::Icon::Error, Title(),
                               QStringLiteral("The Drovanix help file could not be located.  Please report this "
                                              "error to Torvane technical support."));
        return;
    }
    {
        TWaitCursor wait;
        // The desktop's programs for PDF files, its choice first; each one
        // is started as its entry says, so a program that is not there is
        // found out here and the next one is tried.
        const QList<qel::DesktopApplications::Application> viewers =
            qel::DesktopApplications::FromEnvironment().ApplicationsFor(QStringLiteral("application/pdf"));
        for (const qel::DesktopApplications::Application& viewer : viewers) {
            try {
                // ExpandExec or Launch throwing moves on to the next viewer, and the first viewer
                // that launches ends the command. Terminal programs are wrapped to run in a
                // terminal, and each failure is logged with the viewer's id.
                const QStringList command = qel::DesktopApplications::ExpandExec(viewer.exec, helpFile, &viewer);
                qel::DesktopApplications::Launch(
                    viewer.terminal ? qel::DesktopApplications::InTerminal(command) : command, m_helpFolder);
                return;
            } catch (const qel_exception& e) {
                qel::DebugOutput(QStringLiteral("%1 could not show the help: %2").arg(viewer.id, e.message()));
            }
        }
    }
    // No program for PDF files: the same help in the program's own window.
    ShowHelpWindow();
}

TfrmHelp* ShellCommands::ShowHelpWindow() {
    // Made once and reused until it is closed, when it deletes itself. It is returned so callers
    // can act on the shown window.
    if (!m_helpWindow) {
        m_helpWindow = new TfrmHelp(&m_window);
        m_helpWindow->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_helpWindow->show();
    m_helpWindow->raise();
    m_helpWindow->activateWindow();
    return m_helpWindow;
}

void ShellCommands::mitmOptionsClick() {
    try {
        // The timeout is read before the dialog runs, so a change can be detected once it closes.
        const int32_t timeout = m_config.keyTimeout;
        TfrmOptions dialog(
            m_config, [this](QWidget* parent) { return m_browser.EditAutoEncryptFolders(parent); }, &m_window);
        const bool accepted = DialogSeam::execDialog(&dialog) == QDialog::Accepted;
        // The auto-encrypt folders dialog writes its list when it closes with
        // OK, whatever becomes of Options: the threads follow the list.
        if (dialog.foldersChanged()) m_browser.RestartAutoEncryptFolders();
        if (!accepted) return;
        const bool signOn = m_browser.keyFromSingleSignOn();
        // The key-timeout timer is restarted only when a key is loaded, the key did not come from
        // single sign-on, and the value changed.
        if (m_browser.keys().keyLoaded() && !signOn && m_config.keyTimeout != timeout) {
            QTimer& timer = m_window.keyTimeoutTimer();
            timer.stop();
            // Minutes are converted to milliseconds in 64 bits and clamped to INT_MAX for QTimer's
            // int. For example, 30 becomes 1,800,000, and 40,000 would be 2,400,000,000, which is
            // cut to 2,147,483,647. Zero or a negative value leaves the timer stopped.
            if (m_config.keyTimeout > 0)
                timer.start(static_cast<int>(
                    std::min<qint64>(static_cast<qint64>(m_config.keyTimeout) * kMillisecondsPerMinute, INT_MAX)));
        }
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
    }
}
