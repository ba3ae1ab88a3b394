#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;
class qel_exception;

// "Card Utilities": moves a key between a key file and a card (Import Key,
// Export Key) and between two cards (Copy Key). Each action checks its
// fields, does its work under the wait cursor and reports; the dialog stays
// open after every action and closes only with Close. A key already on a
// card is never overwritten without a question, and Copy Key refuses to
// write the source card itself.
class TfrmOrvCardUtils : public QDialog {
    Q_OBJECT
public:
    explicit TfrmOrvCardUtils(QWidget* owner);

    // 0: contact cards, 1: contactless cards.
    int cardType = 0;

    void btnImportClick();
    void btnExportClick();
    void btnCopyKeyClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* addPage(const char* name, const QString& caption, const QString& explanation);
    // With findName, a "..." button of that name beside the field.
    QLineEdit* addEdit(QWidget* page, const char* name, const QString& caption, bool masked,
                       const char* findName = nullptr, QPushButton** find = nullptr);
    QPushButton* addActionButton(QWidget* page, const char* name, const QString& caption);
    // The Copy page's reader choice, shown when the service has more than
    // one reader.
    void FillCopyReaders();

    // Shared checks: they focus the offending field and raise code 0.
    void CheckPasscode(QLineEdit* edit);
    void CheckCredentials(QLineEdit* user, QLineEdit* password);
    // Import and Export: wrong credentials get the unlock message and a
    // pause; other failures the error box.
    void ReportKeyFailure(const qel_exception& e);

    QTabWidget* m_pgMain = nullptr;
    QWidget* m_tsImportKey = nullptr;
    QLineEdit* m_edtImportPIN = nullptr;
    QLineEdit* m_edtImportUsername = nullptr;
    QLineEdit* m_edtImportPassword = nullptr;
    QLineEdit* m_edtImportKeyFile = nullptr;
    QLineEdit* m_edtExportPIN = nullptr;
    QLineEdit* m_edtExportUsername = nullptr;
    QLineEdit* m_edtExportPassword = nullptr;
    QLineEdit* m_edtConfExportPassword = nullptr;
    QLineEdit* m_edtExportKeyFile = nullptr;
    QLineEdit* m_edtCopyKeyCard1PIN = nullptr;
    QLineEdit* m_edtCopyKeyCard2PIN = nullptr;
    QLineEdit* m_edtCopyKeyConfCard2PIN = nullptr;
    QComboBox* m_cboCopySourceReader = nullptr;
    QComboBox* m_cboCopyTargetReader = nullptr;
    QList<QWidget*> m_copyReaderRows;
    QWidget* m_tsCopyKey = nullptr;
    bool m_firstShow = true;
};
