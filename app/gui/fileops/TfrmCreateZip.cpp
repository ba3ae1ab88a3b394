/*
 * Builds a ZIP archive from the chosen items and can encrypt it afterwards, without blocking the
 * window. btnOKClick checks the typed name and fetches the key on the user-interface thread. It
 * then runs buildArchive and the encryption on a QThread while a local event loop keeps the dialog
 * alive. The worker sees only a SnapshotHost copy of the key and settings, and it is stopped
 * through the shared atomic m_cancel, which reject() and the wait window's Cancel set. m_busy
 * marks the run. reject() uses m_rejectWhenStopped to tell accept() to close the dialog once the
 * cancelled work has thrown.
 */
#include "gui/fileops/TfrmCreateZip.h"

#include "gui/window/OkCancelButtons.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/ErrorReporter.h"
#include "gui/window/TWaitCursor.h"
#include "core/QelException.h"
#include "fileops/FileOpsHost.h"
#include "fileops/FileProtection.h"
#include "fileops/FolderEnumerator.h"

#include <qel/CryptoModule.h>
#include <qel/SystemError.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace {

// The worker's view of the window: a copy of the loaded key and of the
// settings taken on the user-interface thread, and nobody to ask.
class SnapshotHost : public qel::FileOpsHost {
public:
    // Every value is read once, here, on the user-interface thread, and the key is copied into
    // m_key. Later changes in the window never reach the worker.
    explicit SnapshotHost(qel::FileOpsHost& from)
        : m_key(from.loadedKey()), m_encryptFileName(from.encryptFileName()),
          m_encryptSubfolders(from.encryptSubfolders()), m_decryptSubfolders(from.decryptSubfolders()),
          m_shredMode(from.shredMode()), m_deletionMode(from.deletionMode()),
          m_plaintextDeletionMode(from.plaintextDeletionMode()) {}

    // The copied key counts as loaded. Every request to fetch or ask for a key does nothing or
    // answers false, because the worker has nobody to ask.
    bool keyLoaded() const override { return true; }
    qel::CryptoModule& loadedKey() override { return m_key; }
    std::u16string_view keyUsername() const override { return {}; }
    std::u16string_view keyPassword() const override { return {}; }
    void EnsureKeyLoaded() override {}
    bool RunLoadKeyCommand() override { return true; }
    bool canAskForKey() const override { return false; }
    bool AskForKey(qel::CryptoModule&, QString&, QString&, QString&, const QString&) override { return false; }
    void AdoptLoadedKey(const qel::CryptoModule&, const QString&, const QString&, const QString&) override {}
    QStringList recentKeyFiles() const override { return {}; }
    void AddRecentKeyFile(const QString&) override {}
    bool encryptFileName() const override { return m_encryptFileName; }
    bool encryptSubfolders() const override { return m_encryptSubfolders; }
    bool decryptSubfolders() const override { return m_decryptSubfolders; }
    int shredMode() const override { return m_shredMode; }
    int deletionMode() const override { return m_deletionMode; }
    int plaintextDeletionMode() const override { return m_plaintextDeletionMode; }

private:
    qel::CryptoModule m_key;
    bool m_encryptFileName, m_encryptSubfolders, m_decryptSubfolders;
    int m_shredMode, m_deletionMode, m_plaintextDeletionMode;
};

// The name part of a path without its extension; a leading dot starts a
// name, not an extension.
qsizetype ExtensionStart(const QString& name) {
    // "report.txt" gives 6 and "a.b.c" gives 3. ".profile" has its only dot at 0, so the whole
    // length, 8, is returned and nothing counts as extension.
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? dot : name.size();
}

} // namespace

