/*
 * Sends every event through Qt's dispatch inside a try block, so an exception that escapes a
 * handler is logged and shown in an error box titled with the display name. The event is then
 * reported as unhandled.
 */
#include "gui/window/CofferApplication.h"

#include "gui/window/DialogSeam.h"
#include "core/DebugLog.h"

#include <exception>

CofferApplication::CofferApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool CofferApplication::notify(QObject* receiver, QEvent* event) {
    QString message;
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        message = QString::fromLocal8Bit(e.what());
    } catch (...) {
        // An exception of an unknown kind has no message to show.
    }
    qel::DebugOutput(QStringLiteral("Unhandled exception: %1").arg(message));
    DialogSeam::messageBox(activeWindow(), DialogSeam::Icon::Error, applicationDisplayName(), message);
    return false;
}
