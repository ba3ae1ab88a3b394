#include "platform/ProcessHolders.h"
#include "core/NativeName.h"

#include "core/QelException.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>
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

// The ways a command line may name the file.
struct FileNames {
    QByteArray path;
    // A file:// address as it goes over the wire (spaces and non-ASCII
    // escaped) and as some programs get it, unescaped.
    QByteArray encodedUrl;
    QByteArray plainUrl;
};

FileNames NamesOf(const QString& path) {
    const QUrl url = QUrl::fromLocalFile(path);
    return {qel::NativePath(path), qel::FileUrl(path), url.toString().toUtf8()};
}

bool NamesInCommandLine(const QByteArray& procDir, const FileNames& names) {
    QFile file(QString::fromLatin1(procDir + "/cmdline"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> arguments = file.readAll().split('\0');
    // The first word is the program itself: a file cannot be its own holder
    // by being run.
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (arguments[i] == names.path || arguments[i] == names.encodedUrl || arguments[i] == names.plainUrl)
            return true;
    return false;
}

struct Target {
    FileNames names;
    struct stat st {};
    bool exists = false;
};

Target TargetOf(const QString& path) {
    Target target;
    target.names = NamesOf(path);
    target.exists = ::stat(target.names.path.constData(), &target.st) == 0;
    return target;
}

// 2: has the file open, 1: names it in its command line, 0: neither.
int HolderKind(pid_t pid, const Target& target) {
    const QByteArray procDir = "/proc/" + QByteArray::number(pid);
    if (target.exists && HoldsOpen(procDir, target.st)) return 2;
    return NamesInCommandLine(procDir, target.names) ? 1 : 0;
}

bool HasEnded(int pidfd) {
    pollfd fd{pidfd, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

[[noreturn]] void NoHolder(const QString& path) {
    throw qel_exception(0, QStringLiteral("Could not determine which application has '%1' open.\n\nYou will have to "
                                          "manually re-encrypt the file when you are finished with it.")
                               .arg(path));
}

} // namespace

namespace {

// The processes of this user but this one that have `target` open
// (`holding`) or name it (`naming`).
void FindHolders(const Target& target, std::vector<pid_t>& holding, std::vector<pid_t>& naming) {
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (*name < '0' || *name > '9') continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name));
        if (pid == self) continue;
        const int kind = HolderKind(pid, target);
        if (kind == 2)
            holding.push_back(pid);
        else if (kind == 1)
            naming.push_back(pid);
    }
    ::closedir(proc);
}

} // namespace

std::vector<pid_t> FileHolderProcesses(const QString& path) {
    std::vector<pid_t> holding, naming;
    FindHolders(TargetOf(path), holding, naming);
    holding.insert(holding.end(), naming.begin(), naming.end());
    return holding;
}

QString FileHolderNames(const QString& path, int most) {
    std::vector<pid_t> holding, naming;
    FindHolders(TargetOf(path), holding, naming);
    QStringList names;
    for (const pid_t pid : holding) { // open, not only named
        if (names.size() >= most) break;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readLine(64)).trimmed() : QString();
        if (name.isEmpty()) name = QStringLiteral("?");
        names.append(QStringLiteral("%1 (process %2)").arg(name).arg(pid));
    }
    return names.join(QStringLiteral(", "));
}

QString WithFileHolders(const QString& message, const QString& path) {
    const QString holders = FileHolderNames(path);
    return holders.isEmpty() ? message : QStringLiteral("%1: it is open in %2").arg(message, holders);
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
    const Target target = TargetOf(path);
    for (const pid_t pid : FileHolderProcesses(path)) {
        const int handle = OpenProcessHandle(pid);
        if (handle < 0) continue;
        // The holder may have ended since the listing and its number gone to
        // another process: the handle counts only if the process it names
        // still holds the file and is still alive after that look.
        if (HolderKind(pid, target) != 0 && !HasEnded(handle)) return handle;
        ::close(handle);
    }
    if (quiet) return -1;
    NoHolder(path);
}

int FindProgramProcess(const QString& executable) {
    struct stat program {};
    if (executable.isEmpty() || ::stat(qel::NativePath(executable).constData(), &program) != 0) return -1;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (*name < '0' || *name > '9') continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name));
        const QByteArray exe = QByteArray("/proc/") + name + "/exe";
        if (pid == self || !SameFile(exe.constData(), program)) continue;
        const int handle = OpenProcessHandle(pid);
        if (handle < 0) continue;
        // Checked again once the handle is held, as for the holders.
        if (SameFile(exe.constData(), program) && !HasEnded(handle)) {
            found = handle;
            break;
        }
        ::close(handle);
    }
    ::closedir(proc);
    return found;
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
