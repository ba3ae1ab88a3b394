#pragma once

class QDialog;
class QDialogButtonBox;
class QPushButton;

// The OK (default) and Cancel buttons the window's dialogs end with, named
// btnOK and btnCancel and wired to the dialog's accept and reject (its own
// overrides where it has them). The caller places the box in its layout.
struct OkCancelButtons {
    explicit OkCancelButtons(QDialog* dialog);

    QDialogButtonBox* box;
    QPushButton* ok;
    QPushButton* cancel;
};
