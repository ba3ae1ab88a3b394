// Lists a folder of 100,000 files into the active tab, offscreen, from the
// tree selection to a painted list, and prints the time beside `ls -l` of
// the same folder (one getdents walk and one stat per entry, the floor) as
// a median ratio over alternating runs. Also prints how much the process
// grew for the listing and how long re-sorting by another column takes.
//
//   bench_filelist [count]     (default 100000; the folder is made in /tmp)

#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/FolderTree.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "settings/CofferConfig.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

long RssKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;

    QTemporaryDir work;
    const QString folder = work.path() + QStringLiteral("/big");
    const QString other = work.path() + QStringLiteral("/small");
    QDir().mkpath(folder);
    QDir().mkpath(other);
    std::printf("making %d files in %s ...\n", count, qPrintable(folder));
    for (int i = 0; i < count; ++i) {
        const QByteArray name =
            QFile::encodeName(folder + QStringLiteral("/file %1.%2").arg(i).arg(i % 7 ? "txt" : "pdf"));
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (i % 3 == 0 && ::write(fd, "data", 4) < 0) std::perror("write");
            ::close(fd);
        }
    }

    QDir().mkpath(home.path() + QStringLiteral("/.config/Orv/Drovanix"));
    QFile ini(qel::CofferConfig::DefaultFilePath());
    if (!ini.open(QIODevice::WriteOnly)) return 1;
    ini.write("[Config]\nDisplayTips=0\nStartDirectory=" + QFile::encodeName(work.path()) + "\n");
    ini.close();

    qel::CofferConfig config;
    TfrmCoffer window(config);
    auto* browser = new FileBrowser(window, config);
    window.resize(1200, 800);
    window.show();
    while (!window.startupDone())
        app.processEvents(QEventLoop::AllEvents, 50);

    QTreeWidget* tree = browser->tree()->tree();
    QTreeWidgetItem* parent = tree->currentItem();
    parent->setExpanded(true);
    QTreeWidgetItem* big = browser->tree()->childNamed(parent, QStringLiteral("big"));
    QTreeWidgetItem* small = browser->tree()->childNamed(parent, QStringLiteral("small"));
    if (!big || !small) return 1;

    const auto listBig = [&] {
        tree->setCurrentItem(small);
        app.processEvents();
        QElapsedTimer t;
        t.start();
        tree->setCurrentItem(big);
        // A large folder is read on a worker: its rows come a moment later.
        while (browser->tabs()->ActiveFileList()->reading())
            app.processEvents(QEventLoop::WaitForMoreEvents, 5);
        // Painted: the window draws what the list now holds.
        window.grab();
        return t.nsecsElapsed() / 1e9;
    };
    const auto lsRun = [&] {
        QElapsedTimer t;
        t.start();
        QProcess ls;
        ls.setStandardOutputFile(QProcess::nullDevice());
        ls.start(QStringLiteral("ls"), {QStringLiteral("-l"), folder});
        ls.waitForFinished(-1);
        return t.nsecsElapsed() / 1e9;
    };

    // Warm both: the first touch of fresh memory and of the folder is slow.
    lsRun();
    const long before = RssKb();
    listBig();
    const long after = RssKb();

    std::vector<double> ours, theirs, ratios;
    for (int round = 0; round < 5; ++round) {
        const double a = listBig();
        const double b = lsRun();
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
    }
    TfraFileList* frame = browser->tabs()->ActiveFileList();
    std::printf("rows listed: %d\n", frame->model()->rowCount());
    std::printf(
        "list into the active tab: median %.3f s; ls -l: median %.3f s; median ratio %.2fx (target within 2x)\n",
        Median(ours), Median(theirs), Median(ratios));
    std::printf("memory grown by the first listing: %.1f MB (target under 100 MB)\n", (after - before) / 1024.0);

    for (int column :
         {FileListModel::ColSize, FileListModel::ColType, FileListModel::ColModified, FileListModel::ColName}) {
        QElapsedTimer t;
        t.start();
        frame->lvFilesColumnClick(column);
        window.grab();
        std::printf("re-sort by %-8s %.0f ms (target under 300 ms)\n", qPrintable(FileListModel::ColumnCaption(column)),
                    t.nsecsElapsed() / 1e6);
    }
    window.mitmExitClick();
    return 0;
}
