// Linked into every program of the ThreadSanitizer build, nowhere else.
//
// QProcess (Qt 6.4) starts a child with clone(CLONE_VM | CLONE_VFORK) on a
// stack carved from the caller's own stack. The child then runs the libc
// calls between clone and exec through ThreadSanitizer's interceptors with
// the parent thread's state, in the parent's memory, and ThreadSanitizer's
// clone interceptor leaves CLONE_VM calls alone. After such a start, a
// mutex and condition variable handover that is correct by construction is
// reported as a data race (a program of a mutex, a condition variable and
// two threads shows it after one QProcess start and never without one, nor
// after posix_spawn). ThreadSanitizer itself runs vfork() as fork() for this
// reason; this does the same for the vfork-style clone, so the child gets
// its own copy of the sanitizer's state and the reports stay true.
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    pid_t* parentTid = va_arg(ap, pid_t*);
    void* tls = va_arg(ap, void*);
    pid_t* childTid = va_arg(ap, pid_t*);
    va_end(ap);
    constexpr int kVfork = CLONE_VM | CLONE_VFORK;
    const int others = flags & ~(kVfork | CLONE_PIDFD | CSIGNAL);
    if ((flags & kVfork) == kVfork && others == 0 && (flags & CSIGNAL) == SIGCHLD) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(fn(arg));
        if (pid > 0 && (flags & CLONE_PIDFD)) *parentTid = static_cast<pid_t>(::syscall(SYS_pidfd_open, pid, 0));
        return pid;
    }
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto next = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
