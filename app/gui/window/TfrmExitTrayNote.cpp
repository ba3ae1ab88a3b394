/*
 * Builds the fixed-width note that the main window shows when it hides to the tray: an information
 * picture beside two wrapped texts, and below them a "do not display" check box and an OK button.
 * The dialog keeps no setting of its own. Whoever runs it reads doNotDisplayAgain once it has
 * closed and decides what to store.
 */
#include "gui/window/TfrmExitTrayNote.h"

#include "gui/browser/AppIcons.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TfrmExitTrayNote::TfrmExitTrayNote(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmExitTrayNote"));
    setWindowTitle(QStringLiteral("Please Note"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setAutoFillBackground(true);
    // The dialog's own palette is copied and only the background and text colours are replaced, so
    // every other role keeps the style's value. setAutoFillBackground above is what makes the
    // white background actually get painted.
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::WindowText, Qt::black);
    setPalette(white);

    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("imgInformation"));
    picture->setPixmap(AppIcons::icon(AppIcons::Information).pixmap(32, 32));
    picture->setAlignment(Qt::AlignTop);

    auto* note = new QLabel(QStringLiteral("The program will now minimize to the system tray in the lower right "
                                           "corner of your screen.  Right click on the program's icon displayed in "
                                           "the tray to restore the program."),
                            this);
    note->setObjectName(QStringLiteral("lblNote"));
    note->setWordWrap(true);
    auto* exitNote = new QLabel(QStringLiteral("Click the 'Exit' button in the toolbar to close the program."), this);
    exitNote->setObjectName(QStringLiteral("lblExitNote"));
    exitNote->setWordWrap(true);

    // Kept as a member because doNotDisplayAgain reads it after the dialog has closed; the other
    // widgets need no handle once they are laid out.
    m_chkDoNotDisplay = new QCheckBox(QStringLiteral("Do not display this message again"), this);
    m_chkDoNotDisplay->setObjectName(QStringLiteral("chkDoNotDisplay"));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("btnOK"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* texts = new QVBoxLayout;
    texts->addWidget(note);
    texts->addSpacing(8);
    texts->addWidget(exitNote);
    auto* top = new QHBoxLayout;
    top->addWidget(picture);
    // Stretch factor 1 gives the texts all the width the picture leaves free, so their word wrap
    // fits the 440-pixel width fixed below.
    top->addLayout(texts, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_chkDoNotDisplay);
    bottom->addStretch();
    bottom->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addSpacing(12);
    layout->addLayout(bottom);
    setFixedWidth(440);
}

bool TfrmExitTrayNote::doNotDisplayAgain() const {
    return m_chkDoNotDisplay->isChecked();
}
