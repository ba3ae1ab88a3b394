#include "gui/commands/TfrmCreateDirectory.h"

#include "gui/window/OkCancelButtons.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TfrmCreateDirectory::TfrmCreateDirectory(const QString& caption, const QString& text, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("frmCreateDirectory"));
    setWindowTitle(caption);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    m_edtName = new QLineEdit(text, this);
    m_edtName->setObjectName(QStringLiteral("edtName"));
    m_edtName->setMinimumWidth(360);
    m_edtName->selectAll();
    layout->addWidget(m_edtName);
    const OkCancelButtons buttonRow(this);
    QDialogButtonBox* buttons = buttonRow.box;
    layout->addWidget(buttons);
    setFixedHeight(sizeHint().height());
}

QString TfrmCreateDirectory::text() const {
    return m_edtName->text();
}

void TfrmCreateDirectory::setReadOnly(bool readOnly) {
    m_edtName->setReadOnly(readOnly);
}
