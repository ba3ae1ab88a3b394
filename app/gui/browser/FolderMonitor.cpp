/*
 * Watches one folder through an inotify descriptor that Qt's event loop reads via a socket
 * notifier, so no thread is needed. setFolder drops the old watch and starts the settle timer, and
 * only its timeout adds the new watch. The descriptor and notifier are created once and kept.
 * readEvents drains every queued event and notes whether the watched folder changed or vanished. A
 * change in an inactive tab asks for a refresh at once; otherwise it starts the burst timer, whose
 * end reports one folderChanged.
 */
#include "gui/browser/FolderMonitor.h"
#include "core/NativeName.h"

#include "core/DebugLog.h"

#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace {
// These are the names coming and going inside the folder plus the folder itself being deleted or
// moved; IN_ONLYDIR makes inotify refuse the watch when the path is not a directory.
constexpr uint32_t kWatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}

FolderMonitor::FolderMonitor(QObject* parent) : QObject(parent) {
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    connect(&m_settle, &QTimer::timeout, this, &FolderMonitor::startWatching);
    m_burst.setSingleShot(true);
    m_burst.setInterval(kBurstMs);
    connect(&m_burst, &QTimer::timeout, this, &FolderMonitor::burstEnded);
}

FolderMonitor::~FolderMonitor() {
    stopWatching();
    if (m_fd >= 0) ::close(m_fd);
}

void FolderMonitor::setFolder(const QString& folder) {
    if (folder == m_folder) return;
    stopWatching();
    m_folder = folder;
    if (!m_folder.isEmpty()) m_settle.start();
}

void FolderMonitor::setSuspended(bool suspended) {
    // What our own command did is not news; what follows is. The kernel
    // queued its events while the command ran, so they are read (and
    // dropped) before the suspension ends.
    if (!suspended && m_suspended && m_fd >= 0) readEvents();
    m_suspended = suspended;
    if (suspended) m_burst.stop();
}

void FolderMonitor::startWatching() {
    if (m_folder.isEmpty() || !QFileInfo(m_folder).isDir()) return;
    if (m_fd < 0) {
        // Nonblocking, so the read loop in readEvents ends on an empty queue instead of waiting;
        // the descriptor then serves every later folder, each setFolder only swapping the watch on
        // it.
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0) {
            qel::DebugOutput(QStringLiteral("Failed to create change notification event for folder [%1][%2].")
                                 .arg(m_folder)
                                 .arg(errno));
            return;
        }
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &FolderMonitor::readEvents);
    }
    // A failed watch leaves m_watch at -1, so watching() reports false and readEvents ignores
    // every event.
    m_watch = inotify_add_watch(m_fd, qel::NativePath(m_folder).constData(), kWatchedEvents);
    if (m_watch < 0)
        qel::DebugOutput(
            QStringLiteral("Failed to create change notification event for folder [%1][%2].").arg(m_folder).arg(errno));
}

void FolderMonitor::stopWatching() {
    m_settle.stop();
    m_burst.stop();
    // Only the watch goes; setting m_watch to -1 makes readEvents ignore events of the old watch
    // that are still queued.
    if (m_fd >= 0 && m_watch >= 0) inotify_rm_watch(m_fd, m_watch);
    m_watch = -1;
}

void FolderMonitor::readEvents() {
    alignas(inotify_event) char buffer[8192];
    bool changed = false;
    bool gone = false;
    for (;;) {
        // A single notifier wakeup empties the whole queue, since the nonblocking read returns -1
        // once nothing is left.
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->wd == m_watch) {
                changed = true;
                // IN_IGNORED comes when the kernel drops the watch by itself, for instance after
                // the folder is deleted.
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) gone = true;
            }
            // Each record is the fixed header plus `len` bytes of padded name; with a 16-byte
            // header and len 16 the next record starts 32 bytes on.
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
    if (gone) {
        // The folder itself went away: nothing more to follow here.
        if (m_watch >= 0) inotify_rm_watch(m_fd, m_watch);
        m_watch = -1;
    }
    if (!changed) return;
    if (!m_active) {
        m_burst.stop();
        emit needsRefresh();
        return;
    }
    if (m_suspended) return;
    // Later events do not restart the timer, so even a steady stream is reported two seconds after
    // its first change.
    if (!m_burst.isActive()) m_burst.start();
}

void FolderMonitor::burstEnded() {
    if (!m_active) {
        emit needsRefresh();
        return;
    }
    if (m_suspended) return;
    emit folderChanged(m_folder);
}
