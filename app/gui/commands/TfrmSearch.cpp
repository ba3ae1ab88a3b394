/*
 * Runs the search window. btnSearchClick compiles the ";"-separated wildcard patterns, copies the
 * loaded key and starts a QThread that walks the folder tree. The thread posts matches back to the
 * window in queued batches and ends with a queued call to finished. A shared atomic flag and an
 * integer generation tie each worker to its search: stopWorker raises the flag and waits for the
 * thread, and it bumps the generation so that calls still queued from an older search are dropped.
 * Each result row keeps its full path and folder flag in item data, which the open, show and
 * results() paths read back.
 */
#include "gui/commands/TfrmSearch.h"

#include "gui/commands/ShellHelpers.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FolderEnumerator.h"

#include <qel/CryptoModule.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Both roles are stored on column 0 of each row; results(), item activation and the context menu
// read them from there.
constexpr int kPathRole = Qt::UserRole;
constexpr int kFolderRole = Qt::UserRole + 1;
// Finds go to the window in batches, so a folder of a hundred thousand
// matches does not flood the event queue one name at a time.
constexpr qsizetype kBatch = 256;

// Splits on ';', trims each part and compiles it case-insensitively. For example, "report; *.txt"
// gives "*report*" and "*.txt", while "" or ";;" gives a single "*".
QList<QRegularExpression> CompilePatterns(const QString& patterns) {
    QList<QRegularExpression> compiled;
    for (QString pattern : patterns.split(u';', Qt::SkipEmptyParts)) {
        pattern = pattern.trimmed();
        if (pattern.isEmpty()) continue;
        // A pattern without wildcards becomes a part-of-name search: "rep" turns into "*rep*" and
        // matches "My Report.doc".
        if (!pattern.contains(u'*') && !pattern.contains(u'?')) pattern = u'*' + pattern + u'*';
        compiled.append(QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                           QRegularExpression::CaseInsensitiveOption));
    }
    // With no patterns, AnyMatches would match nothing; this fallback makes an empty field list
    // every entry.
    if (compiled.isEmpty())
        compiled.append(QRegularExpression(QRegularExpression::wildcardToRegularExpression(QStringLiteral("*"))));
    return compiled;
}

// wildcardToRegularExpression anchors the expression, so each pattern must cover the whole name,
// not just a piece of it.
bool AnyMatches(const QList<QRegularExpression>& patterns, const QString& name) {
    return std::any_of(patterns.cbegin(), patterns.cend(),
                       [&](const QRegularExpression& re) { return re.match(name).hasMatch(); });
}

} // namespace

