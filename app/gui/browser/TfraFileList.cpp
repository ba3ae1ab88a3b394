/*
 * Implements one tab's file list. A details table and a wrapping list view show the same
 * FileListModel and share one selection model inside a stacked widget, whose third page is a
 * "Reading..." label that setReading swaps in. The constructor wires the quick filter box to the
 * model's filter, and sends the views' key presses, mouse presses and drops through eventFilter.
 * It also connects a FolderMonitor whose change reports are passed on. Selection changes become a
 * status text, removals a new folder summary, and finished edits renames on disk or through
 * renameCloudItem. View state is stored by entry names; a restore asked for during a read is held
 * until takeWaitingViewState hands it out or setReading(false, ...) drops it.
 */
#include "gui/browser/TfraFileList.h"
#include "gui/window/FileJobLock.h"

#include "gui/browser/BrowserTexts.h"
#include "gui/window/DialogSeam.h"
#include "gui/browser/DroppedFiles.h"
#include "gui/window/ErrorReporter.h"
#include "gui/browser/FileListModel.h"
#include "gui/browser/FolderMonitor.h"
#include "gui/browser/FolderReader.h"
#include "platform/FileMetadata.h"
#include "gui/browser/TSuspendFolderMonitoring.h"
#include "cloud/CloudPaths.h"
#include "core/NativeName.h"
#include "core/QelException.h"
#include "settings/CofferConfig.h"

#include <qel/SystemError.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QSet>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QListView>
#include <algorithm>
#include <QStyle>
#include <QFontMetrics>
#include <QShortcut>
#include <QSignalBlocker>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>

namespace {

// The format gets the value first and then the unit, as in "(%.1lf %s)".
QString SizeAndUnit(int64_t bytes, const char* format) {
    const BrowserTexts::Size size = BrowserTexts::SizeText(bytes);
    return QString::asprintf(format, size.value, qPrintable(size.unit));
}

} // namespace

