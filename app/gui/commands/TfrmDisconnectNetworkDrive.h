#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QListWidget;

// Disconnect Network Drive: the network folders the desktop's virtual file
// system has mounted; the chosen one is unmounted.
class TfrmDisconnectNetworkDrive : public QDialog {
    Q_OBJECT
public:
    struct Mount {
        QString name;
        QString address;
    };

    TfrmDisconnectNetworkDrive(const QList<Mount>& mounts, QWidget* parent = nullptr);

    QListWidget* lvMounts() const { return m_lvMounts; }
    // The chosen mount's address; empty when none is chosen.
    QString address() const;

    // The network mounts in the output of "gio mount -l": the lines
    // "Mount(n): name -> address", local disks (file://) left out.
    static QList<Mount> ParseMountList(const QByteArray& output);

private:
    QListWidget* m_lvMounts;
};
