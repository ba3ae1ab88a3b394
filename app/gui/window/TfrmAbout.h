#pragma once

#include <QDialog>

// The About box: the program's picture and version.
class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* parent = nullptr);
};
