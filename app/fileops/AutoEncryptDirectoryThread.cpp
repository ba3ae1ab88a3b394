#include "fileops/AutoEncryptDirectoryThread.h"
#include "core/NativeName.h"
#include "core/PathText.h"

#include "core/DebugLog.h"
#include "core/QelException.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/InterruptedWork.h"
#include "platform/FileMetadata.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <cerrno>
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qel {

namespace {

using Clock = std::chrono::steady_clock;

QString CannotEncrypt(const QString& folder, const char* what) {
    return QStringLiteral("Cannot automatically encrypt files in folder %1.  %2").arg(folder, QLatin1String(what));
}

void Scan(const QString& folder, bool includeSubfolders, QStringList& files, bool isRoot) {
    const QByteArray native = qel::NativePath(folder);
    DIR* dir = ::opendir(native.constData());
    if (!dir) {
        const int error = errno;
        // A sub-folder removed between listing its parent and opening it is
        // simply gone; only the watched folder itself must be listable.
        if (!isRoot && (error == ENOENT || error == ENOTDIR)) return;
        throw qel_exception::FromErrno(error, CannotEncrypt(folder, "FindFirstFile failed"), error == ENOENT);
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0) throw qel_exception::FromErrno(error, CannotEncrypt(folder, "FindNextFile failed"));
            return;
        }
        const QString name = qel::PathFromNative(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
        const QString path = qel::JoinPath(folder, name);
        struct stat st {};
        if (::lstat(qel::NativePath(path).constData(), &st) != 0) continue; // gone meanwhile
        // Links play the reparse points; pipes, sockets and devices the
        // system entries (reading a pipe would hang the encryption).
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            // A folder named like work in progress ("old~", "x.tmp") is
            // still an ordinary folder full of ordinary files.
            if (includeSubfolders) Scan(path, true, files, false);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        // Names of work in progress play the temporary files.
        if (IsTemporaryName(name) || IsEncryptedFile(name) || IsWorkRecordJournal(name) ||
            name.startsWith(QLatin1String("~$")))
            continue;
        files.append(path);
    }
}

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// The watched folder may itself be a link to the folder the user means; the
// folders below it are walked without following links, so their watches
// must not follow one either.
constexpr uint32_t kRootWatchMask = kWatchMask;
constexpr uint32_t kSubfolderWatchMask = kWatchMask | IN_DONT_FOLLOW;

// What the events read at one wake-up ask for.
struct Changes {
    // A name came, went or changed (or events were lost): list the folder.
    bool names = false;
    // Only a file was closed after writing: it lets go of a file that may
    // wait among those found in use.
    bool released = false;
};

// The inotify side of one thread: a watch on the folder and, for a watched
// tree, on every sub-folder, kept up to date as folders come and go.
class Watches {
public:
    Watches(const QString& root, bool tree) : m_root(root), m_tree(tree) {}
    ~Watches() {
        if (m_fd >= 0) ::close(m_fd);
    }

    void Arm() {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0)
            throw qel_exception::FromErrno(errno, CannotEncrypt(m_root, "FindFirstChangeNotification failed"));
        const int error = Add(m_root, kRootWatchMask);
        if (error != 0)
            throw qel_exception::FromErrno(error, CannotEncrypt(m_root, "FindFirstChangeNotification failed"),
                                           error == ENOENT);
        if (m_tree) AddBelow(m_root);
    }

    int fd() const { return m_fd; }

    // Reads every queued event and keeps the watches in step.
    Changes Drain() {
        Changes changed;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return changed;
                throw qel_exception::FromErrno(errno, CannotEncrypt(m_root, "FindNextChangeNotification failed"));
            }
            if (n == 0) return changed;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                Handle(*event, changed);
            }
        }
    }

