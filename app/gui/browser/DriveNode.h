#pragma once

#include <QString>
#include <Qt>

class QTreeWidgetItem;

// What a root node of the folder tree knows about its volume, kept in the
// item's data so that the tree, the error report and the commands read the
// same facts: the volume's kind, its mount point, and whether removable
// media was last seen in it.
class DriveNode {
public:
    enum class Kind { Special = 0, Fixed, Removable, Optical, Floppy, Network, Cloud };

    static constexpr int kPathRole = Qt::UserRole;
    static constexpr int kKindRole = Qt::UserRole + 1;
    static constexpr int kHasMediaRole = Qt::UserRole + 2;

    static Kind kind(const QTreeWidgetItem* item);
    static void setKind(QTreeWidgetItem* item, Kind kind);
    static bool hasMedia(const QTreeWidgetItem* item);
    static void setHasMedia(QTreeWidgetItem* item, bool hasMedia);

    // Floppy, optical and other removable drives.
    static bool isRemovableMedia(const QTreeWidgetItem* item);
    static QTreeWidgetItem* root(QTreeWidgetItem* item);

    // The caption of a removable drive without a medium. The drive is named
    // by its caption: a mounted volume has no drive letter to name it by.
    static QString noDiskCaption(Kind kind, const QString& caption);
};
