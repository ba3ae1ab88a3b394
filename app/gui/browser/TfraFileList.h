#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>

class FileListModel;
class FolderMonitor;
class FolderReader;
class QLabel;
class QTreeWidgetItem;
class QAbstractItemView;
class QLineEdit;
class QListView;
class QStackedWidget;
class QTableView;

namespace qel {
class CofferConfig;
class CryptoModule;
} // namespace qel

// One tab's file list: the folders and files of one folder in details or
// list view, sorted by a chosen column, with the tab's own status texts and
// folder monitor.
class TfraFileList : public QWidget {
    Q_OBJECT
public:
    TfraFileList(int tabNumber, const qel::CofferConfig& config, QWidget* parent = nullptr);
    ~TfraFileList() override;

    int tabNumber() const { return m_tabNumber; }
    FileListModel* model() const { return m_model; }
    QTableView* lvFiles() const { return m_lvFiles; }
    QListView* lvFilesList() const { return m_lvFilesList; }
    QAbstractItemView* currentView() const;
    FolderMonitor* monitor() const { return m_monitor; }
    // Reads the tab's folder on a worker.
    FolderReader* reader() const { return m_reader; }
    // While a read takes longer than a moment: "Reading..." where the rows
    // go (`inList`, for a folder whose rows are not shown yet), or only in
    // the status bar while the rows of the same folder stay.
    void setReading(bool reading, bool inList);
    bool reading() const;
    // What the read in hand lists when it ends.
    struct Listing {
        QTreeWidgetItem* node = nullptr;
        QString path;
        bool force = false;
        bool monitored = false;
        bool fromRefresh = false;
    };
    Listing listing;

    const QString& folder() const { return m_folder; }
    // The quick filter above the rows: shown and given the keyboard (Ctrl+S);
    // typing narrows the rows to the names that hold the text, Escape ends
    // it, and another folder ends it too.
    void showQuickFilter();
    QLineEdit* quickFilter() const { return m_edtFilter; }
    // Also starts, redirects or (for an empty folder or `monitored` false)
    // stops following the folder.
    void setFolder(const QString& folder, bool monitored);
    void clear(bool stopMonitoring);

    QString folderSummary;
    QString selectionText;
    // What the selection's panel shows when no file or group is selected:
    // the free space of the listed folder's volume.
    QString freeSpaceText;
    bool needsRefresh = false;

    bool active() const { return m_active; }
    void setActive(bool active);
    bool monitoringSuspended() const;
    void setMonitoringSuspended(bool suspended);

    bool viewDetails() const { return m_viewDetails; }
    void setViewDetails(bool details);

    // A clicked column toggles or changes the order; -1 sorts again as it
    // stands (after a listing).
    void lvFilesColumnClick(int column);
    int sortColumn() const;
    bool sortAscending() const;

    // The selected rows, in list order.
    QList<int> selectedRows() const;
    void lvFilesSelectItem();
    // What the user had selected and where the view stood, kept across a
    // re-listing of the same folder.
    struct ViewState {
        QStringList selected;
        QString current;
        int scroll = 0;
    };
    ViewState viewState() const;
    // While the folder is read, the state waits for its rows.
    void restoreViewState(const ViewState& state);
    // The state asked for while the folder was read; cleared by taking it.
    bool takeWaitingViewState(ViewState& state);
    // After a delete: removes the selected rows and recounts.
    void RemoveSelectedItems();

    // Renames an entry of a cloud folder (path with the cloud prefix);
    // raises qel_exception. Set by the tabs.
    std::function<void(const QString& path, const QString& newName)> renameCloudItem;

    // The name decryption key, null while none is loaded.
    void setKeyProvider(std::function<qel::CryptoModule*()> provider);

signals:
    void selectionTextChanged(const QString& text);
    void folderSummaryChanged(const QString& text);
    void sortChanged(int column, bool ascending);
    // Shift+Delete.
    void deleteRequested();
    // Enter or a double click on a row.
    void rowActivated(int row);
    // The monitor saw another program change the folder.
    void folderChanged(const QString& folder);
    // A folder of the list was renamed on disk.
    void folderRenamed(const QString& oldName, const QString& newName);
    // Files were dropped into `target` (a folder row's folder, or the
    // list's own folder); `fromThisList` when they were dragged out of this
    // very list, `ctrl` when Ctrl was held.
    void filesDropped(const QString& target, const QList<QUrl>& urls, bool ctrl, bool fromThisList);

private:
    // The list view's columns as wide as its longest name (up to a limit):
    // items of one size keep large folders fast, and the size must not be
    // the first name's.
    void fitListColumns();
    void lvFilesEdited(int row, const QString& newName);
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Selects the next row whose name begins with what was typed, going
    // round to the top; the same letter typed again steps to the next name
    // it begins.
    void typeAhead(QAbstractItemView* view, const QString& text);
    // Where a drop at `pos` of `view` goes; empty when it is refused.
    QString dropTarget(QAbstractItemView* view, const QPoint& pos, const QList<QUrl>& urls, bool fromThisList) const;

    int m_tabNumber;
    FileListModel* m_model = nullptr;
    QStackedWidget* m_stack = nullptr;
    QLineEdit* m_edtFilter = nullptr;
    QTableView* m_lvFiles = nullptr;
    QListView* m_lvFilesList = nullptr;
    FolderMonitor* m_monitor = nullptr;
    FolderReader* m_reader = nullptr;
    QLabel* m_lblReading = nullptr;
    bool m_hasWaitingViewState = false;
    ViewState m_waitingViewState;
    QString m_folder;
    bool m_active = true;
    bool m_viewDetails = true;
    bool m_listColumnsStale = false; // the list view's column width waits for the view to show
    QString m_typed;
    QElapsedTimer m_typedAt;
};
