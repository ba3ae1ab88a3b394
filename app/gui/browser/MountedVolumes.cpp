/*
 * Turns the text of a mountinfo file into the volumes the tree shows as drives. Parse walks the
 * lines and keeps the root and the mounts under /media, /run/media, /mnt or the home folder,
 * dropping pseudo file systems and loop devices; a later mount on a point replaces an earlier one.
 * Only the survivors are then classified with KindOf and named with LabelOf. GVfs FUSE mounts are
 * set aside during the walk and expanded at the end into one network volume per share, so those
 * shares come after the mounts in the result.
 */
#include "gui/browser/MountedVolumes.h"
#include "core/NativeName.h"

#include "platform/UserFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

namespace {

// Only paths strictly below the folder count, so "/mnt" itself is not under "/mnt". An empty
// folder matches nothing rather than acting as the prefix "/".
bool IsUnder(const QString& path, const QString& folder) {
    return !folder.isEmpty() && path.startsWith(folder + u'/');
}

// Network file systems are recognised by type alone and optical ones by type or a /dev/sr device.
// Any other /dev device is Removable only when its sysfs flag reads "1"; everything else,
// including an unreadable flag, is Fixed.
DriveNode::Kind KindOf(const QString& device, const QString& fsType) {
    static const QSet<QString> network = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "davfs", "fuse.davfs2"};
    if (network.contains(fsType)) return DriveNode::Kind::Network;
    if (fsType == u"iso9660" || fsType == u"udf" || device.startsWith(QLatin1String("/dev/sr")))
        return DriveNode::Kind::Optical;
    if (device.startsWith(QLatin1String("/dev/"))) {
        // Resolves links such as /dev/disk/by-uuid/... to the kernel name (for example sda1) that
        // /sys/class/block uses. When the link cannot be resolved, the device's own file name is
        // used.
        const QString real = QFileInfo(device).canonicalFilePath();
        const QString name = QFileInfo(real.isEmpty() ? device : real).fileName();
        const QString sys = QStringLiteral("/sys/class/block/") + name;
        QString removable = sys + QStringLiteral("/removable");
        // A partition's flag is its disk's, one folder up.
        const QString canonical = QFileInfo(sys).canonicalFilePath();
        // For sda1 there is no removable file of its own, so the one in the parent folder of the
        // resolved sysfs path, the disk sda, is read instead.
        if (!QFileInfo::exists(removable) && !canonical.isEmpty())
            removable = QFileInfo(canonical).path() + QStringLiteral("/removable");
        QFile f(removable);
        if (f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == "1") return DriveNode::Kind::Removable;
    }
    return DriveNode::Kind::Fixed;
}

// Returns the label whose /dev/disk/by-label link resolves to the same node as the device. A
// source outside /dev, or a device with no label, gives an empty string, which Parse replaces with
// a name taken from the mount point.
QString LabelOf(const QString& device) {
    if (!device.startsWith(QLatin1String("/dev/"))) return QString();
    const QString real = QFileInfo(device).canonicalFilePath();
    const QDir labels(QStringLiteral("/dev/disk/by-label"));
    for (const QFileInfo& link : labels.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (link.canonicalFilePath() == real) return MountedVolumes::Unescape(qel::NativePath(link.fileName()));
    }
    return QString();
}

// The shares that GVfs mounted (Connect Network Drive, the desktop's own
// file manager) are folders of its one FUSE mount: each is a network drive.
// Their names read like "smb-share:server=host,share=docs"; the caption is
// "docs on host" where the name says so.
void AddGvfsShares(const QString& fuseMount, QList<MountedVolumes::Volume>& volumes) {
    const QDir folder(fuseMount);
    for (const QString& name : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        MountedVolumes::Volume v;
        v.mountPoint = folder.filePath(name);
        v.device = name;
        v.fsType = QStringLiteral("fuse.gvfsd-fuse");
        v.kind = DriveNode::Kind::Network;
        QString server, share;
        // Example: "smb-share:server=host,share=docs" leaves "server=host,share=docs" after the
        // colon, giving "docs on host". A percent-encoded prefix such as "a%2Fb" decodes to "a/b"
        // and keeps only "b".
        for (const QString& part : name.mid(name.indexOf(u':') + 1).split(u',')) {
            if (part.startsWith(QLatin1String("server=")) || part.startsWith(QLatin1String("host=")))
                server = part.mid(part.indexOf(u'=') + 1);
            else if (part.startsWith(QLatin1String("share=")) || part.startsWith(QLatin1String("prefix=")))
                share = QUrl::fromPercentEncoding(part.mid(part.indexOf(u'=') + 1).toUtf8()).section(u'/', -1);
        }
        if (!share.isEmpty() && !server.isEmpty())
            v.caption = QStringLiteral("%1 on %2").arg(share, server);
        else
            v.caption = server.isEmpty() ? name : server;
        volumes.append(v);
    }
}

} // namespace

