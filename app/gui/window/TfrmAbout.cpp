/*
 * Builds a fixed-size About dialog: the application icon at 96 by 96, the version of the program
 * file in grey, and an OK button that accepts the dialog.
 */
#include "gui/window/TfrmAbout.h"

#include "gui/browser/AppIcons.h"
#include "platform/SystemInfo.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("About ") + QGuiApplication::applicationDisplayName());
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("imgAbout"));
    picture->setPixmap(AppIcons::icon(AppIcons::Application).pixmap(96, 96));
    picture->setAlignment(Qt::AlignCenter);

    auto* version = new QLabel(QStringLiteral("Version %1").arg(qel::FileVersionString(qel::ProgramFilePath())), this);
    version->setObjectName(QStringLiteral("lblVersion"));
    version->setAlignment(Qt::AlignCenter);
    // A copied palette with WindowText set to grey recolours only this label's text.
    QPalette grey = version->palette();
    grey.setColor(QPalette::WindowText, Qt::gray);
    version->setPalette(grey);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("btnOK"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(picture);
    layout->addWidget(version);
    layout->addWidget(ok, 0, Qt::AlignHCenter);
    // The width is at least 280 pixels and the height is what the layout asks for. A hint of 200
    // by 170 becomes a fixed 280 by 170.
    setFixedSize(sizeHint().expandedTo(QSize(280, 0)));
}
