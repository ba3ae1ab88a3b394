#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace qel {

class TShredFile;

// An entry of a deletion, relative to the folder it is collected in.
struct DeleteEntry {
    QString relativePath;
    bool isFolder = false;
};

// What the Delete command removes: each selected folder followed by its whole
// content (a sub-folder before its own content and before its parent's
// files), each selected file; with no selection, the folder's whole content.
// Hidden and temporary entries are included; symbolic links are never
// followed or removed.
std::vector<DeleteEntry> CollectDeleteEntries(const QString& folder, const std::vector<DeleteEntry>& selection);

// Removes the entries from the last to the first, so every folder's content
// goes before the folder. `step` runs after each entry. Raises
// "Cannot delete folder '%s'" and the shredder's errors.
void RemoveCollectedEntries(const QString& folder, const std::vector<DeleteEntry>& entries, TShredFile& shredder,
                            const std::function<void()>& step = {});

// After a secure move (a copy to another drive): every original whose copy
// under `destinationFolder` has the same SHA-1 is shredded; an original whose
// copy is missing, empty or different stays. An empty `moved` list means the
// source folder itself was moved.
void DeleteOriginalsOfMove(QString sourceFolder, const QString& destinationFolder, std::vector<DeleteEntry> moved,
                           TShredFile& shredder, const std::function<void()>& step = {});

} // namespace qel