TfraFileList::TfraFileList(int tabNumber, const qel::CofferConfig& config, QWidget* parent)
    : QWidget(parent), m_tabNumber(tabNumber) {
    setObjectName(QStringLiteral("fraFileView%1").arg(tabNumber));
    setProperty("tag", tabNumber);
    if (!config.fontName.isEmpty()) {
        QFont f(config.fontName);
        if (config.fontSize > 0) f.setPointSize(config.fontSize);
        setFont(f);
    }

    m_model = new FileListModel(this);
    // An out-of-range sort column from the settings, such as -1 or ColumnCount, falls back to
    // column 0.
    m_model->sortBy(config.sortColumn >= 0 && config.sortColumn < FileListModel::ColumnCount ? config.sortColumn : 0,
                    config.sortAscending);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_edtFilter = new QLineEdit(this);
    m_edtFilter->setObjectName(QStringLiteral("edtQuickFilter"));
    m_edtFilter->setPlaceholderText(QStringLiteral("Filter: type part of a name (Esc ends)"));
    m_edtFilter->setClearButtonEnabled(true);
    m_edtFilter->hide();
    layout->addWidget(m_edtFilter);
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack);

    m_lvFiles = new QTableView(m_stack);
    m_lvFiles->setObjectName(QStringLiteral("lvFiles"));
    m_lvFiles->setModel(m_model);
    m_lvFiles->setShowGrid(false);
    m_lvFiles->setWordWrap(false);
    m_lvFiles->setFrameShape(QFrame::NoFrame);
    m_lvFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_lvFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_lvFiles->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    m_lvFiles->setContextMenuPolicy(Qt::CustomContextMenu);
    m_lvFiles->verticalHeader()->hide();
    // Rows of one height: the view then never measures 100,000 rows.
    m_lvFiles->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Every row is the font height plus 6 pixels.
    m_lvFiles->verticalHeader()->setDefaultSectionSize(m_lvFiles->fontMetrics().height() + 6);
    QHeaderView* header = m_lvFiles->horizontalHeader();
    header->setSectionsClickable(true);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->resizeSection(FileListModel::ColName, 260);
    header->resizeSection(FileListModel::ColDecryptedName, 260);
    header->resizeSection(FileListModel::ColSize, 110);
    header->resizeSection(FileListModel::ColModified, 130);
    header->setStretchLastSection(true);
    connect(header, &QHeaderView::sectionClicked, this, &TfraFileList::lvFilesColumnClick);
    m_stack->addWidget(m_lvFiles);

    m_lvFilesList = new QListView(m_stack);
    m_lvFilesList->setObjectName(QStringLiteral("lvFilesList"));
    m_lvFilesList->setModel(m_model);
    // Because the list view uses the table's selection model, selectedRows and the
    // selectionChanged connection below cover both views, and switching views keeps the selection.
    m_lvFilesList->setSelectionModel(m_lvFiles->selectionModel());
    m_lvFilesList->setFrameShape(QFrame::NoFrame);
    m_lvFilesList->setViewMode(QListView::ListMode);
    m_lvFilesList->setFlow(QListView::TopToBottom);
    m_lvFilesList->setWrapping(true);
    m_lvFilesList->setResizeMode(QListView::Adjust);
    m_lvFilesList->setUniformItemSizes(true);
    m_lvFilesList->setLayoutMode(QListView::Batched);
    m_lvFilesList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The two views share one selection, and the commands take whole rows
    // from it: a click in the list view must select the row too.
    m_lvFilesList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_lvFilesList->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    m_lvFilesList->setContextMenuPolicy(Qt::CustomContextMenu);
    m_stack->addWidget(m_lvFilesList);

    m_lblReading = new QLabel(QStringLiteral("Reading..."), m_stack);
    m_lblReading->setObjectName(QStringLiteral("lblReading"));
    m_lblReading->setAlignment(Qt::AlignCenter);
    m_lblReading->setAutoFillBackground(true);
    m_lblReading->setBackgroundRole(QPalette::Base);
    m_stack->addWidget(m_lblReading);
    m_reader = new FolderReader(this);

    connect(m_edtFilter, &QLineEdit::textChanged, this, [this](const QString& text) { m_model->setFilter(text); });
    // Another folder ends the filter (the model forgot it with the rows).
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        // Acts only when the model dropped its filter while the box still shows text. The blocker
        // stops the cleared text from calling setFilter again while the reset is being handled.
        if (m_model->filter().isEmpty() && !m_edtFilter->text().isEmpty()) {
            const QSignalBlocker quiet(m_edtFilter);
            m_edtFilter->clear();
            m_edtFilter->hide();
        }
    });
    // The shortcut is scoped to the filter box, so Escape pressed in the views is not taken.
    // Clearing the box here is not blocked, so the model's filter empties through textChanged.
    auto* endFilter = new QShortcut(QKeySequence(Qt::Key_Escape), m_edtFilter, nullptr, nullptr, Qt::WidgetShortcut);
    connect(endFilter, &QShortcut::activated, this, [this] {
        m_edtFilter->clear();
        m_edtFilter->hide();
        currentView()->setFocus();
    });
    // Enter or Down takes the keyboard to the rows that are left.
    connect(m_edtFilter, &QLineEdit::returnPressed, this, [this] { currentView()->setFocus(); });

    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(m_lvFiles), static_cast<QAbstractItemView*>(m_lvFilesList)}) {
        // The view gets key presses, and its viewport gets mouse presses and drag events.
        // eventFilter tells the two apart by the watched object.
        view->installEventFilter(this);
        view->setDragEnabled(true);
        view->setDragDropMode(QAbstractItemView::DragOnly);
        // Drops are the window's own moves and copies, not the model's.
        view->setAcceptDrops(true);
        view->viewport()->setAcceptDrops(true);
        view->viewport()->installEventFilter(this);
        connect(view, &QAbstractItemView::doubleClicked, this,
                [this](const QModelIndex& i) { emit rowActivated(i.row()); });
    }
    connect(m_lvFiles->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TfraFileList::lvFilesSelectItem);
    connect(m_model, &QAbstractItemModel::modelReset, this, &TfraFileList::fitListColumns);
    // The rename runs once the editor has let go of the row.
    connect(m_model, &FileListModel::renameRequested, this, &TfraFileList::lvFilesEdited, Qt::QueuedConnection);

    m_monitor = new FolderMonitor(this);
    connect(m_monitor, &FolderMonitor::folderChanged, this, &TfraFileList::folderChanged);
    // Only sets the public flag; acting on it is left to whoever reads needsRefresh.
    connect(m_monitor, &FolderMonitor::needsRefresh, this, [this] { needsRefresh = true; });

    setViewDetails(config.viewFileDetails);
}

