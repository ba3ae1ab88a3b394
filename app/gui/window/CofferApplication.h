#pragma once

#include <QApplication>

// The application object. An exception that escapes an event handler is
// shown in a box instead of ending the program without a word (Qt cannot
// let exceptions pass through its event loop).
class CofferApplication : public QApplication {
public:
    CofferApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};
