#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <functional>

namespace qel {

// How much of a file's folder an entry name keeps.
enum class ZipFolderPaths {
    None = 0,     // the file name alone
    Full = 1,     // the whole path below the root folder
    Relative = 2, // the path below the folder the items were chosen in
};

// One item the user chose in a folder: a file, or a folder whose files go in.
struct ZipItem {
    QString name;
    bool isFolder = false;
};

struct ZipRequest {
    QString archive;      // absolute path of the ZIP file
    QString sourceFolder; // absolute folder of the items
    QList<ZipItem> items;
    ZipFolderPaths folderPaths = ZipFolderPaths::None;
    bool recurse = false; // folders bring their sub-folders' files too
};

// Writes chosen files into a ZIP archive (deflated) with libzip.
//
// The archive is built in a temporary file beside the target and renamed
// over it only when it is complete and on the disk: a failure or a cancel
// never leaves a broken archive under the user's name, and an existing
// archive stays as it was until the new one replaces it. Entries of an
// existing archive survive unless a new file has the same entry name.
//
// Entry names never hold "." or ".." segments, a leading "/" or a "\"
// (which other systems read as a folder separator), whatever the names on
// the disk look like, so an archive cannot write outside the folder it is
// unpacked into. Symbolic links and other non-regular files are never
// followed or stored, and the archive never goes into itself. A file that
// is no longer the one the walk found when its turn comes (a pipe, a link,
// or a file reached through a folder that became a link) fails the archive
// and is not read.
//
// Create runs on any thread; it touches no widget. Failures raise
// qel_exception (1223 when `cancel` was set).
class ZipArchive {
public:
    struct Entry {
        QString name;   // inside the archive
        QString source; // on the disk
    };

    // The files the request puts into the archive, in order, with their
    // entry names. Raises qel_exception when a chosen item or a folder
    // cannot be read.
    static QList<Entry> CollectEntries(const ZipRequest& request);

    // `progress` receives the share written so far (0 to 1), from the
    // thread that runs Create.
    static void Create(const ZipRequest& request, const std::atomic<bool>* cancel = nullptr,
                       const std::function<void(double)>& progress = {});

    // A name with every empty, "." and ".." segment dropped, with "/" and
    // "\" both taken as separators; empty when nothing is left.
    static QString CleanEntryName(const QString& name);
};

} // namespace qel
