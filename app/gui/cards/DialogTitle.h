#pragma once

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QFontMetrics>
#include <QSpacerItem>

#include <algorithm>

// Makes a dialog of fixed size wide enough for its whole title: a window
// manager cuts a title that is wider than the window ("Select Car..."). The
// room covers the title in the title bar's font and in the application's,
// and the window icon and buttons beside it.
inline void ReserveTitleWidth(QDialog* dialog, QBoxLayout* layout) {
    constexpr int kIconAndButtons = 150;
    const QString title = dialog->windowTitle();
    const int text = std::max(QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(title),
                              QFontMetrics(QApplication::font()).horizontalAdvance(title));
    const QMargins margins = layout->contentsMargins();
    layout->addItem(new QSpacerItem(text + kIconAndButtons - margins.left() - margins.right(), 0, QSizePolicy::Fixed,
                                    QSizePolicy::Minimum));
}
