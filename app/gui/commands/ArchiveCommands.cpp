/*
 * Connects the window's Hash, Compress and Send to mail recipient actions to their handlers. Hash
 * reads the first selected item on a QThread owned by this object; the worker queues showHash back
 * onto this object's thread, which joins and deletes the thread, restores the busy cursor and
 * shows the digest or the error. Compress gathers the selection, or else the whole listed folder,
 * and runs the Create ZIP dialog. Mail starts the mail program and checks its exit status only
 * when the process finishes.
 */
#include "gui/commands/ArchiveCommands.h"
#include "gui/window/FileJobLock.h"

#include "gui/window/CofferCommands.h"
#include "gui/window/DialogSeam.h"
#include "gui/window/FileBrowser.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/TSuspendFolderMonitoring.h"
#include "gui/window/TWaitCursor.h"
#include "gui/browser/TfraFileList.h"
#include "gui/window/TfrmCoffer.h"
#include "gui/commands/TfrmCreateDirectory.h"
#include "gui/commands/WindowHost.h"
#include "core/QelException.h"
#include "fileops/HashText.h"
#include "fileops/MailSender.h"
#include "gui/fileops/TfrmCreateZip.h"
#include "settings/CofferConfig.h"

#include <qel/ErrorCodes.h>

#include <QAction>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>

ArchiveCommands::ArchiveCommands(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config)
    : QObject(&browser), m_window(window), m_browser(browser), m_config(config) {
    setObjectName(QStringLiteral("ArchiveCommands"));
    CofferCommands* commands = window.commands();
    connect(commands->action(QStringLiteral("mitmHash")), &QAction::triggered, this, &ArchiveCommands::mitmHashClick);
    // Three actions share the one Compress handler.
    for (const char* name : {"mitmCompress", "btnCompress", "pmitmSendToZip"})
        connect(commands->action(QLatin1String(name)), &QAction::triggered, this, &ArchiveCommands::mitmCompressClick);
    connect(commands->action(QStringLiteral("pmitmSendToMailRecipient")), &QAction::triggered, this,
            &ArchiveCommands::mitmSendToMailRecipientClick);
}

bool ArchiveCommands::mailAvailable() const {
    return qel::MailSender::Available();
}

QString ArchiveCommands::selectedPath(const QString& caption) const {
    const QString folder = m_browser.selectedFolder();
    // For example, folder "/" and caption "a" give "/a", while folder "/data" gives "/data/a".
    return folder.endsWith(u'/') ? folder + caption : folder + u'/' + caption;
}

void ArchiveCommands::mitmHashClick() {
    // m_hashThread stays set from the start of a run until showHash, so a second click meanwhile
    // does nothing.
    if (m_hashThread) return; // one at a time
    const QList<FileBrowser::SelectedItem> items = m_browser.selectedItems();
    if (items.isEmpty() || m_browser.selectedFolder().isEmpty()) return;
    // Only the first selected item is hashed.
    const QString path = selectedPath(items.constFirst().caption);
    // The result says which file it is of, with the name an encrypted name
    // stands for.
    const FileBrowser::SelectedItem& item = items.constFirst();
    const QString name =
        item.decryptedName.isEmpty() ? item.caption : QStringLiteral("%1 (%2)").arg(item.caption, item.decryptedName);
    // A large file, or one on a slow volume, is read on a worker: the window
    // goes on meanwhile, and the result comes when it is there.
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    // Only the destructor sets the flag, so it is cleared before each run.
    m_hashStop = false;
    m_hashThread = QThread::create([this, path, name] {
        QByteArray digest;
        // The failure travels back as a value, because an exception cannot cross from the worker
        // to the user-interface thread.
        std::optional<qel_exception> failure;
        try {
            // The stop flag lets a long read end early when the destructor asks.
            digest = qel::HashFileDigest(path, &m_hashStop);
        } catch (const qel_exception& e) {
            failure = e;
        }
        // This object waits for the worker before it goes, so it is there.
        QMetaObject::invokeMethod(
            this, [this, name, digest, failure] { showHash(name, digest, failure); }, Qt::QueuedConnection);
    });
    m_hashThread->start();
}

