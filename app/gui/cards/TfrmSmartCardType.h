#pragma once

#include <QDialog>

class QButtonGroup;

// "Select Card Type": which card family Card Utilities works on.
class TfrmSmartCardType : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSmartCardType(QWidget* owner);
    // 0: the contact card (Pellcard), 1: the contactless card (PellcardRF).
    int cardType() const;

private:
    QButtonGroup* m_grpSmartCardType = nullptr;
};
