#include "gui/commands/AutoEncryptCommands.h"
#include "gui/window/FileJobLock.h"
#include "core/NativeName.h"

#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/FileBrowser.h"
#include "gui/keys/KeyService.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FolderTree.h"
#include "gui/commands/ShellHelpers.h"
#include "gui/browser/TSuspendFolderMonitoring.h"
#include "gui/window/TWaitCursor.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/WindowHost.h"
#include "core/QelException.h"
#include "fileops/ApplicationMonitor.h"
#include "fileops/AutoEncryptDirectoryThread.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FileProtection.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/InterruptedWork.h"
#include "fileops/LeftDecryptedList.h"
#include "gui/fileops/TfrmAutoDirEncrypt.h"
#include "platform/DesktopApplications.h"
#include "platform/FileMetadata.h"
#include "platform/ProcessHolders.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QAction>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeDatabase>
#include <QMessageBox>
#include <QStatusBar>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

constexpr uint32_t kNoAssociation = 1155;

QString FolderOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0) return QString();
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// The desktop's default application for the file's type, as a desktop entry
// file; empty when there is none or nothing can tell.
QString DefaultDesktopEntry(const QString& file) {
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty()) return QString();
    QProcess query;
    query.start(xdgMime,
                {QStringLiteral("query"), QStringLiteral("default"), QMimeDatabase().mimeTypeForFile(file).name()});
    if (!query.waitForFinished(5000)) return QString();
    const QString id = QString::fromUtf8(query.readAllStandardOutput()).trimmed();
    if (id.isEmpty()) return QString();
    return QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id);
}

// The command line of a desktop entry's Exec key for one file: the file
// takes the place of the field codes (as a path or a file:// address), the
// other codes go, and a line without a code gets the file at its end.
QStringList ExecArguments(const QString& entry, const QString& file) {
    QSettings desktop(entry, QSettings::IniFormat);
    desktop.beginGroup(QStringLiteral("Desktop Entry"));
    QString exec = desktop.value(QStringLiteral("Exec")).toString();
    if (exec.isEmpty()) {
        // QSettings reads a value with commas as a list.
        exec = desktop.value(QStringLiteral("Exec")).toStringList().join(u',');
    }
    QStringList arguments;
    bool placed = false;
    for (const QString& word : ShellHelpers::SplitCommandLine(exec)) {
        if (word == QLatin1String("%f") || word == QLatin1String("%F")) {
            arguments.append(file);
            placed = true;
        } else if (word == QLatin1String("%u") || word == QLatin1String("%U")) {
            // The escaped form, as file managers pass addresses; the holder
            // search knows it.
            arguments.append(QString::fromLatin1(qel::FileUrl(file)));
            placed = true;
        } else if (word.size() == 2 && word.startsWith(u'%')) {
            continue; // %i, %c, %k and the deprecated codes
        } else {
            QString plain = word;
            arguments.append(plain.replace(QLatin1String("%%"), QLatin1String("%")));
        }
    }
    if (!arguments.isEmpty() && !placed) arguments.append(file);
    return arguments;
}

} // namespace

// What the threads share with the controller. `window` is used on the
// user-interface thread only; the threads reach the window through queued
// calls that look at it there.
struct AutoEncryptCommands::Shared {
    TfrmCoffer* window = nullptr;
    std::atomic<bool> monitorsStop{false};
    // ApplicationMonitorServices::AtStop: what the stop does with the files.
    std::atomic<int> atStop{0};
    std::atomic<int> monitors{0};
    // The decrypted files the monitors watch.
    std::mutex openMutex;
    QStringList openFiles;
    std::mutex countMutex;
    std::atomic<int>* windowCount = nullptr;

    // Runs `call` with the window on the user-interface thread; `wait` makes
    // it a sent message, which returns once the window handled it.
    static void ToWindow(const std::shared_ptr<Shared>& shared, std::function<void(TfrmCoffer&)> call, bool wait) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [shared, call = std::move(call)] {
                if (shared->window) call(*shared->window);
            },
            wait && QThread::currentThread() != app->thread() ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
    }
};