// Example: "My\040Disk" becomes "My Disk", because the three characters after a backslash are read
// as octal and 040 is 32, a space. When they are not octal digits, the backslash is copied as it
// is. Bytes are gathered raw and turned into a path only at the end, so multi-byte names stay
// whole.
QString MountedVolumes::Unescape(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return qel::PathFromNative(out);
}

QList<MountedVolumes::Volume> MountedVolumes::Parse(const QByteArray& mountInfo, const QString& homeFolder) {
    static const QSet<QString> pseudo = {
        "proc",       "sysfs",    "devtmpfs",   "devpts",      "tmpfs",           "cgroup",       "cgroup2",
        "overlay",    "squashfs", "autofs",     "mqueue",      "hugetlbfs",       "debugfs",      "tracefs",
        "securityfs", "pstore",   "bpf",        "configfs",    "fusectl",         "binfmt_misc",  "efivarfs",
        "nsfs",       "ramfs",    "rpc_pipefs", "fuse.portal", "fuse.gvfsd-fuse", "fuse.snapfuse"};
    QList<Volume> volumes;
    QSet<QString> seen;
    QStringList gvfsMounts;
    for (const QByteArray& line : mountInfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        // Six fixed fields come before the optional tags, then "-", the type and the source, so
        // ten fields is the minimum when there are no tags. Blank lines, such as the one after the
        // final newline, are skipped here.
        if (fields.size() < 10 || dash < 6 || dash + 2 >= fields.size()) continue;
        Volume v;
        // The type and the source are found relative to the separator, because the number of
        // optional fields varies from line to line.
        v.mountPoint = Unescape(fields[4]);
        v.fsType = QString::fromLatin1(fields[dash + 1]);
        v.device = Unescape(fields[dash + 2]);
        const bool isRoot = v.mountPoint == u"/";
        const bool wanted = isRoot || IsUnder(v.mountPoint, QStringLiteral("/media")) ||
                            IsUnder(v.mountPoint, QStringLiteral("/run/media")) ||
                            IsUnder(v.mountPoint, QStringLiteral("/mnt")) || IsUnder(v.mountPoint, homeFolder);
        // GVfs mounts are caught before the place filter, so they are collected wherever they are
        // mounted.
        if (v.fsType == u"fuse.gvfsd-fuse") {
            gvfsMounts.append(v.mountPoint);
            continue;
        }
        // The root is shown whatever carries it (in a container, an overlay).
        if (!wanted || (!isRoot && pseudo.contains(v.fsType)) || v.device.startsWith(QLatin1String("/dev/loop")))
            continue;
        // A later mount on the same point hides the earlier one.
        if (seen.contains(v.mountPoint)) {
            for (Volume& old : volumes)
                if (old.mountPoint == v.mountPoint) old = v;
        } else {
            volumes.append(v);
            seen.insert(v.mountPoint);
        }
    }
    for (Volume& v : volumes) {
        v.kind = KindOf(v.device, v.fsType);
        v.caption = LabelOf(v.device);
        if (v.caption.isEmpty())
            v.caption = v.mountPoint == u"/" ? QStringLiteral("File System") : QFileInfo(v.mountPoint).fileName();
    }
    for (const QString& mount : gvfsMounts)
        AddGvfsShares(mount, volumes);
    return volumes;
}

QList<MountedVolumes::Volume> MountedVolumes::Read(const QString& mountInfoPath) {
    QFile f(mountInfoPath);
    if (!f.open(QIODevice::ReadOnly)) return {};
    // /proc files report no size: read until the end.
    return Parse(f.readAll(), QDir::cleanPath(qel::HomeFolder()));
}
