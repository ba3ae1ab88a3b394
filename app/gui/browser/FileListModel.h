#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QSet>
#include <QString>

#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

namespace qel {
class CryptoModule;
struct DirectoryEntry;
} // namespace qel

// One row of a file list.
struct FileListEntry {
    static constexpr uint8_t kFolder = 0x40;
    static constexpr uint8_t kFile = 0x80;

    QString name;
    QString modified; // TimeText of the last write
    int64_t size = 0;
    uint32_t attributes = 0;
    uint8_t kind = kFile;
    // Filled on first sight: the name decryption is too slow to run for a
    // whole large folder before the list is shown.
    mutable bool decryptTried = false;
    mutable QString decryptedName;
    mutable QString type;
    mutable QIcon icon;
};

// The rows of one tab's list: folders and files of one folder in a plain
// vector, replaced in one reset, sorted in place. Columns: Name, Decrypted
// Name, Type, Size, Modified. Icons and decrypted names are worked out for
// the rows the view asks about and kept.
class FileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColName = 0, ColDecryptedName, ColType, ColSize, ColModified, ColumnCount };
    static constexpr int KindRole = Qt::UserRole;
    static constexpr int SizeRole = Qt::UserRole + 1;

    explicit FileListModel(QObject* parent = nullptr);

    // The key that decrypts names, or null while none is loaded.
    void setKeyProvider(std::function<qel::CryptoModule*()> provider);
    // Forgets the decrypted names, after a key was loaded or unloaded.
    void keyChanged();

    // The rows of `folder`; a quick filter ends when another folder comes.
    void setEntries(const QString& folder, std::vector<FileListEntry> entries);
    // The quick filter: only rows whose name (or decrypted name) holds
    // `text`, without regard to case, are rows; empty shows them all.
    void setFilter(const QString& text);
    const QString& filter() const { return m_filter; }
    static std::vector<FileListEntry> MakeEntries(const std::vector<qel::DirectoryEntry>& folders,
                                                  const std::vector<qel::DirectoryEntry>& files);
    void clear();
    const QString& folder() const { return m_folder; }
    const std::vector<FileListEntry>& entries() const { return m_entries; }
    const FileListEntry& entry(int row) const { return m_entries[size_t(row)]; }
    void removeRowsOf(std::vector<int> rows);
    // Entries of `folder` that were cut and wait for a paste look disabled,
    // also after the folder is listed again; an empty set ends that.
    void setCutItems(const QString& folder, const QSet<QString>& names);
    bool isCut(int row) const;
    void renameRow(int row, const QString& name);

    // Sorts by the column, folders above files in both directions.
    void sortBy(int column, bool ascending);
    int sortColumn() const { return m_sortColumn; }
    bool sortAscending() const { return m_sortAscending; }
    static QString ColumnCaption(int column);

    // What a row shows in a column; the decrypted name is worked out here.
    QString text(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    // Dragged rows travel as the files' addresses.
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;

signals:
    // The user finished editing a name; the frame renames on disk.
    void renameRequested(int row, const QString& newName);

private:
    void ensureDecrypted(const FileListEntry& e) const;
    QIcon iconOf(const FileListEntry& e) const;

    void applyFilter();

    QString m_folder;
    std::vector<FileListEntry> m_entries;
    // Entries of the folder the quick filter keeps out of the rows.
    std::vector<FileListEntry> m_filteredOut;
    QString m_filter;
    std::function<qel::CryptoModule*()> m_keyProvider;
    QString m_cutFolder;
    QSet<QString> m_cutNames;
    int m_sortColumn = ColName;
    bool m_sortAscending = true;
};