AutoEncryptCommands::AutoEncryptCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config), m_shared(std::make_shared<Shared>()) {
    setObjectName(QStringLiteral("AutoEncryptCommands"));
    m_shared->window = &window;
    m_shared->windowCount = &window.autoEncryptThreadCount();
    m_startProgram = &AutoEncryptCommands::StartAssociatedProgram;
    m_findProgram = &AutoEncryptCommands::HasAssociatedProgram;

    TfrmCoffer::Hooks& hooks = window.hooks();
    hooks.startAutoEncryptFolders = [this] { StartAutoEncryptFolders(); };
    hooks.encryptNewFile = [this](const QString& file) { EncryptNewFile(file); };
    hooks.settleOpenFiles = [this](bool askUser) { SettleOpenFiles(askUser); };
    hooks.confirmExit = [this] { return ConfirmExit(); };
    browser.openFile = [this](const QString& path) { OpenListItem(path); };
    browser.openFileWith = [this](const QString& path, const QStringList& arguments, const QString& workingFolder) {
        // The command names the file by the name it will have once
        // decrypted; the decrypted file takes its place.
        const QString named = QDir::cleanPath(path);
        const QString planned = qel::IsEncryptedFile(named) ? FolderOf(named) + u'/' + PlainNameOf(named) : named;
        OpenListItem(path, [arguments, workingFolder, planned](const QString& file, const QString&) {
            QStringList command = arguments;
            for (QString& word : command)
                if (word == planned) word = file;
            const qint64 pid = qel::DesktopApplications::Launch(command, workingFolder);
            const QString program = command.value(0);
            const QString resolved = program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
            return StartedProgram(pid, QFileInfo(resolved).canonicalFilePath());
        });
    };

    QAction* create = window.commands()->action(QStringLiteral("mitmCreateADE"));
    create->setEnabled(true);
    connect(create, &QAction::triggered, this, &AutoEncryptCommands::mitmCreateADEClick);

    // The window sets its stop events at the end of the program and then
    // waits for the threads; they learn of it here.
    m_stopWatch = new QTimer(this);
    m_stopWatch->setInterval(200);
    connect(m_stopWatch, &QTimer::timeout, this, &AutoEncryptCommands::watchStopEvents);
    connect(&window, &TfrmCoffer::programEnded, this, &AutoEncryptCommands::programEnded);
}

AutoEncryptCommands::~AutoEncryptCommands() {
    programEnded();
    m_shared->window = nullptr;
    std::lock_guard lock(m_shared->countMutex);
    m_shared->windowCount = nullptr;
}

void AutoEncryptCommands::programEnded() {
    if (m_generation) m_generation->Stop();
    m_shared->monitorsStop = true;
}

void AutoEncryptCommands::watchStopEvents() {
    if (m_window.autoEncryptStopEvent().isSet() && m_generation) m_generation->Stop();
    if (m_window.appMonitorStopEvent().isSet()) m_shared->monitorsStop = true;
    if (runningThreads() == 0 && m_shared->monitors.load() == 0) m_stopWatch->stop();
}

int AutoEncryptCommands::runningThreads() const {
    return m_generation ? m_generation->running() : 0;
}

int AutoEncryptCommands::runningMonitors() const {
    return m_shared->monitors.load();
}

bool AutoEncryptCommands::EditFolders(QWidget* parent) {
    TfrmAutoDirEncrypt dialog(m_config, parent);
    return DialogSeam::execDialog(&dialog) == QDialog::Accepted;
}

void AutoEncryptCommands::mitmCreateADEClick() {
    // A new folder's plain files are offered for encryption at once: not
    // while a batch job works on files.
    if (FileJobLock::held()) return;
    try {
        if (EditFolders(&m_window)) RestartAutoEncryptFolders();
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
    }
}

void AutoEncryptCommands::RestartAutoEncryptFolders() {
    // The new list's plain files are offered for encryption when the folders
    // start: while a batch job works on files, that waits for its end.
    if (FileJobLock::held()) {
        if (!m_window.autoEncryptStopEvent().isSet())
            QTimer::singleShot(250, this, &AutoEncryptCommands::RestartAutoEncryptFolders);
        return;
    }
    StopAutoEncryptFolders();
    StartAutoEncryptFolders();
}

void AutoEncryptCommands::StopAutoEncryptFolders() {
    if (!m_generation) return;
    m_generation->Stop();
    // A thread inside its request to this (waiting) thread cannot end before
    // the request is answered; it ends on its own then, its generation being
    // stopped, so only the others are waited for.
    const std::shared_ptr<qel::AutoEncryptGeneration> old = m_generation;
    QDeadlineTimer deadline(2500);
    while (old->running() - old->waitingOnWindow() > 0 && !deadline.hasExpired())
        QThread::msleep(5);
}

