#pragma once

#include <QDialog>

class QCheckBox;

// The note shown when the window first hides to the tray, telling the user
// where the program went and how to end it.
class TfrmExitTrayNote : public QDialog {
    Q_OBJECT
public:
    explicit TfrmExitTrayNote(QWidget* parent = nullptr);

    bool doNotDisplayAgain() const;

private:
    QCheckBox* m_chkDoNotDisplay;
};
