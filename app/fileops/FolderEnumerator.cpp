/*
 * Lists one folder through opendir/readdir, examining each entry with fstatat on the open folder
 * and turning its mode bits into attr:: flags. The mode decides what is kept: browsing keeps links
 * (marked and resolved), devices and entries that cannot be examined, and applies the hidden and
 * temporary filters. The encrypt and decrypt walks drop links and anything that is not a regular
 * file or folder, and decrypt keeps only encrypted files. Entries gather in local vectors, which
 * are sorted by name and moved into the caller's vectors only after the whole listing succeeds.
 */
#include "fileops/FolderEnumerator.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "platform/FileMetadata.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel {

namespace {

// The dot must come after the last slash, so "dir.x/file" has no extension. For example, "a/B.DVX"
// matches ".dvx" because the comparison ignores case.
bool HasExtension(const QString& path, QLatin1String extension) {
    const qsizetype slash = path.lastIndexOf(u'/');
    const qsizetype dot = path.lastIndexOf(u'.');
    return dot > slash && path.mid(dot).compare(extension, Qt::CaseInsensitive) == 0;
}

} // namespace

bool DirectoryEntry::isFolder() const {
    return attributes & attr::kDirectory;
}

bool IsSymbolicLink(const QString& path) {
    struct stat st {};
    return ::lstat(qel::NativePath(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsEncryptedFile(const QString& path) {
    return HasExtension(path, QLatin1String(".dvx"));
}

bool IsKeyFile(const QString& path) {
    return HasExtension(path, QLatin1String(".uky"));
}

uint32_t EnumerateFolder(const QString& folder, std::vector<DirectoryEntry>* folders,
                         std::vector<DirectoryEntry>* files, int64_t& byteTotal, EnumerationMode mode,
                         const BrowseFilter& filter) {
    const QByteArray native = qel::NativePath(folder);
    DIR* dir = ::opendir(native.constData());
    if (!dir) {
        const int e = errno;
        // A folder that cannot be searched is reported by code rather than thrown, so each caller
        // decides whether to stop or to treat it as empty.
        if (e == EACCES || e == EPERM) return syserr::kAccessDenied;
        if (e == ENOENT || e == ENOTDIR) throw qel_exception(syserr::kPathNotFound, folder);
        throw qel_exception::FromErrno(e, QStringLiteral("FindFirstFile"));
    }
    const int dirFd = ::dirfd(dir);
    std::vector<DirectoryEntry> foundFolders, foundFiles;
    for (;;) {
        // errno is cleared first because readdir returns null both at the end and on failure, and
        // only an error sets errno.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            const int e = errno;
            if (e == 0) break;
            ::closedir(dir);
            throw qel_exception::FromErrno(e, QStringLiteral("FindNextFile"));
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW describes the link itself, so a link is never mistaken for the file
        // or folder it names.
        if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            if (e == ENOENT || mode == EnumerationMode::Browse) continue; // gone meanwhile
            // A folder that can be listed but not searched: its entries
            // cannot be examined, and a walk must not pass them by in silence.
            ::closedir(dir);
            throw qel_exception::FromErrno(e, QStringLiteral("Cannot read folder %1").arg(folder));
        }
        DirectoryEntry entry;
        entry.name = qel::PathFromNative(d->d_name);
        uint32_t a = 0;
        if (S_ISLNK(st.st_mode)) {
            if (mode != EnumerationMode::Browse) continue;
            a |= attr::kReparsePoint;
            struct stat target {};
            // A second fstatat follows the link, so that browsing shows a link to a folder as a
            // folder with size 0. A dangling link keeps only kReparsePoint and its own size.
            if (::fstatat(dirFd, d->d_name, &target, 0) == 0) {
                if (S_ISDIR(target.st_mode)) a |= attr::kDirectory;
                st.st_size = S_ISDIR(target.st_mode) ? 0 : target.st_size;
            }
        } else if (S_ISDIR(st.st_mode)) {
            a |= attr::kDirectory;
        } else if (!S_ISREG(st.st_mode)) {
            // Devices, pipes and sockets are not files to encrypt or delete.
            if (mode != EnumerationMode::Browse) continue;
        }
        // Read-only comes from the owner's write bit. A link's own bits are not used for it.
        if (!(st.st_mode & S_IWUSR) && !S_ISLNK(st.st_mode)) a |= attr::kReadOnly;
        if (IsHiddenName(entry.name)) a |= attr::kHidden;
        if (IsTemporaryName(entry.name)) a |= attr::kTemporary;
        // An entry with no flag at all gets kNormal, so attributes is never zero.
        entry.attributes = a ? a : attr::kNormal;
        entry.lastAccess = st.st_atim;
        entry.lastWrite = st.st_mtim;

        if (mode == EnumerationMode::Browse) {
            if ((a & attr::kHidden) && !filter.showHidden) continue;
            if ((a & attr::kTemporary) && !filter.showTemporary) continue;
            if (filter.hideNoName && entry.name.startsWith(u'.')) continue;
        }
        // Folders add nothing to byteTotal.
        if (a & attr::kDirectory) {
            if (folders) foundFolders.push_back(std::move(entry));
            continue;
        }
        // In decrypt mode only encrypted files are counted in byteTotal, while encrypt mode counts
        // every remaining file.
        if (mode == EnumerationMode::Decrypt && !IsEncryptedFile(entry.name)) continue;
        entry.size = static_cast<int64_t>(st.st_size);
        byteTotal += entry.size;
        if (files) foundFiles.push_back(std::move(entry));
    }
    ::closedir(dir);
    auto byName = [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; };
    std::sort(foundFolders.begin(), foundFolders.end(), byName);
    std::sort(foundFiles.begin(), foundFiles.end(), byName);
    // A throw earlier leaves the caller's vectors untouched, though byteTotal may already include
    // some of the sizes.
    if (folders) *folders = std::move(foundFolders);
    if (files) *files = std::move(foundFiles);
    return 0;
}

} // namespace qel