void AutoEncryptCommands::StartAutoEncryptFolders() {
    const TWaitCursor wait;
    if (m_generation) m_generation->Stop();
    m_generation = std::make_shared<qel::AutoEncryptGeneration>();
    QMenu* submenu = m_window.commands()->mnuAutoEncryptFolder;
    for (QAction* item : submenu->actions()) {
        submenu->removeAction(item);
        delete item;
    }

    struct Listed {
        QString folder;
        bool includeSubfolders = false;
        bool exists = false;
        QStringList files;
    };
    std::vector<Listed> listed;
    QStringList all;
    qel::InterruptedWorkReport interrupted;
    try {
        for (int i = 0; i < m_config.AutoEncryptFolderCount(); ++i) {
            Listed entry;
            entry.folder = m_config.GetAutoEncryptFolder(i, entry.includeSubfolders);
            entry.exists = QFileInfo(entry.folder).isDir();
            if (entry.exists) {
                // What a killed run left in the folder is finished first,
                // so that the scan sees each file in one form.
                interrupted.Merge(qel::FinishInterruptedWorkInTree(entry.folder, entry.includeSubfolders, 1, m_config.shredMode));
                try {
                    qel::ScanAutoEncryptFolder(entry.folder, entry.includeSubfolders, entry.files);
                } catch (const qel_exception& e) {
                    m_window.ReportError(e.code(), e.message());
                }
                all += entry.files;
                QAction* item = submenu->addAction(entry.folder);
                item->setData(entry.folder);
            }
            listed.push_back(std::move(entry));
        }
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
        return;
    }
    if (const QString text = interrupted.Text(); !text.isEmpty())
        m_window.statusBar()->showMessage(QString(text).replace(u'\n', QStringLiteral("; ")));

    if (!all.isEmpty() &&
        DialogSeam::messageBox(&m_window, DialogSeam::Icon::Question, m_window.windowTitle(),
                               QStringLiteral("There are unencrypted files in your auto encrypt folders.\n\nDo you "
                                              "want to encrypt them now?"),
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        bool changed = false;
        try {
            const TSuspendFolderMonitoring suspend(m_browser.activeList());
            WindowHost host(m_browser.keys(), m_config);
            qel::FileProtection protection(host);
            for (Listed& entry : listed) {
                for (const QString& file : QStringList(entry.files)) {
                    if (!QFileInfo::exists(file)) continue;
                    // Still being written by another program: its thread
                    // takes it once the writer lets go.
                    if (qel::ExclusiveOpenCheck(file) != 0) {
                        entry.files.removeOne(file);
                        continue;
                    }
                    protection.EncryptWithLoadedKey(file, true);
                    changed = true;
                }
            }
        } catch (const qel_exception& e) {
            if (e.code() != qel::syserr::kCancelled) m_window.ReportError(e.code(), e.message());
        }
        if (changed) m_browser.Refresh(true);
    }

    const std::shared_ptr<Shared> shared = m_shared;
    qel::AutoEncryptServices services;
    services.retryInterval = m_retryInterval;
    services.encryptNewFile = [shared](const QString& file) {
        Shared::ToWindow(
            shared, [file](TfrmCoffer& window) { window.MsgEncryptNewFile(file); }, true);
    };
    services.reportError = [shared](uint32_t code, const QString& text) {
        Shared::ToWindow(
            shared, [code, text](TfrmCoffer& window) { window.ReportError(code, text); }, false);
    };
    services.runningChanged = [shared](int delta) {
        std::lock_guard lock(shared->countMutex);
        if (shared->windowCount) *shared->windowCount += delta;
    };
    for (Listed& entry : listed) {
        if (!entry.exists) {
            DialogSeam::messageBox(
                &m_window, DialogSeam::Icon::Warning, QStringLiteral("Automatic Directory Encryption"),
                QStringLiteral("Cannot automatically encrypt files in folder '%1'.  The folder does not exist.")
                    .arg(entry.folder));
            continue;
        }
        auto info = std::make_unique<qel::AUTO_ENCRYPT_DIR_INFO>();
        info->folder = entry.folder;
        info->includeSubfolders = entry.includeSubfolders;
        info->offered = entry.files;
        try {
            qel::StartAutoEncryptDirectoryThread(std::move(info), m_generation, services);
        } catch (const qel_exception& e) {
            m_window.ReportError(e.code(), e.message());
            break;
        }
        m_stopWatch->start();
    }
}

void AutoEncryptCommands::EncryptNewFile(const QString& file) {
    // Another thread (or the start's own pass) may have taken it already.
    if (!QFileInfo::exists(file)) return;
    WindowHost host(m_browser.keys(), m_config);
    qel::FileProtection(host).EncryptWithLoadedKey(file, true);
}

void AutoEncryptCommands::startMonitor(std::unique_ptr<qel::APP_MONITOR_INFO> info) {
    const std::shared_ptr<Shared> shared = m_shared;
    const QString path = info->path;
    qel::ApplicationMonitorServices services;
    services.encryptFileName = info->encryptName.value_or(m_config.encryptFileName);
    services.shredMode = m_config.shredMode;
    services.fileFormat = m_config.fileFormat;
    services.handOff = m_handOff;
    services.stopRequested = [shared] { return shared->monitorsStop.load(); };
    services.atStop = [shared] { return qel::ApplicationMonitorServices::AtStop(shared->atStop.load()); };
    services.fileReleased = [shared](const QString& file) {
        Shared::ToWindow(
            shared, [file](TfrmCoffer& window) { window.MsgFileReleased(file); }, true);
    };
    services.reportError = [shared](uint32_t code, const QString& text) {
        Shared::ToWindow(
            shared, [code, text](TfrmCoffer& window) { window.ReportError(code, text); }, false);
    };
    // The count tells the stop watch when it may rest, the list the exit
    // which files may still be decrypted. A file encrypted again (or gone)
    // comes off the record; one left decrypted stays on it.
    services.finished = [shared, path] {
        if (!QFileInfo::exists(path)) qel::LeftDecryptedList::Forget(path);
        {
            std::lock_guard lock(shared->openMutex);
            shared->openFiles.removeOne(path);
        }
        --shared->monitors;
    };
    qel::LeftDecryptedList::Remember(path);
    {
        std::lock_guard lock(shared->openMutex);
        shared->openFiles.append(path);
    }
    ++shared->monitors;
    try {
        qel::StartMonitorApplicationThread(std::move(info), services);
    } catch (...) {
        std::lock_guard lock(shared->openMutex);
        shared->openFiles.removeOne(path);
        --shared->monitors;
        throw;
    }
    m_stopWatch->start();
}

QStringList AutoEncryptCommands::openDecryptedFiles() const {
    std::lock_guard lock(m_shared->openMutex);
    QStringList files;
    for (const QString& file : m_shared->openFiles)
        if (QFileInfo::exists(file) && !files.contains(file)) files.append(file);
    return files;
}

QString AutoEncryptCommands::LeftDecryptedListPath() {
    return qel::LeftDecryptedList::Path();
}

QStringList AutoEncryptCommands::ReadLeftDecrypted() {
    return qel::LeftDecryptedList::Read();
}

void AutoEncryptCommands::WriteLeftDecrypted(const QStringList& files) {
    qel::LeftDecryptedList::Write(files);
}

bool AutoEncryptCommands::ConfirmExit() {
    m_encryptAtExit.reset();
    const QStringList open = openDecryptedFiles();
    if (open.isEmpty()) return true;
    QStringList names;
    for (const QString& file : open)
        names.append(QDir::toNativeSeparators(file));
    const int answer = DialogSeam::messageBox(
        &m_window, DialogSeam::Icon::Question, QStringLiteral("Files Still Decrypted"),
        QStringLiteral("These files were opened from their encrypted form and are still decrypted:\n\n%1\n\n"
                       "Encrypt them now?  Save and close them in their programs first: what a program has "
                       "not saved is lost.\n\nFiles left decrypted are encrypted at the next start, once their "
                       "programs have let go of them and a key is loaded.  Cancel keeps %2 running.")
            .arg(names.join(u'\n'), QGuiApplication::applicationDisplayName()),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer != QMessageBox::Yes && answer != QMessageBox::No) return false;
    m_encryptAtExit = answer == QMessageBox::Yes;
    return true;
}

void AutoEncryptCommands::SettleOpenFiles(bool askUser) {
    const std::optional<bool> answered = std::exchange(m_encryptAtExit, std::nullopt);
    const QStringList open = openDecryptedFiles();
    if (open.isEmpty()) return;
    using AtStop = qel::ApplicationMonitorServices::AtStop;
    AtStop what = AtStop::EncryptIfReleased;
    if (askUser) {
        // Asked before the exit began; an exit that did not ask (or files
        // opened since) asks now, when there is no going back.
        bool encrypt = answered.value_or(false);
        if (!answered) {
            ConfirmExit();
            encrypt = m_encryptAtExit.value_or(false);
            m_encryptAtExit.reset();
        }
        what = encrypt ? AtStop::Encrypt : AtStop::Leave;
    }
    m_shared->atStop = int(what);
    m_shared->monitorsStop = true;
    // The threads notice the stop within their poll interval; encrypting
    // takes what the files' sizes take.
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && m_shared->monitors.load() > 0) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
        QThread::msleep(10);
    }
    QStringList left;
    for (const QString& file : open)
        if (QFileInfo::exists(file)) left.append(file);
    if (!askUser) {
        for (const QString& file : left)
            m_window.TellAtExit(qel::NativePath(file) +
                                " is still open in a program and stays decrypted; it is encrypted at the next start.");
    }
    for (const QString& file : left)
        qel::LeftDecryptedList::Remember(file);
}

