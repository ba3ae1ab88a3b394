#include "fileops/Deletion.h"

#include "core/DebugLog.h"
#include "core/QelException.h"
#include "fileops/FolderEnumerator.h"
#include "fileops/TShredFile.h"

#include <qel/ErrorCodes.h>
#include <qelcrypt.h>

#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cerrno>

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

QString Join(const QString& folder, const QString& relative) {
    return folder + u'/' + relative;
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
        const bool link = IsSymbolicLink(Join(folder, item.relativePath));
        out.push_back({item.relativePath, item.isFolder && !link});
        if (item.isFolder && !link) CollectFolder(folder, item.relativePath, out);
    }
    return out;
}

void RemoveCollectedEntries(const QString& folder, const std::vector<DeleteEntry>& entries, TShredFile& shredder,
                            const std::function<void()>& step) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const QString path = Join(folder, it->relativePath);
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
                           TShredFile& shredder, const std::function<void()>& step) {
    if (moved.empty()) {
        const QFileInfo info(sourceFolder);
        moved.push_back({info.fileName(), true});
        sourceFolder = info.path();
    }
    const std::vector<DeleteEntry> entries = CollectDeleteEntries(sourceFolder, moved);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const QString original = Join(sourceFolder, it->relativePath);
        if (it->isFolder) {
            ::rmdir(QFile::encodeName(original).constData()); // only when empty; failures are fine
        } else {
            const QString copy = Join(destinationFolder, it->relativePath);
            if (QFileInfo::exists(original) && QFileInfo::exists(copy)) {
                uint8_t a[20], b[20];
                const uint32_t ra = _HashFile(QFile::encodeName(original).constData(), a, sizeof a);
                if (ra != 0 && ra != err::kEmptyFile)
                    throw qel_exception(ra, QStringLiteral("HashFile[%1]").arg(original));
                const uint32_t rb = _HashFile(QFile::encodeName(copy).constData(), b, sizeof b);
                if (rb != 0 && rb != err::kEmptyFile) throw qel_exception(rb, QStringLiteral("HashFile[%1]").arg(copy));
                if (ra == 0 && rb == 0 && std::memcmp(a, b, sizeof a) == 0) {
                    shredder.ShredFileByPath(original);
                    DebugOutput(QStringLiteral("Shredded file [%1]").arg(original));
                }
            }
        }
        if (step) step();
    }
}

} // namespace qel