private:
    int Add(const QString& folder, uint32_t mask) {
        const int wd = ::inotify_add_watch(m_fd, qel::NativePath(folder).constData(), mask);
        if (wd < 0) return errno;
        m_paths.insert(wd, folder);
        return 0;
    }

    void AddTree(const QString& folder) {
        const int error = Add(folder, kSubfolderWatchMask);
        // Gone again, or not a folder after all: nothing to watch.
        if (error == ENOENT || error == ENOTDIR) return;
        if (error != 0)
            throw qel_exception::FromErrno(error, CannotEncrypt(m_root, "FindFirstChangeNotification failed"));
        AddBelow(folder);
    }

    void AddBelow(const QString& folder) {
        DIR* dir = ::opendir(qel::NativePath(folder).constData());
        if (!dir) return;
        QStringList subfolders;
        while (const dirent* entry = ::readdir(dir)) {
            const QString name = qel::PathFromNative(entry->d_name);
            if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
            const QString path = qel::JoinPath(folder, name);
            struct stat st {};
            if (::lstat(qel::NativePath(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)) subfolders.append(path);
        }
        ::closedir(dir);
        for (const QString& path : subfolders)
            AddTree(path);
    }

    void ForgetBelow(const QString& folder) {
        const QString prefix = folder + u'/';
        for (auto it = m_paths.begin(); it != m_paths.end();) {
            if (it.value() == folder || it.value().startsWith(prefix)) {
                ::inotify_rm_watch(m_fd, it.key());
                it = m_paths.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Handle(const inotify_event& event, Changes& changes) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost: folders may have come unnoticed.
            if (m_tree) AddBelow(m_root);
            changes.names = true;
            return;
        }
        if (event.mask & IN_IGNORED) {
            m_paths.remove(event.wd);
            return;
        }
        const auto found = m_paths.constFind(event.wd);
        if (found == m_paths.constEnd()) return;
        const bool isFolder = event.mask & IN_ISDIR;
        const QString name = event.len > 0 ? qel::PathFromNative(event.name) : QString();
        if (isFolder && !name.isEmpty() && m_tree) {
            const QString path = qel::JoinPath(found.value(), name);
            if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
                AddTree(path);
            } else if (event.mask & IN_MOVED_FROM) {
                ForgetBelow(path);
            }
        }
        // An encrypted file is never taken, and the encryption makes (and,
        // when it fails, removes) one for every file it is given: looking
        // again for those would offer a file that cannot be encrypted over
        // and over without end.
        if (!isFolder && !name.isEmpty() && (IsEncryptedFile(name) || IsWorkRecordJournal(name))) return;
        // Only name changes call for a new look at the folder; a close after
        // writing tells that a file found in use may now be free.
        if (!isFolder && (event.mask & IN_ALL_EVENTS) == IN_CLOSE_WRITE)
            changes.released = true;
        else
            changes.names = true;
    }

    QString m_root;
    bool m_tree;
    int m_fd = -1;
    QHash<int, QString> m_paths;
};

class Watcher {
public:
    Watcher(const AUTO_ENCRYPT_DIR_INFO& info, AutoEncryptGeneration& generation, const AutoEncryptServices& services)
        : m_info(info), m_generation(generation), m_services(services), m_watches(info.folder, info.includeSubfolders) {
    }

    void Run() {
        m_watches.Arm();
        // Files that arrived between the start's own look and the watches.
        {
            QStringList found;
            ScanAutoEncryptFolder(m_info.folder, m_info.includeSubfolders, found);
            const QSet<QString> offered(m_info.offered.cbegin(), m_info.offered.cend());
            QStringList fresh;
            for (const QString& path : found)
                if (!offered.contains(path)) fresh.append(path);
            if (!Offer(fresh)) return;
        }
        for (;;) {
            const bool timed = !m_pending.isEmpty();
            const Clock::time_point deadline = Clock::now() + m_services.retryInterval;
            const Wake wake = Wait(timed ? &deadline : nullptr);
            if (wake == Wake::Stop) return;
            if (wake == Wake::Changed) {
                const Changes changes = m_watches.Drain();
                if (changes.names) {
                    QStringList found;
                    ScanAutoEncryptFolder(m_info.folder, m_info.includeSubfolders, found);
                    if (!Offer(found)) return;
                } else if (changes.released && !RetryPending()) {
                    return;
                }
            } else if (!RetryPending()) {
                return;
            }
        }
    }

private:
    enum class Wake { Stop, Changed, TimedOut };

    bool Stopping() const {
        return m_generation.stopped() || (m_services.programStopping && m_services.programStopping());
    }

