#pragma once

#include <QString>

#include <cstdint>
#include <ctime>
#include <vector>

namespace qel {

// What a listing is for. Browse applies the display settings; decrypt lists
// only encrypted files; encrypt lists every file. Symbolic links play the
// reparse points of the walks: encrypt and decrypt listings leave them out,
// browsing keeps them (marked) so the tree can show and follow them.
enum class EnumerationMode { Browse, Decrypt, Encrypt };

struct DirectoryEntry {
    QString name;
    uint32_t attributes = 0; // the attr:: bits of platform/FileMetadata.h
    int64_t size = 0;
    timespec lastAccess{};
    timespec lastWrite{};
    bool isFolder() const;
};

// The browse-mode filters (ignored by the other modes).
struct BrowseFilter {
    bool showHidden = true;
    bool showSystem = true;
    bool showTemporary = true;
    bool hideNoName = true;
};

// Lists one folder, sorted by name. Adds the sizes of the counted files to
// byteTotal. Returns 0, or 2/5/18 when the folder cannot be searched (the
// encrypt and decrypt walks stop with it, counting treats it as empty);
// raises qel_exception for a missing path (with the path as message), for
// entries that cannot be examined outside browsing ("Cannot read folder")
// and for other failures ("FindFirstFile", "FindNextFile").
uint32_t EnumerateFolder(const QString& folder, std::vector<DirectoryEntry>* folders,
                         std::vector<DirectoryEntry>* files, int64_t& byteTotal, EnumerationMode mode,
                         const BrowseFilter& filter = {});

// ".dvx", any letter case.
// A symbolic link (the walks never follow one, nor remove what it points at).
bool IsSymbolicLink(const QString& path);
bool IsEncryptedFile(const QString& path);
// ".uky", any letter case.
bool IsKeyFile(const QString& path);

} // namespace qel
