/*
 * Builds the dialog's OK and Cancel buttons in a button box parented to the dialog, so all three
 * are deleted with it; the struct keeps plain pointers only so the caller can place and adjust
 * them.
 */
#include "gui/window/OkCancelButtons.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

OkCancelButtons::OkCancelButtons(QDialog* dialog) : box(new QDialogButtonBox(dialog)) {
    ok = box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("btnOK"));
    ok->setDefault(true);
    cancel = box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    // Through the virtual functions, so a dialog's own checks in accept()
    // run.
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}