TfrmCreateZip::TfrmCreateZip(qel::FileOpsHost& host, const QString& sourceFolder, const QList<qel::ZipItem>& items,
                             QWidget* parent)
    : QDialog(parent), m_host(host), m_sourceFolder(sourceFolder), m_items(items) {
    setObjectName(QStringLiteral("frmCreateZip"));
    setWindowTitle(QStringLiteral("Create ZIP File"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* layout = new QVBoxLayout(this);
    auto* fileRow = new QGridLayout;
    auto* lblZipFile = new QLabel(QStringLiteral("ZIP File:"), this);
    lblZipFile->setObjectName(QStringLiteral("lblZipFile"));
    m_edtZipFile = new QLineEdit(this);
    m_edtZipFile->setObjectName(QStringLiteral("edtZipFile"));
    m_edtZipFile->setMinimumWidth(380);
    lblZipFile->setBuddy(m_edtZipFile);
    m_btnZipFile = new QPushButton(QStringLiteral("..."), this);
    m_btnZipFile->setObjectName(QStringLiteral("btnZipFile"));
    // Without auto-default, Enter while this button has focus does not press it in place of OK.
    m_btnZipFile->setAutoDefault(false);
    m_btnZipFile->setFixedWidth(m_btnZipFile->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 24);
    fileRow->addWidget(lblZipFile, 0, 0, 1, 2);
    fileRow->addWidget(m_edtZipFile, 1, 0);
    fileRow->addWidget(m_btnZipFile, 1, 1);
    layout->addLayout(fileRow);

    m_grpDirOptions = new QGroupBox(QStringLiteral("Store folder path in ZIP file"), this);
    m_grpDirOptions->setObjectName(QStringLiteral("grpDirOptions"));
    auto* options = new QVBoxLayout(m_grpDirOptions);
    m_dirOptions = new QButtonGroup(this);
    const char* const captions[] = {"Do not store folder path", "Store full folder path to each file",
                                    "Store relative folder path to each file"};
    const char* const names[] = {"rbNoFolderPath", "rbFullFolderPath", "rbRelativeFolderPath"};
    // The button id is cast straight to qel::ZipFolderPaths in btnOKClick, so each caption's
    // position is the enum value it selects.
    for (int i = 0; i < 3; ++i) {
        auto* radio = new QRadioButton(QLatin1String(captions[i]), m_grpDirOptions);
        radio->setObjectName(QLatin1String(names[i]));
        m_dirOptions->addButton(radio, i);
        options->addWidget(radio);
    }
    setDirOption(0);
    layout->addWidget(m_grpDirOptions);

    m_chkRecurseDirs = new QCheckBox(QStringLiteral("Add files in sub-folders"), this);
    m_chkRecurseDirs->setObjectName(QStringLiteral("chkRecurseDirs"));
    layout->addWidget(m_chkRecurseDirs);
    m_chkEncryptZip = new QCheckBox(QStringLiteral("Encrypt the ZIP file"), this);
    m_chkEncryptZip->setObjectName(QStringLiteral("chkEncryptZip"));
    layout->addWidget(m_chkEncryptZip);

    const OkCancelButtons buttonRow(this);
    QDialogButtonBox* buttons = buttonRow.box;
    m_btnOK = buttonRow.ok;
    layout->addWidget(buttons);

    connect(m_btnZipFile, &QPushButton::clicked, this, &TfrmCreateZip::btnZipFileClick);

    m_edtZipFile->setText(ProposedZipFile(sourceFolder, items));
    bool anyFolder = false;
    for (const qel::ZipItem& item : items)
        anyFolder = anyFolder || item.isFolder;
    // Recursion starts on when any chosen item is a folder, and off for files alone.
    m_chkRecurseDirs->setChecked(anyFolder);

    m_waitTimer = new QTimer(this);
    m_waitTimer->setSingleShot(true);
    m_waitTimer->setInterval(kWaitDelayMs);
    connect(m_waitTimer, &QTimer::timeout, this, &TfrmCreateZip::showWaitWindow);
    // Fixing the height after the layout is built lets the dialog widen but not grow taller.
    setFixedHeight(sizeHint().height());
}

TfrmCreateZip::~TfrmCreateZip() = default;

QString TfrmCreateZip::ProposedZipFile(const QString& folder, const QList<qel::ZipItem>& items) {
    QString name = QStringLiteral("MyArchive.zip");
    if (items.size() == 1) {
        const QString& single = items.constFirst().name;
        name = single.left(ExtensionStart(single)) + QStringLiteral(".zip");
    }
    // With folder "/home/u" and the single item "notes.txt", this gives "/home/u/notes.zip". With
    // folder "/" no second slash is added.
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

int TfrmCreateZip::dirOption() const {
    return m_dirOptions->checkedId();
}

void TfrmCreateZip::setDirOption(int option) {
    if (QAbstractButton* b = m_dirOptions->button(option)) b->setChecked(true);
}

void TfrmCreateZip::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // This runs on the first show only, so a later show keeps whatever the user selected.
    if (!m_firstShow) return;
    m_firstShow = false;
    // The name without its extension is selected, ready to be typed over.
    const QString text = m_edtZipFile->text();
    // For "/home/u/notes.zip" the start is 8 and ExtensionStart("notes.zip") is 5, so "notes" is
    // selected. With no slash the start is 0.
    const qsizetype start = text.lastIndexOf(u'/') + 1;
    m_edtZipFile->setFocus();
    m_edtZipFile->setSelection(int(start), int(ExtensionStart(text.mid(start))));
}

void TfrmCreateZip::btnZipFileClick() {
    // An existing archive is added to, not replaced: choosing one needs no
    // "replace?" question.
    const QString chosen = DialogSeam::saveFileName(this, QStringLiteral("Select Zip File"), m_edtZipFile->text(),
                                                    QStringLiteral("Zip File (*.zip)"), QStringLiteral("zip"), false);
    if (!chosen.isEmpty()) m_edtZipFile->setText(chosen);
}

void TfrmCreateZip::accept() {
    // While the worker runs, the local event loop can deliver another OK, and this guard keeps it
    // from starting a second run.
    if (m_busy) return;
    try {
        btnOKClick();
    } catch (const qel_exception& e) {
        // Cancel, Escape or closing during the work stopped it; now that it
        // has stopped, the dialog goes as the user asked.
        if (e.code() == qel::syserr::kCancelled && m_rejectWhenStopped) {
            m_rejectWhenStopped = false;
            QDialog::reject();
            return;
        }
        ErrorReporter::ShowErrorBox(e.code(), e.message(), this);
        return;
    } catch (const std::exception& e) {
        ErrorReporter::ShowErrorBox(0, QString::fromLocal8Bit(e.what()), this);
        return;
    }
    QDialog::accept();
}

void TfrmCreateZip::btnOKClick() {
    TWaitCursor wait;
    const QString typed = m_edtZipFile->text().trimmed();
    if (typed.isEmpty()) throw qel_exception(0, "Please enter the ZIP filename.");

    qel::ZipRequest request;
    // A relative name is taken from the source folder, and an absolute one is kept as typed. With
    // source "/home/u", "out/a.zip" becomes "/home/u/out/a.zip", and "../b.zip" cleans to
    // "/home/b.zip".
    request.archive = QDir::cleanPath(QDir(m_sourceFolder).absoluteFilePath(typed));
    request.sourceFolder = m_sourceFolder;
    request.items = m_items;
    request.folderPaths = static_cast<qel::ZipFolderPaths>(dirOption());
    request.recurse = m_chkRecurseDirs->isChecked();
    const bool encrypt = m_chkEncryptZip->isChecked();
    // The encryption leaves files of these names as they are: the archive
    // would stay in the clear while the user believes it encrypted.
    if (encrypt && (qel::IsEncryptedFile(request.archive) || qel::IsKeyFile(request.archive))) {
        m_edtZipFile->setFocus();
        m_edtZipFile->selectAll();
        throw qel_exception(0, "%s cannot be encrypted. Please enter a ZIP filename that does not end in .dvx or .uky.",
                            qUtf8Printable(QFileInfo(request.archive).fileName()));
    }

    // The key is asked for before the work starts, not after it.
    std::unique_ptr<SnapshotHost> worker;
    if (encrypt) {
        // A cancelled key prompt throws here, before any file is touched, and accept() reports it.
        m_host.EnsureKeyLoaded();
        worker = std::make_unique<SnapshotHost>(m_host);
    }
    // This is read before the worker starts. An archive that was already there gets added to, so a
    // failed encryption does not remove it.
    const bool existed = QFileInfo::exists(request.archive);

    struct Outcome {
        bool failed = false;
        uint32_t code = 0;
        QString message;
    } outcome;
    m_cancel.store(false);
    m_rejectWhenStopped = false;
    // The callback is queued to the user-interface thread, and the wait window may not exist yet,
    // so it is checked there. A share of 0.37 shows as 37.
    const auto progress = [this](double share) {
        QMetaObject::invokeMethod(
            this,
            [this, share] {
                if (m_wait) m_wait->setValue(int(share * 100));
            },
            Qt::QueuedConnection);
    };
    // The lambda captures the locals by reference. That holds because this function does not
    // return before thread->wait(), and outcome is read only after it.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            buildArchive(request, progress);
            if (worker) {
                try {
                    qel::FileProtection(*worker).EncryptWithLoadedKey(request.archive, true);
                } catch (...) {
                    // An archive this run made must not stay behind in the
                    // clear when its encryption failed.
                    if (!existed) QFile::remove(request.archive);
                    throw;
                }
            }
        } catch (const qel_exception& e) {
            outcome = {true, e.code(), e.message()};
        } catch (const std::exception& e) {
            // Other exceptions are reported with the device-error code and their own text.
            outcome = {true, qel::syserr::kIoDevice, QString::fromLocal8Bit(e.what())};
        }
    }));

    QEventLoop loop;
    connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    setInputsEnabled(false);
    // m_busy is set before the loop runs, so a Cancel, Escape or close during the work goes to the
    // cancel path in reject().
    m_busy = true;
    // The timer starts with the work, so the wait window shows only if the loop is still running
    // after kWaitDelayMs.
    m_waitTimer->start();
    thread->start();
    loop.exec();
    // finished has quit the loop; wait() makes sure the thread has fully ended before it is
    // destroyed and outcome is read.
    thread->wait();
    m_busy = false;
    // Stopping the timer keeps a wait window from appearing after the work has ended.
    m_waitTimer->stop();
    if (m_wait) {
        m_wait->hide();
        // The window is hidden now and freed later from the event loop, since its own signals may
        // still be in delivery.
        m_wait->deleteLater();
        m_wait = nullptr;
    }
    setInputsEnabled(true);

    if (outcome.failed) throw qel_exception(outcome.code, outcome.message);
    // m_zipFile is set only after a run that succeeded.
    m_zipFile = request.archive;
}

