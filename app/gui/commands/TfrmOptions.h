#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace qel {
class CofferConfig;
}

// The Options dialog: the settings that are not layout, edited in the
// settings object in memory. Nothing reaches the settings until OK passes
// its check; Cancel (or a refused OK followed by Cancel) leaves every
// setting as it was, a font chosen meanwhile included. The settings reach
// the file at exit as usual.
class TfrmOptions : public QDialog {
    Q_OBJECT
public:
    // `editAutoEncryptFolders` runs the auto-encrypt folders dialog and
    // says whether it closed with OK.
    TfrmOptions(qel::CofferConfig& config, std::function<bool(QWidget*)> editAutoEncryptFolders,
                QWidget* parent = nullptr);

    // Read by the window after OK.
    bool foldersChanged() const { return m_foldersChanged; }

    void accept() override;

    void btnFontClick();
    void btnStartDirClick();
    void btnAutoDirEncryptClick();

private:
    void FormPaint();
    bool FormCloseQuery();
    // Says what is wrong, shows the control's page and puts it in focus.
    void Refuse(QLineEdit* control, const char* page, const QString& text);
    void btnOKClick();

    qel::CofferConfig& m_config;
    std::function<bool(QWidget*)> m_editAutoEncryptFolders;

    QTabWidget* m_pcOptions = nullptr;
    QCheckBox* m_chkSaveSettingsOnExit = nullptr;
    QPushButton* m_btnFont = nullptr;
    QCheckBox* m_chkShowHidden = nullptr;
    QCheckBox* m_chkShowSystem = nullptr;
    QCheckBox* m_chkShowTemporary = nullptr;
    QLineEdit* m_edtStartDir = nullptr;
    QPushButton* m_btnStartDir = nullptr;
    QCheckBox* m_chkAutoStart = nullptr;
    QCheckBox* m_chkAutoUpdate = nullptr;
    QButtonGroup* m_rgDeletionMode = nullptr;
    QButtonGroup* m_rgShredMode = nullptr;
    QCheckBox* m_chkEncryptSubfolders = nullptr;
    QCheckBox* m_chkDecryptSubfolders = nullptr;
    QLineEdit* m_edtKeyTimeout = nullptr;
    QCheckBox* m_chkEncryptFileName = nullptr;
    QButtonGroup* m_rgFileFormat = nullptr;
    QPushButton* m_btnAutoDirEncrypt = nullptr;
    QCheckBox* m_chkUnloadKeyOnLock = nullptr;
    QCheckBox* m_chkAutoDecryptDownloads = nullptr;
    QCheckBox* m_chkSaveGDataPassword = nullptr;
    QLineEdit* m_edtServerAddress = nullptr;
    QLineEdit* m_edtKeyServerAddress = nullptr;
    QLineEdit* m_edtKeyServerPort = nullptr;
    QLineEdit* m_edtKeyServerCertSHA256 = nullptr;

    bool m_fontChosen = false;
    QString m_fontName;
    int32_t m_fontSize = 0;
    bool m_foldersChanged = false;
};
