#pragma once

#include <QDialog>
#include <QStringList>

class QPushButton;
class QTreeWidget;

namespace qel {
class CofferConfig;
}

// The list of auto-encrypt folders. It edits a copy; OK writes it into the
// settings, each folder with its sub-folders and without the folders that
// lie inside one written before it. A volume's root (a mount point) cannot
// be added: encrypting everything that lands on a whole disk is never what
// the user meant.
class TfrmAutoDirEncrypt : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAutoDirEncrypt(qel::CofferConfig& config, QWidget* parent = nullptr);

    QTreeWidget* lvDirectories() const { return m_lvDirectories; }
    // The folders of the list, in list order.
    QStringList folders() const;
    // Adds a folder as the Add button does once the user has chosen it;
    // false when it was refused or is listed already.
    bool AddFolder(const QString& folder);

    void btnAddClick();
    void btnDeleteClick();

    void accept() override;

private:
    qel::CofferConfig& m_config;
    QTreeWidget* m_lvDirectories = nullptr;
    QPushButton* m_btnAdd = nullptr;
    QPushButton* m_btnDelete = nullptr;
};
