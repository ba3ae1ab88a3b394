#pragma once

#include "fileops/ProgressCounter.h"

#include <QDialog>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

// The small progress window of a batch: "N files out of M <verb>" and a
// bar. A batch that runs on a worker gives it a Stop button, which ends the
// batch after the file in hand; a batch on the user-interface thread (the
// decryption and shredding after a paste) processes no events while it
// runs, so there the window paints itself directly as it advances. The
// user cannot close it: only the command that opened it does, through
// CloseProgress.
class TfrmProgress : public QDialog {
    Q_OBJECT
public:
    TfrmProgress(QWidget* owner, uint64_t total, qel::ProgressKind kind);

    // Advances by `files`; the first call shows the window.
    void StepProgress(uint32_t files);
    // Allows the window to close and closes it.
    void CloseProgress();
    // Adds the Stop button, which runs `stop` once.
    void setStopHandler(std::function<void()> stop);
    QPushButton* btnStop() const { return m_btnStop; }

    const qel::ProgressCounter& counter() const { return m_counter; }
    QLabel* lblProgress() const { return m_lblProgress; }
    QProgressBar* pbProgress() const { return m_pbProgress; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    qel::ProgressCounter m_counter;
    QLabel* m_lblProgress;
    QProgressBar* m_pbProgress;
    QPushButton* m_btnStop = nullptr;
    std::function<void()> m_stop;
    // The bar counts in steps of this many files when the total does not
    // fit its int range.
    uint64_t m_barScale = 1;
    bool m_mayClose = false;
};
