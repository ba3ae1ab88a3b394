#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <vector>

namespace qel {

class TShredFile;
struct WrittenEntry;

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

// After a secure move (a copy to another drive): every original that the
// copy job wrote a copy of (`copies`, under `destinationFolder`) is shredded
// when the copy has the same SHA-1; an original whose copy is missing, empty,
// different, or the original itself seen by another path stays, and so does
// an original that was replaced after the job read it. A link is removed
// when its copy is a link with the same text; links are never followed. An
// empty `moved` list means the source folder itself was moved.
void DeleteOriginalsOfMove(QString sourceFolder, const QString& destinationFolder, std::vector<DeleteEntry> moved,
                           const QList<WrittenEntry>& copies, TShredFile& shredder,
                           const std::function<void()>& step = {});

} // namespace qel
