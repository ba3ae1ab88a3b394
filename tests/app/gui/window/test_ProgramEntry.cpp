/*
 * Tests the program's entry as a user meets it: a second start while one runs, --exit from another
 * terminal, ending by SIGTERM and by SIGHUP, help, version and a screenshot. Most tests start the
 * built program as a child process, wait until SingleInstance::isRunning sees it, then end it and
 * read the settings file it left. One test instead holds a SingleInstance in this process and
 * calls ProgramEntry::run here, with DialogSeam giving the answer to its question. init removes
 * the settings file and checks that no instance is running, so each test starts from the same
 * state.
 */
#include "BrowserTestSupport.h"

#include "gui/window/DialogSeam.h"
#include "gui/window/ProgramEntry.h"
#include "gui/window/SingleInstance.h"
#include "gui/window/TfrmCoffer.h"
#include "settings/CofferConfig.h"

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>
#include <sys/types.h>

using namespace browsertest;

namespace {

// The program, started as a user would, in this test's throwaway home.
QProcess* Program(QObject* parent, const QStringList& arguments) {
    // The process belongs to parent and is deleted with it. Only the error channel is forwarded;
    // standard output stays readable. Tests that read standard error switch to SeparateChannels
    // themselves.
    auto* p = new QProcess(parent);
    p->setProgram(QStringLiteral(DROVANIX_PROGRAM));
    p->setArguments(arguments);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    return p;
}

} // namespace

