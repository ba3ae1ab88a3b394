/*
 * Creates the application object first, then passes its arguments and qel::Config() to
 * ProgramEntry.
 */
#include "browser/CofferApplication.h"
#include "browser/ProgramEntry.h"
#include "settings/CofferConfig.h"

int main(int argc, char** argv) {
    CofferApplication app(argc, argv);
    return ProgramEntry::run(app, QCoreApplication::arguments(), qel::Config());
}
