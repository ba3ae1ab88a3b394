#pragma once

#include "gui/browser/FileListModel.h"
#include "fileops/FolderEnumerator.h"

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Reads one folder for a tab's list (or the folders on the way down the tree
// to one) on a worker thread, so that a large folder or a slow volume never
// holds up the window. A read that ends within a short wait is handed over
// at once, the way a listing always was; a longer one reports `finished`
// when its rows are ready. Starting another read forgets the one in hand:
// its result never arrives.
class FolderReader : public QObject {
    Q_OBJECT
public:
    // How long the window waits for a read before it shows "Reading...".
    static constexpr std::chrono::milliseconds kQuickRead{50};

    struct Result {
        QString path;
        uint32_t code = 0;   // 0, or the 2/5/18 with which the folder could not be searched
        bool raised = false; // the read raised qel_exception:
        uint32_t raisedCode = 0;
        QString raisedMessage;
        QStringList folderNames;
        // One for each of folderNames, or none when the read found as many
        // folders as the tree had settled.
        std::vector<bool> folderHasSubfolders;
        std::vector<FileListEntry> entries;
        qsizetype folders = 0;
        qsizetype files = 0;
        int64_t bytes = 0;
        // The free and total space of the folder's volume, as the status
        // bar shows it when nothing is selected (a full read only).
        QString freeSpace;
    };

    explicit FolderReader(QObject* parent = nullptr);
    ~FolderReader() override;

    // Starts reading `path` (only its folders when `foldersOnly`) and waits
    // up to `wait` for it: true when the result is ready now (take it),
    // false when `finished` will tell. Each sub-folder is looked into for
    // sub-folders of its own (its expand button in the tree) unless the read
    // finds as many as `settledFolders`, the children the tree keeps then
    // (FolderTree::settledChildCount; -1: always look).
    bool start(const QString& path, const qel::BrowseFilter& filter, std::chrono::milliseconds wait,
               bool foldersOnly = false, int settledFolders = -1);
    // Reads `paths` in turn, folders only (the folders on the way down the
    // tree to `target`), once `target` is known to be a folder; stops after
    // the first folder that cannot be read. Waits like start.
    bool startWalk(const QString& target, const QStringList& paths, const qel::BrowseFilter& filter,
                   std::chrono::milliseconds wait);
    struct Walk {
        bool isFolder = false;
        std::vector<Result> folders; // one for each folder read, in order
    };
    // The result of the walk that ended; reading() is false afterwards.
    Walk takeWalk();
    // Forgets the read in hand.
    void cancel();
    bool reading() const { return m_state != nullptr; }
    const QString& path() const { return m_path; }
    // The result of the read that ended; reading() is false afterwards.
    Result take();

    // Run on the worker just before it reads a folder, and before a walk
    // looks at the folder it goes to (tests make a folder slow with them).
    static std::function<void(const QString& path)>& beforeRead();
    static std::function<void(const QString& path)>& beforeLook();
    // How long the window waits before it shows "Reading..." (kQuickRead;
    // tests that do not look at late rows wait as long as a read takes).
    static std::chrono::milliseconds& quickRead();
    // How long a refresh of the folder the list shows waits for its read:
    // none, since the rows stay up until the new ones come (tests that look
    // at the rows right after a refresh wait as long as a read takes).
    static std::chrono::milliseconds& quickRefresh();

signals:
    void finished();

private:
    bool Launch(const QString& path, std::function<Walk()> work, std::chrono::milliseconds wait);

    struct State;
    std::shared_ptr<State> m_state;
    QFutureWatcher<void>* m_watcher = nullptr;
    QString m_path;
};
