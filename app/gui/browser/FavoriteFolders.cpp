/*
 * Keeps a list widget of favorite folders in step with the favorites stored in the config: Fill
 * rebuilds every row from the config, and adding or removing changes the config first. The event
 * filter turns mouse releases, Enter, Delete and drops into these calls. Opening goes through the
 * open callback, while files dropped onto a favorite leave through filesDropped for the caller to
 * copy or move. Each row carries its folder's full path under kPathRole, which every later lookup
 * reads instead of the shown caption.
 */
#include "gui/browser/FavoriteFolders.h"

#include "gui/window/DialogSeam.h"
#include "gui/browser/DroppedFiles.h"
#include "gui/browser/FileIcons.h"
#include "gui/commands/ShellHelpers.h"
#include "core/QelException.h"
#include "settings/CofferConfig.h"

#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QMimeData>
#include <QUrl>

FavoriteFolders::FavoriteFolders(QListWidget* list, qel::CofferConfig& config, QObject* parent)
    : QObject(parent), m_list(list), m_config(config) {
    m_list->setAcceptDrops(true);
    m_list->viewport()->setAcceptDrops(true);
    m_list->setDropIndicatorShown(false);
    // Drag and mouse events arrive at the viewport and key presses at the list itself, so the
    // filter watches both.
    m_list->viewport()->installEventFilter(this);
    m_list->installEventFilter(this);
}

void FavoriteFolders::Fill() {
    m_list->clear();
    const QIcon icon = FileIcons::folderIcon(false);
    for (int i = 0; i < m_config.FavoriteCount(); ++i) {
        const QString folder = m_config.GetFavorite(i);
        // A root folder such as "/" has an empty file name, so its row shows the whole path.
        const QString name = QFileInfo(folder).fileName();
        auto* item = new QListWidgetItem(icon, name.isEmpty() ? folder : name, m_list);
        item->setData(kPathRole, folder);
        item->setToolTip(folder);
    }
    m_list->sortItems();
}

void FavoriteFolders::mitmAddFavoriteFolderClick() {
    QString folder;
    if (!ShellHelpers::BrowseForFolder(folder, m_list->window(), true)) return;
    QString desktop;
    // When the desktop folder cannot be found, desktop stays empty and only the desktop check is
    // skipped.
    try {
        desktop = ShellHelpers::GetDesktopFolder();
    } catch (const qel_exception&) {
    }
    if (folder == desktop) {
        DialogSeam::messageBox(m_list->window(), DialogSeam::Icon::Warning, QStringLiteral("Favorite Folder"),
                               QStringLiteral("You cannot add the 'Desktop' folder to your favorite folders."));
        return;
    }
    addFolders({folder});
}

void FavoriteFolders::addFolders(const QStringList& folders) {
    bool added = false;
    for (const QString& folder : folders) {
        bool known = false;
        // Each folder is checked against the config as it stands at that moment, so a folder
        // repeated within the same call is added once.
        for (int i = 0; i < m_config.FavoriteCount(); ++i)
            known = known || m_config.GetFavorite(i) == folder;
        if (known) continue;
        m_config.AddFavorite(folder);
        added = true;
    }
    // The list is rebuilt only when the config changed.
    if (added) Fill();
}

void FavoriteFolders::mitmRemoveFavoriteFolderClick() {
    QListWidgetItem* item = m_list->currentItem();
    // The current item can outlive the selection, because openSelected clears the selection, so a
    // selection is required as well.
    if (!item || !item->isSelected()) return;
    m_config.RemoveFavorite(item->data(kPathRole).toString());
    // Deleting the item removes its row at once, without a refill.
    delete item;
}

void FavoriteFolders::openSelected(bool newTab) {
    QListWidgetItem* item = m_list->currentItem();
    if (!item || !item->isSelected()) return;
    const QString folder = item->data(kPathRole).toString();
    // With the selection cleared, Delete and a second Enter do nothing until an item is chosen
    // again.
    m_list->clearSelection();
    if (!QFileInfo(folder).isDir()) {
        DialogSeam::messageBox(m_list->window(), DialogSeam::Icon::Warning, QStringLiteral("Folder Not Found"),
                               QStringLiteral("Drovanix could not find the favorite folder you selected.\n\nPlease "
                                              "verify that the folder still exists."));
        return;
    }
    if (open) open(folder, newTab);
}

bool FavoriteFolders::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonRelease:
        // Any button, the right one too, opens the favorite under it.
        if (watched == m_list->viewport()) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (QListWidgetItem* item = m_list->itemAt(mouse->position().toPoint())) {
                m_list->setCurrentItem(item);
                openSelected(mouse->modifiers() & Qt::ControlModifier);
                // Returning true keeps the list's own click handling from seeing the release.
                return true;
            }
        }
        break;
    case QEvent::KeyPress:
        if (watched == m_list) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                openSelected(key->modifiers() & Qt::ControlModifier);
                return true;
            }
            if (key->key() == Qt::Key_Delete) {
                mitmRemoveFavoriteFolderClick();
                return true;
            }
        }
        break;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDropEvent*>(event);
        QListWidgetItem* over = m_list->itemAt(drag->position().toPoint());
        // Beside the items only folders are taken (they become favorites);
        // over an item anything is, to go into that folder.
        bool ok = drag->mimeData()->hasUrls();
        for (const QUrl& url : drag->mimeData()->urls())
            ok = ok && url.isLocalFile() && (over || QFileInfo(url.toLocalFile()).isDir());
        if (ok && over) ok = DroppedFiles::CanDropInto(over->data(kPathRole).toString(), drag->mimeData()->urls());
        if (ok) {
            // The program moves or copies by itself: the source is told
            // "copied", so it removes nothing.
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            drag->ignore();
        }
        // The event is consumed in both branches, so the list's own drag handling never runs.
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        // A drop on a favorite is accepted even when CanDropInto refuses it; in that case nothing
        // is emitted.
        if (QListWidgetItem* over = m_list->itemAt(drop->position().toPoint())) {
            const QString folder = over->data(kPathRole).toString();
            if (DroppedFiles::CanDropInto(folder, drop->mimeData()->urls()))
                emit filesDropped(folder, drop->mimeData()->urls(), drop->modifiers() & Qt::ControlModifier);
            return true;
        }
        QStringList folders;
        for (const QUrl& url : drop->mimeData()->urls())
            if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir())
                folders.append(QDir::cleanPath(url.toLocalFile()));
        addFolders(folders);
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
