#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;

// Follows one folder (not its sub-folders) for names that come, go or
// change, the way a tab needs it: it lets a newly shown folder settle for
// five seconds before watching it, and reports a burst of changes once, two
// seconds after the first. While its tab is inactive a change only marks
// the tab as needing a refresh; while the program itself changes the folder
// (suspended) changes are forgotten.
//
// It reads an inotify descriptor from the event loop: reading the pending
// events never waits on the disk, so it needs no thread of its own.
class FolderMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr int kSettleMs = 5000;
    static constexpr int kBurstMs = 2000;

    explicit FolderMonitor(QObject* parent = nullptr);
    ~FolderMonitor() override;

    // Empty stops following.
    void setFolder(const QString& folder);
    const QString& folder() const { return m_folder; }
    bool watching() const { return m_watch >= 0; }

    void setActive(bool active) { m_active = active; }
    void setSuspended(bool suspended);
    bool suspended() const { return m_suspended; }

signals:
    void folderChanged(const QString& folder);
    void needsRefresh();

private:
    void startWatching();
    void stopWatching();
    void readEvents();
    void burstEnded();

    QString m_folder;
    int m_fd = -1;
    int m_watch = -1;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_settle;
    QTimer m_burst;
    bool m_active = true;
    bool m_suspended = false;
};
