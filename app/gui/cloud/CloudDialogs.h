#pragma once

#include "cloud/CloudTransfer.h"

#include <QDialog>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

// "Google Docs Login": the e-mail address and the password of the account.
// Login closes it only when both are filled.
class TfrmGoogleDocsLogin : public QDialog {
    Q_OBJECT
public:
    TfrmGoogleDocsLogin(const QString& email, const QString& password, QWidget* parent = nullptr);
    QLineEdit* edtEmail() const { return m_email; }
    QLineEdit* edtPassword() const { return m_password; }
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* m_email;
    QLineEdit* m_password;
};

// "Google Docs File Copy": a name that exists at the target, with Skip,
// Replace and Cancel and "Do this for all conflicting files".
class TfrmFileExists : public QDialog {
    Q_OBJECT
public:
    explicit TfrmFileExists(const qel::CloudConflict& conflict, QWidget* parent = nullptr);
    qel::CloudConflictAnswer answer() const;
    QCheckBox* chkDoForAll() const { return m_forAll; }
    QPushButton* btnSkip() const { return m_skip; }
    QPushButton* btnReplace() const { return m_replace; }

private:
    QCheckBox* m_forAll;
    QPushButton* m_skip;
    QPushButton* m_replace;
    qel::CloudConflictChoice m_choice = qel::CloudConflictChoice::Cancel;
};

// "Google Docs Upload" / "Google Docs Download": runs one transfer on its
// worker, shows its notes, asks its conflict questions and offers Cancel.
// Ends with Accepted when the run was done, Rejected otherwise (the run
// tells why).
class TfrmGoogleDocsTransfer : public QDialog {
    Q_OBJECT
public:
    TfrmGoogleDocsTransfer(std::unique_ptr<qel::CloudTransfer> transfer, bool upload, QWidget* parent = nullptr);
    ~TfrmGoogleDocsTransfer() override;
    qel::CloudTransfer& transfer() { return *m_transfer; }
    QLabel* lblFilename() const { return m_label; }
    QProgressBar* progressBar() const { return m_bar; }
    QPushButton* btnCancel() const { return m_cancel; }
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void btnCancelClick();
    void ShowProgress(const qel::CloudProgress& progress);
    qel::CloudConflictAnswer AskConflict(const qel::CloudConflict& conflict);
    void Finished();

    std::unique_ptr<qel::CloudTransfer> m_transfer;
    const bool m_upload;
    QLabel* m_label;
    QProgressBar* m_bar;
    QPushButton* m_cancel;
    bool m_started = false;
    bool m_running = false;
};
