/*
 * A dialog with one address line, an example label and OK/Cancel. accept lets it close only for an
 * address that IsMountableAddress approves; otherwise it warns and puts focus back on the line.
 * address() trims the text, so the check and the caller see the same value.
 */
#include "gui/commands/TfrmConnectNetworkDrive.h"

#include "gui/window/OkCancelButtons.h"
#include "gui/window/DialogSeam.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>

TfrmConnectNetworkDrive::TfrmConnectNetworkDrive(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmConnectNetworkDrive"));
    setWindowTitle(QStringLiteral("Connect Network Drive"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    auto* lblAddress = new QLabel(QStringLiteral("&Address of the shared folder:"), this);
    lblAddress->setObjectName(QStringLiteral("lblAddress"));
    m_edtAddress = new QLineEdit(this);
    m_edtAddress->setObjectName(QStringLiteral("edtAddress"));
    m_edtAddress->setMinimumWidth(360);
    lblAddress->setBuddy(m_edtAddress);
    auto* lblExamples = new QLabel(
        QStringLiteral("For example: smb://server/share, sftp://user@host/folder or davs://host/folder"), this);
    lblExamples->setObjectName(QStringLiteral("lblExamples"));
    lblExamples->setWordWrap(true);
    layout->addWidget(lblAddress);
    layout->addWidget(m_edtAddress);
    layout->addWidget(lblExamples);
    const OkCancelButtons buttonRow(this);
    QDialogButtonBox* buttons = buttonRow.box;
    layout->addWidget(buttons);
    // The height is fixed at the layout's preferred height, so only the width can change.
    setFixedHeight(sizeHint().height());
}

QString TfrmConnectNetworkDrive::address() const {
    return m_edtAddress->text().trimmed();
}

bool TfrmConnectNetworkDrive::IsMountableAddress(const QString& address) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://\\S"));
    return scheme.match(address).hasMatch() && QUrl(address).isValid();
}

void TfrmConnectNetworkDrive::accept() {
    // A rejected address keeps the dialog open instead of closing it, so the user can correct the
    // text.
    if (!IsMountableAddress(address())) {
        DialogSeam::messageBox(this, DialogSeam::Icon::Warning, windowTitle(),
                               QStringLiteral("Enter the address of a shared folder, such as smb://server/share."));
        m_edtAddress->setFocus();
        return;
    }
    QDialog::accept();
}
