#include "gui/commands/AutoEncryptCommands.h"

#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/FileBrowser.h"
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
#include "fileops/FileProtection.h"
#include "fileops/FolderEnumerator.h"
#include "gui/fileops/TfrmAutoDirEncrypt.h"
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
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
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
            arguments.append(QString::fromUtf8(QUrl::fromLocalFile(file).toEncoded()));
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
    std::atomic<int> monitors{0};
    std::mutex countMutex;
    std::atomic<int>* windowCount = nullptr;

    // Runs `call` with the window on the user-interface thread; `wait` makes
    // it the design's sent message, which returns once handled.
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

    TfrmCoffer::Hooks& hooks = window.hooks();
    hooks.startAutoEncryptFolders = [this] { StartAutoEncryptFolders(); };
    hooks.encryptNewFile = [this](const QString& file) { EncryptNewFile(file); };
    browser.openFile = [this](const QString& path) { OpenListItem(path); };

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
    try {
        if (EditFolders(&m_window)) RestartAutoEncryptFolders();
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
    }
}

void AutoEncryptCommands::RestartAutoEncryptFolders() {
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
    try {
        for (int i = 0; i < m_config.AutoEncryptFolderCount(); ++i) {
            Listed entry;
            entry.folder = m_config.GetAutoEncryptFolder(i, entry.includeSubfolders);
            entry.exists = QFileInfo(entry.folder).isDir();
            if (entry.exists) {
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

void AutoEncryptCommands::OpenListItem(const QString& listedPath) {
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

        const auto open = [this, &folder](const QString& file) {
            try {
                return m_startProgram(file, folder);
            } catch (const qel_exception& e) {
                throw qel_exception(e.code(), QStringLiteral("Failed opening %1").arg(file));
            }
        };
        if (!qel::IsEncryptedFile(path)) {
            open(path);
            return;
        }

        auto info = std::make_unique<qel::APP_MONITOR_INFO>();
        {
            const TSuspendFolderMonitoring suspend(m_browser.activeList());
            WindowHost host(m_browser.keys(), m_config);
            qel::FileProtection(host).DecryptWithKeyFallback(path, info->path, &info->key);
        }
        if (TfraFileList* list = m_browser.activeList(); list && list->folder() == folder) {
            const QString encryptedName = QFileInfo(path).fileName();
            const auto& entries = list->model()->entries();
            for (size_t row = 0; row < entries.size(); ++row) {
                if (entries[row].name == encryptedName) {
                    list->model()->renameRow(int(row), QFileInfo(info->path).fileName());
                    break;
                }
            }
        }

        const StartedProgram started = open(info->path);
        const qint64 pid = started.pid;
        info->program = started.program;
        if (pid > 0) {
            info->process = qel::OpenProcessHandle(pid_t(pid));
            // Started but already gone: a launcher that passed the file on.
            info->launcherEnded = info->process < 0;
        }

        const std::shared_ptr<Shared> shared = m_shared;
        qel::ApplicationMonitorServices services;
        services.encryptFileName = m_config.encryptFileName;
        services.shredMode = m_config.shredMode;
        services.handOff = m_handOff;
        services.stopRequested = [shared] { return shared->monitorsStop.load(); };
        services.fileReleased = [shared](const QString& file) {
            Shared::ToWindow(
                shared, [file](TfrmCoffer& window) { window.MsgFileReleased(file); }, true);
        };
        services.reportError = [shared](uint32_t code, const QString& text) {
            Shared::ToWindow(
                shared, [code, text](TfrmCoffer& window) { window.ReportError(code, text); }, false);
        };
        // The count only tells the stop watch when it may rest.
        services.finished = [shared] { --shared->monitors; };
        ++shared->monitors;
        try {
            qel::StartMonitorApplicationThread(std::move(info), services);
        } catch (...) {
            --shared->monitors;
            throw;
        }
        m_stopWatch->start();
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
