/*
 * Holds one folder's rows for a table view and answers the view's questions about them. Rows come
 * in through setEntries and pass the quick filter, which parks non-matching rows in m_filteredOut.
 * sortBy then reorders them in place and remaps persistent indexes so that the selection follows.
 * Decrypted names, types and icons live in mutable fields of each entry and are filled by const
 * lookups the first time the view or the filter needs them; keyChanged and renameRow empty them
 * again. Renames leave the model as a signal, and drags leave it as file addresses.
 */
#include "gui/browser/FileListModel.h"

#include "gui/browser/BrowserTexts.h"
#include "gui/browser/FileIcons.h"
#include "core/NativeName.h"
#include "fileops/EncryptedNames.h"
#include "fileops/FolderEnumerator.h"
#include "platform/FileMetadata.h"

#include <QCollator>
#include <QHash>
#include <QGuiApplication>
#include <QMimeData>
#include <QPalette>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <numeric>

namespace {

constexpr qsizetype kEncryptedExtensionLength = 4; // ".dvx"

// The extension as the lists show it: from the last dot, dot included.
QString ExtensionOf(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    // For "a.tar.gz" this gives ".gz"; a leading dot counts too, so ".profile" is all extension.
    return dot < 0 ? QString() : name.mid(dot);
}

bool IsOneOf(const QString& extension, std::initializer_list<const char*> list) {
    for (const char* e : list)
        if (extension.compare(QLatin1String(e), Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Icons of the common extensions, shared by every tab.
QHash<QString, QIcon>& IconCache() {
    // Filled by iconOf, keyed by the lower-cased extension, and never emptied.
    static QHash<QString, QIcon> cache;
    return cache;
}

} // namespace

FileListModel::FileListModel(QObject* parent) : QAbstractTableModel(parent) {}

void FileListModel::setKeyProvider(std::function<qel::CryptoModule*()> provider) {
    m_keyProvider = std::move(provider);
}

void FileListModel::keyChanged() {
    for (const FileListEntry& e : m_entries) {
        // The entries are const in this loop; the cached fields can still be reset because they
        // are mutable.
        e.decryptTried = false;
        e.decryptedName.clear();
        e.type.clear();
    }
    // Only the Decrypted Name and Type columns change, so only they are announced.
    if (!m_entries.empty()) emit dataChanged(index(0, ColDecryptedName), index(int(m_entries.size()) - 1, ColType));
}

std::vector<FileListEntry> FileListModel::MakeEntries(const std::vector<qel::DirectoryEntry>& folders,
                                                      const std::vector<qel::DirectoryEntry>& files) {
    std::vector<FileListEntry> entries;
    entries.reserve(folders.size() + files.size());
    // Folders are added before files, and a folder's size is always 0.
    for (const auto* list : {&folders, &files}) {
        for (const qel::DirectoryEntry& d : *list) {
            FileListEntry& e = entries.emplace_back();
            e.name = d.name;
            e.attributes = d.attributes;
            e.kind = list == &folders ? FileListEntry::kFolder : FileListEntry::kFile;
            e.size = e.kind == FileListEntry::kFile ? d.size : 0;
            e.modified = BrowserTexts::TimeText(d.lastWrite);
        }
    }
    return entries;
}

void FileListModel::setEntries(const QString& folder, std::vector<FileListEntry> entries) {
    beginResetModel();
    // Listing the same folder again keeps the filter, which is then applied to the new rows.
    if (folder != m_folder) m_filter.clear();
    m_folder = folder;
    m_entries = std::move(entries);
    m_filteredOut.clear();
    applyFilter();
    endResetModel();
}

void FileListModel::setFilter(const QString& text) {
    if (text == m_filter) return;
    beginResetModel();
    m_filter = text;
    // All entries come back before the new filter runs; they land unsorted at the end, which is
    // why the sort follows the reset.
    for (FileListEntry& e : m_filteredOut)
        m_entries.push_back(std::move(e));
    m_filteredOut.clear();
    applyFilter();
    endResetModel();
    sortBy(m_sortColumn, m_sortAscending);
}

void FileListModel::applyFilter() {
    if (m_filter.isEmpty()) return;
    std::vector<FileListEntry> shown;
    for (FileListEntry& e : m_entries) {
        // Matching on decrypted names needs every name decrypted first, so a filter pays the cost
        // that lazy decryption otherwise avoids.
        ensureDecrypted(e);
        const bool match = qel::DisplayPath(e.name).contains(m_filter, Qt::CaseInsensitive) ||
                           e.decryptedName.contains(m_filter, Qt::CaseInsensitive);
        (match ? shown : m_filteredOut).push_back(std::move(e));
    }
    m_entries = std::move(shown);
}

void FileListModel::clear() {
    setEntries(QString(), {});
}

void FileListModel::removeRowsOf(std::vector<int> rows) {
    // Removing from the highest row down keeps the rows still to be removed at their numbers; rows
    // out of range are skipped.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    for (int row : rows) {
        if (row < 0 || row >= rowCount()) continue;
        beginRemoveRows({}, row, row);
        m_entries.erase(m_entries.begin() + row);
        endRemoveRows();
    }
}

void FileListModel::renameRow(int row, const QString& name) {
    FileListEntry& e = m_entries[size_t(row)];
    e.name = name;
    // The cached fields belonged to the old name and are worked out again on the next look.
    e.decryptTried = false;
    e.decryptedName.clear();
    e.type.clear();
    e.icon = QIcon();
    emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

void FileListModel::ensureDecrypted(const FileListEntry& e) const {
    if (e.decryptTried) return;
    // Set before any work, so a failed decryption is not retried until the fields are reset.
    e.decryptTried = true;
    // Folders are marked as tried and keep an empty type and decrypted name.
    if (e.kind != FileListEntry::kFile) return;
    QString name = e.name;
    const bool encrypted = qel::IsEncryptedFile(name);
    if (encrypted) {
        qel::CryptoModule* key = m_keyProvider ? m_keyProvider() : nullptr;
        // Without a key or on failure, the type is taken from the stored name.
        if (key && qel::DecryptNameText(*key, name))
            e.decryptedName = name;
        else
            name = e.name;
        // The last 4 characters are dropped before taking the extension: for "photo.jpg" followed
        // by that suffix, the type is ".jpg".
        e.type = ExtensionOf(name.left(name.size() - kEncryptedExtensionLength));
    } else {
        e.type = ExtensionOf(name);
    }
}

QString FileListModel::text(int row, int column) const {
    const FileListEntry& e = m_entries[size_t(row)];
    switch (column) {
    case ColName:
        return e.name;
    case ColDecryptedName:
        ensureDecrypted(e);
        return e.decryptedName;
    case ColType:
        ensureDecrypted(e);
        return e.type;
    case ColSize:
        // The raw byte count, for example "1536", not the unit form that SizeText gives.
        return e.kind == FileListEntry::kFile ? QString::number(e.size) : QString();
    case ColModified:
        return e.modified;
    }
    return QString();
}

QIcon FileListModel::iconOf(const FileListEntry& e) const {
    if (!e.icon.isNull()) return e.icon;
    if (e.kind == FileListEntry::kFolder) {
        e.icon = FileIcons::folderIcon(false);
        // Folder icons are cached per entry only; a reparse point also gets the link arrow.
        if (e.attributes & qel::attr::kReparsePoint) e.icon = FileIcons::withLinkOverlay(e.icon);
        return e.icon;
    }
    const QString extension = ExtensionOf(e.name);
    const QString path = m_folder + u'/' + e.name;
    // Files without extension (programs, mostly), programs and links get
    // their own icons; the rest share the icon of their extension.
    if (extension.isEmpty() || IsOneOf(extension, {".exe", ".lnk", ".desktop"}) ||
        (e.attributes & qel::attr::kReparsePoint)) {
        // These icons are looked up from the file itself, so a link also gets its arrow.
        e.icon = FileIcons::fileIcon(path, false);
        return e.icon;
    }
    const QString key = extension.toLower();
    auto it = IconCache().constFind(key);
    // The first file of an extension fixes the icon for every file with it; the lookup matches by
    // name only and does not read the file.
    if (it == IconCache().constEnd()) it = IconCache().insert(key, FileIcons::fileIcon(path, true));
    e.icon = *it;
    return e.icon;
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    // A flat table: only the invisible root has children.
    return parent.isValid() ? 0 : int(m_entries.size());
}

int FileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    // Rows past the end read as empty instead of being accessed out of range.
    if (!index.isValid() || size_t(index.row()) >= m_entries.size()) return {};
    const FileListEntry& e = m_entries[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        // A name that is not UTF-8 shows its stray bytes as U+FFFD; the
        // entry keeps the name itself.
        return qel::DisplayPath(text(index.row(), index.column()));
    case Qt::EditRole:
        // And is edited with them written out ("\xff"), so that the part
        // the user does not touch keeps its bytes.
        return index.column() == ColName ? qel::EditableName(e.name) : qel::DisplayPath(text(index.row(), index.column()));
    case Qt::DecorationRole:
        if (index.column() != ColName) return {};
        // A cut entry's picture is greyed too, so the state shows on a
        // selected row as well.
        if (isCut(index.row())) return QIcon(iconOf(e).pixmap(QSize(16, 16), QIcon::Disabled));
        return iconOf(e);
    case Qt::TextAlignmentRole:
        // Sizes are right-aligned so their digits line up.
        return index.column() == ColSize ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter)) : QVariant();
    case Qt::ForegroundRole:
        if (isCut(index.row())) return QGuiApplication::palette().brush(QPalette::Disabled, QPalette::Text);
        return {};
    case KindRole:
        return int(e.kind);
    case SizeRole:
        return qlonglong(e.size);
    }
    return {};
}

