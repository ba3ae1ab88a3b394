/*
 * Builds a vertical layout holding one line edit and OK/Cancel. The edit's text is preselected, so
 * typing replaces the suggestion. addHeading and addCopyLine insert further widgets around that
 * line later, and each of them fixes the height again at the new preferred height.
 */
#include "gui/commands/TfrmCreateDirectory.h"

#include "gui/window/OkCancelButtons.h"

#include <QDialogButtonBox>
#include <QLabel>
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

QLabel* TfrmCreateDirectory::addHeading(const char* name, const QString& text) {
    auto* label = new QLabel(text, this);
    label->setObjectName(QLatin1String(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The cast relies on the constructor having given the dialog a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    // Each heading goes just above the main line, after earlier headings, so headings keep the
    // order of the calls.
    layout->insertWidget(layout->indexOf(m_edtName), label);
    setFixedHeight(sizeHint().height());
    return label;
}

QLineEdit* TfrmCreateDirectory::addCopyLine(const char* name, const QString& caption, const QString& text) {
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    // Each copy line takes two layout slots, a caption and a line, after the main line and the
    // lines added before. With the edit at index 1, the first goes to 2 and 3 and the second to 4
    // and 5, all ahead of the buttons.
    const int at = layout->indexOf(m_edtName) + 1 + 2 * m_below++;
    layout->insertWidget(at, new QLabel(caption, this));
    auto* line = new QLineEdit(text, this);
    line->setObjectName(QLatin1String(name));
    line->setReadOnly(true);
    layout->insertWidget(at + 1, line);
    setFixedHeight(sizeHint().height());
    return line;
}
