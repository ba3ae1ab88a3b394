#pragma once

#include <QStringList>

class QApplication;

namespace qel {
class CofferConfig;
}

// What the program does from its command line to the end of its message
// loop: `--exit` asks a running instance to end, `--screenshot FILE` saves a
// picture of the window once start-up is done, files and folders are opened
// (by the running instance when there is one), and a plain start makes the
// single-instance check (asking before a second instance starts), builds the
// window and runs until Exit.
class ProgramEntry {
public:
    static int run(QApplication& app, const QStringList& arguments, qel::CofferConfig& config);
    // After "--" every argument is a file: Qt is given only the arguments
    // before it (its -platform, -style... count there alone), and run()
    // gets the rest back after a "--" of its own.
    static int optionCount(int argc, char** argv);
    static QStringList withFiles(QStringList qtArguments, int argc, char** argv, int optionCount);
    // `--exit` needs no display: main() answers it before any window
    // system is touched, so it works from a plain terminal or a script.
    // Only the options before "--" count.
    static bool isExitRequest(int argc, char** argv);
    static int requestExit();
    // `--help` and `--version` need no display either: main() answers them
    // from a plain terminal before any window system is touched.
    static bool isTerminalRequest(int argc, char** argv);
    static int answerTerminal(const QStringList& arguments);
    // The files and folders of the command line as absolute paths. An
    // address is taken only as an absolute file:// address of this
    // computer, decoded once; any other is named in `refused`.
    static QStringList pathsFromArguments(const QStringList& arguments, QStringList* refused = nullptr);
    // Sets the names the window, the error boxes and the settings use.
    static void setApplicationIdentity();
};
