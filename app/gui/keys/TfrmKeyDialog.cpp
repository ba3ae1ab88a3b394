/*
 * Implements what all the key dialogs share, plus the key file combo box. The first paint queues a
 * one-time set-up that calls the subclass's FormFirstPaint. OK goes through accept, which runs the
 * subclass's CheckActivePage and closes the dialog only when that returns without raising;
 * otherwise ReportFailure shows the error. The pause after wrong credentials is one process-wide
 * replaceable function. The key file chooser is registered with qel::SetKeyFileChooser once per
 * process.
 */
#include "gui/keys/TfrmKeyDialog.h"

#include "gui/window/OkCancelButtons.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/ErrorReporter.h"
#include "gui/window/TWaitCursor.h"
#include "core/QelException.h"
#include "keys/KeyFile.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

// Shows the wait cursor and runs a nested event loop until the single-shot timer quits it. Paints
// and timers still run, but keyboard and mouse input is held back, so a wrong password cannot be
// retried at once.
void WaitWithoutInput(QWidget*, int milliseconds) {
    TWaitCursor wait;
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// A function-local static, so setRetryPause and every dialog share one instance that exists from
// its first use.
TfrmKeyDialog::RetryPause& Pause() {
    static TfrmKeyDialog::RetryPause pause = WaitWithoutInput;
    return pause;
}

} // namespace

TfrmKeyDialog::TfrmKeyDialog(QWidget* owner) : QDialog(owner) {
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    InstallKeyFileChooser();
}

void TfrmKeyDialog::setRetryPause(RetryPause pause) {
    // An empty function, such as a test clearing its recorder, restores the event-loop wait
    // instead of leaving a pause that cannot be called.
    Pause() = pause ? std::move(pause) : RetryPause(WaitWithoutInput);
}

void TfrmKeyDialog::PauseBeforeRetry(QWidget* dialog) {
    Pause()(dialog, kRetryPauseMs);
}

void TfrmKeyDialog::InstallKeyFileChooser() {
    // Each dialog's constructor calls this; the static flag lets only the first call register the
    // chooser.
    static bool installed = false;
    if (installed) return;
    installed = true;
    qel::SetKeyFileChooser([](QWidget* owner, QString& path, bool mustExist) {
        const QString ext = QLatin1String(qel::KeyFile::kExtension);
        const QString filter = QStringLiteral("Orv Key File (*.%1)").arg(ext);
        const QString title = QStringLiteral("Select Key File");
        // The save form of the chooser lets a new name be typed (and gives
        // it the extension) without its own "replace?" question: the dialog
        // asks about an existing key file itself; the open form accepts only
        // existing files.
        const QString chosen = mustExist ? DialogSeam::openFileName(owner, title, path, filter)
                                         : DialogSeam::saveFileName(owner, title, path, filter, ext, false);
        // A cancelled chooser gives an empty name: `path` is left untouched and the caller keeps
        // its previous text.
        if (chosen.isEmpty()) return false;
        path = chosen;
        return true;
    });
}

void TfrmKeyDialog::finishLayout(QBoxLayout* layout) {
    // The helper's OK and Cancel are kept for subclasses. SetFixedSize makes the dialog take its
    // layout's size and stop it being resized.
    const OkCancelButtons buttonRow(this);
    QDialogButtonBox* buttons = buttonRow.box;
    m_btnOK = buttonRow.ok;
    m_btnCancel = buttonRow.cancel;
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QLineEdit* TfrmKeyDialog::addEdit(QFormLayout* form, const char* name, const QString& caption, bool masked) {
    auto* edit = new QLineEdit(form->parentWidget());
    edit->setObjectName(QLatin1String(name));
    edit->setMinimumWidth(260);
    if (masked) edit->setEchoMode(QLineEdit::Password);
    auto* label = new QLabel(caption, form->parentWidget());
    label->setBuddy(edit);
    form->addRow(label, edit);
    return edit;
}

QPushButton* TfrmKeyDialog::addFindRow(QFormLayout* form, const QString& caption, QWidget* field) {
    auto* find = new QPushButton(QStringLiteral("..."), form->parentWidget());
    find->setObjectName(QStringLiteral("btnFindDir"));
    find->setFixedWidth(32);
    // Without auto-default, Enter pressed in a field goes to OK, not to this button.
    find->setAutoDefault(false);
    auto* row = new QHBoxLayout;
    row->addWidget(field, 1);
    row->addWidget(find);
    auto* label = new QLabel(caption, form->parentWidget());
    label->setBuddy(field);
    form->addRow(label, row);
    return find;
}

QGroupBox* TfrmKeyDialog::addCardTypeGroup(QWidget* page) {
    auto* group = new QGroupBox(QStringLiteral("Type"), page);
    group->setObjectName(QStringLiteral("grpCardType"));
    auto* grid = new QGridLayout(group);
    m_cardType = new QButtonGroup(group);
    // Button ids 0 and 1 are the card type indices that cardTypeIndex returns and TfrmLogin casts
    // to qel::CardType, so the order of these arrays matters.
    const char* const names[] = {"rbPellcard", "rbPellcardRF"};
    const char* const captions[] = {"Pellcard", "PellcardRF"};
    for (int i = 0; i < 2; ++i) {
        auto* item = new QRadioButton(QLatin1String(captions[i]), group);
        item->setObjectName(QLatin1String(names[i]));
        m_cardType->addButton(item, i);
        grid->addWidget(item, 0, i);
    }
    m_cardType->button(0)->setChecked(true);
    return group;
}

int TfrmKeyDialog::cardTypeIndex() const {
    // checkedId is -1 when no button is checked; max turns that into 0. A dialog without the group
    // also reports 0.
    return m_cardType ? std::max(0, m_cardType->checkedId()) : 0;
}

void TfrmKeyDialog::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    // The flag stops later paints from queueing the set-up again.
    if (m_paintSeen) return;
    m_paintSeen = true;
    // Focus and page changes do not belong inside a paint: the set-up runs
    // right after it.
    QTimer::singleShot(0, this, [this] { runFirstPaint(); });
}

