/*
 * Picks icons from the current icon theme. It falls back to the program's built-in drawings or
 * Qt's generic file icon, and it paints a link arrow over the icons of symbolic links.
 */
#include "gui/browser/FileIcons.h"

#include "gui/browser/AppIcons.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPainter>

QIcon FileIcons::folderIcon(bool open) {
    const QString name = open ? QStringLiteral("folder-open") : QStringLiteral("folder");
    // The built-in open and closed folder drawings stand in only when the theme lacks the matching
    // name.
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    return AppIcons::builtIn(open ? AppIcons::FolderOpen : AppIcons::Folder);
}

QIcon FileIcons::fileIcon(const QString& path, bool byNameOnly) {
    const QFileInfo info(path);
    QIcon icon;
    if (!byNameOnly && info.isDir()) {
        icon = folderIcon(false);
    } else {
        static const QMimeDatabase mimeDatabase;
        // Matching by extension reads nothing from disk; the full match may also look at the
        // file's contents.
        const QMimeType mime = byNameOnly ? mimeDatabase.mimeTypeForFile(path, QMimeDatabase::MatchExtension)
                                          : mimeDatabase.mimeTypeForFile(info);
        // The type's own icon is preferred, then its generic icon, then the plain file icon.
        if (QIcon::hasThemeIcon(mime.iconName()))
            icon = QIcon::fromTheme(mime.iconName());
        else if (QIcon::hasThemeIcon(mime.genericIconName()))
            icon = QIcon::fromTheme(mime.genericIconName());
        else
            icon = QFileIconProvider().icon(QFileIconProvider::File);
    }
    if (!byNameOnly && info.isSymLink()) icon = withLinkOverlay(icon);
    return icon;
}

QIcon FileIcons::desktopIcon() {
    return QIcon::hasThemeIcon(QStringLiteral("user-desktop")) ? QIcon::fromTheme(QStringLiteral("user-desktop"))
                                                               : folderIcon(false);
}

QIcon FileIcons::documentsIcon() {
    return QIcon::hasThemeIcon(QStringLiteral("folder-documents"))
               ? QIcon::fromTheme(QStringLiteral("folder-documents"))
               : folderIcon(false);
}

QIcon FileIcons::withLinkOverlay(const QIcon& icon) {
    const QPixmap overlay = AppIcons::builtIn(AppIcons::LinkOverlay).pixmap(32, 32);
    QIcon linked;
    // Only these three sizes end up in the result; a size the source icon cannot give is skipped.
    for (int size : {16, 22, 32}) {
        QPixmap pixmap = icon.pixmap(size, size);
        if (pixmap.isNull()) continue;
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The 32-pixel overlay is scaled over the whole pixmap, so where the arrow sits comes from
        // the drawing itself.
        p.drawPixmap(QRect(0, 0, size, size), overlay);
        p.end();
        linked.addPixmap(pixmap);
    }
    return linked;
}
