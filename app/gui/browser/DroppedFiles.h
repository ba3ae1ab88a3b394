#pragma once

#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// What a drop of files carries, in the terms of the window's clipboard: the
// folder the entries come from and their names. Drops come from the tree,
// the lists, or another program; all of them send the entries' addresses.
namespace DroppedFiles {

// The one folder holding every dropped entry, or empty when the drop holds
// something else (a remote address, entries of several folders).
inline QString SourceFolder(const QList<QUrl>& urls) {
    QString folder;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) return {};
        const QString path = QDir::cleanPath(url.toLocalFile());
        const qsizetype slash = path.lastIndexOf(u'/');
        if (slash < 0 || slash == path.size() - 1) return {};
        const QString parent = slash == 0 ? QStringLiteral("/") : path.left(slash);
        if (!folder.isEmpty() && parent != folder) return {};
        folder = parent;
    }
    return folder;
}

inline QStringList Names(const QList<QUrl>& urls) {
    QStringList names;
    for (const QUrl& url : urls) {
        const QString path = QDir::cleanPath(url.toLocalFile());
        names.append(path.mid(path.lastIndexOf(u'/') + 1));
    }
    return names;
}

// Whether the entries can go into `target`: not where they already are, and
// no folder into itself or below itself.
inline bool CanDropInto(const QString& target, const QList<QUrl>& urls) {
    const QString source = SourceFolder(urls);
    if (source.isEmpty() || target.isEmpty()) return false;
    const QString into = QDir::cleanPath(target);
    if (into == source) return false;
    for (const QUrl& url : urls) {
        const QString path = QDir::cleanPath(url.toLocalFile());
        if (into == path || into.startsWith(path + u'/')) return false;
    }
    return true;
}

} // namespace DroppedFiles
