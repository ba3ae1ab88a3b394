/*
 * Three dialogs for cloud file work: a login that accepts only filled fields, a conflict question
 * that records Skip or Replace and a "for all" flag, and a progress dialog that owns one
 * CloudTransfer. The progress dialog starts the transfer once it is first on screen. The
 * transfer's progress and finish notes are queued onto the dialog's thread. A conflict question
 * blocks the calling thread until the question dialog has been answered on the dialog's thread.
 * While a run is going, Escape and Cancel only request cancellation and closing is refused; the
 * dialog ends through Finished, and its result follows the run's outcome.
 */
#include "gui/cloud/CloudDialogs.h"

#include "gui/window/DialogSeam.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Setting the Window role alone paints nothing; autoFillBackground makes the widget fill its
// background with that colour.
void MakeWhite(QWidget* w) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, Qt::white);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// The picture across the top of the login dialog.
QLabel* Banner(QWidget* parent) {
    // A 360×56 blue strip; a theme icon is drawn at (12,12) only when the theme has
    // "folder-remote", and the caption starts at x 54 either way.
    QPixmap picture(360, 56);
    picture.fill(QColor(0x2a, 0x5d, 0xb0));
    QPainter painter(&picture);
    const QIcon icon = QIcon::hasThemeIcon(QStringLiteral("folder-remote")) ? QIcon::fromTheme(QStringLiteral("folder-remote"))
                                                                            : QIcon();
    if (!icon.isNull()) painter.drawPixmap(12, 12, icon.pixmap(32, 32));
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPointSize(15);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(54, 0, 300, 56), Qt::AlignVCenter, QStringLiteral("Google Docs"));
    // Painting ends before the pixmap is handed to the label.
    painter.end();
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("imgBanner"));
    label->setPixmap(picture);
    return label;
}

} // namespace

// ---------------------------------------------------------------- login

