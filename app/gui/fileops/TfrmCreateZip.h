#pragma once

#include "fileops/ZipArchive.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLineEdit;
class QProgressDialog;
class QPushButton;
class QTimer;

namespace qel {
class FileOpsHost;
}

// The Create ZIP File dialog: where the archive goes, how much of each
// file's folder its entry keeps, whether sub-folders come along, and whether
// the finished archive is encrypted with the loaded key.
//
// OK builds the archive (and encrypts it) on a worker thread while the
// dialog waits in a local event loop, so the window keeps painting; a small
// wait window with a Cancel button appears only when the work takes longer
// than half a second. The loaded key is copied for the worker before it
// starts, so a key that times out meanwhile cannot vanish under it. A
// failure is shown and the dialog stays open.
class TfrmCreateZip : public QDialog {
    Q_OBJECT
public:
    TfrmCreateZip(qel::FileOpsHost& host, const QString& sourceFolder, const QList<qel::ZipItem>& items,
                  QWidget* parent = nullptr);
    ~TfrmCreateZip() override;

    // The archive a choice of items proposes: "<name>.zip" for one item
    // (its extension replaced), "MyArchive.zip" for several; in `folder`.
    static QString ProposedZipFile(const QString& folder, const QList<qel::ZipItem>& items);

    QLineEdit* edtZipFile() const { return m_edtZipFile; }
    QCheckBox* chkRecurseDirs() const { return m_chkRecurseDirs; }
    QCheckBox* chkEncryptZip() const { return m_chkEncryptZip; }
    int dirOption() const;
    void setDirOption(int option);

    // The archive that OK wrote (the plain name, also when it was encrypted).
    const QString& zipFile() const { return m_zipFile; }

    void btnZipFileClick();
    // OK: builds the archive; the dialog closes only when that worked, or
    // when the user cancelled the dialog while it was being built.
    void accept() override;
    // Cancel, Escape and closing: while the archive is being built they stop
    // the work, and the dialog closes when it has stopped.
    void reject() override;

    static constexpr int kWaitDelayMs = 500;

protected:
    void showEvent(QShowEvent* event) override;

    // Writes the archive; runs on the worker thread. Virtual so that a test
    // can hold the work until it has done something at a known point.
    virtual void buildArchive(const qel::ZipRequest& request, const std::function<void(double)>& progress);
    bool cancelRequested() const { return m_cancel.load(); }

private:
    void btnOKClick();
    void showWaitWindow();
    void setInputsEnabled(bool enabled);

    qel::FileOpsHost& m_host;
    QString m_sourceFolder;
    QList<qel::ZipItem> m_items;
    QString m_zipFile;
    bool m_firstShow = true;

    QLineEdit* m_edtZipFile = nullptr;
    QPushButton* m_btnZipFile = nullptr;
    QGroupBox* m_grpDirOptions = nullptr;
    QButtonGroup* m_dirOptions = nullptr;
    QCheckBox* m_chkRecurseDirs = nullptr;
    QCheckBox* m_chkEncryptZip = nullptr;
    QPushButton* m_btnOK = nullptr;

    QTimer* m_waitTimer = nullptr;
    QProgressDialog* m_wait = nullptr;
    std::atomic<bool> m_cancel{false};
    bool m_busy = false;
    bool m_rejectWhenStopped = false;
};
