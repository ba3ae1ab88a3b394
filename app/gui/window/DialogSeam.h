#pragma once

#include <QFont>
#include <QList>
#include <QMessageBox>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

// Every message box and modal dialog of the window goes through here, so a
// test can answer them without a person and without a hang. In the program
// the boxes are real; once a test calls setAnswering(true), nothing modal
// opens: each question takes the next queued answer (or its default button
// when none is queued) and is recorded for the test to read.
class DialogSeam {
public:
    enum class Icon { Information, Warning, Error, Question };

    struct Shown {
        Icon icon;
        QString caption;
        QString text;
        // The button Enter would press in the real box.
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
    };

    static QMessageBox::StandardButton messageBox(QWidget* parent, Icon icon, const QString& caption,
                                                  const QString& text,
                                                  QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    // Runs a modal dialog. Under a test the dialog is not shown: the queued
    // handler (if any) may fill its fields, and its result is returned as
    // if the user had closed it that way (Rejected when nothing is queued).
    static int execDialog(QDialog* dialog);

    // A directory chooser. Under a test: the queued folder, or empty for
    // "cancelled".
    static QString existingDirectory(QWidget* parent, const QString& caption, const QString& start);

    // File choosers (a QFileDialog with the given filter; the save chooser
    // adds `defaultSuffix` to a name typed without one, and asks before an
    // existing file is chosen unless `confirmOverwrite` is false, for callers
    // that add to the file instead of replacing it). Under a test: the
    // queued file, or empty for "cancelled".
    static QString openFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter);
    static QString saveFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                                const QString& defaultSuffix, bool confirmOverwrite = true);

    // The font dialog. Under a test: the queued font (ok) or none (cancelled).
    static bool chooseFont(QWidget* parent, const QFont& initial, QFont& chosen);

    // The test side.
    static void setAnswering(bool answering);
    static bool answering();
    static void queueAnswer(QMessageBox::StandardButton answer);
    static void queueDialog(int result, std::function<void(QDialog*)> fill = {});
    static void queueFolder(const QString& folder);
    static void queueFile(const QString& file);
    static void queueFont(const QFont& font);
    static const QList<Shown>& shown();
    static void reset();
};
