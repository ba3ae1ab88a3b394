#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QListWidget;
class QListWidgetItem;

namespace qel {
class CofferConfig;
}

// The favorite folders above the tree: filled from the settings, opened
// with Enter or a mouse button (Ctrl for a new tab), added through the
// folder chooser or by dropping folders on the list, and removed.
class FavoriteFolders : public QObject {
    Q_OBJECT
public:
    static constexpr int kPathRole = Qt::UserRole;

    FavoriteFolders(QListWidget* list, qel::CofferConfig& config, QObject* parent = nullptr);

    // Opens a folder in the active tab (false when it could not), or, with
    // Ctrl, in a new tab.
    std::function<bool(const QString& folder, bool newTab)> open;

    void Fill();
    void mitmAddFavoriteFolderClick();
    void mitmRemoveFavoriteFolderClick();
    void addFolders(const QStringList& folders);
    void openSelected(bool newTab);

signals:
    // Files were dropped onto the favorite `folder`; `ctrl` when Ctrl was
    // held.
    void filesDropped(const QString& folder, const QList<QUrl>& urls, bool ctrl);

private:
    bool eventFilter(QObject* watched, QEvent* event) override;

    QListWidget* m_list;
    qel::CofferConfig& m_config;
};
