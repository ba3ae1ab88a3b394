#pragma once

#include "fileops/CopyJob.h"

#include <QDialog>
#include <QTimer>

class QLabel;
class QProgressBar;
class QPushButton;

// The progress of a copy or move: the file being worked on, a bar over the
// bytes, and Cancel. It appears only when the job is still running half a
// second after it started, so a quick paste never flashes it. Cancel, Escape
// and the close box all ask the job to stop; the job's end closes the
// window, not the user.
class TfrmCopyProgress : public QDialog {
    Q_OBJECT
public:
    static constexpr int kShowDelayMs = 500;

    TfrmCopyProgress(const QString& title, QWidget* parent = nullptr);

    // Runs out once; the command shows the window then.
    QTimer* showTimer() { return &m_showTimer; }
    void setProgress(const qel::CopyJob::Progress& progress);
    bool cancelRequested() const { return m_cancelRequested; }

    QLabel* lblCurrent() const { return m_lblCurrent; }
    QProgressBar* pbCopy() const { return m_pbCopy; }
    QPushButton* btnCancel() const { return m_btnCancel; }

signals:
    void cancelClicked();

public slots:
    void reject() override;

private:
    QLabel* m_lblCurrent;
    QProgressBar* m_pbCopy;
    QPushButton* m_btnCancel;
    QTimer m_showTimer;
    bool m_cancelRequested = false;
};
