#include "fileops/Deletion.h"
#include "core/NativeName.h"
#include "core/PathText.h"

#include "core/DebugLog.h"
#include "core/QelException.h"
#include "fileops/CopyJob.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/TShredFile.h"
#include "platform/FileMetadata.h"

#include <qel/ErrorCodes.h>
#include <qelcrypt.h>

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel {

namespace {

void CollectFolder(const QString& root, const QString& relative, std::vector<DeleteEntry>& out) {
    std::vector<DirectoryEntry> folders, files;
    int64_t bytes = 0;
    if (EnumerateFolder(root + u'/' + relative, &folders, &files, bytes, EnumerationMode::Encrypt) != 0) return;
    for (const auto& sub : folders) {
        const QString rel = relative + u'/' + sub.name;
        out.push_back({rel, true});
        CollectFolder(root, rel, out);
    }
    for (const auto& file : files)
        out.push_back({relative + u'/' + file.name, false});
}

bool Lstat(const QString& path, struct stat& st) {
    return ::lstat(qel::NativePath(path).constData(), &st) == 0;
}

// A link's own text; null when it cannot be read.
QByteArray LinkText(const QString& path) {
    QByteArray text(4096, '\0');
    const ssize_t n = ::readlink(qel::NativePath(path).constData(), text.data(), size_t(text.size()));
    if (n < 0 || n >= text.size()) return {};
    text.truncate(n);
    return text;
}

} // namespace

std::vector<DeleteEntry> CollectDeleteEntries(const QString& folder, const std::vector<DeleteEntry>& selection) {
    std::vector<DeleteEntry> out;
    if (selection.empty()) {
        std::vector<DirectoryEntry> folders, files;
        int64_t bytes = 0;
        if (EnumerateFolder(folder, &folders, &files, bytes, EnumerationMode::Encrypt) != 0) return out;
        for (const auto& sub : folders) {
            out.push_back({sub.name, true});
            CollectFolder(folder, sub.name, out);
        }
        for (const auto& file : files)
            out.push_back({file.name, false});
        return out;
    }
    for (const auto& item : selection) {
        // A link to a folder is listed like a folder, but only the link is
        // ours to remove: what it points at stays as it is.
        const bool link = IsSymbolicLink(qel::JoinPath(folder, item.relativePath));
        out.push_back({item.relativePath, item.isFolder && !link});
        if (item.isFolder && !link) CollectFolder(folder, item.relativePath, out);
    }
    return out;
}

void RemoveCollectedEntries(const QString& folder, const std::vector<DeleteEntry>& entries, TShredFile& shredder,
                            const std::function<void()>& step) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const QString path = qel::JoinPath(folder, it->relativePath);
        if (it->isFolder) {
            if (!RemoveFolder(path))
                throw qel_exception::FromErrno(errno, QStringLiteral("Cannot delete folder '%1'").arg(path));
        } else {
            shredder.ShredFileByPath(path);
        }
        if (step) step();
    }
}

void DeleteOriginalsOfMove(QString sourceFolder, const QString& destinationFolder, std::vector<DeleteEntry> moved,
                           const QList<WrittenEntry>& copies, TShredFile& shredder, const std::function<void()>& step) {
    if (moved.empty()) {
        const QFileInfo info(sourceFolder);
        moved.push_back({info.fileName(), true});
        sourceFolder = info.path();
    }
    // Only what the job itself wrote proves anything: a file that was there
    // before, or that the user chose to keep, is no copy of the original.
    QHash<QString, const WrittenEntry*> copyOf;
    QString destination = QDir::cleanPath(destinationFolder);
    if (!destination.endsWith(u'/')) destination += u'/';
    for (const WrittenEntry& w : copies)
        if (QDir::cleanPath(w.copy).startsWith(destination)) copyOf.insert(QDir::cleanPath(w.original), &w);

    const std::vector<DeleteEntry> entries = CollectDeleteEntries(sourceFolder, moved);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const QString original = qel::JoinPath(sourceFolder, it->relativePath);
        if (it->isFolder) {
            ::rmdir(qel::NativePath(original).constData()); // only when empty; failures are fine
        } else if (const WrittenEntry* written = copyOf.value(QDir::cleanPath(original))) {
            const QString& copy = written->copy;
            struct stat o {
            }, c{};
            // The original must still be the file that was copied, and the
            // copy must be another file: the target can be the source folder
            // seen through another mount, where the "copy" is the original.
            const bool distinct = Lstat(original, o) && Lstat(copy, c) && uint64_t(o.st_dev) == written->device &&
                                  uint64_t(o.st_ino) == written->inode &&
                                  !(o.st_dev == c.st_dev && o.st_ino == c.st_ino);
            bool equal = false;
            if (distinct && S_ISLNK(o.st_mode)) {
                // A link is compared by its text and never followed.
                const QByteArray text = LinkText(original);
                equal = S_ISLNK(c.st_mode) && !text.isNull() && text == LinkText(copy);
            } else if (distinct && S_ISREG(o.st_mode) && S_ISREG(c.st_mode)) {
                uint8_t a[20], b[20];
                const uint32_t ra = _HashFile(qel::NativePath(original).constData(), a, sizeof a);
                if (ra != 0 && ra != err::kEmptyFile)
                    throw qel_exception(ra, QStringLiteral("HashFile[%1]").arg(original));
                const uint32_t rb = _HashFile(qel::NativePath(copy).constData(), b, sizeof b);
                if (rb != 0 && rb != err::kEmptyFile) throw qel_exception(rb, QStringLiteral("HashFile[%1]").arg(copy));
                equal = ra == 0 && rb == 0 && std::memcmp(a, b, sizeof a) == 0;
            }
            if (equal) {
                // Only the version that was compared goes.
                const uint32_t attributes = (S_ISREG(o.st_mode) && !(o.st_mode & S_IWUSR)) ? attr::kReadOnly : 0u;
                shredder.ShredFile(original, S_ISREG(o.st_mode) ? int64_t(o.st_size) : 0, attributes, &o);
                DebugOutput(QStringLiteral("Shredded file [%1]").arg(original));
            }
        }
        if (step) step();
    }
}

} // namespace qel
