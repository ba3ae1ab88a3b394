#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM is how a Linux session ends its programs (logind stops the
// session's processes with it): the window ends as it does when the session
// ends. SIGHUP comes from a closed terminal while the session goes on, so it
// asks for an ordinary exit. The handler only writes the signal's number to
// a pipe; the notifier turns that into a signal on the main thread.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested();
    void hangupRequested();

private:
    QSocketNotifier* m_notifier = nullptr;
};
