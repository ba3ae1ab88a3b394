/*
 * Lists the mounts as "name (address)" items that carry the address in Qt::UserRole and selects
 * the first one. OK is disabled when the list is empty, and activating an item accepts. address()
 * reads the current item's address back. ParseMountList turns "gio mount -l" output into the Mount
 * list this constructor takes.
 */
#include "gui/commands/TfrmDisconnectNetworkDrive.h"

#include "gui/window/OkCancelButtons.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>

TfrmDisconnectNetworkDrive::TfrmDisconnectNetworkDrive(const QList<Mount>& mounts, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmDisconnectNetworkDrive"));
    setWindowTitle(QStringLiteral("Disconnect Network Drive"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    auto* lblMounts = new QLabel(QStringLiteral("Select the network drive you want to disconnect:"), this);
    lblMounts->setObjectName(QStringLiteral("lblMounts"));
    layout->addWidget(lblMounts);
    m_lvMounts = new QListWidget(this);
    m_lvMounts->setObjectName(QStringLiteral("lvMounts"));
    for (const Mount& m : mounts) {
        auto* item = new QListWidgetItem(QStringLiteral("%1 (%2)").arg(m.name, m.address), m_lvMounts);
        item->setData(Qt::UserRole, m.address);
        item->setIcon(QIcon::fromTheme(QStringLiteral("folder-remote")));
    }
    if (m_lvMounts->count() > 0) m_lvMounts->setCurrentRow(0);
    layout->addWidget(m_lvMounts);
    const OkCancelButtons buttonRow(this);
    QDialogButtonBox* buttons = buttonRow.box;
    // With nothing mounted OK stays disabled and no item can be activated, so only Cancel closes
    // the dialog.
    buttonRow.ok->setEnabled(m_lvMounts->count() > 0);
    connect(m_lvMounts, &QListWidget::itemActivated, this, &QDialog::accept);
    layout->addWidget(buttons);
    resize(420, 260);
}

QString TfrmDisconnectNetworkDrive::address() const {
    const QListWidgetItem* item = m_lvMounts->currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

QList<TfrmDisconnectNetworkDrive::Mount> TfrmDisconnectNetworkDrive::ParseMountList(const QByteArray& output) {
    static const QRegularExpression line(
        QStringLiteral("^\\s*Mount\\(\\d+\\):\\s*(.*) -> ([A-Za-z][A-Za-z0-9+.-]*://\\S*)\\s*$"));
    QList<Mount> mounts;
    for (const QByteArray& raw : output.split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        if (!m.hasMatch() || m.captured(2).startsWith(QLatin1String("file://"))) continue;
        if (std::any_of(mounts.cbegin(), mounts.cend(), [&](const Mount& x) { return x.address == m.captured(2); }))
            continue;
        mounts.append({m.captured(1).trimmed(), m.captured(2)});
    }
    return mounts;
}