TfrmSearch::TfrmSearch(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmSearch"));
    setWindowTitle(QStringLiteral("Search"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // The window is modeless, so it can stay open while the main window is used.
    setModal(false);

    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    auto* lblSearchFor = new QLabel(QStringLiteral("&Named:"), this);
    m_edtSearchFor = new QLineEdit(QStringLiteral("*"), this);
    m_edtSearchFor->setObjectName(QStringLiteral("edtSearchFor"));
    m_edtSearchFor->setToolTip(QStringLiteral("A name or part of one; * and ? are wildcards, ; separates names"));
    lblSearchFor->setBuddy(m_edtSearchFor);
    auto* lblLookIn = new QLabel(QStringLiteral("&Look in:"), this);
    m_edtLookIn = new QLineEdit(this);
    m_edtLookIn->setObjectName(QStringLiteral("edtLookIn"));
    lblLookIn->setBuddy(m_edtLookIn);
    m_btnLookIn = new QPushButton(QStringLiteral("..."), this);
    m_btnLookIn->setObjectName(QStringLiteral("btnLookIn"));
    m_btnLookIn->setAutoDefault(false);
    // The button is just wide enough for "...." plus a 16-pixel margin.
    m_btnLookIn->setFixedWidth(m_btnLookIn->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 16);
    grid->addWidget(lblSearchFor, 0, 0);
    grid->addWidget(m_edtSearchFor, 0, 1, 1, 2);
    grid->addWidget(lblLookIn, 1, 0);
    grid->addWidget(m_edtLookIn, 1, 1);
    grid->addWidget(m_btnLookIn, 1, 2);
    layout->addLayout(grid);

    auto* buttons = new QHBoxLayout;
    m_btnSearch = new QPushButton(QStringLiteral("&Search"), this);
    m_btnSearch->setObjectName(QStringLiteral("btnSearch"));
    m_btnSearch->setDefault(true);
    m_btnStop = new QPushButton(QStringLiteral("S&top"), this);
    m_btnStop->setObjectName(QStringLiteral("btnStop"));
    m_btnStop->setEnabled(false);
    m_btnStop->setAutoDefault(false);
    m_btnShow = new QPushButton(QStringLiteral("Show in &Folder"), this);
    m_btnShow->setObjectName(QStringLiteral("btnShow"));
    m_btnShow->setEnabled(false);
    m_btnShow->setAutoDefault(false);
    buttons->addWidget(m_btnShow);
    buttons->addStretch();
    buttons->addWidget(m_btnSearch);
    buttons->addWidget(m_btnStop);
    layout->addLayout(buttons);

    m_lvResults = new QTreeWidget(this);
    m_lvResults->setObjectName(QStringLiteral("lvResults"));
    m_lvResults->setRootIsDecorated(false);
    m_lvResults->setUniformRowHeights(true);
    m_lvResults->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("In Folder"), QStringLiteral("Decrypted Name")});
    m_lvResults->setContextMenuPolicy(Qt::CustomContextMenu);
    m_lvResults->header()->setSectionResizeMode(0, QHeaderView::Interactive);
    m_lvResults->setColumnWidth(0, 220);
    layout->addWidget(m_lvResults, 1);
    m_lblStatus = new QLabel(this);
    m_lblStatus->setObjectName(QStringLiteral("lblStatus"));
    layout->addWidget(m_lblStatus);

    connect(m_btnSearch, &QPushButton::clicked, this, &TfrmSearch::btnSearchClick);
    connect(m_btnStop, &QPushButton::clicked, this, &TfrmSearch::btnStopClick);
    // BrowseForFolder edits `folder` in place; the field changes only when it returns true.
    connect(m_btnLookIn, &QPushButton::clicked, this, [this] {
        QString folder = m_edtLookIn->text();
        if (ShellHelpers::BrowseForFolder(folder, this, true)) m_edtLookIn->setText(folder);
    });
    connect(m_lvResults, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        emit openRequested(item->data(0, kPathRole).toString(), item->data(0, kFolderRole).toBool());
    });
    const auto showCurrent = [this] {
        if (QTreeWidgetItem* item = m_lvResults->currentItem()) emit showRequested(item->data(0, kPathRole).toString());
    };
    // "Show in Folder" is enabled only while a row is current, so clearing the list disables it
    // again.
    connect(m_lvResults, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item) { m_btnShow->setEnabled(item != nullptr); });
    connect(m_btnShow, &QPushButton::clicked, this, showCurrent);
    connect(m_lvResults, &QWidget::customContextMenuRequested, this, [this, showCurrent](const QPoint& pos) {
        QTreeWidgetItem* item = m_lvResults->itemAt(pos);
        if (!item) return;
        // Making the clicked row current lets showCurrent act on that row rather than on an
        // earlier selection.
        m_lvResults->setCurrentItem(item);
        QMenu menu(this);
        menu.addAction(QStringLiteral("&Open"), this, [this, item] {
            emit openRequested(item->data(0, kPathRole).toString(), item->data(0, kFolderRole).toBool());
        });
        menu.addAction(QStringLiteral("Show in &Folder"), this, showCurrent);
        menu.exec(m_lvResults->viewport()->mapToGlobal(pos));
    });
    resize(560, 420);
}

TfrmSearch::~TfrmSearch() {
    // Waits for the worker, which keeps the `this` captured in the thread's lambda valid until the
    // thread returns.
    stopWorker();
}

void TfrmSearch::setFolder(const QString& folder) {
    m_edtLookIn->setText(folder);
}

QStringList TfrmSearch::results() const {
    QStringList paths;
    for (int i = 0; i < m_lvResults->topLevelItemCount(); ++i)
        paths.append(m_lvResults->topLevelItem(i)->data(0, kPathRole).toString());
    return paths;
}

// Compiles the patterns on every call, with the same rules the worker uses.
bool TfrmSearch::Matches(const QString& name, const QString& patterns) {
    return AnyMatches(CompilePatterns(patterns), name);
}

