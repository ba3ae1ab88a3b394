// Which mounts become drives of the tree, with what kind and caption, read
// from mountinfo texts of the kinds a desktop has.

#include "gui/browser/MountedVolumes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class MountedVolumesTest : public QObject {
    Q_OBJECT

private slots:
    // An empty expected mount point means the line must yield no volume. For those rows, kind and
    // caption are never compared.
    void parse_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("mountPoint");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("caption");
        const auto row = [](const char* name, const char* line, const char* mount, DriveNode::Kind kind,
                            const char* caption) {
            QTest::newRow(name) << QByteArray(line) << QString(mount) << int(kind) << QString(caption);
        };
        // The root is captioned "File System" whatever file system carries it, overlay here.
        row("root, whatever carries it", "21 1 0:21 / / rw,relatime - overlay overlay rw", "/", DriveNode::Kind::Fixed,
            "File System");
        // A caption is the last component of the mount point.
        row("usb stick under /media", "40 21 8:17 / /media/u/STICK rw - vfat /dev/nonexistent1 rw", "/media/u/STICK",
            DriveNode::Kind::Fixed, "STICK");
        // In mountinfo, \040 is the octal escape for a space. The test expects it decoded in both
        // the mount point and the caption.
        row("space in the mount point", "41 21 8:18 / /mnt/my\\040disk rw - ext4 /dev/nonexistent2 rw", "/mnt/my disk",
            DriveNode::Kind::Fixed, "my disk");
        // cifs and fuse.sshfs both give Network, and the sshfs mount under the home folder
        // "/home/u" is still listed.
        row("network share", "42 21 0:50 / /mnt/share rw - cifs //server/share rw", "/mnt/share",
            DriveNode::Kind::Network, "share");
        row("sshfs in the home folder", "43 21 0:51 / /home/u/remote rw - fuse.sshfs u@host: rw", "/home/u/remote",
            DriveNode::Kind::Network, "remote");
        row("optical disc", "44 21 11:0 / /media/u/CDROM ro - iso9660 /dev/sr0 ro", "/media/u/CDROM",
            DriveNode::Kind::Optical, "CDROM");
        row("pseudo file system left out", "45 21 0:5 / /proc rw - proc proc rw", "", DriveNode::Kind::Fixed, "");
        row("tmpfs under /mnt left out", "46 21 0:6 / /mnt/ram rw - tmpfs tmpfs rw", "", DriveNode::Kind::Fixed, "");
        row("snap left out", "47 21 7:1 / /mnt/snap/core rw - squashfs /dev/loop1 ro", "", DriveNode::Kind::Fixed, "");
        row("system folder left out", "48 21 8:3 / /boot rw - ext4 /dev/nonexistent3 rw", "", DriveNode::Kind::Fixed,
            "");
    }

    void parse() {
        QFETCH(QByteArray, line);
        QFETCH(QString, mountPoint);
        // Parse takes the whole mountinfo text, so each test line gets the trailing newline a real
        // file would have.
        const QList<MountedVolumes::Volume> volumes = MountedVolumes::Parse(line + '\n', QStringLiteral("/home/u"));
        if (mountPoint.isEmpty()) {
            QCOMPARE(volumes.size(), 0);
            return;
        }
        QCOMPARE(volumes.size(), 1);
        QCOMPARE(volumes[0].mountPoint, mountPoint);
        // QTEST compares against the column of that name in the current data row.
        QTEST(int(volumes[0].kind), "kind");
        QTEST(volumes[0].caption, "caption");
    }

    // Mount 50 has mount 40 as its parent and sits on the same point. Only one volume remains, and
    // its kind comes from the later nfs4 line.
    void laterMountOnTheSamePointWins() {
        const QByteArray text = "40 21 8:17 / /mnt/x rw - ext4 /dev/nonexistent1 rw\n"
                                "50 40 0:52 / /mnt/x rw - nfs4 server:/x rw\n";
        const QList<MountedVolumes::Volume> volumes = MountedVolumes::Parse(text, QStringLiteral("/home/u"));
        QCOMPARE(volumes.size(), 1);
        QCOMPARE(volumes[0].kind, DriveNode::Kind::Network);
    }

    // GVfs shares are folders of GVfs's one FUSE mount, wherever it is.
    void gvfsSharesAreNetworkDrives() {
        // The share folders must really exist, since the test expects them to be read from the
        // gvfs mount point on disk.
        QTemporaryDir gvfs;
        for (const char* share : {"smb-share:server=host,share=docs", "sftp:host=box,user=u"})
            QVERIFY(QDir(gvfs.path()).mkdir(QLatin1String(share)));
        const QByteArray text = "21 1 0:21 / / rw - ext4 /dev/nonexistent1 rw\n"
                                "60 21 0:60 / " +
                                QFile::encodeName(gvfs.path()) + " rw,nosuid - fuse.gvfsd-fuse gvfsd-fuse rw\n";
        const QList<MountedVolumes::Volume> volumes = MountedVolumes::Parse(text, QStringLiteral("/home/u"));
        // Three volumes: the root and the two shares. The gvfsd-fuse mount point is not a volume
        // of its own. The sftp share at index 1 and the smb share at index 2 follow the folder
        // names' alphabetical order.
        QCOMPARE(volumes.size(), 3);
        QCOMPARE(volumes[1].mountPoint, gvfs.path() + QStringLiteral("/sftp:host=box,user=u"));
        // The sftp caption is its host, "box". The smb caption joins the share and the server, as
        // in "docs on host".
        QCOMPARE(volumes[1].caption, QStringLiteral("box"));
        QCOMPARE(volumes[2].caption, QStringLiteral("docs on host"));
        // Both kinds of share are Network drives.
        for (int i = 1; i < 3; ++i)
            QCOMPARE(volumes[i].kind, DriveNode::Kind::Network);
    }
};

// QTEST_MAIN provides main, and the moc include supports the Q_OBJECT class in this file.
QTEST_MAIN(MountedVolumesTest)
#include "test_MountedVolumes.moc"
