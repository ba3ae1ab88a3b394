#pragma once

#include <QComboBox>
#include <QDialog>

#include <functional>

class QBoxLayout;
class QButtonGroup;
class QFormLayout;
class QGroupBox;
class QLineEdit;
class QPushButton;
class qel_exception;

// What the key dialogs (Create, Load, Update and Save Downloaded Key) share:
// OK and Cancel, the one-time set-up at the first paint, and the close
// query. OK runs the check and the work of the page that is shown; a
// failure is shown and the dialog stays open with its fields as they were.
// A check that refuses a field focuses it and raises code 0 with its text;
// a question answered No raises 0x20000024, which shows nothing.
class TfrmKeyDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMinimumCredentials = 16;
    static constexpr int kRetryPauseMs = 1000;

    // The pause after a wrong password, during which the dialog takes no
    // input. The program waits in an event loop; tests put a recorder here.
    using RetryPause = std::function<void(QWidget* dialog, int milliseconds)>;
    static void setRetryPause(RetryPause pause);
    // The pause itself, for the other dialogs that ask for credentials.
    static void PauseBeforeRetry(QWidget* dialog);

    // Puts the program's file chooser behind qel::BrowseKeyFile (once).
    static void InstallKeyFileChooser();

    bool firstPaintDone() const { return m_firstPaintDone; }
    // The set-up the first paint runs, for a dialog that is driven without
    // being shown.
    void runFirstPaint();

    void accept() override;

protected:
    explicit TfrmKeyDialog(QWidget* owner);

    // Adds OK and Cancel below `layout`'s content and fixes the size.
    void finishLayout(QBoxLayout* layout);
    // A masked or plain edit with its label, added to `form`.
    QLineEdit* addEdit(QFormLayout* form, const char* name, const QString& caption, bool masked);
    // A row of `field` and its "..." button (btnFindDir).
    QPushButton* addFindRow(QFormLayout* form, const QString& caption, QWidget* field);
    // The "Type" group of the card pages: Pellcard (index 0, preselected)
    // and PellcardRF.
    QGroupBox* addCardTypeGroup(QWidget* page);
    int cardTypeIndex() const;

    virtual void FormFirstPaint() = 0;
    // The active page's checks and work; raises qel_exception.
    virtual void CheckActivePage() = 0;
    // How a failure of CheckActivePage is shown.
    virtual void ReportFailure(const qel_exception& e);

    // The wrong-credentials message in the dialog's caption, then the pause.
    void ShowUnlockFailure();

    [[noreturn]] static void Refuse(QWidget* focus, const QString& message);
    // The user name and password together must have 16 characters.
    static void CheckCredentialLength(QLineEdit* user, QLineEdit* password);
    // "Yes" to a question with Yes and No; No raises 0x20000024.
    void Confirm(const QString& caption, const QString& text);

    void paintEvent(QPaintEvent* event) override;

    QPushButton* m_btnOK = nullptr;
    QPushButton* m_btnCancel = nullptr;
    QButtonGroup* m_cardType = nullptr;

private:
    bool m_paintSeen = false;
    bool m_firstPaintDone = false;
    bool m_checking = false;
};

// The "Key File Location" box of Load Key and Update Key: the recent key
// files that exist, a path typed or browsed, and the full path as its hint.
class KeyFileCombo : public QComboBox {
    Q_OBJECT
public:
    explicit KeyFileCombo(QWidget* parent);

    // The recent key files that exist as files, in list order.
    void setKeyFiles(const QStringList& files);
    // With an empty list the path becomes the text and the only item;
    // otherwise the item equal to it is selected, or none.
    void presetPath(const QString& path);

    void showPopup() override;

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool m_widened = false;
};
