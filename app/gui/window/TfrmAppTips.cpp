/*
 * Shows tip pictures one at a time in a fixed-size dialog-style window owned by the main window.
 * The folder is read only at the first paint and sorted case-insensitively. Previous and Next
 * cycle through the pictures with wrap-around. Any close writes the check box into the
 * configuration and emits closedByUser, and WA_DeleteOnClose is off, so the owner decides when the
 * widget goes.
 */
#include "gui/window/TfrmAppTips.h"

#include "settings/CofferConfig.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCollator>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QVBoxLayout>

#include <algorithm>

TfrmAppTips::TfrmAppTips(qel::CofferConfig& config, const QString& picturesFolder, QWidget* mainWindow)
    : QWidget(mainWindow, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_config(config),
      m_folder(picturesFolder) {
    setObjectName(QStringLiteral("frmAppTips"));
    setWindowTitle(QGuiApplication::applicationDisplayName() + QStringLiteral(" Tips"));
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("pnlPicture"));
    panel->setFrameShape(QFrame::StyledPanel);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(1, 1, 1, 1);
    m_imgTip = new QLabel(panel);
    m_imgTip->setObjectName(QStringLiteral("imgTip"));
    m_imgTip->setFixedSize(640, 480);
    m_imgTip->setAlignment(Qt::AlignCenter);
    panelLayout->addWidget(m_imgTip);

    m_chkDisplayTips = new QCheckBox(QStringLiteral("Display tips at startup"), this);
    m_chkDisplayTips->setObjectName(QStringLiteral("chkDisplayTips"));
    m_chkDisplayTips->setChecked(true);
    m_btnPrevious = new QPushButton(QStringLiteral("<<  Previous Tip"), this);
    m_btnPrevious->setObjectName(QStringLiteral("btnPrevious"));
    m_btnNext = new QPushButton(QStringLiteral("Next Tip  >>"), this);
    m_btnNext->setObjectName(QStringLiteral("btnNext"));
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("btnClose"));
    close->setDefault(true);
    // Both buttons stay disabled until firstPaint finds at least two pictures.
    m_btnPrevious->setEnabled(false);
    m_btnNext->setEnabled(false);
    connect(m_btnPrevious, &QPushButton::clicked, this, [this] { step(-1); });
    connect(m_btnNext, &QPushButton::clicked, this, [this] { step(1); });
    connect(close, &QPushButton::clicked, this, &QWidget::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_chkDisplayTips);
    buttons->addStretch();
    buttons->addWidget(m_btnPrevious);
    buttons->addWidget(m_btnNext);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(panel);
    layout->addLayout(buttons);
    setFixedSize(657, 529);
}

void TfrmAppTips::setDisplayTips(bool display) {
    m_chkDisplayTips->setChecked(display);
}

bool TfrmAppTips::event(QEvent* event) {
    // m_painted makes the folder load happen once, at the first paint rather than at construction.
    // The event still goes on to QWidget, so the paint itself runs.
    if (event->type() == QEvent::Paint && !m_painted) {
        m_painted = true;
        firstPaint();
    }
    return QWidget::event(event);
}

void TfrmAppTips::firstPaint() {
    // A missing folder gives an empty list, which leaves the label blank and both buttons off.
    QStringList names = QDir(m_folder).entryList({QStringLiteral("*.jpg")}, QDir::Files);
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // QCollator without numeric mode compares text, not numbers, so "10.jpg" sorts before "2.jpg".
    std::sort(names.begin(), names.end(), collator);
    for (const QString& name : names)
        m_pictures.append(QDir(m_folder).filePath(name));

    const bool several = m_pictures.size() >= 2;
    m_btnPrevious->setEnabled(several);
    m_btnNext->setEnabled(several);
    if (m_pictures.isEmpty()) return;

    // The first run starts on picture 0 and clears the flag. Later runs pick a random index in [0,
    // count).
    if (m_config.showFirstRunWarning) {
        showPicture(0);
        m_config.SetShowFirstRunWarning(false);
    } else {
        showPicture(static_cast<int>(QRandomGenerator::global()->bounded(m_pictures.size())));
    }
}

void TfrmAppTips::showPicture(int index) {
    m_current = index;
    const QPixmap picture(m_pictures.at(index));
    // A file that fails to load gives a null pixmap, and the label is emptied. Otherwise the
    // picture is scaled to fit 640 by 480 and keeps its proportions.
    m_imgTip->setPixmap(
        picture.isNull() ? QPixmap() : picture.scaled(m_imgTip->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void TfrmAppTips::step(int delta) {
    if (m_pictures.isEmpty()) return;
    const int count = static_cast<int>(m_pictures.size());
    // Adding count before the second modulo keeps the index non-negative: with 5 pictures at index
    // 0, step(-1) gives (-1 % 5 + 5) % 5 = 4.
    showPicture(((m_current + delta) % count + count) % count);
}

void TfrmAppTips::closeEvent(QCloseEvent* event) {
    // Any close, not only the Close button, stores the check box before the signal lets the owner
    // react.
    m_config.displayTips = m_chkDisplayTips->isChecked();
    event->accept();
    emit closedByUser();
}
