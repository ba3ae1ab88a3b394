#pragma once

#include <QDialog>

class QLabel;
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
    // A line of text above the main line (what the result is of).
    QLabel* addHeading(const char* name, const QString& text);
    // A caption and a further read-only line to copy from, below the main
    // line.
    QLineEdit* addCopyLine(const char* name, const QString& caption, const QString& text);

private:
    QLineEdit* m_edtName;
    int m_below = 0; // lines added below the main one
};
