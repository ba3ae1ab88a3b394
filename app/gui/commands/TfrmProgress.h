#pragma once

#include "fileops/ProgressCounter.h"

#include <QDialog>

class QLabel;
class QProgressBar;

// The small progress window of a batch: "N files out of M <verb>" and a
// bar. The batch runs on the user-interface thread and processes no events
// while it runs, so the window paints itself directly as it advances; it
// has no Cancel, and the user cannot close it: only the command that opened
// it does, through CloseProgress.
class TfrmProgress : public QDialog {
    Q_OBJECT
public:
    TfrmProgress(QWidget* owner, uint64_t total, qel::ProgressKind kind);

    // Advances by `files`; the first call shows the window.
    void StepProgress(uint32_t files);
    // Allows the window to close and closes it.
    void CloseProgress();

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
    // The bar counts in steps of this many files when the total does not
    // fit its int range.
    uint64_t m_barScale = 1;
    bool m_mayClose = false;
};