void TfrmCreateZip::buildArchive(const qel::ZipRequest& request, const std::function<void(double)>& progress) {
    // &m_cancel lets Create see a stop request that is set on the user-interface thread.
    qel::ZipArchive::Create(request, &m_cancel, progress);
}

void TfrmCreateZip::reject() {
    // While the archive is being built, Cancel, Escape and closing stop the
    // work; the dialog closes once the worker has ended (see accept).
    if (m_busy) {
        m_cancel.store(true);
        m_rejectWhenStopped = true;
        return;
    }
    QDialog::reject();
}

void TfrmCreateZip::setInputsEnabled(bool enabled) {
    // Cancel is not in the list, so it stays usable during the work and reaches reject().
    for (QWidget* w : std::initializer_list<QWidget*>{m_edtZipFile, m_btnZipFile, m_grpDirOptions, m_chkRecurseDirs,
                                                      m_chkEncryptZip, m_btnOK})
        w->setEnabled(enabled);
}

void TfrmCreateZip::showWaitWindow() {
    m_wait = new QProgressDialog(QStringLiteral("Creating %1...").arg(QFileInfo(m_edtZipFile->text()).fileName()),
                                 QStringLiteral("Cancel"), 0, 100, this);
    m_wait->setObjectName(QStringLiteral("frmZipWait"));
    m_wait->setWindowTitle(windowTitle());
    m_wait->setWindowModality(Qt::ApplicationModal);
    // The timer has already waited, so the window appears at once.
    m_wait->setMinimumDuration(0);
    // With these off, reaching 100 neither hides nor resets the window; only btnOKClick takes it
    // down.
    m_wait->setAutoClose(false);
    m_wait->setAutoReset(false);
    // Only the work is stopped here. m_rejectWhenStopped stays false, so the dialog stays open
    // afterwards.
    connect(m_wait, &QProgressDialog::canceled, this, [this] { m_cancel.store(true); });
    m_wait->show();
}