void AutoEncryptCommands::EncryptLeftDecrypted() {
    if (!m_browser.keys().keyLoaded()) return;
    const QStringList remembered = ReadLeftDecrypted();
    if (remembered.isEmpty()) return;
    for (const QString& file : remembered) {
        if (!QFileInfo(file).isFile() || qel::IsEncryptedFile(file)) {
            qel::LeftDecryptedList::Forget(file);
            continue;
        }
        try {
            const int holder = qel::FindFileHolder(file, true);
            if (holder >= 0) {
                // Its program still has it: watched like an opened file,
                // and encrypted with the loaded key once it lets go.
                auto info = std::make_unique<qel::APP_MONITOR_INFO>();
                info->process = holder;
                info->path = file;
                info->key = m_browser.keys().loadedKey();
                startMonitor(std::move(info));
                continue;
            }
            WindowHost host(m_browser.keys(), m_config);
            qel::FileProtection(host).EncryptFileInPlace(m_browser.keys().loadedKey(), file, true);
            qel::LeftDecryptedList::Forget(file);
            m_window.MsgFileReleased(file);
        } catch (const qel_exception& e) {
            // Stays on the record for the next key.
            m_window.ReportError(e.code(), e.message());
        }
    }
}

bool AutoEncryptCommands::HasAssociatedProgram(const QString& file) {
    if (!DefaultDesktopEntry(file).isEmpty()) return true;
    // As StartAssociatedProgram decides: xdg-open alone, when nothing can
    // tell the desktop's choice.
    return !QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty() &&
           QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty();
}