TfraFileList::~TfraFileList() = default;

QAbstractItemView* TfraFileList::currentView() const {
    return m_viewDetails ? static_cast<QAbstractItemView*>(m_lvFiles) : m_lvFilesList;
}

void TfraFileList::setKeyProvider(std::function<qel::CryptoModule*()> provider) {
    m_model->setKeyProvider(std::move(provider));
}

// An empty folder returns before the monitor is touched, so it keeps watching what it watched. A
// non-empty folder that is not monitored stops the monitor.
void TfraFileList::setFolder(const QString& folder, bool monitored) {
    m_folder = folder;
    if (folder.isEmpty()) return;
    m_monitor->setFolder(monitored ? folder : QString());
}

void TfraFileList::clear(bool stopMonitoring) {
    // The read in progress is cancelled before the model is emptied. setReading(false, false) also
    // drops any view state that was waiting for that read.
    m_reader->cancel();
    setReading(false, false);
    m_folder.clear();
    folderSummary.clear();
    selectionText.clear();
    freeSpaceText.clear();
    if (stopMonitoring) m_monitor->setFolder(QString());
    m_model->clear();
}

void TfraFileList::setActive(bool active) {
    m_active = active;
    m_monitor->setActive(active);
    setEnabled(active);
}

bool TfraFileList::monitoringSuspended() const {
    return m_monitor->suspended();
}

void TfraFileList::setMonitoringSuspended(bool suspended) {
    m_monitor->setSuspended(suspended);
}

void TfraFileList::setViewDetails(bool details) {
    m_viewDetails = details;
    // Resets that happened while the details view was shown left the grid unmeasured; it is
    // measured on the way to the list view.
    if (!details && m_listColumnsStale) fitListColumns();
    m_stack->setCurrentWidget(details ? static_cast<QWidget*>(m_lvFiles) : m_lvFilesList);
}

// Only reading with inList shows the label; every other call returns to the current view's page. A
// view state waiting for a read survives only while reading stays true. If the label had the
// focus, the focus moves to the view.
void TfraFileList::setReading(bool reading, bool inList) {
    if (reading && inList) {
        m_stack->setCurrentWidget(m_lblReading);
        return;
    }
    const bool hadFocus = m_lblReading->isVisible() && m_lblReading->hasFocus();
    setViewDetails(m_viewDetails);
    if (!reading) {
        m_hasWaitingViewState = false;
        m_waitingViewState = {};
    }
    if (hadFocus) currentView()->setFocus();
}

bool TfraFileList::reading() const {
    return m_reader->reading();
}

int TfraFileList::sortColumn() const {
    return m_model->sortColumn();
}

bool TfraFileList::sortAscending() const {
    return m_model->sortAscending();
}

