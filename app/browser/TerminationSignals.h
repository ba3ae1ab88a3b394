#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM and SIGHUP are how a Linux session ends its programs (logind
// stops the session's processes with SIGTERM; a closed terminal sends
// SIGHUP). The handler only writes a byte to a pipe; the notifier turns that
// into a signal on the main thread, where the window ends as it does when
// the session ends.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested();

private:
    QSocketNotifier* m_notifier = nullptr;
};