QString AutoEncryptCommands::PlainNameOf(const QString& encryptedPath) {
    QString name = QFileInfo(encryptedPath).fileName();
    if (m_browser.keys().keyLoaded()) {
        QString plain;
        if (qel::MakeDecryptedPath(m_browser.keys().loadedKey(), encryptedPath, plain))
            name = QFileInfo(plain).fileName();
    }
    if (name.endsWith(QLatin1String(".dvx"), Qt::CaseInsensitive)) name.chop(4);
    return name;
}

AutoEncryptCommands::StartedProgram AutoEncryptCommands::StartAssociatedProgram(const QString& file,
                                                                                const QString& folder) {
    const QString entry = DefaultDesktopEntry(file);
    QStringList command = entry.isEmpty() ? QStringList() : ExecArguments(entry, file);
    if (command.isEmpty()) {
        // Nothing known of the desktop's choice: xdg-open decides, when
        // there is one, and the holder search finds the program later.
        const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        if (opener.isEmpty() || !QStandardPaths::findExecutable(QStringLiteral("xdg-mime")).isEmpty())
            throw qel_exception(kNoAssociation, "ShellExecuteEx");
        command = {opener, file};
    }
    const QString program = command.takeFirst();
    const QString resolved = program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
    if (resolved.isEmpty()) throw qel_exception(qel::syserr::kFileNotFound, "ShellExecuteEx");
    qint64 pid = 0;
    if (!QProcess::startDetached(resolved, command, folder, &pid))
        throw qel_exception(qel::syserr::kFileNotFound, "ShellExecuteEx");
    return {pid, QFileInfo(resolved).canonicalFilePath()};
}

