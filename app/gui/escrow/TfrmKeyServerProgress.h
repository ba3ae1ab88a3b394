#pragma once

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

// The small window beside a key server request that runs on a worker: the
// server's name, a busy bar and Cancel. It appears only when the request
// takes longer than a moment. Cancel (or Escape, or closing it) runs the
// cancel handler once and says it is stopping; the request's owner closes
// it when the worker is done.
class TfrmKeyServerProgress : public QDialog {
    Q_OBJECT
public:
    TfrmKeyServerProgress(QWidget* owner, const QString& server, std::function<void()> cancel);

    QPushButton* btnCancel() const { return m_btnCancel; }

protected:
    void reject() override;

private:
    std::function<void()> m_cancel;
    QLabel* m_lblStatus;
    QPushButton* m_btnCancel;
};