class TestProgramEntry : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        ProgramEntry::setApplicationIdentity();
        DialogSeam::setAnswering(true);
        // The check comes before mkpath, since an empty variable would leave nothing to make.
        QVERIFY2(!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"), "the tests need a private runtime folder");
        QDir().mkpath(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    }

    void init() {
        DialogSeam::reset();
        QFile::remove(ConfigPath());
        // An instance left over from an earlier test would make every claim below return
        // AlreadyRunning.
        QVERIFY(!SingleInstance::isRunning(200));
    }

    void aSecondInstanceAnsweredNoEndsWithoutAWindow() {
        // first holds the claim for the whole test, so run below finds a program already running.
        SingleInstance first;
        QCOMPARE(first.claim(), SingleInstance::Claim::Claimed);

        SingleInstance second;
        QCOMPARE(second.claim(), SingleInstance::Claim::AlreadyRunning);
        // "No" brings the running program to the front.
        QSignalSpy shown(&first, &SingleInstance::showRequested);

        // The queued No answers the question run asks. run then returns 0 without making a window,
        // and first is sent showRequested.
        DialogSeam::queueAnswer(QMessageBox::No);
        qel::CofferConfig config;
        const int code = ProgramEntry::run(*qApp, {QStringLiteral("drovanix")}, config);
        QCOMPARE(code, 0);
        QCOMPARE(ShownTexts(), QStringList{"Warning|The Secure File Manager application is already running.  Are you "
                                           "sure you want to start another instance of this application?"});
        QCOMPARE(DialogSeam::shown().first().icon, DialogSeam::Icon::Question);
        // QTRY, because the request reaches first through the socket and is handled on this
        // thread's event loop.
        QTRY_COMPARE(shown.count(), 1);
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<TfrmCoffer*>(w));
        // Nothing was read or made: the question comes before the settings.
        QVERIFY(!QFileInfo::exists(ConfigPath()));
    }

    void exitReachesTheRunningInstance() {
        // MainFormWidth=777 must still be in the file after the exit. That shows the settings were
        // written over the loaded ones and not replaced by defaults.
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\nMainFormWidth=777\n");
        QProcess* running = Program(this, {});
        running->start();
        QVERIFY(running->waitForStarted());
        QVERIFY(QTest::qWaitFor([] { return SingleInstance::isRunning(100); }, 20000));

        // From a terminal with no display at all: a window system that
        // cannot start must not matter to --exit.
        QProcess* exit = Program(this, {QStringLiteral("--exit")});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // xcb with neither DISPLAY nor WAYLAND_DISPLAY leaves no window system to connect to. An
        // exit code of 0 shows --exit got through anyway.
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        exit->setProcessEnvironment(env);
        exit->start();
        QVERIFY(exit->waitForFinished(20000));
        QCOMPARE(exit->exitStatus(), QProcess::NormalExit);
        QCOMPARE(exit->exitCode(), 0);

        QVERIFY(running->waitForFinished(20000));
        QCOMPARE(running->exitStatus(), QProcess::NormalExit);
        QCOMPARE(running->exitCode(), 0);
        // It ended by Exit: the settings were written, the layout kept.
        const QByteArray settings = ReadFile(ConfigPath());
        QVERIFY2(settings.contains("MainFormWidth=777"), settings);
        QVERIFY2(settings.contains("SaveSettingsOnExit=1"), settings);
        // Once the program has ended, its socket no longer answers.
        QVERIFY(!SingleInstance::isRunning(200));
    }

    void theEndOfTheSessionEndsWithoutWriting() {
        const QByteArray before = "[Config]\nDisplayTips=0\nMainFormWidth=777\n";
        WriteFile(ConfigPath(), before);
        QProcess* running = Program(this, {});
        running->start();
        QVERIFY(running->waitForStarted());
        QVERIFY(QTest::qWaitFor([] { return SingleInstance::isRunning(100); }, 20000));

        // How logind ends the programs of a session that ends.
        running->terminate();
        QVERIFY(running->waitForFinished(20000));
        QCOMPARE(running->exitStatus(), QProcess::NormalExit);
        QCOMPARE(running->exitCode(), 0);
        QCOMPARE(ReadFile(ConfigPath()), before);
    }

    void aClosedTerminalExitsAndKeepsTheSettings() {
        WriteFile(ConfigPath(), "[Config]\nDisplayTips=0\nMainFormWidth=777\n");
        QProcess* running = Program(this, {});
        running->start();
        QVERIFY(running->waitForStarted());
        QVERIFY(QTest::qWaitFor([] { return SingleInstance::isRunning(100); }, 20000));

        // QProcess has no call for SIGHUP, so the signal is sent by pid. Unlike SIGTERM, this ends
        // the program as Exit does, and the settings are written.
        QCOMPARE(::kill(pid_t(running->processId()), SIGHUP), 0);
        QVERIFY(running->waitForFinished(20000));
        QCOMPARE(running->exitStatus(), QProcess::NormalExit);
        QCOMPARE(running->exitCode(), 0);
        // An Exit, not the session's end: the settings were written.
        const QByteArray settings = ReadFile(ConfigPath());
        QVERIFY2(settings.contains("MainFormWidth=777"), settings);
        QVERIFY2(settings.contains("SaveSettingsOnExit=1"), settings);
    }

    // The running program says on the exit request's connection what the
    // exit leaves (files still open in other programs): the asking terminal
    // shows it, byte for byte, and returns once the program has ended.
    void exitTellsTheAskingTerminalWhatStaysOpen() {
        // The instance is held in a unique_ptr so the 200 ms timer can destroy it. Only then does
        // --exit return, since it waits for the program to end.
        auto running = std::make_unique<SingleInstance>();
        QCOMPARE(running->claim(), SingleInstance::Claim::Claimed);
        // The line holds the byte 0xff, which is not valid UTF-8. Comparing standard error with
        // the line plus a newline checks that it passes unchanged.
        const QByteArray line = "/home/u/dr\xffaft.txt is still open in a program and stays decrypted; it is "
                                "encrypted at the next start.";
        bool told = false;
        connect(running.get(), &SingleInstance::exitRequested, this, [&] {
            told = running->tellExitRequester(line);
            QTimer::singleShot(200, this, [&] { running.reset(); });
        });
        QProcess* exit = Program(this, {QStringLiteral("--exit")});
        // Standard error is kept separate so it can be read back instead of being forwarded.
        exit->setProcessChannelMode(QProcess::SeparateChannels);
        exit->start();
        QTRY_VERIFY_WITH_TIMEOUT(exit->state() == QProcess::NotRunning, 20000);
        QVERIFY(told);
        QVERIFY(!running);
        QCOMPARE(exit->exitCode(), 0);
        QCOMPARE(exit->readAllStandardError(), line + "\n");
        // Without an asker the line has nowhere to go on the connection.
        SingleInstance alone;
        // tellExitRequester returns false when no exit request's connection is open.
        QVERIFY(!alone.tellExitRequester(line));
    }

    // Help and version from a terminal with no display at all.
    void helpAndVersionNeedNoDisplay_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("expected");
        QTest::newRow("--help") << "--help" << "--exit";
        QTest::newRow("-h") << "-h" << "[FILE|FOLDER...]";
        // An expected value starting with '^' is a regular expression, the others are plain text.
        // --version must print one line only: the name and three numbers.
        QTest::newRow("--version") << "--version" << "^Drovanix \\d+\\.\\d+\\.\\d+\n$";
    }
    void helpAndVersionNeedNoDisplay() {
        QFETCH(QString, option);
        QFETCH(QString, expected);
        QProcess* p = Program(this, {option});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::SeparateChannels);
        p->start();
        QVERIFY(p->waitForFinished(20000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        const QString out = QString::fromUtf8(p->readAllStandardOutput());
        const bool shown = expected.startsWith(u'^') ? out.contains(QRegularExpression(expected)) : out.contains(expected);
        QVERIFY2(shown, qPrintable(out + QString::fromUtf8(p->readAllStandardError())));
    }

    void exitWithNothingRunningSaysSo() {
        QProcess* exit = Program(this, {QStringLiteral("--exit")});
        exit->start();
        QVERIFY(exit->waitForFinished(20000));
        // Exit code 1 when no running instance answers the request, as opposed to 0 when one did.
        QCOMPARE(exit->exitCode(), 1);
    }

    void theScreenshotShowsTheWindow() {
        QTemporaryDir dir;
        const QString file = dir.filePath("shot.png");
        QProcess* shot = Program(this, {QStringLiteral("--screenshot"), file});
        shot->start();
        QVERIFY(shot->waitForFinished(30000));
        QCOMPARE(shot->exitCode(), 0);

        const QImage image(file);
        QVERIFY(!image.isNull());
        // The window must be at least 600 by 400.
        QVERIFY(image.width() >= 600 && image.height() >= 400);
        // Not one flat colour: the toolbar's pictures and the captions'
        // letters make many colours in its band.
        QSet<QRgb> colours;
        // Counts distinct colours in the top 100 rows, or in fewer rows if the image is shorter.
        // More than 50 rules out a blank or single-colour window.
        for (int y = 0; y < std::min(100, image.height()); ++y)
            for (int x = 0; x < image.width(); ++x)
                colours.insert(image.pixel(x, y));
        QVERIFY2(colours.size() > 50, qPrintable(QString::number(colours.size())));
    }
};

// ProgramEntry::run above is given qApp, the application that QTEST_MAIN creates.
QTEST_MAIN(TestProgramEntry)
#include "test_ProgramEntry.moc"
