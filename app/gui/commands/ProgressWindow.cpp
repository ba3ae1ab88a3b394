/*
 * Drives the window's single progress dialog. Open replaces any current dialog, and Step forwards
 * file counts only while one exists. Close clears the pointer before tearing the dialog down, and
 * Follow connects a job's callbacks to these methods.
 */
#include "gui/commands/ProgressWindow.h"

#include "gui/commands/BatchJob.h"

void ProgressWindow::Open(uint64_t total, qel::ProgressKind kind) {
    Close();
    m_progress = new TfrmProgress(m_owner, total, kind);
}

void ProgressWindow::Step(uint32_t files) {
    if (m_progress) m_progress->StepProgress(files);
}

void ProgressWindow::Close() {
    if (!m_progress) return;
    TfrmProgress* progress = m_progress;
    m_progress = nullptr;
    progress->CloseProgress();
    delete progress;
}

void ProgressWindow::Follow(BatchJob& job) {
    job.setProgressHandlers(
        [this, &job](uint64_t total, qel::ProgressKind kind) {
            Open(total, kind);
            m_progress->setStopHandler([&job] { job.RequestStop(); });
        },
        [this](uint32_t files) { Step(files); });
}
