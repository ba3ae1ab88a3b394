#include "gui/window/CofferApplication.h"
#include "gui/window/ProgramEntry.h"
#include "settings/CofferConfig.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    if (ProgramEntry::isExitRequest(argc, argv)) {
        QCoreApplication app(argc, argv);
        return ProgramEntry::requestExit();
    }
    CofferApplication app(argc, argv);
    return ProgramEntry::run(app, QCoreApplication::arguments(), qel::Config());
}
