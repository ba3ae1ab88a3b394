/*
 * Checks that SessionWatcher raises suspending and sessionLocked only for the right D-Bus signal
 * from the right sender, path and interface. initTestCase starts a private dbus-daemon and opens
 * three named connections to it: services owns the logind and screensaver names and exports
 * FakeLogind, listener is handed to the watcher, and stranger owns no name. Because subscriptions
 * and name-owner lookups settle asynchronously, each test first repeats marker signals until they
 * come through, then sends the signal under test followed by a marker of the other kind. Counts
 * are taken once the marker arrived, with the marker's own hit subtracted.
 */
#include "gui/window/SessionWatcher.h"

#include <QDBusAbstractInterface>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

namespace {

// Plays logind's answer to "which session is this process in".
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Calls to GetSessionByPID so far, kept across tests because the object lives as long as the
    // test class.
    int calls = 0;
public slots:
    // Ignores the pid and always answers session _7, which locksOnlyOurOwnSession treats as the
    // watcher's own session.
    QDBusObjectPath GetSessionByPID(uint) {
        ++calls;
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/_7"));
    }
};

} // namespace

// A bus of the test's own (dbus-daemon, private), with one connection that
// plays logind and the screensaver and one that the watcher listens on.
class TestSessionWatcher : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        m_daemon.setProgram(QStringLiteral("dbus-daemon"));
        // --print-address=1 makes the daemon write its bus address to standard output, read below
        // as the first line; --nofork keeps it as the child process that terminate() later stops.
        m_daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                               QStringLiteral("--print-address=1")});
        m_daemon.start();
        // A missing daemon binary skips every test instead of failing them.
        if (!m_daemon.waitForStarted()) QSKIP("dbus-daemon is not installed");
        // Waits up to 10 s for the address line.
        QVERIFY(m_daemon.waitForReadyRead(10000));
        const QString address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        QVERIFY(!address.isEmpty());

        // Each connection has its own name, so each is a separate client on the bus;
        // cleanupTestCase disconnects them by these names.
        m_services = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "services"));
        m_listener = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "listener"));
        m_stranger = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "stranger"));
        QVERIFY(m_services->isConnected() && m_listener->isConnected() && m_stranger->isConnected());
        // The services connection owns all three names, so signals it sends come from their owner,
        // while the same signals from stranger do not.
        for (const char* name : {"org.freedesktop.login1", "org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"})
            QVERIFY(m_services->registerService(QLatin1String(name)));
        // ExportAllSlots publishes GetSessionByPID at this path under the interface given by
        // Q_CLASSINFO.
        QVERIFY(m_services->registerObject("/org/freedesktop/login1", &m_logind, QDBusConnection::ExportAllSlots));
    }

    void cleanupTestCase() {
        // The connection objects go first, then the named connections are closed, and the daemon
        // is stopped only once no client is left.
        m_services.reset();
        m_listener.reset();
        m_stranger.reset();
        for (const char* name : {"services", "listener", "stranger"})
            QDBusConnection::disconnectFromBus(QLatin1String(name));
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }

    void reportsSleepAndLocksFromTheRightSenders_data() {
        QTest::addColumn<bool>("fromService");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("member");
        QTest::addColumn<bool>("argument");
        QTest::addColumn<int>("suspends");
        QTest::addColumn<int>("locks");

        const QString logind = "org.freedesktop.login1.Manager";
        // PrepareForSleep(true) counts one suspend; PrepareForSleep(false) counts none.
        QTest::newRow("going to sleep") << true << "/org/freedesktop/login1" << logind << "PrepareForSleep" << true << 1
                                        << 0;
        QTest::newRow("waking up") << true << "/org/freedesktop/login1" << logind << "PrepareForSleep" << false << 0
                                   << 0;
        // The same sleep signal sent by stranger, which owns no logind name, must not count.
        QTest::newRow("sleep claimed by someone else")
            << false << "/org/freedesktop/login1" << logind << "PrepareForSleep" << true << 0 << 0;
        // ActiveChanged(true) from either screensaver service counts one lock, and false counts
        // none.
        QTest::newRow("screensaver on") << true << "/org/freedesktop/ScreenSaver"
                                        << "org.freedesktop.ScreenSaver"
                                        << "ActiveChanged" << true << 0 << 1;
        QTest::newRow("screensaver off") << true << "/org/freedesktop/ScreenSaver"
                                         << "org.freedesktop.ScreenSaver"
                                         << "ActiveChanged" << false << 0 << 0;
        QTest::newRow("GNOME screensaver on") << true << "/org/gnome/ScreenSaver"
                                              << "org.gnome.ScreenSaver"
                                              << "ActiveChanged" << true << 0 << 1;
    }

    void reportsSleepAndLocksFromTheRightSenders() {
        QFETCH(bool, fromService);
        QFETCH(QString, path);
        QFETCH(QString, interface);
        QFETCH(QString, member);
        QFETCH(bool, argument);

        SessionWatcher watcher(*m_listener, *m_listener);
        QSignalSpy sleepSpy(&watcher, &SessionWatcher::suspending);
        QSignalSpy lockSpy(&watcher, &SessionWatcher::sessionLocked);
        // The subscriptions reach the bus asynchronously, and until the
        // listener has learnt who owns a service's name it drops what that
        // owner sends: repeat a harmless signal of each kind until one comes
        // through. One sender's messages arrive in order, so once the last
        // repeat is seen, the earlier ones have all arrived too.
        QDBusMessage sleepMarker =
            QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
        sleepMarker << true;
        // Resends the message, waiting 100 ms after each send, until the spy has more hits than
        // before; gives up after 10 s and returns false.
        const auto comesThrough = [&](const QDBusMessage& message, QSignalSpy& spy) {
            const qsizetype before = spy.count();
            return QTest::qWaitFor(
                [&] {
                    m_services->send(message);
                    return QTest::qWaitFor([&] { return spy.count() > before; }, 100);
                },
                10000);
        };
        // Both screensaver services are primed, each between sleep markers, so each subscription
        // has delivered at least once before the real signal.
        for (const auto& [saverPath, saverInterface] :
             {std::pair<const char*, const char*>{"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
              std::pair<const char*, const char*>{"/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"}}) {
            QDBusMessage lockMarker = QDBusMessage::createSignal(saverPath, saverInterface, "ActiveChanged");
            lockMarker << true;
            QVERIFY(comesThrough(sleepMarker, sleepSpy));
            QVERIFY(comesThrough(lockMarker, lockSpy));
        }
        // One last sleep marker: once it is seen, every earlier repeat has arrived too, so
        // clearing the spies afterwards leaves no stray hit to miscount.
        QVERIFY(comesThrough(sleepMarker, sleepSpy));
        sleepSpy.clear();
        lockSpy.clear();

        QDBusMessage signal = QDBusMessage::createSignal(path, interface, member);
        signal << argument;
        // Sent from services or from stranger as the row says; the check only covers that the
        // message was queued.
        QVERIFY((fromService ? *m_services : *m_stranger).send(signal));
        // A marker after it, of the other kind, so that it cannot be taken
        // for the signal: once the marker arrived, so did the signal.
        const bool sleepSignal = member == "PrepareForSleep";
        QDBusMessage marker =
            sleepSignal ? QDBusMessage::createSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                                     "ActiveChanged")
                        : QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                     "PrepareForSleep");
        marker << true;
        QVERIFY(m_services->send(marker));
        // The marker hits the spy of the other kind, never the one the row's signal is counted on.
        QSignalSpy& markerSpy = sleepSignal ? lockSpy : sleepSpy;
        QTRY_VERIFY(markerSpy.count() >= 1);
        // Lets events still queued behind the marker's delivery run before counting.
        QCoreApplication::processEvents();

        // The marker's own hit is taken off the spy it landed on: in a sleep row the marker was a
        // lock, so the lock count loses 1, and in a lock row the suspend count does.
        QTEST(int(sleepSpy.count()) - (sleepSignal ? 0 : 1), "suspends");
        QTEST(int(lockSpy.count()) - (sleepSignal ? 1 : 0), "locks");
    }

    void locksOnlyOurOwnSession_data() {
        QTest::addColumn<QString>("session");
        QTest::addColumn<int>("locks");
        // _7 is the session FakeLogind answers with; _8 is any other session.
        QTest::newRow("ours") << "/org/freedesktop/login1/session/_7" << 1;
        QTest::newRow("someone else's") << "/org/freedesktop/login1/session/_8" << 0;
    }

    void locksOnlyOurOwnSession() {
        QFETCH(QString, session);
        // Read before the watcher exists, because earlier tests' watchers have already called.
        const int callsBefore = m_logind.calls;
        SessionWatcher watcher(*m_listener, *m_listener);
        QSignalSpy sleepSpy(&watcher, &SessionWatcher::suspending);
        QSignalSpy lockSpy(&watcher, &SessionWatcher::sessionLocked);
        // Waits until this watcher has asked logind for its session.
        QTRY_VERIFY(m_logind.calls > callsBefore);
        // Once the answer reached the watcher it watches that session; a
        // round trip then makes sure its subscription is on the bus.
        QTRY_VERIFY([&] {
            // The session counts as watched once one of the watcher's child proxies has a path
            // under /session/.
            for (auto* proxy : watcher.findChildren<QDBusAbstractInterface*>())
                if (proxy->path().contains("/session/")) return true;
            return false;
        }());
        m_listener->interface()->isServiceRegistered("org.freedesktop.login1");

        // A Lock signal on the row's session path, from the owner of the logind name.
        QVERIFY(m_services->send(QDBusMessage::createSignal(session, "org.freedesktop.login1.Session", "Lock")));
        QDBusMessage marker =
            QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
        marker << true;
        // A sleep marker behind the Lock from the same sender: once it is seen, the Lock has been
        // delivered too.
        QVERIFY(m_services->send(marker));
        QTRY_VERIFY(sleepSpy.count() >= 1);
        QCoreApplication::processEvents();
        QTEST(int(lockSpy.count()), "locks");
    }

private:
    // Exported on the services connection in initTestCase.
    FakeLogind m_logind;
    // The private dbus-daemon, running for the whole test class.
    QProcess m_daemon;
    // Held by pointer so the connection objects can be destroyed before their names are
    // disconnected in cleanupTestCase.
    std::unique_ptr<QDBusConnection> m_services;
    std::unique_ptr<QDBusConnection> m_listener;
    std::unique_ptr<QDBusConnection> m_stranger;
};

QTEST_MAIN(TestSessionWatcher)
#include "test_SessionWatcher.moc"
