#pragma once

#include "gui/window/DialogSeam.h"

#include <QString>

#include <cstdint>

class QTreeWidgetItem;
class QWidget;

// How the window tells the user that something failed. Every command hands
// the code and message of the qel_exception it caught to ReportError; the
// few codes that mean something the user should read differently get their
// own box, "cancelled" gets none, and the rest get the composed error box.
class ErrorReporter {
public:
    // `node`, when given, is the tree node the failure came from: a
    // removable drive that turns out to be empty is quietly marked so
    // instead of reported.
    static void ReportError(QWidget* owner, uint32_t code, const QString& text, QTreeWidgetItem* node = nullptr);

    // The composed box: "text (code).\n\ncode's text", or the text alone for
    // code 0, cut to what a box can show; nothing for "cancelled". An empty
    // caption means the program's title.
    static void ShowErrorBox(uint32_t code, const QString& text, QWidget* owner, const QString& caption = QString(),
                             DialogSeam::Icon icon = DialogSeam::Icon::Error);
};
