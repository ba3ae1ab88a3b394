/*
 * Turns logind and screensaver D-Bus signals into two Qt signals, suspending and sessionLocked.
 * The constructor subscribes at once to PrepareForSleep and to both screensaver services, then
 * asks logind for this process's session without blocking. Only when that reply names a session
 * does watchLogindSession add a proxy for its Lock, using the system bus kept in m_systemBus.
 * Every proxy and the pending-call watcher are children of the watcher, so they are deleted with
 * it.
 */
#include "gui/window/SessionWatcher.h"

#include "core/DebugLog.h"

#include <QDBusAbstractInterface>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <unistd.h>

namespace {

// The service name shared by both logind proxies and the GetSessionByPID call.
const QString kLogind = QStringLiteral("org.freedesktop.login1");

// Proxies whose Qt signals stand for the D-Bus signals: connecting to one
// subscribes to the bus signal, so the window's connects stay typed.
class LogindManager : public QDBusAbstractInterface {
    Q_OBJECT
public:
    LogindManager(const QDBusConnection& bus, QObject* parent)
        : QDBusAbstractInterface(kLogind, QStringLiteral("/org/freedesktop/login1"), "org.freedesktop.login1.Manager",
                                 bus, parent) {}
signals:
    void PrepareForSleep(bool start);
};

class LogindSession : public QDBusAbstractInterface {
    Q_OBJECT
public:
    LogindSession(const QString& path, const QDBusConnection& bus, QObject* parent)
        : QDBusAbstractInterface(kLogind, path, "org.freedesktop.login1.Session", bus, parent) {}
signals:
    void Lock();
};

class ScreenSaver : public QDBusAbstractInterface {
    Q_OBJECT
public:
    ScreenSaver(const QString& service, const QString& path, const char* interface, const QDBusConnection& bus,
                QObject* parent)
        : QDBusAbstractInterface(service, path, interface, bus, parent) {}
signals:
    void ActiveChanged(bool active);
};

} // namespace

SessionWatcher::SessionWatcher(const QDBusConnection& systemBus, const QDBusConnection& sessionBus, QObject* parent)
    : QObject(parent), m_systemBus(systemBus) {
    if (systemBus.isConnected()) {
        auto* manager = new LogindManager(systemBus, this);
        connect(manager, &LogindManager::PrepareForSleep, this, [this](bool start) {
            // Waking up sends false: the key stays unloaded until asked for.
            if (start) emit suspending();
        });
        // Which session is ours is a question for logind; ask without
        // waiting for the answer.
        QDBusMessage call = QDBusMessage::createMethodCall(kLogind, QStringLiteral("/org/freedesktop/login1"),
                                                           QStringLiteral("org.freedesktop.login1.Manager"),
                                                           QStringLiteral("GetSessionByPID"));
        // The cast sends the PID as an unsigned D-Bus integer; a plain pid_t would go out as a
        // signed int, a different D-Bus type.
        call << static_cast<uint>(::getpid());
        auto* pending = new QDBusPendingCallWatcher(systemBus.asyncCall(call), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            // isValid() is false both for an error reply and for an answer that is not an object
            // path.
            const QDBusPendingReply<QDBusObjectPath> reply = *w;
            if (reply.isValid())
                watchLogindSession(reply.value().path());
            else
                qel::DebugOutput(
                    QStringLiteral("No logind session to watch for locks: %1").arg(reply.error().message()));
            // deleteLater, not delete: this runs inside the watcher's own finished signal.
            w->deleteLater();
        });
    }
    if (sessionBus.isConnected()) {
        // Only active == true counts; the false sent when the screen unlocks is ignored.
        const auto screenSaver = [this](ScreenSaver* saver) {
            connect(saver, &ScreenSaver::ActiveChanged, this, [this](bool active) {
                if (active) emit sessionLocked();
            });
        };
        screenSaver(new ScreenSaver(QStringLiteral("org.freedesktop.ScreenSaver"),
                                    QStringLiteral("/org/freedesktop/ScreenSaver"), "org.freedesktop.ScreenSaver",
                                    sessionBus, this));
        // Both services are subscribed; if both run, one lock can emit sessionLocked twice.
        screenSaver(new ScreenSaver(QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("/org/gnome/ScreenSaver"),
                                    "org.gnome.ScreenSaver", sessionBus, this));
    }
}

void SessionWatcher::watchLogindSession(const QString& sessionPath) {
    auto* session = new LogindSession(sessionPath, m_systemBus, this);
    // Signal-to-signal connect: each Lock from logind is re-emitted unchanged as sessionLocked.
    connect(session, &LogindSession::Lock, this, &SessionWatcher::sessionLocked);
}

#include "SessionWatcher.moc"
