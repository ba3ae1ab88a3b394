#pragma once

#include "gui/browser/DriveNode.h"

#include <QList>
#include <QString>

// The volumes the tree shows as drives: the root file system and the
// mounts under /media, /run/media, /mnt and the home folder, read from
// /proc/self/mountinfo. Pseudo file systems, snaps and container layers are
// left out.
class MountedVolumes {
public:
    struct Volume {
        QString mountPoint;
        QString device;
        QString fsType;
        DriveNode::Kind kind = DriveNode::Kind::Fixed;
        QString caption; // the label, or the mount point's last component
    };

    static QList<Volume> Read(const QString& mountInfoPath = QStringLiteral("/proc/self/mountinfo"));
    // Parses the text of a mountinfo file; the home folder decides which
    // mounts below it count.
    static QList<Volume> Parse(const QByteArray& mountInfo, const QString& homeFolder);
    // Decodes the octal escapes (\040 for a space) of mountinfo fields.
    static QString Unescape(const QByteArray& field);
};
