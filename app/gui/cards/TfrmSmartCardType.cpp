/*
 * Builds a fixed-size dialog with one group of two radio buttons whose ids are 0 and 1. The first
 * button is checked at the start, and cardType reads the checked id back once the dialog has
 * closed.
 */
#include "gui/cards/TfrmSmartCardType.h"

#include "gui/cards/DialogTitle.h"
#include "gui/window/OkCancelButtons.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

TfrmSmartCardType::TfrmSmartCardType(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmSmartCardType"));
    setWindowTitle(QStringLiteral("Select Card Type"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Select the type of card to manage"), this);
    group->setObjectName(QStringLiteral("grpSmartCardType"));
    auto* grid = new QGridLayout(group);
    m_grpSmartCardType = new QButtonGroup(group);
    const char* const names[] = {"rbPellcard", "rbPellcardRF"};
    const char* const captions[] = {"Pellcard", "PellcardRF"};
    for (int i = 0; i < 2; ++i) {
        auto* item = new QRadioButton(QLatin1String(captions[i]), group);
        item->setObjectName(QLatin1String(names[i]));
        // The id given here is the value cardType returns, so the order of names and captions sets
        // the numbering.
        m_grpSmartCardType->addButton(item, i);
        grid->addWidget(item, 0, i);
    }
    // Checking the first button gives the group a selection from the start.
    m_grpSmartCardType->button(0)->setChecked(true);
    layout->addWidget(group);
    const OkCancelButtons buttons(this);
    layout->addWidget(buttons.box);
    ReserveTitleWidth(this, layout);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

int TfrmSmartCardType::cardType() const {
    // checkedId is -1 when no button is checked; max turns that into 0, the contact card.
    return std::max(0, m_grpSmartCardType->checkedId());
}
