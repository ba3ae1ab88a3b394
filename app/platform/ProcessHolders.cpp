#include "platform/ProcessHolders.h"

#include "core/QelException.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>

#include <cerrno>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qel {

namespace {

bool SameFile(const char* candidate, const struct stat& target) {
    struct stat st {};
    return ::stat(candidate, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

bool HoldsOpen(const QByteArray& procDir, const struct stat& target) {
    const QByteArray fdDir = procDir + "/fd";
    DIR* fds = ::opendir(fdDir.constData());
    if (!fds) return false; // gone, or not ours to look at
    bool found = false;
    while (const dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.') continue;
        if (SameFile((fdDir + '/' + fd->d_name).constData(), target)) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

bool NamesInCommandLine(const QByteArray& procDir, const QByteArray& path, const QByteArray& url) {
    QFile file(QString::fromLatin1(procDir + "/cmdline"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> arguments = file.readAll().split('\0');
    // The first word is the program itself: a file cannot be its own holder
    // by being run.
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (arguments[i] == path || arguments[i] == url) return true;
    return false;
}

[[noreturn]] void NoHolder(const QString& path) {
    throw qel_exception(0, QStringLiteral("Could not determine which application has '%1' open.\n\nYou will have to "
                                          "manually re-encrypt the file when you are finished with it.")
                               .arg(path));
}

} // namespace

std::vector<pid_t> FileHolderProcesses(const QString& path) {
    std::vector<pid_t> holding, naming;
    const QByteArray native = QFile::encodeName(path);
    const QByteArray url = QUrl::fromLocalFile(path).toEncoded();
    struct stat target {};
    const bool exists = ::stat(native.constData(), &target) == 0;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (*name < '0' || *name > '9') continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name));
        if (pid == self) continue;
        const QByteArray procDir = QByteArray("/proc/") + name;
        if (exists && HoldsOpen(procDir, target))
            holding.push_back(pid);
        else if (NamesInCommandLine(procDir, native, url))
            naming.push_back(pid);
    }
    ::closedir(proc);
    holding.insert(holding.end(), naming.begin(), naming.end());
    return holding;
}

int OpenProcessHandle(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int FindFileHolder(const QString& path, bool quiet) {
    for (const pid_t pid : FileHolderProcesses(path)) {
        const int handle = OpenProcessHandle(pid);
        if (handle >= 0) return handle;
    }
    if (quiet) return -1;
    NoHolder(path);
}

bool WaitForProcessOrStop(int pidfd, const std::function<bool()>& stop, std::chrono::milliseconds pollInterval) {
    for (;;) {
        if (stop && stop()) return false;
        pollfd fd{pidfd, POLLIN, 0};
        const int n = ::poll(&fd, 1, static_cast<int>(pollInterval.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw qel_exception::FromErrno(errno, QStringLiteral("WaitForMultipleObjectsEx"));
        }
        if (n > 0) {
            if (fd.revents & (POLLIN | POLLHUP)) return true;
            throw qel_exception(87, "WaitForMultipleObjectsEx");
        }
    }
}

} // namespace qel
