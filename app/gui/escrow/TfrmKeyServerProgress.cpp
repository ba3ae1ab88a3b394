/*
 * Builds a modal progress dialog naming the server, with a busy bar and a Cancel button routed to
 * reject. The reject override holds the owner's cancel callback and runs it once.
 */
#include "gui/escrow/TfrmKeyServerProgress.h"

#include "core/PrintableText.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

TfrmKeyServerProgress::TfrmKeyServerProgress(QWidget* owner, const QString& server, std::function<void()> cancel)
    : QDialog(owner), m_cancel(std::move(cancel)) {
    setObjectName(QStringLiteral("frmKeyServerProgress"));
    setWindowTitle(QStringLiteral("Drovanix Key Server"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    m_lblStatus = new QLabel(QStringLiteral("Waiting for the Drovanix key server %1...").arg(qel::PrintableText(server)),
                             this);
    m_lblStatus->setObjectName(QStringLiteral("lblStatus"));
    layout->addWidget(m_lblStatus);
    auto* bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("pbProgress"));
    // A range of 0 to 0 makes the bar show busy motion instead of a percentage.
    bar->setRange(0, 0);
    layout->addWidget(bar);
    auto* buttons = new QDialogButtonBox(this);
    m_btnCancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_btnCancel->setObjectName(QStringLiteral("btnCancel"));
    connect(buttons, &QDialogButtonBox::rejected, this, &TfrmKeyServerProgress::reject);
    layout->addWidget(buttons);
    setMinimumWidth(360);
}

void TfrmKeyServerProgress::reject() {
    // The worker ends at once; its owner closes this window then.
    if (!m_cancel) return;
    m_lblStatus->setText(QStringLiteral("Cancelling..."));
    m_btnCancel->setEnabled(false);
    // exchange empties m_cancel before calling it, so a second Cancel, Escape or close stops at
    // the guard above and the callback runs at most once.
    std::exchange(m_cancel, nullptr)();
}