void AutoEncryptCommands::OpenListItem(const QString& listedPath, const ProgramStarter& starter) {
    try {
        if (listedPath.startsWith(FolderTree::kCloudPrefix)) {
            DialogSeam::messageBox(&m_window, DialogSeam::Icon::Information, QGuiApplication::applicationDisplayName(),
                                   QStringLiteral("Cannot open a file from within Google Docs.\n\nYou must download "
                                                  "the file to your PC and then open it."));
            throw qel_exception(qel::syserr::kCancelled, "OpenListItem");
        }
        const QString path = QDir::cleanPath(listedPath);
        const QString folder = FolderOf(path);
        if (m_config.IsInAutoEncryptFolder(folder)) {
            DialogSeam::messageBox(&m_window, DialogSeam::Icon::Information, QGuiApplication::applicationDisplayName(),
                                   QStringLiteral("Cannot open a file from within an auto encrypt folder.\n\nYou must "
                                                  "copy/move the file to another folder and then open it."));
            throw qel_exception(qel::syserr::kCancelled, "OpenListItem");
        }

        const auto open = [this, &folder, &starter](const QString& file) {
            try {
                return starter ? starter(file, folder) : m_startProgram(file, folder);
            } catch (const qel_exception& e) {
                throw qel_exception(e.code(), QStringLiteral("Failed opening %1").arg(file));
            }
        };
        if (!qel::IsEncryptedFile(path)) {
            open(path);
            return;
        }
        // Opening decrypts the file in place: not while a batch job works on
        // files.
        if (FileJobLock::held()) return;
        // An encrypted name says which program opens the file only under
        // the key: without one loaded, the key is asked for first, for this
        // file.
        if (!m_browser.keys().keyLoaded() &&
            QFileInfo(path).fileName().startsWith(QLatin1String(qel::kEncryptedNamePrefix))) {
            qel::CryptoModule key(false);
            QString keyFile, user, password;
            if (!m_browser.keys().canAskForKey() || !m_browser.keys().AskForKey(key, keyFile, user, password, path))
                throw qel_exception(qel::syserr::kCancelled, "OpenListItem");
            m_browser.keys().AdoptLoadedKey(key, keyFile, user, password);
        }
        // Nothing is decrypted for a program that is not there.
        if (!starter && m_findProgram && !m_findProgram(FolderOf(path) + u'/' + PlainNameOf(path)))
            throw qel_exception(kNoAssociation, "ShellExecuteEx");

        auto info = std::make_unique<qel::APP_MONITOR_INFO>();
        info->encryptName = QFileInfo(path).fileName().startsWith(QLatin1String(qel::kEncryptedNamePrefix));
        {
            const TSuspendFolderMonitoring suspend(m_browser.activeList());
            WindowHost host(m_browser.keys(), m_config);
            qel::FileProtection(host).DecryptWithKeyFallback(path, info->path, &info->key);
        }
        // On record before its program can have it: whatever happens to
        // this program from here on, the next start knows of the plaintext.
        qel::LeftDecryptedList::Remember(info->path);
        // From here on a failure to start the program encrypts the file
        // again: a plaintext is never left behind for nobody to watch.
        StartedProgram started;
        try {
            started = open(info->path);
        } catch (const qel_exception&) {
            {
                const TSuspendFolderMonitoring suspend(m_browser.activeList());
                WindowHost host(m_browser.keys(), m_config);
                if (QFileInfo::exists(info->path))
                    qel::FileProtection(host).EncryptFileInPlace(info->key, info->path, true);
            }
            if (!QFileInfo::exists(info->path)) qel::LeftDecryptedList::Forget(info->path);
            m_window.MsgFileReleased(info->path);
            throw;
        }
        // The list shows the plain file as it is now, its size too.
        if (TfraFileList* list = m_browser.activeList(); list && list->folder() == folder) m_browser.Refresh(false);

        const qint64 pid = started.pid;
        info->program = started.program;
        if (pid > 0) {
            info->process = qel::OpenProcessHandle(pid_t(pid));
            // Started but already gone: a launcher that passed the file on.
            info->launcherEnded = info->process < 0;
        }

        startMonitor(std::move(info));
    } catch (const qel_exception& e) {
        if (e.code() == kNoAssociation) {
            DialogSeam::messageBox(&m_window, DialogSeam::Icon::Warning, QGuiApplication::applicationDisplayName(),
                                   QStringLiteral("No application is associated with the file.\n\nUse the 'Open "
                                                  "With' right-click menu option to open the file."));
        } else if (e.code() != qel::syserr::kCancelled) {
            m_window.ReportError(e.code(), e.message());
        }
    }
}
