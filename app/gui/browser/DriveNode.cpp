/*
 * Reads and writes the facts a drive root keeps in column 0 of its tree item under the DriveNode
 * roles, and derives from them the removable-media test, the root of any node and the caption of a
 * removable drive with no medium.
 */
#include "gui/browser/DriveNode.h"

#include <QTreeWidgetItem>

// An item whose kind was never set holds no value, which converts to 0 and so reads as Special.
DriveNode::Kind DriveNode::kind(const QTreeWidgetItem* item) {
    return static_cast<Kind>(item->data(0, kKindRole).toInt());
}

void DriveNode::setKind(QTreeWidgetItem* item, Kind kind) {
    item->setData(0, kKindRole, static_cast<int>(kind));
}

bool DriveNode::hasMedia(const QTreeWidgetItem* item) {
    return item->data(0, kHasMediaRole).toBool();
}

void DriveNode::setHasMedia(QTreeWidgetItem* item, bool hasMedia) {
    item->setData(0, kHasMediaRole, hasMedia);
}

bool DriveNode::isRemovableMedia(const QTreeWidgetItem* item) {
    const Kind k = kind(item);
    return k == Kind::Removable || k == Kind::Optical || k == Kind::Floppy;
}

QTreeWidgetItem* DriveNode::root(QTreeWidgetItem* item) {
    while (item && item->parent())
        item = item->parent();
    return item;
}

QString DriveNode::noDiskCaption(Kind kind, const QString& caption) {
    switch (kind) {
    case Kind::Optical:
        return QStringLiteral("%1 Optical (No Disk)").arg(caption);
    case Kind::Floppy:
        return QStringLiteral("%1 Floppy (No Disk)").arg(caption);
    default:
        return QStringLiteral("%1 Removable (No Disk)").arg(caption);
    }
}
