#include "gui/window/CofferApplication.h"
#include "gui/window/ProgramEntry.h"
#include "settings/CofferConfig.h"
#include "core/ProcessHardening.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    // Before anything secret is read: no dumps, no tracing, a locked secure heap.
    qel::HardenProcess();
    // Qt takes its own options (-platform, -style...) wherever they stand;
    // after "--" every argument is a file, so Qt sees only what is before.
    int options = ProgramEntry::optionCount(argc, argv);
    if (ProgramEntry::isExitRequest(argc, argv)) {
        QCoreApplication app(options, argv);
        return ProgramEntry::requestExit();
    }
    if (ProgramEntry::isTerminalRequest(argc, argv)) {
        QCoreApplication app(options, argv);
        return ProgramEntry::answerTerminal(QCoreApplication::arguments());
    }
    const int given = options;
    CofferApplication app(options, argv);
    return ProgramEntry::run(app, ProgramEntry::withFiles(QCoreApplication::arguments(), argc, argv, given),
                             qel::Config());
}
