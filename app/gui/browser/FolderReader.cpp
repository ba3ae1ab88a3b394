/*
 * Reads folders on detached threads and gives the results back to the window's thread. Launch runs
 * a work function on a new thread and waits up to `wait` for it. A true return means the caller
 * can take() at once; otherwise the watcher's finished signal comes later and the owner takes the
 * result then. A State shared by the thread and the reader carries the result under a mutex.
 * cancel cuts the reader off from a running thread, whose result is then dropped.
 */
#include "gui/browser/FolderReader.h"

#include "gui/browser/BrowserTexts.h"
#include "gui/browser/FolderTree.h"
#include "core/QelException.h"

#include <QFileInfo>
#include <QPromise>

#include <condition_variable>
#include <mutex>
#include <thread>

// The thread moves `result` in before setting `done`, both under `lock`, so a reader that sees
// `done` also sees the whole result.
struct FolderReader::State {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    Walk result;
};

namespace {

// A qel_exception becomes the `raised` fields, so the thread never throws; `path` lets the caller
// tell a stale result from the one it waits for.
FolderReader::Result Read(const QString& path, const qel::BrowseFilter& filter, bool foldersOnly,
                          int settledFolders) {
    FolderReader::Result r;
    r.path = path;
    try {
        std::vector<qel::DirectoryEntry> folders, files;
        r.code = qel::EnumerateFolder(path, &folders, foldersOnly ? nullptr : &files, r.bytes,
                                      qel::EnumerationMode::Browse, filter);
        r.folderNames.reserve(qsizetype(folders.size()));
        for (const qel::DirectoryEntry& d : folders)
            r.folderNames.append(d.name);
        // Whether each folder has sub-folders of its own is a look into
        // every one of them: done here, and only when the tree will use it.
        if (settledFolders < 0 || size_t(settledFolders) != folders.size()) {
            const QString base = path.endsWith(u'/') ? path : path + u'/';
            r.folderHasSubfolders.reserve(folders.size());
            for (const qel::DirectoryEntry& d : folders)
                r.folderHasSubfolders.push_back(FolderTree::HasSubfolder(base + d.name));
        }
        r.folders = qsizetype(folders.size());
        r.files = qsizetype(files.size());
        r.entries = FileListModel::MakeEntries(folders, files);
        // Asked here, off the window's thread: a volume that does not answer
        // holds up nobody.
        if (!foldersOnly) r.freeSpace = BrowserTexts::FreeSpaceText(path);
    } catch (const qel_exception& e) {
        r.raised = true;
        r.raisedCode = e.code();
        r.raisedMessage = e.message();
    }
    return r;
}

} // namespace

FolderReader::FolderReader(QObject* parent) : QObject(parent) {}

FolderReader::~FolderReader() {
    cancel();
}

std::function<void(const QString&)>& FolderReader::beforeRead() {
    // Function-local statics shared by every reader; callers replace them through the returned
    // reference.
    static std::function<void(const QString&)> hook;
    return hook;
}

std::function<void(const QString&)>& FolderReader::beforeLook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

std::chrono::milliseconds& FolderReader::quickRead() {
    static std::chrono::milliseconds wait = kQuickRead;
    return wait;
}

std::chrono::milliseconds& FolderReader::quickRefresh() {
    // With zero wait, Launch checks `done` once, so a refresh almost always finishes late.
    static std::chrono::milliseconds wait{0};
    return wait;
}

bool FolderReader::start(const QString& path, const qel::BrowseFilter& filter, std::chrono::milliseconds wait,
                         bool foldersOnly, int settledFolders) {
    return Launch(
        path,
        [path, filter, foldersOnly, settledFolders, hook = beforeRead()] {
            if (hook) hook(path);
            Walk walk;
            walk.isFolder = true;
            walk.folders.push_back(Read(path, filter, foldersOnly, settledFolders));
            return walk;
        },
        wait);
}

bool FolderReader::startWalk(const QString& target, const QStringList& paths, const qel::BrowseFilter& filter,
                             std::chrono::milliseconds wait) {
    return Launch(
        target,
        [target, paths, filter, hook = beforeRead(), look = beforeLook()] {
            Walk walk;
            if (look) look(target);
            walk.isFolder = QFileInfo(target).isDir();
            if (!walk.isFolder) return walk;
            for (const QString& path : paths) {
                if (hook) hook(path);
                walk.folders.push_back(Read(path, filter, true, -1));
                // The walk stops at the first folder that fails, so `folders` can hold fewer
                // results than `paths`.
                if (walk.folders.back().raised || walk.folders.back().code != 0) break;
            }
            return walk;
        },
        wait);
}

bool FolderReader::Launch(const QString& path, std::function<Walk()> work, std::chrono::milliseconds wait) {
    cancel();
    auto state = std::make_shared<State>();
    QPromise<void> promise;
    // A fresh watcher per launch: the one cancel disconnected can no longer report a previous read
    // as this one.
    m_watcher = new QFutureWatcher<void>(this);
    connect(m_watcher, &QFutureWatcherBase::finished, this, &FolderReader::finished);
    m_watcher->setFuture(promise.future());
    m_state = state;
    m_path = path;
    // The thread owns what it needs: a slow volume may keep it past this
    // reader, or past the window.
    std::thread([state, work = std::move(work), promise = std::move(promise)]() mutable {
        promise.start();
        Walk result = work();
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->result = std::move(result);
            state->done = true;
        }
        state->ended.notify_all();
        // Finishing the promise is what emits the watcher's finished on the reader's thread, after
        // the result is stored.
        promise.finish();
    }).detach();

    std::unique_lock<std::mutex> guard(state->lock);
    // Returns `done` once the wait ends; with a read done in 10 ms and a wait of 50 ms it returns
    // true after about 10 ms.
    return state->ended.wait_for(guard, wait, [&] { return state->done; });
}

void FolderReader::cancel() {
    if (m_watcher) {
        // A read abandoned here still finishes on its thread, but its finished no longer reaches
        // this reader.
        m_watcher->disconnect(this);
        m_watcher->deleteLater();
        m_watcher = nullptr;
    }
    m_state.reset();
}

FolderReader::Walk FolderReader::takeWalk() {
    Walk result;
    if (m_state) {
        std::lock_guard<std::mutex> guard(m_state->lock);
        // A read that is not done yet gives an empty Walk, and cancel then drops it.
        if (m_state->done) result = std::move(m_state->result);
    }
    cancel();
    return result;
}

FolderReader::Result FolderReader::take() {
    Walk walk = takeWalk();
    // No folder read (cancelled, not done, or not a folder) gives a default Result.
    return walk.folders.empty() ? Result() : std::move(walk.folders.front());
}
