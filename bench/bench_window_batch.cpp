// The window's Encrypt of many small files (default 20,000), the way a user
// runs it: nothing selected, the whole folder, the batch on its worker and
// the progress window up. Prints the total time and the longest gap between
// two repaints of the main window while the batch runs (a timer asks the
// status bar's text to repaint every 10 ms, as a blinking caret or a window
// moved over it would, without making the batch pay for repainting the
// whole window), and the longest stall of the window's event loop.
//
//   bench_window_batch [count] [--stop-half] [--dir FOLDER]
//
// Also prints the longest time the progress window's count stood still
// (target: a step at least every 250 ms) and, with --stop-half, the time from
// Stop to the end of the batch (target: 1 s).
//
// --stop-half presses the progress window's Stop once half the files are
// done, then checks the outcome: the files the batch reached first are
// encrypted, every later one is plain and unchanged, no name is there twice
// or missing, no stray file is left, and a Decrypt of the folder gives every
// file back byte for byte. Exit code 0 when all of that holds.
//
// Runs offscreen unless a display is set (xvfb-run -a bench_window_batch).

#include "gui/commands/BatchCommands.h"
#include "gui/commands/ProgressWindow.h"
#include "gui/commands/TfrmProgress.h"
#include "gui/keys/KeyService.h"
#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileTabs.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "core/QelException.h"
#include "fileops/FolderEnumerator.h"
#include "settings/CofferConfig.h"

#include <qel/CryptoModule.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// A key loaded from the start: 32 bytes of 0x5a.
class BenchKeys : public KeyService {
public:
    BenchKeys() {
        uint8_t bytes[32];
        std::memset(bytes, 0x5a, sizeof bytes);
        m_key.SetCipherKey(bytes, sizeof bytes);
    }
    bool keyLoaded() const override { return true; }
    qel::CryptoModule& loadedKey() override { return m_key; }
    std::u16string_view keyUsername() const override { return {}; }
    std::u16string_view keyPassword() const override { return {}; }
    void EnsureKeyLoaded() override {}
    bool RunLoadKeyCommand() override { return true; }
    bool canAskForKey() const override { return false; }
    bool AskForKey(qel::CryptoModule&, QString&, QString&, QString&, const QString&) override { return false; }
    void AdoptLoadedKey(const qel::CryptoModule&, const QString&, const QString&, const QString&) override {}
    QStringList recentKeyFiles() const override { return {}; }
    void AddRecentKeyFile(const QString&) override {}

private:
    qel::CryptoModule m_key{false};
};

// What file `i` holds: 1 KiB that no other file holds.
QByteArray Content(int i) {
    QByteArray bytes(1024, char(i % 251));
    const QByteArray tag = QByteArray::number(i);
    bytes.replace(0, tag.size(), tag);
    return bytes;
}

QString NameOf(int i) {
    return QStringLiteral("file %1.txt").arg(i, 5, 10, QLatin1Char('0'));
}

// Repaint gaps of one widget and stalls of the event loop, while armed.
class Watch : public QObject {
public:
    Watch(QWidget* window, QWidget* probe) : m_window(window) {
        qApp->installEventFilter(this);
        m_ticker.setInterval(10);
        connect(&m_ticker, &QTimer::timeout, this, [this, probe] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_armed && m_lastTick >= 0) longestTick = std::max(longestTick, now - m_lastTick);
            m_lastTick = now;
            probe->update();
        });
        m_clock.start();
        m_ticker.start();
    }
    void arm() {
        m_armed = true;
        m_armedAt = m_lastPaint = m_lastTick = m_clock.nsecsElapsed();
        longestPaint = longestTick = longestPaintEnd = 0;
        paints = 0;
    }
    void disarm() { m_armed = false; }
    qint64 longestPaint = 0;
    qint64 longestPaintEnd = 0; // when it ended, from the start
    qint64 longestTick = 0;
    long paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = event->type() == QEvent::Paint ? qobject_cast<QWidget*>(watched) : nullptr;
        if (widget && widget->window() == m_window && m_armed) {
            const qint64 now = m_clock.nsecsElapsed();
            if (now - m_lastPaint > longestPaint) {
                longestPaint = now - m_lastPaint;
                longestPaintEnd = now - m_armedAt;
            }
            m_lastPaint = now;
            ++paints;
        }
        return false;
    }