// The same column flips the order, another column sorts ascending, and a negative column re-sorts
// with the current settings. Renames use the negative form to move the renamed row into place.
// Example: sorted by column 1 ascending, a click on 1 gives descending and a click on 2 gives
// column 2 ascending.
void TfraFileList::lvFilesColumnClick(int column) {
    int sortBy = m_model->sortColumn();
    bool ascending = m_model->sortAscending();
    if (column >= 0) {
        if (column == sortBy) {
            ascending = !ascending;
        } else {
            sortBy = column;
            ascending = true;
        }
    }
    m_model->sortBy(sortBy, ascending);
    emit sortChanged(sortBy, ascending);
}

QList<int> TfraFileList::selectedRows() const {
    QList<int> rows;
    for (const QModelIndex& i : m_lvFiles->selectionModel()->selectedRows())
        rows.append(i.row());
    // Sorted ascending, because the selection model lists rows in the order they were selected.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void TfraFileList::fitListColumns() {
    // Measuring every name of a large folder takes a while; the list view
    // needs it only when it is shown.
    m_listColumnsStale = m_viewDetails;
    if (m_listColumnsStale) return;
    const QFontMetrics metrics(m_lvFilesList->font());
    int widest = 0;
    for (int row = 0, rows = int(m_model->entries().size()); row < rows; ++row)
        widest = std::max(widest, metrics.horizontalAdvance(m_model->entry(row).name));
    const int icon = m_lvFilesList->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, m_lvFilesList);
    // Example: a widest name of 200 pixels with 16-pixel icons gives 232; anything beyond 464
    // pixels of text is held at 480, and very short names at 60.
    const int width = std::clamp(widest + icon + 16, 60, 480);
    const int height = std::max(metrics.height(), icon) + 4;
    // The grid is set only when its size changes.
    if (m_lvFilesList->gridSize() != QSize(width, height)) m_lvFilesList->setGridSize(QSize(width, height));
}

void TfraFileList::lvFilesSelectItem() {
    const QList<int> rows = selectedRows();
    QString text;
    // Only files add to the byte total; folders are counted separately. Example: one folder and
    // files of 400 and 500 bytes give "1 Folders, 2 File(s) (900 bytes)", and from 1000 bytes on
    // the total goes through SizeAndUnit.
    if (rows.size() > 1) {
        int64_t bytes = 0;
        qsizetype folders = 0;
        for (int row : rows) {
            if (m_model->entry(row).kind == FileListEntry::kFile) bytes += m_model->entry(row).size;
            if (m_model->entry(row).kind == FileListEntry::kFolder) ++folders;
        }
        // Folders are counted as what they are.
        const QString count = folders == 0
                                  ? QStringLiteral("%1 files").arg(rows.size())
                                  : QStringLiteral("%1 Folders, %2 File(s)").arg(folders).arg(rows.size() - folders);
        text = bytes < 1000 ? QStringLiteral("%1 (%2 bytes)").arg(count).arg(bytes)
                            : count + u' ' + SizeAndUnit(bytes, "(%.1lf %s)");
    } else if (rows.size() == 1 && m_model->entry(rows[0]).kind == FileListEntry::kFile) {
        const FileListEntry& e = m_model->entry(rows[0]);
        text =
            (e.size < 1000 ? QStringLiteral("%1 bytes, ").arg(e.size) : SizeAndUnit(e.size, "%.1lf %s, ")) + e.modified;
    }
    // No selection, or a single folder, shows the free space text instead.
    if (text.isEmpty()) text = freeSpaceText;
    selectionText = text;
    emit selectionTextChanged(text);
}

// Entries are recorded by name rather than row, so the state still applies after a re-listing
// reorders or changes the rows.
TfraFileList::ViewState TfraFileList::viewState() const {
    ViewState state;
    for (int row : selectedRows())
        state.selected.append(m_model->entry(row).name);
    const QModelIndex current = currentView()->currentIndex();
    if (current.isValid()) state.current = m_model->entry(current.row()).name;
    state.scroll = currentView()->verticalScrollBar()->value();
    return state;
}

