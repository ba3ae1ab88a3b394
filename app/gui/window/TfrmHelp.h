#pragma once

#include <QDialog>

class QTextBrowser;

// The help in the program's own window, for a desktop without a program
// for PDF files: the same text as the help file, with its headings. Not
// modal: it stays open beside the window while the user tries things.
class TfrmHelp : public QDialog {
    Q_OBJECT
public:
    explicit TfrmHelp(QWidget* parent = nullptr);

    // The help's text as the window shows it: the first line a title, the
    // numbered lines headings, and the lines between blank lines joined
    // into paragraphs.
    static QString HelpHtml(const QString& text);
    QTextBrowser* browser() const { return m_browser; }

private:
    QTextBrowser* m_browser;
};