private:
    QWidget* m_window;
    QTimer m_ticker;
    QElapsedTimer m_clock;
    qint64 m_armedAt = 0;
    qint64 m_lastPaint = -1;
    qint64 m_lastTick = -1;
    bool m_armed = false;
};

// Runs the window's event loop, as the program does, until `done`; a look
// every 5 ms, without spinning.
void WaitUntil(QApplication&, const std::function<bool()>& done) {
    if (done()) return;
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    look.start(5);
    loop.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int count = 20000;
    bool stopHalf = false;
    QString base;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stop-half") == 0)
            stopHalf = true;
        else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            base = QString::fromLocal8Bit(argv[++i]);
        else
            count = std::max(1, std::atoi(argv[i]));
    }
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    QApplication app(argc, argv);
    DialogSeam::setAnswering(true);

    QTemporaryDir work(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_window_batch-XXXXXX")
                                      : base + QStringLiteral("/bench_window_batch-XXXXXX"));
    if (!work.isValid()) return 1;
    const QString folder = work.path() + QStringLiteral("/files");
    QDir().mkpath(folder);
    std::printf("making %d files of 1 KiB in %s ...\n", count, qPrintable(folder));
    for (int i = 0; i < count; ++i) {
        const QByteArray name = QFile::encodeName(folder + u'/' + NameOf(i));
        const QByteArray bytes = Content(i);
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size()) return 1;
        ::close(fd);
    }
    ::sync();
    // The order in which the batch takes them.
    std::vector<qel::DirectoryEntry> order;
    int64_t bytesTotal = 0;
    qel::EnumerateFolder(folder, nullptr, &order, bytesTotal, qel::EnumerationMode::Encrypt);

    QDir().mkpath(home.path() + QStringLiteral("/.config/Orv/Drovanix"));
    QFile ini(qel::CofferConfig::DefaultFilePath());
    if (!ini.open(QIODevice::WriteOnly)) return 1;
    ini.write("[Config]\nDisplayTips=0\nStartDirectory=" + QFile::encodeName(folder) + "\n");
    ini.close();

    qel::CofferConfig config;
    TfrmCoffer window(config);
    auto* browser = new FileBrowser(window, config);
    BenchKeys keys;
    browser->setKeyService(&keys);
    window.resize(1200, 800);
    window.show();
    WaitUntil(app, [&] { return window.startupDone(); });
    WaitUntil(app, [&] { return !browser->tabs()->ActiveFileList()->reading(); });

    auto* probe = window.findChild<QLabel*>(QStringLiteral("sbMainPanel1"));
    if (!probe) return 1;
    Watch watch(&window, probe);
    QTimer stopper;
    uint64_t stoppedAt = 0;
    QElapsedTimer stopClock;
    if (stopHalf) {
        stopper.setInterval(1);
        QObject::connect(&stopper, &QTimer::timeout, [&] {
            TfrmProgress* progress = browser->progressWindow()->progress();
            if (stoppedAt || !progress || progress->counter().done() < uint64_t(count) / 2) return;
            stoppedAt = progress->counter().done();
            stopClock.start();
            progress->btnStop()->click();
        });
        stopper.start();
    }
    // How long the progress window's count stands still while the batch
    // runs (from its first file to its last, or to Stop).
    QTimer stepWatch;
    QElapsedTimer stepClock;
    uint64_t lastDone = 0;
    qint64 longestStill = 0;
    stepWatch.setInterval(1);
    QObject::connect(&stepWatch, &QTimer::timeout, [&] {
        TfrmProgress* progress = browser->progressWindow()->progress();
        if (!progress || stopClock.isValid()) return;
        const uint64_t done = progress->counter().done();
        if (done == lastDone) return;
        if (stepClock.isValid() && lastDone > 0) longestStill = std::max(longestStill, stepClock.elapsed());
        stepClock.start();
        lastDone = done;
    });
    stepWatch.start();
    qint64 stopToEnd = -1;
    // The rate is given for a run over every file.
    const auto run = [&](const char* command, bool whole) {
        watch.arm();
        QElapsedTimer t;
        t.start();
        window.commands()->action(QLatin1String(command))->trigger();
        WaitUntil(app, [&] { return !browser->batchCommands()->busy(); });
        if (stopClock.isValid() && stopToEnd < 0) stopToEnd = stopClock.elapsed();
        WaitUntil(app, [&] { return !browser->tabs()->ActiveFileList()->reading(); });
        const double seconds = t.nsecsElapsed() / 1e9;
        watch.disarm();
        const QByteArray rate = whole ? QByteArray::number(count / seconds, 'f', 0) + " files/s" : "stopped";
        std::printf("%s: %.2f s (%s); longest gap between repaints of the window %.0f ms (ending %.2f s in) over "
                    "%ld repaints (target 100 ms); longest event loop stall %.0f ms\n",
                    command, seconds, rate.constData(), watch.longestPaint / 1e6, watch.longestPaintEnd / 1e9,
                    watch.paints, watch.longestTick / 1e6);
    };
    run("btnEncrypt", !stopHalf);
    stopper.stop();
    stepWatch.stop();
    std::printf("progress: longest time the count stood still %lld ms (target 250 ms)\n", (long long)longestStill);
    if (stopToEnd >= 0) std::printf("Stop to the end of the batch: %lld ms (target 1000 ms)\n", (long long)stopToEnd);

    int failures = 0;
    const auto fail = [&](const QString& what) {
        if (++failures <= 10) std::printf("FAULT: %s\n", qPrintable(what));
    };
    for (const DialogSeam::Shown& s : DialogSeam::shown())
        fail(QStringLiteral("a box was shown: %1|%2").arg(s.caption, s.text));
    const QStringList disk = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const QSet<QString> onDisk(disk.begin(), disk.end());
    if (disk.size() != count) fail(QStringLiteral("%1 names on disk, not %2").arg(disk.size()).arg(count));
    int encrypted = 0;
    for (const qel::DirectoryEntry& e : order) {
        const bool plain = onDisk.contains(e.name);
        const bool sealed = onDisk.contains(e.name + QStringLiteral(".dvx"));
        if (plain == sealed) fail(QStringLiteral("%1: plain %2, encrypted %3").arg(e.name).arg(plain).arg(sealed));
        if (sealed && encrypted != &e - order.data())
            fail(QStringLiteral("%1 is encrypted after a plain one").arg(e.name));
        if (sealed) ++encrypted;
    }
    if (stopHalf) {
        std::printf("Stop pressed at %llu files done; %d encrypted, %d plain\n", (unsigned long long)stoppedAt,
                    encrypted, count - encrypted);
        if (!stoppedAt || encrypted < int(stoppedAt) || encrypted >= count)
            fail(QStringLiteral("the batch did not end soon after Stop"));
        // The plain ones are as they were; Decrypt brings back the rest.
        for (int i = 0; i < count; ++i) {
            QFile f(folder + u'/' + NameOf(i));
            if (f.exists() && (!f.open(QIODevice::ReadOnly) || f.readAll() != Content(i)))
                fail(NameOf(i) + QStringLiteral(" changed while plain"));
        }
        // Decrypt works on the encrypted half only.
        run("btnDecrypt", false);
        for (int i = 0; i < count; ++i) {
            QFile f(folder + u'/' + NameOf(i));
            if (!f.open(QIODevice::ReadOnly) || f.readAll() != Content(i)) fail(NameOf(i) + QStringLiteral(" lost"));
        }
        const int after = int(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size());
        if (after != count) fail(QStringLiteral("%1 names after Decrypt, not %2").arg(after).arg(count));
        std::printf("%s\n", failures ? "outcome: FAULTY"
                                     : "outcome: files before Stop encrypted, the rest plain, "
                                       "Decrypt gave every byte back, nothing lost");
    } else if (encrypted != count) {
        fail(QStringLiteral("%1 of %2 encrypted").arg(encrypted).arg(count));
    }
    window.mitmExitClick();
    return failures ? 1 : 0;
}
