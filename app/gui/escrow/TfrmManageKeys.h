#pragma once

#include <QDialog>
#include <QStringList>

class KeyEscrow;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QWidget;
class qel_exception;

namespace qel {
class CofferConfig;
}

// Manage Keys: the key files the program knows (Local Keys: update their
// credentials, copy them elsewhere, escrow one, open their folder) and the
// keys escrowed on the key server (Escrowed Keys, asked afresh at every
// visit of the page: download one into a new key file). The Escrowed Keys
// page and the Escrow Key button exist only while a key server is set.
// Ends with OK only from Go to Folder, leaving the folder in chosenFolder.
class TfrmManageKeys : public QDialog {
    Q_OBJECT
public:
    TfrmManageKeys(QWidget* owner, KeyEscrow& escrow, const qel::CofferConfig& config);

    // One row per recent key file that exists, sorted by name.
    void FillLocalKeys(const QStringList& recentKeyFiles);

    QString chosenFolder;

    void lvManageKeysSelectItem();
    void btnUpdateKeyClick();
    void btnCopyKeysClick();
    void btnEscrowKeysClick();
    void btnOpenKeyDirectoryClick();
    void pgManageKeysChange(int index);
    void btnDownloadKeyClick();

private:
    QStringList SelectedKeyFiles() const;
    void Report(const qel_exception& e);
    // Two files hold the same bytes (false when either cannot be read).
    static bool SameBytes(const QString& a, const QString& b);
    void Inform(const QString& text);

    KeyEscrow& m_escrow;
    QTabWidget* m_pgManageKeys;
    QWidget* m_tsLocalKeys;
    QWidget* m_tsEscrowedKeys;
    QTreeWidget* m_lvManageKeys;
    QTreeWidget* m_lvEscrowedKeys;
    QPushButton* m_btnUpdateKey;
    QPushButton* m_btnCopyKeys;
    QPushButton* m_btnEscrowKeys;
    QPushButton* m_btnOpenKeyDirectory;
    QPushButton* m_btnDownloadKey;
};