    Wake Wait(const Clock::time_point* deadline) {
        for (;;) {
            if (Stopping()) return Wake::Stop;
            // Only a stop that cannot wake the poll needs looking at now
            // and then; otherwise an idle thread sleeps until something
            // happens.
            int64_t slice = m_services.programStopping ? m_services.stopPollInterval.count() : -1;
            if (deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) return Wake::TimedOut;
                slice = slice < 0 ? left.count() : std::min<int64_t>(slice, left.count());
            }
            pollfd fds[2] = {{m_watches.fd(), POLLIN, 0}, {m_generation.wakeFd(), POLLIN, 0}};
            const int n = ::poll(fds, 2, slice < 0 ? -1 : static_cast<int>(std::max<int64_t>(1, slice)));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw qel_exception::FromErrno(errno, QStringLiteral("WaitForMultipleObjectsEx"));
            }
            if (fds[1].revents) return Wake::Stop;
            if (fds[0].revents & POLLIN) return Wake::Changed;
            if (fds[0].revents) throw qel_exception(87, "WaitForMultipleObjectsEx");
        }
    }

    // Hands the window each file nobody else has open, newest first as they
    // were listed last; the rest wait for the retry. A file waits there only
    // once, and leaves when it is sent: the window's one answer (which may be
    // the user declining to load a key) stands until the next name change.
    // False when stopped.
    bool Offer(const QStringList& files) {
        for (qsizetype i = files.size() - 1; i >= 0; --i) {
            if (ExclusiveOpenCheck(files[i]) == 0) {
                m_pending.removeAll(files[i]);
                if (!Send(files[i])) return false;
            } else if (!m_pending.contains(files[i])) {
                m_pending.append(files[i]);
            }
        }
        return true;
    }

    bool RetryPending() {
        for (qsizetype i = m_pending.size() - 1; i >= 0; --i) {
            const QString path = m_pending[i];
            if (!qel::Exists(path)) {
                m_pending.removeAt(i);
            } else if (ExclusiveOpenCheck(path) == 0) {
                m_pending.removeAt(i);
                if (!Send(path)) return false;
            }
        }
        return true;
    }

    bool Send(const QString& path) {
        if (Stopping()) return false;
        m_generation.messageSent();
        try {
            if (m_services.encryptNewFile) m_services.encryptNewFile(path);
        } catch (...) {
            m_generation.messageAnswered();
            throw;
        }
        m_generation.messageAnswered();
        return !Stopping();
    }

    const AUTO_ENCRYPT_DIR_INFO& m_info;
    AutoEncryptGeneration& m_generation;
    const AutoEncryptServices& m_services;
    Watches m_watches;
    QStringList m_pending;
};

} // namespace

AutoEncryptGeneration::AutoEncryptGeneration() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AutoEncryptGeneration::~AutoEncryptGeneration() {
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void AutoEncryptGeneration::Stop() {
    if (m_stopped.exchange(true)) return;
    // Never read: the counter stays readable for every thread of this start.
    const uint64_t one = 1;
    if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof one) < 0) DebugOutput(QStringLiteral("eventfd write failed"));
}

void ScanAutoEncryptFolder(const QString& folder, bool includeSubfolders, QStringList& files) {
    Scan(folder, includeSubfolders, files, true);
}

void AutoEncryptDirectoryThread(std::unique_ptr<AUTO_ENCRYPT_DIR_INFO> info,
                                std::shared_ptr<AutoEncryptGeneration> generation, AutoEncryptServices services) {
    try {
        Watcher(*info, *generation, services).Run();
    } catch (const qel_exception& e) {
        if (services.reportError) services.reportError(e.code(), e.message());
    } catch (const std::exception& e) {
        if (services.reportError) services.reportError(0, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        if (services.reportError)
            services.reportError(0, QStringLiteral("Unexpected exception in AutoEncryptDirectoryThread."));
    }
    generation->threadEnded();
    if (services.runningChanged) services.runningChanged(-1);
}

void StartAutoEncryptDirectoryThread(std::unique_ptr<AUTO_ENCRYPT_DIR_INFO> info,
                                     std::shared_ptr<AutoEncryptGeneration> generation, AutoEncryptServices services) {
    // Counted before it runs, so a stop right after the start waits for it.
    generation->threadStarted();
    if (services.runningChanged) services.runningChanged(+1);
    try {
        std::thread(AutoEncryptDirectoryThread, std::move(info), generation, services).detach();
    } catch (const std::system_error& e) {
        generation->threadEnded();
        if (services.runningChanged) services.runningChanged(-1);
        throw qel_exception::FromErrno(e.code().value(), QStringLiteral("chBEGINTHREADEX"));
    }
}

} // namespace qel
