#include "gui/window/ProgramEntry.h"

#include "gui/browser/AppIcons.h"
#include "gui/window/FileBrowser.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/SessionWatcher.h"
#include "gui/window/SingleInstance.h"
#include "gui/window/TerminationSignals.h"
#include "gui/window/TfrmCoffer.h"
#include "platform/SystemInfo.h"
#include "settings/CofferConfig.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QTextStream>
#include <QTimer>
#include <QDir>
#include <QUrl>

#include <cstdio>
#include <cstring>

namespace {

int SaveScreenshot(QApplication& app, TfrmCoffer& window, const QString& file) {
    int result = 1;
    QObject::connect(&window, &TfrmCoffer::startupFinished, &window, [&] {
        // One more turn of the loop lets the last layout changes paint.
        QTimer::singleShot(100, &window, [&] {
            result = window.grab().save(file) ? 0 : 1;
            if (result != 0) std::fprintf(stderr, "drovanix: cannot write %s\n", qPrintable(file));
            // exit(), not quit(): quit() first asks the windows to close,
            // and the window's close means "hide", not "end".
            app.exit(result);
        });
    });
    window.show();
    app.exec();
    return result;
}

} // namespace

int ProgramEntry::optionCount(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--") == 0) return i;
    return argc;
}

QStringList ProgramEntry::withFiles(QStringList qtArguments, int argc, char** argv, int optionCount) {
    if (optionCount >= argc) return qtArguments;
    qtArguments << QStringLiteral("--");
    for (int i = optionCount + 1; i < argc; ++i) qtArguments << QFile::decodeName(argv[i]);
    return qtArguments;
}

bool ProgramEntry::isExitRequest(int argc, char** argv) {
    for (int i = 1; i < optionCount(argc, argv); ++i)
        if (std::strcmp(argv[i], "--exit") == 0 || std::strcmp(argv[i], "-exit") == 0) return true;
    return false;
}

int ProgramEntry::requestExit() {
    // What the exit has to say (files still open in other programs) is
    // said here, on the terminal that asked.
    if (SingleInstance::sendExitRequest(3000, [](const QByteArray& note) {
            std::fprintf(stderr, "%s\n", note.constData());
            std::fflush(stderr);
        }))
        return 0;
    std::fprintf(stderr, "drovanix: no running instance to ask\n");
    return 1;
}

void ProgramEntry::setApplicationIdentity() {
    QCoreApplication::setApplicationName(QStringLiteral("Drovanix"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orv"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Drovanix"));
    QGuiApplication::setDesktopFileName(QStringLiteral("drovanix"));
    QCoreApplication::setApplicationVersion(qel::FileVersionString(qel::ProgramFilePath()));
}

QStringList ProgramEntry::pathsFromArguments(const QStringList& arguments, QStringList* refused) {
    // Relative names are the caller's, whose working folder the running
    // instance does not share; file managers may pass addresses, which are
    // taken whole or not at all: "file:%2e%2e%2fx" is no absolute address
    // and does not become ../x.
    QStringList paths;
    for (const QString& argument : arguments) {
        if (argument.isEmpty()) continue;
        QString path = argument;
        const qsizetype colon = argument.indexOf(u':');
        const bool address = colon > 0 && !argument.left(colon).contains(u'/') &&
                             (argument.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive) ||
                              argument.mid(colon).startsWith(QStringLiteral("://")));
        if (address) {
            // A name cannot hold a slash or a NUL: an address that encodes
            // one means something else than it shows.
            const bool hidden = argument.contains(QStringLiteral("%2f"), Qt::CaseInsensitive) ||
                                argument.contains(QStringLiteral("%00"));
            const QUrl url(argument, QUrl::StrictMode);
            const QString host = url.host();
            path = !hidden && url.isValid() && url.scheme() == u"file" && (host.isEmpty() || host == u"localhost") &&
                           argument.mid(colon).startsWith(QStringLiteral("://"))
                       ? url.path(QUrl::FullyDecoded)
                       : QString();
            if (!path.startsWith(u'/')) {
                if (refused) *refused << argument;
                continue;
            }
        }
        paths.append(QDir::cleanPath(QDir::current().absoluteFilePath(path)));
    }
    return paths;
}