void TfrmSearch::btnSearchClick() {
    // Stops any earlier search first; its batches that are still queued are dropped by the
    // generation bump.
    stopWorker();
    m_lvResults->clear();
    const QString folder = QDir::cleanPath(m_edtLookIn->text().trimmed());
    // A blank field and a path that is not a folder are both reported here; searchFinished is
    // still emitted so listeners see the search end.
    if (m_edtLookIn->text().trimmed().isEmpty() || !QFileInfo(folder).isDir()) {
        m_lblStatus->setText(QStringLiteral("The folder %1 does not exist.").arg(m_edtLookIn->text()));
        emit searchFinished();
        return;
    }
    const QList<QRegularExpression> patterns = CompilePatterns(m_edtSearchFor->text());
    QDir::Filters filters = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System;
    if (m_includeHidden) filters |= QDir::Hidden;
    // Each search gets a new flag. The worker holds its own shared_ptr, so the flag lives as long
    // as the thread even after m_cancel is replaced.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_cancel = cancel;
    // The worker carries this number; anything it posts after a later stop or search compares
    // unequal and is ignored.
    const int generation = ++m_generation;

    // The worker reads names with a key of its own: the loaded one may be
    // unloaded or replaced while it runs.
    qel::CryptoModule* loaded = m_keyProvider ? m_keyProvider() : nullptr;
    // Null when no key is provided; encrypted names are then matched only by the name with its
    // extension cut off.
    std::shared_ptr<qel::CryptoModule> key = loaded ? std::make_shared<qel::CryptoModule>(*loaded) : nullptr;

    // The lambda runs on the worker thread and reaches the window only through queued calls, which
    // run on the window's thread.
    m_thread = QThread::create([this, folder, patterns, filters, cancel, generation, key] {
        QList<Found> batch;
        // Copies the current batch into a queued call and empties it for the next finds.
        const auto post = [&] {
            // The window waits for this thread before it goes, so `this`
            // outlives every call posted here.
            QMetaObject::invokeMethod(
                this,
                [this, batch, generation] {
                    if (generation == m_generation) addResults(batch);
                },
                Qt::QueuedConnection);
            batch.clear();
        };
        // Without QDirIterator::FollowSymlinks, links to folders are listed but not descended
        // into.
        QDirIterator it(folder, filters, QDirIterator::Subdirectories);
        // The flag is checked before each entry, so a stop takes effect after at most one more
        // entry.
        while (it.hasNext() && !cancel->load()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            // A symbolic link to a folder is reported as a file row, with isFolder set to false.
            const bool isFolder = info.isDir() && !info.isSymLink();
            QString plain;
            if (!isFolder && qel::IsEncryptedFile(info.fileName())) {
                plain = info.fileName();
                if (key) qel::DecryptNameText(*key, plain);
                // Drops the last four characters; without a key, "notes.dvx" becomes "notes".
                plain.chop(4); // ".dvx"
            }
            // An entry is kept when its disk name or its decrypted name matches; `plain` is empty
            // for anything that is not encrypted.
            if (!AnyMatches(patterns, info.fileName()) && (plain.isEmpty() || !AnyMatches(patterns, plain))) continue;
            batch.append({info.filePath(), isFolder, plain});
            // Posts every 256 finds; the remainder is posted after the loop.
            if (batch.size() >= kBatch) post();
        }
        if (!batch.isEmpty()) post();
        // Queued after the last batch on the same queue, so every batch is added before finished
        // runs.
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == m_generation) finished(false);
            },
            Qt::QueuedConnection);
    });
    // The thread object deletes itself once it ends; the window only drops its pointer.
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    m_btnSearch->setEnabled(false);
    m_btnStop->setEnabled(true);
    m_lblStatus->setText(QStringLiteral("Searching %1...").arg(folder));
    m_thread->start();
}

void TfrmSearch::btnStopClick() {
    // Does nothing when no search is running.
    if (!m_thread) return;
    stopWorker();
    // stopWorker has already bumped the generation, so the worker's own finished call is dropped
    // and this one reports the stop instead.
    finished(true);
}

void TfrmSearch::stopWorker() {
    // Bumped before waiting, so calls the worker queued but that have not run yet are discarded.
    ++m_generation;
    if (m_cancel) m_cancel->store(true);
    // Blocks until the worker sees the flag; deletion is left to deleteLater.
    if (m_thread) m_thread->wait();
    m_thread = nullptr;
}

void TfrmSearch::addResults(const QList<Found>& found) {
    QList<QTreeWidgetItem*> items;
    for (const Found& f : found) {
        const QFileInfo info(f.path);
        // The columns are the file name, the parent folder and the decrypted name, which is empty
        // for entries that are not encrypted.
        auto* item = new QTreeWidgetItem({info.fileName(), info.path(), f.plainName});
        item->setData(0, kPathRole, f.path);
        item->setData(0, kFolderRole, f.isFolder);
        item->setToolTip(0, f.path);
        items.append(item);
    }
    // The whole batch is inserted in one call rather than one row at a time.
    m_lvResults->addTopLevelItems(items);
}

void TfrmSearch::finished(bool stopped) {
    // The worker queued this call as its last step; waiting makes sure its thread has returned
    // before the pointer is dropped.
    if (m_thread) m_thread->wait();
    m_thread = nullptr;
    m_btnSearch->setEnabled(true);
    m_btnStop->setEnabled(false);
    // The count is taken from the list, so a stopped search reports the rows already shown.
    const int count = m_lvResults->topLevelItemCount();
    m_lblStatus->setText(stopped ? QStringLiteral("Search stopped: %1 item(s) found.").arg(count)
                                 : QStringLiteral("%1 item(s) found.").arg(count));
    emit searchFinished();
}
