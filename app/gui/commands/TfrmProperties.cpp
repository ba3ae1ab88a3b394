/*
 * Shows the properties of one or more paths. A single path gets its name, type, times, permissions
 * and owner; several paths get their count and the folder of the first one. Size and contents are
 * counted on a worker thread so the dialog appears at once. The worker shares only a cancel flag
 * and a copy of the paths. Its result is posted back to the application object's thread, guarded
 * by a QPointer. The destructor raises the flag and waits for the thread.
 */
#include "gui/commands/TfrmProperties.h"

#include "gui/browser/FileIcons.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

namespace {

// Builds the nine-character owner/group/other string; for example, owner read-write and everyone
// else read-only gives "rw-r--r--".
QString Permissions(QFile::Permissions p) {
    const auto bit = [p](QFile::Permission flag, char c) { return p.testFlag(flag) ? QChar(c) : QChar('-'); };
    return QString() + bit(QFile::ReadOwner, 'r') + bit(QFile::WriteOwner, 'w') + bit(QFile::ExeOwner, 'x') +
           bit(QFile::ReadGroup, 'r') + bit(QFile::WriteGroup, 'w') + bit(QFile::ExeGroup, 'x') +
           bit(QFile::ReadOther, 'r') + bit(QFile::WriteOther, 'w') + bit(QFile::ExeOther, 'x');
}

// An invalid time gives an empty value, e.g. a creation time the filesystem does not record.
QString Time(const QDateTime& t) {
    return t.isValid() ? QLocale().toString(t, QLocale::LongFormat) : QString();
}

struct Totals {
    qint64 bytes = 0;
    qint64 files = 0;
    qint64 folders = 0;
};

// Never follows a symbolic link: a link to "/" must not count the disk.
Totals Count(const QStringList& paths, const std::atomic<bool>& cancel) {
    Totals totals;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        // A selected path that is not a folder, or is a link, counts as one file, and a link adds
        // no bytes. A selected folder is not itself counted; only folders inside it are. For
        // example, a folder holding B/ and a 10-byte f gives 1 file, 1 folder and 10 bytes.
        if (!info.isDir() || info.isSymLink()) {
            totals.bytes += info.isSymLink() ? 0 : info.size();
            ++totals.files;
            continue;
        }
        // Hidden and System are included so that dot files and special files are counted too.
        QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        // Stops at the next entry once cancelled; the partial totals are then discarded by the
        // caller.
        while (it.hasNext() && !cancel.load()) {
            it.next();
            const QFileInfo entry = it.fileInfo();
            if (entry.isDir() && !entry.isSymLink())
                ++totals.folders;
            else {
                ++totals.files;
                if (!entry.isSymLink()) totals.bytes += entry.size();
            }
        }
    }
    return totals;
}

} // namespace

TfrmProperties::TfrmProperties(const QStringList& paths, QWidget* parent, const QString& decryptedName)
    : QDialog(parent), m_paths(paths), m_cancel(std::make_shared<std::atomic<bool>>(false)) {
    setObjectName(QStringLiteral("frmProperties"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    m_form = new QFormLayout;
    auto* layout = new QVBoxLayout(this);

    if (paths.size() == 1) {
        const QFileInfo info(paths.first());
        setWindowTitle((decryptedName.isEmpty() ? info.fileName() : decryptedName) + QStringLiteral(" Properties"));
        auto* icon = new QLabel(this);
        icon->setPixmap(FileIcons::fileIcon(info.filePath(), false).pixmap(32, 32));
        layout->addWidget(icon);
        // Static, so the MIME database is built once and kept across dialogs.
        static const QMimeDatabase mimes;
        const QString kind = info.isSymLink() ? QStringLiteral("Link to %1").arg(info.symLinkTarget())
                             : info.isDir()   ? QStringLiteral("Folder")
                                              : mimes.mimeTypeForFile(info).comment();
        addRow("lblName", QStringLiteral("Name:"), info.fileName());
        if (!decryptedName.isEmpty()) addRow("lblDecryptedName", QStringLiteral("Decrypted name:"), decryptedName);
        addRow("lblKind", QStringLiteral("Type:"), kind);
        addRow("lblLocation", QStringLiteral("Location:"), info.absolutePath());
        addRow("lblModified", QStringLiteral("Modified:"), Time(info.lastModified()));
        addRow("lblAccessed", QStringLiteral("Accessed:"), Time(info.lastRead()));
        addRow("lblCreated", QStringLiteral("Created:"), Time(info.birthTime()));
        addRow("lblPermissions", QStringLiteral("Permissions:"), Permissions(info.permissions()));
        // Shown as "owner:group".
        addRow("lblOwner", QStringLiteral("Owner:"), info.owner() + u':' + info.group());
    } else {
        setWindowTitle(QStringLiteral("%1 Items Properties").arg(paths.size()));
        addRow("lblName", QStringLiteral("Items:"), QString::number(paths.size()));
        addRow("lblLocation", QStringLiteral("Location:"), QFileInfo(paths.first()).absolutePath());
    }
    layout->addLayout(m_form);
    m_lblSize = new QLabel(QStringLiteral("Counting..."), this);
    m_lblSize->setObjectName(QStringLiteral("lblSize"));
    m_lblContents = new QLabel(this);
    m_lblContents->setObjectName(QStringLiteral("lblContents"));
    m_form->addRow(QStringLiteral("Size:"), m_lblSize);
    m_form->addRow(QStringLiteral("Contents:"), m_lblContents);

    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("btnClose"));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignRight);

    // The count starts at once; Size reads "Counting..." until the result arrives.
    countSizes();
}

TfrmProperties::~TfrmProperties() {
    // Raising the flag first makes Count stop at the next entry, so the wait below stays short.
    m_cancel->store(true);
    if (m_worker) {
        m_worker->wait();
        delete m_worker;
    }
}

void TfrmProperties::addRow(const char* name, const QString& caption, const QString& value) {
    auto* label = new QLabel(value, this);
    label->setObjectName(QLatin1String(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_form->addRow(caption, label);
}

QString TfrmProperties::sizeText() const {
    return m_lblSize->text();
}

void TfrmProperties::countSizes() {
    QPointer<TfrmProperties> self(this);
    auto cancel = m_cancel;
    // Captures a copy of the paths and the shared flag, never this directly, so the thread touches
    // nothing the dialog owns.
    m_worker = QThread::create([self, cancel, paths = m_paths] {
        const Totals totals = Count(paths, *cancel);
        // A cancelled count posts nothing.
        if (cancel->load()) return;
        // Using the application object as context runs the lambda on that object's thread, not the
        // worker's. If the dialog was destroyed meanwhile, the QPointer is null and the lambda
        // returns without doing anything.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, totals] {
                if (!self) return;
                self->m_lblSize->setText(
                    QStringLiteral("%1 (%2 bytes)")
                        .arg(QLocale().formattedDataSize(totals.bytes), QLocale().toString(totals.bytes)));
                // Picks singular or plural by count: 1 gives "1 file", 0 gives "0 files".
                const auto count = [](qint64 n, const char* one, const char* many) {
                    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
                };
                self->m_lblContents->setText(count(qint64(totals.files), "file", "files") + QStringLiteral(", ") +
                                             count(qint64(totals.folders), "folder", "folders"));
                emit self->sizeCounted();
            },
            Qt::QueuedConnection);
    });
    m_worker->start();
}
