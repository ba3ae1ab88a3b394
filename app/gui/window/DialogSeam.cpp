/*
 * Sends each message box, modal dialog, file or folder chooser and font dialog either to the real
 * Qt widget or, while the answering flag is set, down a path that opens nothing. On that path each
 * call appends a Shown record and takes the next entry from its own first-in first-out queue. When
 * that queue is empty it falls back to the default button, Rejected, an empty name or false. All
 * state lives in one function-local static, so queued answers, records and the flag persist across
 * calls until reset() or setAnswering() changes them.
 */
#include "gui/window/DialogSeam.h"

#include <QDialog>
#include <QFileDialog>
#include <QFontDialog>
#include <QQueue>

#include <utility>

namespace {

// One queued dialog reply: the result to act out, plus an optional function that fills the
// dialog's fields before it closes.
struct QueuedDialog {
    int result;
    std::function<void(QDialog*)> fill;
};

struct SeamState {
    bool answering = false;
    QQueue<QMessageBox::StandardButton> answers;
    QQueue<QueuedDialog> dialogs;
    QQueue<QString> folders;
    QQueue<QString> files;
    QQueue<QFont> fonts;
    QList<DialogSeam::Shown> shown;
};

// Created on first use and shared by every DialogSeam call in the process.
SeamState& State() {
    static SeamState state;
    return state;
}

// Error maps to Qt's Critical icon; a value outside the enum gives no icon.
QMessageBox::Icon BoxIcon(DialogSeam::Icon icon) {
    switch (icon) {
    case DialogSeam::Icon::Information:
        return QMessageBox::Information;
    case DialogSeam::Icon::Warning:
        return QMessageBox::Warning;
    case DialogSeam::Icon::Error:
        return QMessageBox::Critical;
    case DialogSeam::Icon::Question:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

// What a user who just pressed Escape (or Enter on the default) would get.
QMessageBox::StandardButton Unanswered(QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton defaultButton) {
    // Example: Yes|No with no default gives No, since No is checked before Yes; Ok|Cancel gives
    // Ok; Save alone gives NoButton.
    if (defaultButton != QMessageBox::NoButton) return defaultButton;
    for (QMessageBox::StandardButton b : {QMessageBox::Ok, QMessageBox::No, QMessageBox::Cancel, QMessageBox::Yes})
        if (buttons.testFlag(b)) return b;
    return QMessageBox::NoButton;
}

// The button a real box makes its default when the caller names none: the
// first one that accepts, as Qt's box picks it.
QMessageBox::StandardButton EffectiveDefault(QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton defaultButton) {
    // Example: Yes|No gives Yes here, so a record can name Yes as the Enter button while the
    // unanswered call returns No.
    if (defaultButton != QMessageBox::NoButton) return defaultButton;
    for (QMessageBox::StandardButton b : {QMessageBox::Ok, QMessageBox::Save, QMessageBox::Open, QMessageBox::Yes,
                                          QMessageBox::YesToAll, QMessageBox::Retry})
        if (buttons.testFlag(b)) return b;
    return QMessageBox::NoButton;
}

} // namespace

QMessageBox::StandardButton DialogSeam::messageBox(QWidget* parent, Icon icon, const QString& caption,
                                                   const QString& text, QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton) {
    SeamState& s = State();
    if (s.answering) {
        // The box is recorded before the answer is taken, so it appears in shown() whether or not
        // an answer was queued.
        s.shown.append({icon, caption, text, EffectiveDefault(buttons, defaultButton), buttons});
        return s.answers.isEmpty() ? Unanswered(buttons, defaultButton) : s.answers.dequeue();
    }
    QMessageBox box(BoxIcon(icon), caption, text, buttons, parent);
    // The texts are shown as they are; a file name with "<b>" in it must not
    // turn into markup.
    box.setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    // exec returns the pressed button's value, because the box was built from standard buttons.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

int DialogSeam::execDialog(QDialog* dialog) {
    SeamState& s = State();
    if (s.answering) {
        // A dialog is recorded by window title only, with empty text and no buttons.
        s.shown.append({Icon::Information, dialog->windowTitle(), QString()});
        // With nothing queued, the fill never runs and the dialog is left untouched.
        if (s.dialogs.isEmpty()) return QDialog::Rejected;
        QueuedDialog queued = s.dialogs.dequeue();
        if (queued.fill) queued.fill(dialog);
        // Let the dialog's own closing logic run, as the user's click would:
        // a form whose checks refuse the OK stays "open", so it reports
        // Rejected, not the answer the test hoped for.
        dialog->setResult(QDialog::Rejected);
        if (queued.result == QDialog::Accepted) {
            dialog->accept();
            return dialog->result();
        }
        dialog->reject();
        return QDialog::Rejected;
    }
    return dialog->exec();
}

QString DialogSeam::existingDirectory(QWidget* parent, const QString& caption, const QString& start) {
    SeamState& s = State();
    if (s.answering) {
        // The start folder is recorded as the text.
        s.shown.append({Icon::Information, caption, start});
        return s.folders.isEmpty() ? QString() : s.folders.dequeue();
    }
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
}

QString DialogSeam::openFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter) {
    SeamState& s = State();
    if (s.answering) {
        s.shown.append({Icon::Information, caption, start});
        // openFileName and saveFileName draw from the same files queue, so queued names are used
        // in call order across both.
        return s.files.isEmpty() ? QString() : s.files.dequeue();
    }
    return QFileDialog::getOpenFileName(parent, caption, start, filter);
}

QString DialogSeam::saveFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                                 const QString& defaultSuffix, bool confirmOverwrite) {
    SeamState& s = State();
    if (s.answering) {
        s.shown.append({Icon::Information, caption, start});
        return s.files.isEmpty() ? QString() : s.files.dequeue();
    }
    QFileDialog dialog(parent, caption, start, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(defaultSuffix);
    // Qt's option is the negation: confirmOverwrite true clears DontConfirmOverwrite.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !confirmOverwrite);
    // A cancel or an empty selection gives an empty string, the same as an unanswered call on the
    // other path.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().constFirst();
}

bool DialogSeam::chooseFont(QWidget* parent, const QFont& initial, QFont& chosen) {
    SeamState& s = State();
    if (s.answering) {
        s.shown.append({Icon::Information, QStringLiteral("Font"), initial.family()});
        if (s.fonts.isEmpty()) return false;
        chosen = s.fonts.dequeue();
        return true;
    }
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, initial, parent);
    // On cancel, chosen keeps its previous value.
    if (ok) chosen = font;
    return ok;
}

void DialogSeam::setAnswering(bool answering) {
    // Switching does not clear queues or records; reset() does that.
    State().answering = answering;
}

bool DialogSeam::answering() {
    return State().answering;
}

void DialogSeam::queueAnswer(QMessageBox::StandardButton answer) {
    State().answers.enqueue(answer);
}

void DialogSeam::queueDialog(int result, std::function<void(QDialog*)> fill) {
    State().dialogs.enqueue({result, std::move(fill)});
}

void DialogSeam::queueFolder(const QString& folder) {
    State().folders.enqueue(folder);
}

void DialogSeam::queueFile(const QString& file) {
    State().files.enqueue(file);
}

void DialogSeam::queueFont(const QFont& font) {
    State().fonts.enqueue(font);
}

const QList<DialogSeam::Shown>& DialogSeam::shown() {
    return State().shown;
}

// Clears every queue and record but leaves the answering flag as it is.
void DialogSeam::reset() {
    SeamState& s = State();
    s.answers.clear();
    s.dialogs.clear();
    s.folders.clear();
    s.files.clear();
    s.fonts.clear();
    s.shown.clear();
}
