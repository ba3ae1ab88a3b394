#pragma once

#include <QDBusConnection>
#include <QObject>

// Tells the window when the machine is about to sleep and when the user's
// session locks, so the loaded key can be dropped before someone else can
// reach the keyboard. Sleep comes from logind's PrepareForSleep on the
// system bus; a lock from logind's Lock of this process's session or from
// the screensaver's ActiveChanged on the session bus (GNOME's and the
// freedesktop one). A bus that is not there simply never reports.
class SessionWatcher : public QObject {
    Q_OBJECT
public:
    SessionWatcher(const QDBusConnection& systemBus, const QDBusConnection& sessionBus, QObject* parent = nullptr);

signals:
    void suspending();
    void sessionLocked();

private:
    void watchLogindSession(const QString& sessionPath);

    QDBusConnection m_systemBus;
};