TfrmGoogleDocsLogin::TfrmGoogleDocsLogin(const QString& email, const QString& password, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("frmGoogleDocsLogin"));
    setWindowTitle(QStringLiteral("Google Docs Login"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    MakeWhite(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Banner(this));
    auto* form = new QFormLayout;
    // Both fields start with the values the caller passes, so a known address and a remembered
    // password appear already filled.
    m_email = new QLineEdit(email, this);
    m_email->setObjectName(QStringLiteral("edtEmail"));
    m_password = new QLineEdit(password, this);
    m_password->setObjectName(QStringLiteral("edtPassword"));
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Email:"), m_email);
    form->addRow(QStringLiteral("Password:"), m_password);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* login = new QPushButton(QStringLiteral("Login"), this);
    login->setObjectName(QStringLiteral("btnLogin"));
    // Login is the default button, so Enter goes through the empty-field check in accept.
    login->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    connect(login, &QPushButton::clicked, this, &TfrmGoogleDocsLogin::accept);
    connect(cancel, &QPushButton::clicked, this, &TfrmGoogleDocsLogin::reject);
    buttons->addWidget(login);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}

void TfrmGoogleDocsLogin::showEvent(QShowEvent* event) {
    // After the base handling, focus goes to the email field when it is empty and otherwise to the
    // password, so a filled address lets the user type the password at once.
    QDialog::showEvent(event);
    (m_email->text().isEmpty() ? m_email : m_password)->setFocus();
}

void TfrmGoogleDocsLogin::accept() {
    // If either field is empty, the error box is shown and the dialog stays open; Cancel is the
    // only way out without both fields.
    if (m_email->text().isEmpty() || m_password->text().isEmpty()) {
        DialogSeam::messageBox(this, DialogSeam::Icon::Error, windowTitle(),
                               QStringLiteral("Please enter your Google email address and password."));
        return;
    }
    QDialog::accept();
}

// ---------------------------------------------------------------- conflict

TfrmFileExists::TfrmFileExists(const qel::CloudConflict& c, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmFileExists"));
    setWindowTitle(QStringLiteral("Google Docs File Copy"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    MakeWhite(this);
    auto* layout = new QVBoxLayout(this);
    // Every label is plain text and is added in call order, so names from the cloud are shown
    // literally, never read as markup.
    const auto label = [this, layout](const char* name, const QString& text) {
        auto* l = new QLabel(text, this);
        l->setObjectName(QString::fromLatin1(name));
        l->setTextFormat(Qt::PlainText);
        layout->addWidget(l);
        return l;
    };
    QFont bold = font();
    bold.setBold(true);
    label("lblFolder", c.folder)->setFont(bold);
    label("lblFileExists", QStringLiteral("This folder already contains a file named '%1'.").arg(c.fileName));
    label("lblReplace", QStringLiteral("Would you like to replace the existing file"));
    // The four spaces indent the size and date lines under the sentence above them.
    label("lblTargetSize", QStringLiteral("    ") + c.existingSize);
    label("lblTargetDate", QStringLiteral("    ") + c.existingDate);
    label("lblWithThis", QStringLiteral("with this one?"));
    label("lblSourceSize", QStringLiteral("    ") + c.newSize);
    label("lblSourceDate", QStringLiteral("    ") + c.newDate);
    m_forAll = new QCheckBox(QStringLiteral("Do this for all conflicting files"), this);
    m_forAll->setObjectName(QStringLiteral("chkDoForAll"));
    layout->addWidget(m_forAll);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_skip = new QPushButton(QStringLiteral("Skip"), this);
    m_skip->setObjectName(QStringLiteral("btnSkip"));
    m_skip->setToolTip(QStringLiteral("Skip copying this file"));
    m_replace = new QPushButton(QStringLiteral("Replace"), this);
    m_replace->setObjectName(QStringLiteral("btnReplace"));
    m_replace->setToolTip(QStringLiteral("Replace the existing file"));
    // Replace is the default button and also takes focus, so Enter replaces the file.
    m_replace->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    cancel->setToolTip(QStringLiteral("Do not copy any files"));
    // Skip and Replace both close as Accepted after setting m_choice; without them the choice
    // stays Cancel.
    connect(m_skip, &QPushButton::clicked, this, [this] {
        m_choice = qel::CloudConflictChoice::Skip;
        QDialog::accept();
    });
    connect(m_replace, &QPushButton::clicked, this, [this] {
        m_choice = qel::CloudConflictChoice::Replace;
        QDialog::accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_skip);
    buttons->addWidget(m_replace);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    m_replace->setFocus();
}

// Any result other than Accepted (Cancel, Escape, the close button) gives Cancel with "for all"
// off; Replace with the box checked gives {Replace, true}.
qel::CloudConflictAnswer TfrmFileExists::answer() const {
    if (result() != QDialog::Accepted) return {qel::CloudConflictChoice::Cancel, false};
    return {m_choice, m_forAll->isChecked()};
}

// ---------------------------------------------------------------- transfer

TfrmGoogleDocsTransfer::TfrmGoogleDocsTransfer(std::unique_ptr<qel::CloudTransfer> transfer, bool upload,
                                               QWidget* parent)
    : QDialog(parent), m_transfer(std::move(transfer)), m_upload(upload) {
    setObjectName(upload ? QStringLiteral("frmGoogleDocsUpload") : QStringLiteral("frmGoogleDocsDownload"));
    setWindowTitle(upload ? QStringLiteral("Google Docs Upload") : QStringLiteral("Google Docs Download"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // Without a close button the window can only end through Cancel or the run's end; closeEvent
    // also refuses while running.
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(this);
    auto* inner = new QVBoxLayout(group);
    m_label = new QLabel(QStringLiteral("Filename:"), group);
    m_label->setObjectName(QStringLiteral("lblFilename"));
    // The fixed width of 380 is the width ShowProgress elides long names to.
    m_label->setMinimumWidth(380);
    m_label->setMaximumWidth(380);
    m_bar = new QProgressBar(group);
    m_bar->setObjectName(upload ? QStringLiteral("pbUpload") : QStringLiteral("pbDownload"));
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    inner->addWidget(m_label);
    inner->addWidget(m_bar);
    layout->addWidget(group);
    auto* row = new QHBoxLayout;
    row->addStretch();
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("btnCancel"));
    connect(m_cancel, &QPushButton::clicked, this, &TfrmGoogleDocsTransfer::btnCancelClick);
    row->addWidget(m_cancel);
    layout->addLayout(row);

    // The worker's notes come over to this thread; a question waits for its
    // answer there.
    m_transfer->onProgress = [this](const qel::CloudProgress& p) {
        // The note is captured by value, because the queued call runs later on the dialog's
        // thread.
        QMetaObject::invokeMethod(this, [this, p] { ShowProgress(p); }, Qt::QueuedConnection);
    };
    m_transfer->askConflict = [this](const qel::CloudConflict& c) {
        // answer is captured by reference; the blocking connection holds the calling thread until
        // AskConflict has returned on the dialog's thread, so answer is filled before it is
        // returned. Under Qt's rules, a call from the dialog's own thread would deadlock.
        qel::CloudConflictAnswer answer;
        QMetaObject::invokeMethod(this, [&] { answer = AskConflict(c); }, Qt::BlockingQueuedConnection);
        return answer;
    };
    // Finished is queued too, so it always runs on the dialog's thread.
    m_transfer->onFinished = [this] { QMetaObject::invokeMethod(this, [this] { Finished(); }, Qt::QueuedConnection); };
}

// The worker is stopped and awaited before the members are destroyed, because the callbacks set in
// the constructor capture this dialog.
TfrmGoogleDocsTransfer::~TfrmGoogleDocsTransfer() {
    m_transfer->cancel();
    m_transfer->wait();
}

void TfrmGoogleDocsTransfer::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // m_started keeps a second show from starting the run again.
    if (m_started) return;
    m_started = true;
    // The work starts once the dialog is on the screen.
    QTimer::singleShot(0, this, [this] {
        m_running = true;
        m_transfer->start();
    });
}

void TfrmGoogleDocsTransfer::ShowProgress(const qel::CloudProgress& p) {
    // Once cancellation has been requested, later notes are dropped so that "Canceling ..." stays
    // visible.
    if (m_transfer->cancelRequested()) return;
    // An empty label keeps the previous text; a long path is shortened in the middle to fit the
    // label's 380 pixels.
    if (!p.label.isEmpty())
        m_label->setText(m_label->fontMetrics().elidedText(p.label, Qt::ElideMiddle, m_label->maximumWidth()));
    // A negative percent leaves the bar where it is.
    if (p.percent >= 0) m_bar->setValue(p.percent);
}

qel::CloudConflictAnswer TfrmGoogleDocsTransfer::AskConflict(const qel::CloudConflict& conflict) {
    // The question is a child dialog on the stack; its answer is read after its exec has returned
    // and before it is destroyed.
    TfrmFileExists question(conflict, this);
    DialogSeam::execDialog(&question);
    return question.answer();
}

void TfrmGoogleDocsTransfer::btnCancelClick() {
    // With no run going, Cancel simply closes the dialog as Accepted.
    if (!m_running) {
        QDialog::accept();
        return;
    }
    // Otherwise the run is only asked to stop; the button is disabled so the request is made once,
    // and the dialog stays until Finished.
    m_transfer->cancel();
    m_cancel->setEnabled(false);
    m_label->setText(m_upload ? QStringLiteral("Canceling upload...") : QStringLiteral("Canceling download..."));
}

void TfrmGoogleDocsTransfer::Finished() {
    // The worker is awaited before its outcome is read; done(Rejected) is used because the
    // overridden reject never closes the dialog.
    m_transfer->wait();
    m_running = false;
    if (m_transfer->outcome() == qel::CloudTransfer::Outcome::Done)
        QDialog::accept();
    else
        QDialog::done(QDialog::Rejected);
}

// This override never closes the dialog itself; without a run Escape does nothing.
void TfrmGoogleDocsTransfer::reject() {
    // Escape cancels the run, as the button does; the dialog closes when the
    // worker has ended.
    if (m_running) btnCancelClick();
}

void TfrmGoogleDocsTransfer::closeEvent(QCloseEvent* event) {
    // While the run is going the close is ignored; otherwise the base handling closes the dialog.
    if (m_running) event->ignore();
    else QDialog::closeEvent(event);
}
