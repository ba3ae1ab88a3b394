#pragma once

// Helpers shared by the window's tests: the configuration file of the
// throwaway HOME that every test runs in, the answers to the window's
// questions, and the real window started over a folder.

#include "gui/commands/BatchCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FolderReader.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/FileBrowser.h"
#include "gui/window/TfrmCoffer.h"
#include "settings/CofferConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace browsertest {

inline QString ConfigPath() {
    return qel::CofferConfig::DefaultFilePath();
}

inline void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline void MakeFolder(const QString& path) {
    QVERIFY(QDir().mkpath(path));
}

// Folders are read on a worker and shown at once when the read ends within
// FolderReader::quickRead() (a refresh: quickRefresh()). A test machine
// under load may take longer than that for any folder, so the tests wait
// for every read as long as it takes (their folders are small), unless a
// test looks at rows that come late: it holds a LateRows for that.
struct LateRows {
    LateRows() {
        FolderReader::quickRead() = FolderReader::kQuickRead;
        FolderReader::quickRefresh() = std::chrono::milliseconds(0);
    }
    ~LateRows() { WaitForEveryRead(); }
    static void WaitForEveryRead() {
        FolderReader::quickRead() = std::chrono::minutes(1);
        FolderReader::quickRefresh() = std::chrono::minutes(1);
    }
};

// What every window test starts from: no answers waiting and nothing shown,
// a new empty folder of its own in `dir`, and no configuration file.
inline void FreshStart(std::unique_ptr<QTemporaryDir>& dir) {
    LateRows::WaitForEveryRead();
    DialogSeam::reset();
    DialogSeam::setAnswering(true);
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QFile::remove(ConfigPath());
}

// The messages shown since the last reset, one "caption|text" each.
// Selects the rows of `names` in the tab's list, and only those.
inline void Select(TfraFileList* frame, const QStringList& names) {
    QItemSelectionModel* selection = frame->lvFiles()->selectionModel();
    selection->clearSelection();
    for (int row = 0; row < frame->model()->rowCount(); ++row)
        if (names.contains(frame->model()->entry(row).name))
            selection->select(frame->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

inline QStringList ShownTexts() {
    QStringList texts;
    for (const DialogSeam::Shown& s : DialogSeam::shown())
        texts.append(s.caption + u'|' + s.text);
    return texts;
}

// The window as the program builds it, with its browsing panes. A test's
// own fixture derives from it to add what it looks at.
struct StartedWindow {
    std::unique_ptr<qel::CofferConfig> config = std::make_unique<qel::CofferConfig>();
    std::unique_ptr<TfrmCoffer> window;
    FileBrowser* browser = nullptr;
};

// Folders are read on a worker, and a read that takes more than a moment
// shows its rows later: waits until no tab is still reading. False when a
// read does not end.
inline bool WaitForListing(FileBrowser* browser) {
    return QTest::qWaitFor(
        [&] {
            for (int i = 0; i < browser->tabs()->count(); ++i)
                if (browser->tabs()->frame(i)->reading()) return false;
            return true;
        },
        10000);
}

// Builds the window over the configuration file as it is, lets `prepare`
// swap in doubles before it is shown, shows it and waits for its start-up.
// Null when the start-up does not end.
template <class Started = StartedWindow>
std::unique_ptr<Started> OpenWindow(const std::function<void(Started&)>& prepare = {}) {
    LateRows::WaitForEveryRead();
    auto s = std::make_unique<Started>();
    s->window = std::make_unique<TfrmCoffer>(*s->config);
    s->browser = new FileBrowser(*s->window, *s->config);
    if (prepare) prepare(*s);
    s->window->show();
    if (!QTest::qWaitFor([&] { return s->window->startupDone(); }, 5000)) return nullptr;
    if (!WaitForListing(s->browser)) return nullptr;
    return s;
}

// The same over a fresh configuration file that starts in `startFolder`,
// with no tips, and any further lines of `extra`.
template <class Started = StartedWindow>
std::unique_ptr<Started> StartWindow(const QString& startFolder, const QByteArray& extra = {},
                                     const std::function<void(Started&)>& prepare = {}) {
    WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\nStartDirectory=" + startFolder.toUtf8() + "\n" + extra);
    return OpenWindow<Started>(prepare);
}

// Encrypt, Decrypt and Delete run as a job on a worker: waits until the
// window's job has ended and its end was handled, the refresh included.
// False when it does not end.
inline bool WaitForBatchJob(FileBrowser* browser) {
    return QTest::qWaitFor([&] { return !browser->batchCommands()->busy(); }, 120000) && WaitForListing(browser);
}

} // namespace browsertest