void FileListModel::setCutItems(const QString& folder, const QSet<QString>& names) {
    // With nothing to clear or set, no repaint is asked for.
    if (names.isEmpty() && m_cutNames.isEmpty()) return;
    m_cutFolder = folder;
    m_cutNames = names;
    // Only ForegroundRole is named, and every cell of the table is announced.
    if (!m_entries.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1), {Qt::ForegroundRole});
}

bool FileListModel::isCut(int row) const {
    // Cut names apply only while the listed folder is the one they were cut from.
    return !m_cutNames.isEmpty() && m_folder == m_cutFolder && m_cutNames.contains(entry(row).name);
}

QString FileListModel::ColumnCaption(int column) {
    static const char* const kCaptions[] = {"Name", "Decrypted Name", "Type", "Size", "Modified"};
    return column >= 0 && column < ColumnCount ? QLatin1String(kCaptions[column]) : QString();
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // The sorted column's caption carries a marker, for example "Size ^" ascending and "Size v"
    // descending.
    if (section == m_sortColumn) return ColumnCaption(section) + u' ' + QChar(m_sortAscending ? u'^' : u'v');
    return ColumnCaption(section);
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // Only the Name column can be edited or dragged.
    if (index.isValid() && index.column() == ColName) f |= Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
    return f;
}

