/*
 * Builds a path label, a bar that counts 0 to 1000, and Cancel, and sets the single-shot delay of
 * showTimer for the caller to start. setProgress moves the label and bar. Cancel goes through
 * reject, which only marks the request, disables the button, shows "Cancelling..." and emits
 * cancelClicked. The dialog therefore stays open until the job ends. After a cancel, setProgress
 * still moves the bar and tooltip but leaves the label text alone.
 */
#include "gui/commands/TfrmCopyProgress.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The bar counts thousandths: byte totals do not fit its int range.
constexpr int kBarSteps = 1000;

} // namespace

TfrmCopyProgress::TfrmCopyProgress(const QString& title, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmCopyProgress"));
    setWindowTitle(title);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    m_lblCurrent = new QLabel(this);
    m_lblCurrent->setObjectName(QStringLiteral("lblCurrent"));
    m_lblCurrent->setMinimumWidth(380);
    m_lblCurrent->setTextFormat(Qt::PlainText);
    layout->addWidget(m_lblCurrent);
    m_pbCopy = new QProgressBar(this);
    m_pbCopy->setObjectName(QStringLiteral("pbCopy"));
    m_pbCopy->setRange(0, kBarSteps);
    m_pbCopy->setValue(0);
    m_pbCopy->setTextVisible(false);
    layout->addWidget(m_pbCopy);
    auto* row = new QHBoxLayout;
    row->addStretch();
    m_btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_btnCancel->setObjectName(QStringLiteral("btnCancel"));
    row->addWidget(m_btnCancel);
    layout->addLayout(row);
    connect(m_btnCancel, &QPushButton::clicked, this, &TfrmCopyProgress::reject);
    setFixedHeight(sizeHint().height());

    m_showTimer.setSingleShot(true);
    m_showTimer.setInterval(kShowDelayMs);
}

void TfrmCopyProgress::setProgress(const qel::CopyJob::Progress& progress) {
    // An empty current path keeps the previous label and tooltip.
    if (!progress.current.isEmpty()) {
        // A long path is shortened in the middle, where it says least.
        // Before the window first shows, the label has no real width yet.
        const int width = std::max(m_lblCurrent->width(), m_lblCurrent->minimumWidth());
        const QString shown = m_lblCurrent->fontMetrics().elidedText(progress.current, Qt::ElideMiddle, width);
        if (!m_cancelRequested) m_lblCurrent->setText(shown);
        m_lblCurrent->setToolTip(progress.current);
    }
    // Uses the share of bytes when their total is known, otherwise the share of files, otherwise a
    // full bar. Example: 3,000,000 of 12,000,000 bytes gives 250. The clamp keeps a done count
    // above its total within 0..1000.
    int value = kBarSteps;
    if (progress.bytesTotal > 0)
        value = int(double(progress.bytesDone) / double(progress.bytesTotal) * kBarSteps);
    else if (progress.filesTotal > 0)
        value = int(double(progress.filesDone) / double(progress.filesTotal) * kBarSteps);
    m_pbCopy->setValue(std::clamp(value, 0, kBarSteps));
}

void TfrmCopyProgress::reject() {
    // A second call does nothing, so the job gets one cancelClicked. QDialog::reject is never
    // called, so the window does not close here.
    if (m_cancelRequested) return;
    m_cancelRequested = true;
    m_btnCancel->setEnabled(false);
    m_lblCurrent->setText(QStringLiteral("Cancelling..."));
    emit cancelClicked();
}