namespace {

struct Options {
    QCommandLineOption exit{QStringLiteral("exit"), QStringLiteral("Ask the running Drovanix to exit.")};
    QCommandLineOption screenshot{QStringLiteral("screenshot"),
                                  QStringLiteral("Save a picture of the main window once it has started, then exit."),
                                  QStringLiteral("file")};
};

// The program's command line, the same for the window and for the answers
// a terminal gets without one.
void Describe(QCommandLineParser& parser, const Options& options) {
    parser.setApplicationDescription(QStringLiteral("A file manager that keeps your files encrypted at rest."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(options.exit);
    parser.addOption(options.screenshot);
    parser.addPositionalArgument(QStringLiteral("paths"),
                                 QStringLiteral("Files to open (an encrypted file is decrypted and opened, a key "
                                                "file opens Load Key) and folders to show in a tab."),
                                 QStringLiteral("[FILE|FOLDER...]"));
}

} // namespace

bool ProgramEntry::isTerminalRequest(int argc, char** argv) {
    static const char* const kTerminalOptions[] = {"-h", "--help", "-help", "-?", "--help-all", "-help-all",
                                                   "-v", "--version", "-version"};
    for (int i = 1; i < optionCount(argc, argv); ++i)
        for (const char* option : kTerminalOptions)
            if (std::strcmp(argv[i], option) == 0) return true;
    return false;
}

int ProgramEntry::answerTerminal(const QStringList& arguments) {
    setApplicationIdentity();
    QCommandLineParser parser;
    const Options options;
    Describe(parser, options);
    // Prints the help or the version and ends the process.
    parser.process(arguments);
    return 0;
}

int ProgramEntry::run(QApplication& app, const QStringList& arguments, qel::CofferConfig& config) {
    setApplicationIdentity();

    QCommandLineParser parser;
    const Options options;
    Describe(parser, options);
    parser.process(arguments);
    const QCommandLineOption& exitOption = options.exit;
    const QCommandLineOption& screenshotOption = options.screenshot;

    if (parser.isSet(exitOption)) return requestExit();
    QStringList refused;
    const QStringList paths = pathsFromArguments(parser.positionalArguments(), &refused);
    if (!refused.isEmpty()) {
        for (const QString& argument : refused)
            std::fprintf(stderr, "drovanix: not a file of this computer: %s (give a path or a file:/// address)\n",
                         qPrintable(argument));
        return 2;
    }

    QGuiApplication::setWindowIcon(AppIcons::icon(AppIcons::Application));
    // Hidden in the tray is still running; only Exit ends the program.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    if (parser.isSet(screenshotOption)) {
        TfrmCoffer::Options options;
        options.screenshotMode = true;
        TfrmCoffer window(config, options);
        if (window.startupAborted()) return 1;
        new FileBrowser(window, config);
        return SaveScreenshot(app, window, parser.value(screenshotOption));
    }

    // Caught from the start: a session that ends while the window is still
    // being built must still end it the session's way.
    TerminationSignals termination;

    SingleInstance instance;
    switch (instance.claim()) {
    case SingleInstance::Claim::Failed:
        std::fprintf(stderr, "drovanix: cannot listen on %s; is another user's program holding it?\n",
                     qPrintable(SingleInstance::serverName()));
        return 0;
    case SingleInstance::Claim::AlreadyRunning:
        // Files for the running program go to it: no second window, and
        // no question about one.
        if (!paths.isEmpty()) {
            if (SingleInstance::sendOpenRequest(paths)) return 0;
            std::fprintf(stderr, "drovanix: the running instance did not answer\n");
            return 1;
        }
        if (DialogSeam::messageBox(nullptr, DialogSeam::Icon::Question, QStringLiteral("Warning"),
                                   QStringLiteral("The Secure File Manager application is already running.  Are you "
                                                  "sure you want to start another instance of this application?"),
                                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
            // The user wants the program that runs: it comes to the front.
            SingleInstance::sendShowRequest();
            return 0;
        }
        break;
    case SingleInstance::Claim::Claimed:
        break;
    }

    TfrmCoffer window(config);
    if (window.startupAborted()) return 1;
    auto* browser = new FileBrowser(window, config);
    if (!paths.isEmpty()) browser->OpenFromOutside(paths);
    QObject::connect(&instance, &SingleInstance::openRequested, browser, &FileBrowser::OpenFromOutside);

    QObject::connect(
        &window, &TfrmCoffer::programEnded, &app, [&app] { app.exit(0); }, Qt::QueuedConnection);
    QObject::connect(&instance, &SingleInstance::exitRequested, &window, &TfrmCoffer::MsgExitRequest);
    window.setExitRequester([&instance](const QByteArray& text) { return instance.tellExitRequester(text); });
    QObject::connect(&instance, &SingleInstance::showRequested, &window, &TfrmCoffer::mitmRestoreClick);

    QObject::connect(&termination, &TerminationSignals::terminationRequested, &window,
                     &TfrmCoffer::MsgEndSessionRequest);
    QObject::connect(&termination, &TerminationSignals::hangupRequested, &window, &TfrmCoffer::MsgExitRequest);
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager&) { window.WmQueryEndSession(); });
    // A loop that ends without our Exit (the session manager's "die") is
    // the end of the session.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &TfrmCoffer::WmEndSession);

    SessionWatcher session(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
    QObject::connect(&session, &SessionWatcher::suspending, &window,
                     [&window] { window.WmPowerBroadcast(TfrmCoffer::kPowerSuspend); });
    QObject::connect(&session, &SessionWatcher::sessionLocked, &window, &TfrmCoffer::MsgSessionLocked);

    window.show();
    return app.exec();
}
