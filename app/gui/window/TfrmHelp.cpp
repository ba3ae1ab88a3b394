/*
 * Turns the plain help text into simple HTML and shows it in a non-modal text browser with a Close
 * button. HelpHtml is static and depends only on its argument, so the conversion works without
 * building the dialog.
 */
#include "gui/window/TfrmHelp.h"

#include "HelpText.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QVBoxLayout>

QString TfrmHelp::HelpHtml(const QString& text) {
    static const QRegularExpression heading(QStringLiteral("^\\d+\\.\\s"));
    QString html;
    QStringList paragraph;
    // Lines are joined with single spaces and escaped only when the paragraph ends; an empty
    // collection writes nothing, so a run of blank lines makes no empty paragraphs.
    const auto endParagraph = [&] {
        if (!paragraph.isEmpty()) html += QStringLiteral("<p>") + paragraph.join(u' ').toHtmlEscaped() + "</p>\n";
        paragraph.clear();
    };
    bool first = true;
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) {
            endParagraph();
        } else if (first) {
            html += QStringLiteral("<h2>") + line.toHtmlEscaped() + "</h2>\n";
        } else if (heading.match(line).hasMatch() && paragraph.isEmpty()) {
            html += QStringLiteral("<h3>") + line.toHtmlEscaped() + "</h3>\n";
        } else {
            paragraph.append(line);
        }
        // Leading blank lines leave first set, so the title is the first non-blank line rather
        // than literally the first line.
        if (!line.isEmpty()) first = false;
    }
    endParagraph();
    return html;
}

TfrmHelp::TfrmHelp(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmHelp"));
    setWindowTitle(QGuiApplication::applicationDisplayName() + QStringLiteral(" Help"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    m_browser = new QTextBrowser(this);
    m_browser->setObjectName(QStringLiteral("txtHelp"));
    m_browser->setOpenExternalLinks(false);
    m_browser->setHtml(HelpHtml(QString::fromUtf8(kHelpText)));
    layout->addWidget(m_browser);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
    resize(640, 600);
}
