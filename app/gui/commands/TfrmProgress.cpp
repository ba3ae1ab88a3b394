#include "gui/commands/TfrmProgress.h"

#include <QCloseEvent>
#include <QLabel>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <climits>
#include <utility>

TfrmProgress::TfrmProgress(QWidget* owner, uint64_t total, qel::ProgressKind kind)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint),
      m_counter(total, kind) {
    setObjectName(QStringLiteral("frmProgress"));
    setWindowTitle(m_counter.caption());
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    m_lblProgress = new QLabel(this);
    m_lblProgress->setObjectName(QStringLiteral("lblProgress"));
    m_lblProgress->setText(QString::asprintf("0 files out of %llu %s", static_cast<unsigned long long>(total),
                                             qel::ProgressCounter::Verb(kind)));
    layout->addWidget(m_lblProgress);
    m_pbProgress = new QProgressBar(this);
    m_pbProgress->setObjectName(QStringLiteral("pbProgress"));
    m_pbProgress->setTextVisible(false);
    while (total / m_barScale > static_cast<uint64_t>(INT_MAX))
        m_barScale *= 2;
    m_pbProgress->setRange(0, static_cast<int>(total / m_barScale));
    m_pbProgress->setValue(0);
    layout->addWidget(m_pbProgress);
    setFixedSize(321, 56 + layout->contentsMargins().top());
    if (owner) {
        const QRect frame = owner->window()->frameGeometry();
        move(frame.center() - rect().center());
    }
}

void TfrmProgress::StepProgress(uint32_t files) {
    if (!isVisible()) {
        show();
        raise();
    }
    const bool relabel = m_counter.Step(files);
    m_pbProgress->setValue(static_cast<int>(std::min(m_counter.done(), m_counter.total()) / m_barScale));
    if (relabel) m_lblProgress->setText(m_counter.label());
    if (m_btnStop) return; // a worker's batch: the event loop paints
    // No events run during a batch on this thread: paint now, not at the
    // next turn of the event loop, which comes only when the batch is over.
    m_lblProgress->repaint();
    m_pbProgress->repaint();
}

void TfrmProgress::setStopHandler(std::function<void()> stop) {
    m_stop = std::move(stop);
    if (m_btnStop) return;
    m_btnStop = new QPushButton(QStringLiteral("Stop"), this);
    m_btnStop->setObjectName(QStringLiteral("btnStop"));
    m_btnStop->setAutoDefault(false);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(m_btnStop);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
    setFixedSize(width(), height() + m_btnStop->sizeHint().height() + layout()->spacing());
    connect(m_btnStop, &QPushButton::clicked, this, [this] {
        // Once: the batch ends after the file in hand.
        m_btnStop->setEnabled(false);
        if (auto stop = std::exchange(m_stop, nullptr)) stop();
    });
}

void TfrmProgress::CloseProgress() {
    m_mayClose = true;
    close();
}

void TfrmProgress::closeEvent(QCloseEvent* event) {
    if (m_mayClose)
        event->accept();
    else
        event->ignore();
}

void TfrmProgress::reject() {
    // Escape closes a dialog; this one closes only when its batch is done.
    if (m_mayClose) QDialog::reject();
}