bool FileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !index.isValid() || index.column() != ColName) return false;
    const QString& old = entry(index.row()).name;
    const QString name = qel::NameFromEditable(value.toString(), old);
    if (name.isEmpty() || name == old) return false;
    // The model keeps the old name and returns false; renameRequested hands the change on, and an
    // empty or unchanged name emits nothing.
    emit renameRequested(index.row(), name);
    return false;
}

QStringList FileListModel::mimeTypes() const {
    return {QStringLiteral("text/uri-list")};
}

QMimeData* FileListModel::mimeData(const QModelIndexList& indexes) const {
    QSet<int> rows;
    QList<QUrl> urls;
    for (const QModelIndex& i : indexes) {
        // A selected row gives one index per column, and the set keeps it to one address, so a row
        // selected across all 5 columns adds one URL.
        if (!i.isValid() || rows.contains(i.row())) continue;
        rows.insert(i.row());
        urls.append(QUrl::fromLocalFile(m_folder + u'/' + m_entries[size_t(i.row())].name));
    }
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

Qt::DropActions FileListModel::supportedDragActions() const {
    return Qt::CopyAction | Qt::MoveAction;
}

void FileListModel::sortBy(int column, bool ascending) {
    if (column < 0 || column >= ColumnCount) column = ColName;
    const bool headerChanged = column != m_sortColumn || ascending != m_sortAscending;
    m_sortColumn = column;
    m_sortAscending = ascending;

    const size_t n = m_entries.size();
    // order[i] will hold the old row placed at position i; it starts as 0 to n-1.
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);

    // The collator's keys are made once per row, not once per comparison:
    // that is what keeps a large folder's sort quick.
    // The C locale collates by code point, without numbers or case
    // folding; the logical order then uses the neutral English rules.
    const QLocale locale = QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale();
    QCollator collator(locale);
    // Numeric mode compares runs of digits by value, so "file2" comes before "file10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QCollatorSortKey> keys;
    const bool bySize = column == ColSize;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const FileListEntry& e = m_entries[i];
        // Folders are ordered by name unless the order is by time.
        const int keyColumn = e.kind == FileListEntry::kFolder ? (column == ColModified ? ColModified : ColName)
                              : bySize                         ? ColName
                                                               : column;
        // In a Size sort, file keys are never compared because files compare by size; folders
        // still compare by name among themselves.
        keys.push_back(collator.sortKey(text(int(i), keyColumn)));
    }
    const auto less = [&](int a, int b) {
        const FileListEntry& ea = m_entries[size_t(a)];
        const FileListEntry& eb = m_entries[size_t(b)];
        // Kind is compared before the direction is applied, so folders stay above files in both
        // directions.
        if (ea.kind != eb.kind) return ea.kind == FileListEntry::kFolder;
        // Swapping the indexes reverses the order; after this point ea and eb are read only for
        // their kind, which is the same for both.
        if (!ascending) std::swap(a, b);
        if (bySize && ea.kind == FileListEntry::kFile) {
            const int64_t sa = m_entries[size_t(a)].size, sb = m_entries[size_t(b)].size;
            return sa < sb;
        }
        return keys[size_t(a)].compare(keys[size_t(b)]) < 0;
    };
    // Stable, so rows with equal keys keep their previous order, for example files of equal size.
    std::stable_sort(order.begin(), order.end(), less);

    // Views must be told before the rows move and after they move, with the persistent indexes
    // moved in between.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newRowOf(n);
    for (size_t i = 0; i < n; ++i)
        newRowOf[size_t(order[i])] = int(i);
    std::vector<FileListEntry> sorted;
    sorted.reserve(n);
    for (int i : order)
        sorted.push_back(std::move(m_entries[size_t(i)]));
    m_entries = std::move(sorted);
    // Persistent indexes still hold the old row numbers here; newRowOf maps them to the new ones,
    // so selections and the current item follow their entries.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& i : before)
        after.append(index(newRowOf[size_t(i.row())], i.column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    // Header captions carry the sort marker, so they are refreshed only when the column or
    // direction changed.
    if (headerChanged) emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}
