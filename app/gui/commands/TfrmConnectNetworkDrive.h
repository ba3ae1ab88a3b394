#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;

// Connect Network Drive: the address of a shared folder that the desktop's
// virtual file system can mount (smb://, sftp://, davs://, ftp://, nfs://
// ...). Only an address with a scheme is accepted, so what is handed on
// can never be read as an option.
class TfrmConnectNetworkDrive : public QDialog {
    Q_OBJECT
public:
    explicit TfrmConnectNetworkDrive(QWidget* parent = nullptr);

    QLineEdit* edtAddress() const { return m_edtAddress; }
    QString address() const;

    // True for "scheme://..." with a scheme as URLs spell it.
    static bool IsMountableAddress(const QString& address);

    void accept() override;

private:
    QLineEdit* m_edtAddress;
};