void TfrmKeyDialog::runFirstPaint() {
    // Set here too, so a dialog driven without being shown does not queue the set-up when it is
    // painted later. m_firstPaintDone makes the set-up run only once either way.
    m_paintSeen = true;
    if (m_firstPaintDone) return;
    m_firstPaintDone = true;
    FormFirstPaint();
}

void TfrmKeyDialog::accept() {
    // A second OK while the first one still waits (the pause after a wrong
    // password runs an event loop) is not a second attempt.
    if (m_checking) return;
    m_checking = true;
    // CheckActivePage and the error box run nested event loops in which the dialog may be deleted.
    // QPointer becomes null then, and no member is touched afterwards.
    QPointer<TfrmKeyDialog> self(this);
    bool passed = false;
    try {
        CheckActivePage();
        passed = true;
    } catch (const qel_exception& e) {
        ReportFailure(e);
    }
    if (!self) return;
    m_checking = false;
    // Only a check that returned normally closes the dialog; after a failure the fields stay as
    // typed for another attempt.
    if (passed) QDialog::accept();
}

void TfrmKeyDialog::ReportFailure(const qel_exception& e) {
    // The library's and the system's cancel codes are both silent, so a No answered in Confirm
    // shows no second box.
    if (e.code() == qel::err::kCancelled || e.code() == qel::syserr::kCancelled) return;
    ErrorReporter::ShowErrorBox(e.code(), e.message(), this);
}

void TfrmKeyDialog::ShowUnlockFailure() {
    DialogSeam::messageBox(this, DialogSeam::Icon::Error, windowTitle(),
                           QStringLiteral("The key could not be unlocked with the supplied credentials."));
    // The message box is modal and returns first, so the input pause begins only after the user
    // dismisses it.
    Pause()(this, kRetryPauseMs);
}

void TfrmKeyDialog::Refuse(QWidget* focus, const QString& message) {
    // Focus moves before raising, so the refused field is the one the user returns to.
    focus->setFocus();
    throw qel_exception(0, message);
}

void TfrmKeyDialog::CheckCredentialLength(QLineEdit* user, QLineEdit* password) {
    // qel::CredentialsLongEnough decides. The user name field takes focus whichever of the two is
    // short.
    if (!qel::CredentialsLongEnough(qel::Chars(user->text()), qel::Chars(password->text())))
        Refuse(user, qel::CredentialMinimumText());
}

// The caption becomes the exception text, but ReportFailure drops the cancel code, so nothing more
// is shown.
void TfrmKeyDialog::Confirm(const QString& caption, const QString& text) {
    // Every question here is about destroying a key: Enter says No.
    if (DialogSeam::messageBox(this, DialogSeam::Icon::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) != QMessageBox::Yes)
        throw qel_exception(qel::err::kCancelled, "%s", qUtf8Printable(caption));
}

KeyFileCombo::KeyFileCombo(QWidget* parent) : QComboBox(parent) {
    setObjectName(QStringLiteral("cboKeyFileLoc"));
    setEditable(true);
    // A typed path stays as edit text and never joins the list.
    setInsertPolicy(QComboBox::NoInsert);
    setMinimumWidth(260);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The tooltip follows the full path when the selection changes, since a long path can be cut
    // off in the box.
    connect(this, &QComboBox::currentIndexChanged, this, [this] { setToolTip(currentText()); });
}

void KeyFileCombo::setKeyFiles(const QStringList& files) {
    clear();
    for (const QString& file : files)
        if (QFileInfo(file).isFile()) addItem(file);
    // Files that no longer exist are dropped. Index -1 leaves the edit text empty until presetPath
    // or the user fills it.
    setCurrentIndex(-1);
}

void KeyFileCombo::presetPath(const QString& path) {
    if (count() == 0) {
        if (path.isEmpty()) return;
        addItem(path);
        setCurrentIndex(0);
        setEditText(path);
    } else {
        // Paths are compared exactly: names that differ in case are
        // different files here.
        setCurrentIndex(findText(path, Qt::MatchExactly | Qt::MatchCaseSensitive));
    }
    setToolTip(currentText());
}

void KeyFileCombo::showPopup() {
    if (!m_widened) {
        m_widened = true;
        int widest = 0;
        for (int i = 0; i < count(); ++i)
            widest = std::max(widest, fontMetrics().horizontalAdvance(itemText(i)));
        // The popup is widened once, to the widest item plus 6 pixels, when that exceeds the box.
        // For example, items of 300 and 410 px in a 280 px box give a 416 px popup.
        const int wanted = widest + 6;
        if (wanted > width()) view()->setMinimumWidth(wanted);
    }
    QComboBox::showPopup();
}

void KeyFileCombo::focusOutEvent(QFocusEvent* event) {
    // A typed path changes no index, so leaving the box is where its tooltip is refreshed.
    setToolTip(currentText());
    QComboBox::focusOutEvent(event);
}
