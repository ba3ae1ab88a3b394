#pragma once

#include <QDialog>

class QLineEdit;

// The small one-line dialog of the window: a folder name for Create Folder,
// a command line for Run, and a text to copy for Hash Result.
class TfrmCreateDirectory : public QDialog {
    Q_OBJECT
public:
    TfrmCreateDirectory(const QString& caption, const QString& text, QWidget* parent = nullptr);

    QLineEdit* edtName() const { return m_edtName; }
    QString text() const;
    // For a result to copy: the text can be selected but not changed.
    void setReadOnly(bool readOnly);

private:
    QLineEdit* m_edtName;
};
