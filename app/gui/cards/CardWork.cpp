/*
 * Runs the work on a std::thread while a local event loop keeps the calling thread's events
 * flowing.
 */
#include "gui/cards/CardWork.h"

#include <QEventLoop>
#include <QMetaObject>

#include <exception>
#include <thread>

void RunCardWork(const std::function<void()>& work) {
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued to the loop's thread, so an exit posted before exec starts still ends the loop.
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.exit(0); }, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (failure) std::rethrow_exception(failure);
}