bool ArchiveCommands::hashing() const {
    return m_hashThread != nullptr;
}

ArchiveCommands::~ArchiveCommands() {
    if (!m_hashThread) return;
    // The queued showHash will not run for a destroyed object, so the join, delete and cursor
    // restore happen here instead.
    m_hashStop = true;
    m_hashThread->wait();
    delete m_hashThread;
    QGuiApplication::restoreOverrideCursor();
}

void ArchiveCommands::showHash(const QString& name, const QByteArray& digest,
                               const std::optional<qel_exception>& failure) {
    // Queuing showHash is the worker's last step, so this wait returns promptly.
    m_hashThread->wait();
    delete m_hashThread;
    m_hashThread = nullptr;
    QGuiApplication::restoreOverrideCursor();
    if (failure) {
        // An empty file gets an informational note rather than an error report.
        if (failure->code() == qel::err::kEmptyFile) {
            DialogSeam::messageBox(&m_window, DialogSeam::Icon::Information, QStringLiteral("Hash File"),
                                   QStringLiteral("The selected file is empty."));
            return;
        }
        m_window.ReportError(failure->code(), failure->message());
        return;
    }
    TfrmCreateDirectory dialog(QStringLiteral("Hash Result"), qel::HashText(digest), &m_window);
    dialog.setReadOnly(true);
    // What the digest is of, and the same digest as sha1sum writes it.
    dialog.addHeading("lblHashFile", QStringLiteral("SHA-1 of %1:").arg(name));
    dialog.addCopyLine("edtHashHex", QStringLiteral("Hexadecimal:"), QString::fromLatin1(digest.toHex()));
    DialogSeam::execDialog(&dialog);
}

void ArchiveCommands::mitmCompressClick() {
    // Nothing happens while a batch job holds the file lock.
    if (FileJobLock::held()) return;
    const QString folder = m_browser.selectedFolder();
    if (folder.isEmpty()) return;
    try {
        // Folder monitoring stays suspended for as long as the dialog is open.
        TSuspendFolderMonitoring suspend(m_browser.activeList());
        QList<qel::ZipItem> items;
        const QList<FileBrowser::SelectedItem> selected = m_browser.selectedItems();
        // The selection counts only when the list has focus. Otherwise every entry of the active
        // list is used, and with no list the dialog opens with no items.
        if (m_browser.listIsActiveControl() && !selected.isEmpty()) {
            for (const FileBrowser::SelectedItem& item : selected)
                items.append({item.caption, item.isFolder});
        } else if (TfraFileList* list = m_browser.activeList()) {
            for (const FileListEntry& entry : list->model()->entries())
                items.append({entry.name, entry.kind == FileListEntry::kFolder});
        }

        WindowHost host(m_browser.keys(), m_config);
        TfrmCreateZip dialog(host, folder, items, &m_window);
        if (DialogSeam::execDialog(&dialog) != QDialog::Accepted) return;
        // The list is refreshed only when the archive lands in the shown folder, compared without
        // regard to case.
        if (QFileInfo(dialog.zipFile()).absolutePath().compare(folder, Qt::CaseInsensitive) == 0)
            m_browser.Refresh(true);
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
    }
}

void ArchiveCommands::mitmSendToMailRecipientClick() {
    if (m_browser.selectedFolder().isEmpty()) return;
    QStringList files;
    for (const FileBrowser::SelectedItem& item : m_browser.selectedItems())
        files.append(selectedPath(item.caption));
    if (files.isEmpty()) return;
    try {
        TWaitCursor wait;
        // The process is parented to this object, so its finished handler cannot outlive it.
        QProcess* process = qel::MailSender::Start(files, this);
        // The mail program may stay open as long as the user writes; its
        // verdict comes back later.
        connect(process, &QProcess::finished, this, [this, process] {
            // Deferred deletion, because the process is still emitting the signal that is being
            // handled here.
            process->deleteLater();
            try {
                qel::MailSender::CheckFinished(*process);
            } catch (const qel_exception& e) {
                m_window.ReportError(e.code(), e.message());
            }
        });
    } catch (const qel_exception& e) {
        m_window.ReportError(e.code(), e.message());
    }
}
