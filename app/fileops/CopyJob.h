#pragma once

#include <QString>
#include <QList>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qel {

// One entry that a copy job put into place itself: a file or link it
// wrote, or an entry it renamed into the target. `device` and `inode` are
// the original's, as the job found it before it read it.
struct WrittenEntry {
    QString original;
    QString copy;
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Copies or moves files and whole folders into one folder, on a worker
// thread, for the window's Paste and drops.
//
// Folders are copied recursively; a symbolic link is copied as a link and
// never followed; other special files (pipes, sockets, devices) are left
// where they are. A move inside one file system is a rename; across file
// systems each file is copied, flushed to the disk and only then removed
// from its old place. A copy is written under a temporary name in the target
// folder and renamed into place when it is complete, with its permission
// bits and times, so a failure or a cancel never leaves half a file under
// the final name (the temporary file is removed).
//
// Names already taken in the target folder: with rename-on-collision (a
// paste into the folder the items came from) the copy takes the first free
// "name (2).ext", "name (3).ext", ...; otherwise `askCollision` decides
// (unset: the entry is skipped). A folder meets an existing folder by
// merging into it; a folder and a file never replace each other (the job
// fails with code 80). An entry that already is the target (the same file
// reached by another path) is never written onto itself: a copy gets a new
// name, a move has nothing to do.
//
// Progress and the end are reported through callbacks that run on the
// worker thread; a window hands them on to its own thread (queued) before
// it touches widgets. askCollision is called on the worker thread too and
// may block until somebody answers.
class CopyJob {
public:
    enum class Operation { Copy, Move };
    enum class Outcome { Running, Done, Cancelled, Failed };
    enum class Collision { Replace, ReplaceAll, Skip, SkipAll, Stop };

    struct Progress {
        uint64_t bytesDone = 0;
        uint64_t bytesTotal = 0;
        uint32_t filesDone = 0;
        uint32_t filesTotal = 0;
        QString current;
    };

    CopyJob(Operation operation, QStringList sources, QString targetFolder);
    // Cancels a job that still runs and waits for its thread.
    ~CopyJob();
    CopyJob(const CopyJob&) = delete;
    CopyJob& operator=(const CopyJob&) = delete;

    // Settings; set them before start().
    void setRenameOnCollision(bool on) { m_renameOnCollision = on; }
    // Flushes every copy and its folder to the disk, for callers that
    // remove the originals afterwards. A move across file systems always
    // does.
    void setSyncWrites(bool on) { m_syncWrites = on; }
    // Asked for a file (or link) whose name a file of the target folder
    // already has; `existing` is that file.
    std::function<Collision(const QString& existing)> askCollision;
    // Bytes and files done out of the totals, and the file being worked on;
    // at the start of each file and after each piece of one.
    std::function<void(const Progress&)> onProgress;
    // The job ended (outcome() tells how); the last thing the worker does.
    std::function<void()> onFinished;

    // Runs on a thread of its own; finished() tells the end.
    void start();
    // Runs on the calling thread, for callers that wait anyway.
    void run();
    // Asks the job to stop at the next piece of a file; it ends Cancelled.
    void cancel() { m_cancel.store(true); }
    bool cancelRequested() const { return m_cancel.load(); }
    // Joins the worker thread of start().
    void wait();

    Operation operation() const { return m_operation; }
    Outcome outcome() const { return m_outcome.load(); }
    bool isFinished() const { return outcome() != Outcome::Running; }
    // For Failed: the error code (system numbering) and what failed.
    uint32_t errorCode() const;
    QString errorMessage() const;
    // The entries of the source list that arrived, as their paths in the
    // target folder (a renamed copy under its new name), in source order.
    QStringList placed() const;
    // What the job wrote or renamed into place, in the order it did so.
    // Entries that were already there (a merged folder's other contents, a
    // file the user chose to keep) are not among them.
    QList<WrittenEntry> written() const;

private:
    struct Tally {
        uint64_t bytes = 0;
        uint32_t files = 0;
    };
    Tally Count(const QString& path);
    void CountInto(const QString& path, Tally& tally);
    // Puts `source` into `folder`; returns the path it took there, or empty
    // when it was skipped.
    QString Transfer(const QString& source, const QString& folder);
    void TransferFolder(const QString& source, const QString& target, bool created, bool moving);
    void CopyFile(const QString& source, const QString& target, bool replace, bool sync);
    void CopyLink(const QString& source, const QString& target, bool replace, bool sync);
    void Record(const QString& original, const QString& copy, uint64_t device, uint64_t inode);
    QString FreeName(const QString& folder, const QString& name, bool isFolder) const;
    Collision Ask(const QString& existing);
    void Report(const QString& current);
    void CheckCancel() const;

    const Operation m_operation;
    const QStringList m_sources;
    const QString m_targetFolder;
    bool m_renameOnCollision = false;
    bool m_syncWrites = false;
    std::atomic<bool> m_cancel{false};
    std::atomic<Outcome> m_outcome{Outcome::Running};
    std::thread m_thread;

    // Written by the worker, read after the end.
    mutable std::mutex m_resultLock;
    uint32_t m_errorCode = 0;
    QString m_errorMessage;
    QStringList m_placed;
    QList<WrittenEntry> m_written;

    // Worker only.
    Tally m_total, m_done;
    bool m_replaceAll = false, m_skipAll = false;
};

} // namespace qel