bool TfraFileList::takeWaitingViewState(ViewState& state) {
    if (!m_hasWaitingViewState) return false;
    state = std::move(m_waitingViewState);
    m_hasWaitingViewState = false;
    m_waitingViewState = {};
    return true;
}

void TfraFileList::restoreViewState(const ViewState& state) {
    // While the reader runs, the state is kept for later, and a second call replaces the first.
    if (m_reader->reading()) {
        m_waitingViewState = state;
        m_hasWaitingViewState = true;
        return;
    }
    const QSet<QString> selected(state.selected.begin(), state.selected.end());
    QItemSelection selection;
    QModelIndex current;
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QString& name = m_model->entry(row).name;
        if (selected.contains(name)) selection.select(m_model->index(row, 0), m_model->index(row, 0));
        if (!state.current.isEmpty() && name == state.current) current = m_model->index(row, 0);
    }
    QItemSelectionModel* model = m_lvFiles->selectionModel();
    // The current index is set with NoUpdate before the selection, so moving it does not alter the
    // selection applied next. Names that are gone are left out.
    if (current.isValid()) model->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
    model->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // A scroll value beyond the new range is clamped by the scroll bar.
    currentView()->verticalScrollBar()->setValue(state.scroll);
}

void TfraFileList::RemoveSelectedItems() {
    const QList<int> rows = selectedRows();
    if (rows.isEmpty()) return;
    // The row to select afterwards: the nearest unselected one before the
    // first selected, else after it.
    int next = -1;
    // The next row is remembered by name because removal shifts row numbers. Example: with rows 0
    // to 5 and rows 2 and 3 selected, row 1 is chosen. With rows 0 and 1 selected, the search runs
    // forward and finds row 2.
    for (int r = rows.first() - 1; r >= 0 && next < 0; --r)
        if (!rows.contains(r)) next = r;
    for (int r = rows.first() + 1; r < m_model->rowCount() && next < 0; ++r)
        if (!rows.contains(r)) next = r;
    QString nextName = next >= 0 ? m_model->entry(next).name : QString();

    m_model->removeRowsOf(std::vector<int>(rows.begin(), rows.end()));

    // The summary is recounted from the remaining rows. Every entry that is not a folder counts as
    // a file and adds its size.
    qsizetype folders = 0, files = 0;
    int64_t bytes = 0;
    int select = -1;
    for (int r = 0; r < m_model->rowCount(); ++r) {
        const FileListEntry& e = m_model->entry(r);
        if (e.kind == FileListEntry::kFolder)
            ++folders;
        else {
            ++files;
            bytes += e.size;
        }
        if (select < 0 && next >= 0 && e.name == nextName) select = r;
    }
    folderSummary = BrowserTexts::FolderSummary(folders, files, bytes);
    emit folderSummaryChanged(folderSummary);
    m_lvFiles->clearSelection();
    selectionText = freeSpaceText;
    emit selectionTextChanged(selectionText);
    if (select >= 0) {
        // The current index is set with ClearAndSelect, so the chosen row becomes both current and
        // the only selected row.
        m_lvFiles->selectionModel()->setCurrentIndex(m_model->index(select, 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        currentView()->setFocus();
    }
}

void TfraFileList::lvFilesEdited(int row, const QString& newName) {
    // An edit finished while a batch job runs keeps the old name.
    if (FileJobLock::held()) return;
    const FileListEntry& e = m_model->entry(row);
    const bool isFolder = e.kind == FileListEntry::kFolder;
    const QString oldName = e.name;
    if (qel::IsCloudPath(m_folder)) {
        // The service renames; a refusal leaves the old name in the list.
        try {
            // A missing callback is reported like a refusal from the service, through
            // ErrorReporter.
            if (!renameCloudItem) throw qel_exception(qel::syserr::kAccessDenied, QStringLiteral("RenameCloudItem"));
            renameCloudItem(m_folder + u'\\' + oldName, newName);
            m_model->renameRow(row, newName);
            if (isFolder) emit folderRenamed(oldName, newName);
            // The model is renamed only after the service or the disk accepted the change, then
            // re-sorted so the row moves to its new place.
            lvFilesColumnClick(-1);
        } catch (const qel_exception& ex) {
            ErrorReporter::ReportError(window(), ex.code(), ex.message());
        }
        return;
    }
    try {
        // A '/' would turn the new name into a path into another folder, so it is refused as an
        // invalid parameter.
        if (newName.contains(u'/')) throw qel_exception(qel::syserr::kInvalidParameter, QStringLiteral("RenameFile"));
        // The monitor stays quiet until this object goes out of scope at the end of the try block,
        // also when the rename throws. A nonzero result from RenameNoReplace is an errno value.
        TSuspendFolderMonitoring suspend(this);
        if (const int err = qel::RenameNoReplace(m_folder + u'/' + oldName, m_folder + u'/' + newName))
            throw qel_exception::FromErrno(err, QStringLiteral("RenameFile"));
        m_model->renameRow(row, newName);
        if (isFolder) emit folderRenamed(oldName, newName);
        lvFilesColumnClick(-1);
    } catch (const qel_exception& ex) {
        // Access denied gets a warning about the item being in use; any other error goes to
        // ErrorReporter.
        if (ex.code() == qel::syserr::kAccessDenied) {
            DialogSeam::messageBox(
                this, DialogSeam::Icon::Warning,
                isFolder ? QStringLiteral("Folder In Use") : QStringLiteral("File In Use"),
                isFolder
                    ? QStringLiteral("The system cannot rename the selected folder.\n\nThe folder, or a file in it, "
                                     "is in use by another application.")
                    : QStringLiteral("The system cannot rename the selected file.\n\nThe file is in use by "
                                     "another application."));
        } else {
            ErrorReporter::ReportError(window(), ex.code(), ex.message());
        }
    }
}

QString TfraFileList::dropTarget(QAbstractItemView* view, const QPoint& pos, const QList<QUrl>& urls,
                                 bool fromThisList) const {
    if (m_folder.isEmpty()) return {};
    QString target = m_folder;
    const QModelIndex over = view->indexAt(pos);
    // A folder row that is itself selected does not count as a target, so a dragged folder cannot
    // be dropped into itself. In the cloud the folder path is joined with a backslash.
    const bool overFolder = over.isValid() && m_model->entry(over.row()).kind == FileListEntry::kFolder &&
                            !view->selectionModel()->isRowSelected(over.row(), QModelIndex());
    if (overFolder)
        target = m_folder + (qel::IsCloudPath(m_folder) ? u'\\' : u'/') + m_model->entry(over.row()).name;
    else if (fromThisList)
        // Within one list only a folder row that is not dragged itself takes
        // a drop.
        return {};
    // Whatever target is chosen, DroppedFiles::CanDropInto has the last word; an empty string
    // means no drop.
    return DroppedFiles::CanDropInto(target, urls) ? target : QString();
}

bool TfraFileList::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) {
        QAbstractItemView* view = watched == m_lvFiles->viewport()       ? static_cast<QAbstractItemView*>(m_lvFiles)
                                  : watched == m_lvFilesList->viewport() ? m_lvFilesList
                                                                         : nullptr;
        if (view) {
            auto* drop = static_cast<QDropEvent*>(event);
            const bool fromThisList = drop->source() == m_lvFiles || drop->source() == m_lvFilesList;
            const QList<QUrl> urls = drop->mimeData()->urls();
            const QString target = dropTarget(view, drop->position().toPoint(), urls, fromThisList);
            // The event is consumed even when refused, so the view's own drop handling never runs.
            if (target.isEmpty()) {
                drop->ignore();
                return true;
            }
            // The program moves or copies by itself; the source must not
            // remove anything, so the answer is always "copied".
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            if (type == QEvent::Drop)
                emit filesDropped(target, urls, drop->modifiers() & Qt::ControlModifier, fromThisList);
            return true;
        }
    }
    // The edit triggers are set before the view handles the press; the event is not consumed.
    if (type == QEvent::MouseButtonPress) {
        // A second click on the one selected item renames it (after the
        // double-click time, as file managers do); a click into a larger
        // selection only selects.
        QAbstractItemView* view = watched == m_lvFiles->viewport()       ? static_cast<QAbstractItemView*>(m_lvFiles)
                                  : watched == m_lvFilesList->viewport() ? m_lvFilesList
                                                                         : nullptr;
        if (view) {
            const bool single = view->selectionModel() && view->selectionModel()->selectedRows().size() == 1;
            view->setEditTriggers(single ? QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked
                                         : QAbstractItemView::EditKeyPressed);
        }
    }
    if (event->type() == QEvent::KeyPress) {
        // Key presses arrive from the view itself; for its viewport the cast gives null and
        // nothing below acts.
        auto* view = qobject_cast<QAbstractItemView*>(watched);
        const auto* key = static_cast<QKeyEvent*>(event);
        // While a name is edited the keys go to the editor, not the view:
        // Enter there commits the new name (the editor lets the key on to
        // the view once it took it).
        const QWidget* focus = QApplication::focusWidget();
        if (view && focus && focus != view && view->isAncestorOf(focus)) return QWidget::eventFilter(watched, event);
        if (view && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            const QModelIndex current = view->currentIndex();
            if (current.isValid()) emit rowActivated(current.row());
            return true;
        }
        if (view && key->key() == Qt::Key_Delete && (key->modifiers() & Qt::ShiftModifier)) {
            emit deleteRequested();
            return true;
        }
        const QString text = key->text();
        const bool typing = !text.isEmpty() && text.at(0).isPrint() &&
                            !(key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier));
        // Printable text with no modifier other than Shift or keypad counts as typing. A space
        // starts a search only when one is already under way, so a lone space is left to the view.
        if (view && typing && (text != QLatin1String(" ") || !m_typed.isEmpty())) {
            typeAhead(view, text);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TfraFileList::showQuickFilter() {
    m_edtFilter->show();
    m_edtFilter->setFocus(Qt::ShortcutFocusReason);
    // Existing filter text is selected, so the first key replaces it.
    m_edtFilter->selectAll();
}

void TfraFileList::typeAhead(QAbstractItemView* view, const QString& text) {
    // The typed text is kept only within the keyboard input interval; a pause starts a new search.
    if (!m_typedAt.isValid() || m_typedAt.elapsed() > QApplication::keyboardInputInterval()) m_typed.clear();
    m_typed += text;
    m_typedAt.restart();
    const int rows = m_model->rowCount();
    if (rows == 0) return;
    // Repeating one letter cycles through the names that start with it. Example: with apple,
    // avocado and banana and apple current, typing "a" moves to avocado, and "aa" then wraps back
    // to apple. A longer prefix such as "av" starts at the current row so that it can stay there.
    const bool sameLetter = m_typed.count(m_typed.front()) == m_typed.size();
    const QString wanted = sameLetter ? m_typed.left(1) : m_typed;
    const QModelIndex current = view->currentIndex();
    // A new search, or a letter typed again, starts after the current row;
    // a longer prefix may still be the current row's.
    const int first = !current.isValid() ? 0 : sameLetter ? current.row() + 1 : current.row();
    for (int i = 0; i < rows; ++i) {
        const int row = (first + i) % rows;
        // Names are compared in their display form and case-insensitively. When nothing matches,
        // the selection stays as it was.
        if (!qel::DisplayPath(m_model->entry(row).name).startsWith(wanted, Qt::CaseInsensitive)) continue;
        const QModelIndex index = m_model->index(row, 0);
        view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        view->scrollTo(index);
        return;
    }
}
