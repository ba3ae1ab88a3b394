/*
 * Turns SIGTERM and SIGHUP into Qt signals through a self-pipe. The handler writes the signal
 * number as one byte. A read notifier on the main thread drains the pipe and emits one signal per
 * wakeup.
 */
#include "gui/window/TerminationSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int signal) {
    const char byte = static_cast<char>(signal);
    // Nothing else is safe in a signal handler; a full pipe already holds
    // a pending request.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // The pipe is shared by every instance and made only once. If pipe2 fails, neither the
    // notifier nor the handlers are set up. O_NONBLOCK lets the drain loop stop on an empty pipe.
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char drain[16];
        bool terminate = false, hangup = false;
        ssize_t got = 0;
        while ((got = ::read(g_pipe[0], drain, sizeof drain)) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (drain[i] == SIGHUP)
                    hangup = true;
                else
                    terminate = true;
            }
        }
        // The end of the session wins: it must not write the settings.
        if (terminate)
            emit terminationRequested();
        else if (hangup)
            emit hangupRequested();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART keeps system calls that the signal interrupts from failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}
