/*
 * Turns the service's flat entry list into path-named records and runs the queued operations
 * against the service through them. CreateDocumentList builds m_documents from a fetch by walking
 * depth-first from the root-level entries; FindDocument then maps a path to its record and,
 * through the record's resource identifier, to an entry of a newer fetch. Calls that reach the
 * service run inside guarded, which turns exceptions into result codes. The client is made lazily
 * from the credentials Login stored, and each batch runs in queue order, stopping at its first
 * failure with earlier operations already done.
 */
#include "GoogleDocsInterface.h"

#include "DebugOutput.h"
#include "TargetFile.h"
#include "Text.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <set>

namespace nubridge {

namespace {

constexpr uint32_t kSuccess = 0;
constexpr uint32_t kNotFound = 2;
constexpr uint32_t kServiceFailure = 22;
constexpr uint32_t kCancelled = 1223;
constexpr uint32_t kLogonFailure = 1326;
constexpr uint32_t kInvalidIndex = 1413;

// Record flags: folder is set on folder records and on queued folder creations; replace is set on
// queued uploads that supersede an existing file.
constexpr uint32_t kFolderFlag = 1;
constexpr uint32_t kReplaceFlag = 2;

// Kinds of progress note passed to the sink; the starting notes carry a record index or address,
// and the done notes carry a percentage.
constexpr uintptr_t kDownloadStarting = 2, kDownloadDone = 3;
constexpr uintptr_t kUploadStarting = 4, kUploadDone = 5;
constexpr uintptr_t kMoveStarting = 7, kMoveDone = 8;

// The capacity passed with every record field to copyToField and fieldText.
constexpr std::size_t kField = 260;
constexpr const char* kUploadContentType = "application/pdf";

const std::u16string kCouldNotFindDocument = u"Could not find document: ";
const std::u16string kCouldNotFindFolder = u"Could not find folder: ";
const std::u16string kFailedToUpload = u"Failed to upload file: ";

// A title must stand as one component of a backslash path in the list and of
// a local path when the caller downloads below a folder of its own.
bool isUsableTitle(const std::u16string& title) {
    // Rejects empty titles, "." and "..", C0 and C1 control characters with DEL, and both slash
    // kinds, so a title can neither split a path nor climb out of one.
    if (title.empty() || title == u"." || title == u"..") return false;
    for (char16_t c : title)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == u'/' || c == u'\\') return false;
    return true;
}

std::u16string fileNamePart(const std::u16string& path) {
    // Only '/' separates here, so a path written with backslashes comes back whole.
    auto slash = path.rfind(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string widen(const std::string& text) {
    // Text that is not valid UTF-8 becomes empty.
    return fromUtf8(text).value_or(u"");
}

// Codes that DownloadBound's errors carry in place of the service-failure code.
constexpr uint32_t kDiskFull = 112;
constexpr uint32_t kFileTooLarge = 223;
// An unlisted download stops while this much is still free, and the space
// is looked at again after every so many bytes.
constexpr uint64_t kSpareBytes = 16u << 20;
constexpr uint64_t kSpaceCheckBytes = 1u << 20;

// Bytes available to an unprivileged writer on the file's filesystem: available blocks times
// fragment size.
uint64_t freeBytesAt(int fd) {
    struct statvfs info {};
    if (fstatvfs(fd, &info) != 0) return UINT64_MAX; // the write itself will say
    return uint64_t(info.f_bavail) * info.f_frsize;
}

// What one download may write. A hostile or broken server may answer with
// more than it listed, or without end: the listed size bounds the file (the
// list was read just before), a file listed without a size has a limit of
// its own, and the disk is never filled: the rest of a listed file must fit,
// and an unlisted one stops while some space is still free.
class DownloadBound {
public:
    // A listed entry's limit is its listed size, and an unlisted one gets unlistedLimit. The first
    // check runs before any byte arrives, so a listed file that cannot fit fails before its
    // download starts.
    DownloadBound(const DocEntry& entry, const std::string& name, uint64_t unlistedLimit,
                  std::function<uint64_t()> freeBytes)
        : m_listed(entry.sizeListed), m_limit(entry.sizeListed ? uint64_t(entry.bytesUsed) : unlistedLimit),
          m_name(name), m_freeBytes(std::move(freeBytes)) {
        checkSpace();
    }

    // Called before the block is written, so the block that crosses the limit never reaches the
    // file. Example: with 1000 bytes listed and blocks of 600, the second block throws with only
    // 600 bytes written.
    void add(std::size_t bytes) {
        m_written += bytes;
        if (m_written > m_limit) {
            const std::string limit = std::to_string(m_limit);
            throw ServiceError(kFileTooLarge,
                               m_listed ? "The server sent more than the " + limit + " bytes it listed for " + m_name
                                        : "The server sent more than " + limit + " bytes for " + m_name +
                                              ", which it listed without a size");
        }
        // Space is looked at again only after 1 MiB more has been written since the last look, not
        // on every block.
        if (m_written - m_checked >= kSpaceCheckBytes) checkSpace();
    }

private:
    void checkSpace() {
        m_checked = m_written;
        const uint64_t free = m_freeBytes();
        // A listed file needs the rest of its size; an unlisted one needs only the spare margin.
        // Example: listed 1000, written 600 and 300 free gives 400 needed, so it throws.
        const uint64_t needed = m_listed ? m_limit - m_written : kSpareBytes;
        if (free >= needed) return;
        throw ServiceError(kDiskFull, m_listed ? "There is not enough space on the disk for " + m_name + ": " +
                                                     std::to_string(needed) + " more bytes are needed, " +
                                                     std::to_string(free) + " are free"
                                               : "The disk is nearly full; the download of " + m_name +
                                                     " stopped with " + std::to_string(free) + " bytes free");
    }

    const bool m_listed;
    const uint64_t m_limit;
    const std::string m_name;
    std::function<uint64_t()> m_freeBytes;
    uint64_t m_written = 0;
    uint64_t m_checked = 0;
};

} // namespace

GoogleDocsInterface::GoogleDocsInterface(ClientFactory factory) : m_factory(std::move(factory)) {}

GoogleDocsInterface::~GoogleDocsInterface() {
    // The stored credentials are passed to wipe before the strings are freed.
    wipe(m_user);
    wipe(m_password);
}

void GoogleDocsInterface::DebugMessage(const std::string& line) const {
    debugMessage(line);
}

// A ServiceError sets the last error and returns its own code; any other exception is only logged
// and returns the logon-failure code, leaving the last error as it was.
template <class Work> uint32_t GoogleDocsInterface::guarded(const char* operation, Work&& work) {
    try {
        return work();
    } catch (const ServiceError& e) {
        m_lastError = fromUtf8(e.what()).value_or(u"The service reported an error");
        DebugMessage(std::string(operation) + ": " + e.what());
        return e.code();
    } catch (const std::exception& e) {
        DebugMessage(std::string(operation) + " failed: " + e.what());
        return kLogonFailure;
    }
}

// For checks made here rather than by the service: sets the last error, logs it and hands back the
// code for the caller to return.
uint32_t GoogleDocsInterface::fail(uint32_t code, const std::u16string& text) {
    m_lastError = text;
    DebugMessage(toUtf8(text));
    return code;
}

bool GoogleDocsInterface::notify(GDataProgressSink* owner, uint32_t message, uintptr_t kind, uintptr_t value) {
    // With no sink or no send callback the work goes on; otherwise only an answer of exactly 1
    // lets it continue.
    if (!owner || !owner->send) return true;
    return owner->send(owner->context, message, kind, value) == 1;
}

DocumentsClient& GoogleDocsInterface::GetDocumentsService() {
    // The client is made once from the stored credentials and kept until Login drops it; the UTF-8
    // password copy is wiped whether the factory returns or throws.
    if (!m_client) {
        std::string user = toUtf8(m_user);
        std::string password = toUtf8(m_password);
        try {
            m_client = m_factory(user, password);
        } catch (...) {
            wipe(password);
            throw;
        }
        wipe(password);
    }
    return *m_client;
}

uint32_t GoogleDocsInterface::Login(const std::u16string& user, const std::u16string& password) {
    m_user = user;
    m_password = password;
    // Dropping the old client makes GetDocumentsService build a new one with these credentials.
    m_client.reset();
    bool refused = false;
    uint32_t code = kServiceFailure;
    std::string message;
    try {
        GetDocumentsService().checkCredentials();
        return kSuccess;
    } catch (const ServiceError& e) {
        refused = e.isAuthentication();
        code = e.code();
        message = e.what();
    } catch (const std::exception& e) {
        message = e.what();
    }
    // On any failure the stored credentials are wiped and the client is dropped, so no later call
    // runs with credentials that were not confirmed.
    m_lastError = fromUtf8(message).value_or(u"Sign-in failed");
    DebugMessage("Login: " + message);
    wipe(m_user);
    wipe(m_password);
    m_client.reset();
    // A refusal maps to the logon-failure code; another ServiceError keeps its own code, and any
    // other exception gives the service-failure code set above.
    return refused ? kLogonFailure : code;
}

std::vector<DocEntry> GoogleDocsInterface::GetGoogleDocsFromServer() {
    return GetDocumentsService().fetchAllEntries();
}

uint32_t GoogleDocsInterface::GetDocumentList() {
    return guarded("GetDocumentList", [&] {
        CreateDocumentList(GetGoogleDocsFromServer());
        return kSuccess;
    });
}

// The index maps each parent address to entry indices in the service's order, so each folder finds
// its children without scanning every entry. m_documents is replaced only once the new list is
// complete, and the index is emptied afterwards.
void GoogleDocsInterface::CreateDocumentList(const std::vector<DocEntry>& entries) {
    m_children.clear();
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (const auto& parent : entries[i].parents)
            m_children[parent].push_back(i);
    std::vector<_GDataDocumentInfo> list;
    list.reserve(entries.size());
    ProcessRootFolder(entries, list);
    m_documents = std::move(list);
    m_children.clear();
}

void GoogleDocsInterface::ProcessRootFolder(const std::vector<DocEntry>& entries,
                                            std::vector<_GDataDocumentInfo>& list) {
    // Self addresses of the folders on the current descent, kept by ProcessSubFolder.
    std::unordered_set<std::string> onPath;
    for (const auto& entry : entries) {
        // Only entries without parents start a walk, so an entry is listed only if it can be
        // reached from one of them, and once for every path that reaches it.
        if (!entry.parents.empty()) continue;
        auto title = fromUtf8(entry.title);
        if (!title || !isUsableTitle(*title)) {
            DebugMessage("Leaving out an entry whose title cannot be a path component: " + entry.resourceId);
            continue;
        }
        AddDocument(list, u"\\" + *title, entry);
        if (entry.isFolder) ProcessSubFolder(entries, entry, *title + u"\\", list, onPath);
    }
}

void GoogleDocsInterface::ProcessSubFolder(const std::vector<DocEntry>& entries, const DocEntry& folder,
                                           const std::u16string& prefix, std::vector<_GDataDocumentInfo>& list,
                                           std::unordered_set<std::string>& onPath) {
    // A folder with no listed children returns here before it is marked as on the path.
    auto children = m_children.find(folder.selfAddress);
    if (children == m_children.end()) return;
    // An entry with several parents could hold its own ancestor.
    if (!onPath.insert(folder.selfAddress).second) return;
    for (std::size_t i : children->second) {
        const DocEntry& entry = entries[i];
        auto title = fromUtf8(entry.title);
        // A skipped folder's whole subtree is skipped too, since the recursion below is never
        // reached for it.
        if (!title || !isUsableTitle(*title)) {
            DebugMessage("Leaving out an entry whose title cannot be a path component: " + entry.resourceId);
            continue;
        }
        AddDocument(list, u"\\" + prefix + *title, entry);
        if (entry.isFolder) ProcessSubFolder(entries, entry, prefix + *title + u"\\", list, onPath);
    }
    // Erased on the way back, so a folder reached again through another parent is still walked;
    // only a folder met inside its own subtree is stopped.
    onPath.erase(folder.selfAddress);
}

void GoogleDocsInterface::AddDocument(std::vector<_GDataDocumentInfo>& list, const std::u16string& path,
                                      const DocEntry& entry) {
    // Value-initialised in place: a record is 2 KB, and large accounts have many.
    _GDataDocumentInfo& info = list.emplace_back();
    copyToField(info.szPath, kField, path);
    char updated[64];
    // Written as year/month/day hour:minute, with month, day, hour and minute padded to two
    // digits.
    std::snprintf(updated, sizeof updated, "%d/%02d/%02d %02d:%02d", entry.year, entry.month, entry.day, entry.hour,
                  entry.minute);
    copyToField(info.szUpdated, kField, widen(updated));
    copyToField(info.szResourceID, kField, fromUtf8(entry.resourceId).value_or(u""));
    copyToField(info.szETag, kField, fromUtf8(entry.etag).value_or(u""));
    // Files keep the zero nFlags that value-initialisation gave them, and a folder's size always
    // reads as zero.
    if (entry.isFolder) {
        info.nFlags = kFolderFlag;
        info.nSize = 0;
    } else {
        info.nSize = entry.bytesUsed;
    }
}

const _GDataDocumentInfo* GoogleDocsInterface::FirstRecordNamed(const std::u16string& path) const {
    // Paths that repeat or differ only in case resolve to the first record in list order.
    for (const auto& record : m_documents)
        if (fieldEqualsIgnoringCase(record.szPath, kField, path)) return &record;
    return nullptr;
}

std::optional<GoogleDocsInterface::Found> GoogleDocsInterface::FindDocument(const std::vector<DocEntry>& entries,
                                                                            const std::u16string& path) const {
    // The record supplies the resource identifier, which is then looked up in the freshly fetched
    // entries; either step failing gives nullopt. The index is the record's position in
    // m_documents, which callers use to erase it.
    const _GDataDocumentInfo* record = FirstRecordNamed(path);
    if (!record) return std::nullopt;
    std::string resourceId = toUtf8(fieldText(record->szResourceID, kField));
    for (const auto& entry : entries)
        if (entry.resourceId == resourceId) return Found{&entry, static_cast<std::size_t>(record - m_documents.data())};
    return std::nullopt;
}

uint32_t GoogleDocsInterface::GetDocumentCount() const {
    return static_cast<uint32_t>(m_documents.size());
}

uint32_t GoogleDocsInterface::GetDocument(uint32_t index, _GDataDocumentInfo* info) const {
    // info may be null, which only checks the index.
    if (index >= m_documents.size()) return kInvalidIndex;
    if (info) *info = m_documents[index];
    return kSuccess;
}

uint32_t GoogleDocsInterface::GetDocumentByName(const std::u16string& path, _GDataDocumentInfo* info) const {
    const _GDataDocumentInfo* record = FirstRecordNamed(path);
    if (!record) return kNotFound;
    if (info) *info = *record;
    return kSuccess;
}

bool GoogleDocsInterface::FolderExists(const std::u16string& path) const {
    // Unlike FirstRecordNamed, a document at that path does not count; any folder record with a
    // matching path does.
    for (const auto& record : m_documents)
        if ((record.nFlags & kFolderFlag) && fieldEqualsIgnoringCase(record.szPath, kField, path)) return true;
    return false;
}

void GoogleDocsInterface::ClearFileOpQueue() {
    m_queue.clear();
}

void GoogleDocsInterface::queue(const std::u16string& path, const std::u16string& target, uint32_t flags,
                                const std::u16string& resourceId, const std::u16string& localFile) {
    QueuedOperation operation;
    // Zeroed so unused fields read empty; szUpdated carries the target or the new folder name, and
    // szResourceID the identifier of a file to be replaced.
    std::memset(&operation.record, 0, sizeof operation.record);
    copyToField(operation.record.szPath, kField, path);
    copyToField(operation.record.szUpdated, kField, target);
    copyToField(operation.record.szResourceID, kField, resourceId);
    operation.record.nFlags = flags;
    operation.localFile = localFile;
    m_queue.push_back(std::move(operation));
}

void GoogleDocsInterface::QueueFileForDeletion(const std::u16string& document) {
    queue(document, {});
}

void GoogleDocsInterface::QueueFolderForCreation(const std::u16string& parent, const std::u16string& name) {
    queue(parent, name, kFolderFlag);
}

void GoogleDocsInterface::QueueFileForDownload(const std::u16string& document, const std::u16string& targetFile) {
    queue(document, targetFile, 0, {}, targetFile);
}

void GoogleDocsInterface::QueueFileForUpload(const std::u16string& sourceFile, const std::u16string& targetFolder,
                                             const std::u16string* replacedResourceId) {
    // A null replacedResourceId makes an ordinary upload; otherwise the replace flag and the
    // identifier travel with it.
    if (replacedResourceId)
        queue(sourceFile, targetFolder, kReplaceFlag, *replacedResourceId, sourceFile);
    else
        queue(sourceFile, targetFolder, 0, {}, sourceFile);
}

// An empty target folder means the account's root, as MoveFiles reads it.
void GoogleDocsInterface::QueueFileForMove(const std::u16string& document, const std::u16string& targetFolder) {
    queue(document, targetFolder);
}

uint32_t GoogleDocsInterface::DeleteDocuments() {
    return guarded("DeleteDocuments", [&] {
        // Every path is resolved against this single fetch made before the loop.
        auto entries = GetGoogleDocsFromServer();
        for (const auto& operation : m_queue) {
            std::u16string path = fieldText(operation.record.szPath, kField);
            auto found = FindDocument(entries, path);
            if (!found) return fail(kNotFound, kCouldNotFindDocument + path);
            GetDocumentsService().remove(*found->entry);
            // The record is removed at once, so a later queued path that named it finds nothing;
            // the positions of the others are found again by FindDocument on each pass.
            m_documents.erase(m_documents.begin() + static_cast<long>(found->index));
        }
        return kSuccess;
    });
}

uint32_t GoogleDocsInterface::RenameDocument(const std::u16string& oldPath, const std::u16string& newTitle) {
    return guarded("RenameDocument", [&] {
        auto entries = GetGoogleDocsFromServer();
        auto found = FindDocument(entries, oldPath);
        // The new title is checked only after the path resolves, so a missing path reports
        // not-found first.
        if (!found) return fail(kNotFound, kCouldNotFindDocument + oldPath);
        if (!isUsableTitle(newTitle)) return fail(kServiceFailure, u"Not a valid name: " + newTitle);
        GetDocumentsService().rename(*found->entry, toUtf8(newTitle));
        // A service that names entries by path gives everything below a
        // renamed folder a new address, so the list is read again.
        CreateDocumentList(GetGoogleDocsFromServer());
        return kSuccess;
    });
}

uint32_t GoogleDocsInterface::CreateFolder(const std::u16string& parent, const std::u16string& name) {
    return guarded("CreateFolder", [&] {
        std::string parentId;
        // An empty parent means the root; otherwise the parent is looked up only in the held list,
        // not on the service. Unlike CreateFolders, the new folder is not added to the list.
        if (!parent.empty()) {
            const _GDataDocumentInfo* record = FirstRecordNamed(parent);
            if (!record) return fail(kNotFound, kCouldNotFindDocument + parent);
            parentId = toUtf8(fieldText(record->szResourceID, kField));
        }
        if (!isUsableTitle(name)) return fail(kServiceFailure, u"Not a valid name: " + name);
        GetDocumentsService().createFolder(parentId, toUtf8(name));
        return kSuccess;
    });
}

uint32_t GoogleDocsInterface::CreateFolders() {
    return guarded("CreateFolders", [&] {
        for (const auto& operation : m_queue) {
            const auto& record = operation.record;
            // Only folder creations run here; other queued operations are skipped.
            if (!(record.nFlags & kFolderFlag)) continue;
            std::u16string parent = fieldText(record.szPath, kField);
            std::u16string name = fieldText(record.szUpdated, kField);
            std::string parentId;
            if (!parent.empty()) {
                const _GDataDocumentInfo* parentRecord = FirstRecordNamed(parent);
                if (!parentRecord) return fail(kNotFound, kCouldNotFindDocument + parent);
                parentId = toUtf8(fieldText(parentRecord->szResourceID, kField));
            }
            if (!isUsableTitle(name)) return fail(kServiceFailure, u"Not a valid name: " + name);
            DocEntry created = GetDocumentsService().createFolder(parentId, toUtf8(name));
            _GDataDocumentInfo info;
            std::memset(&info, 0, sizeof info);
            info.nFlags = kFolderFlag;
            // The record is added here instead of fetching again. Example: parent \A and name b
            // give \A\b, while an empty parent gives \b, the root form.
            copyToField(info.szPath, kField, parent + u"\\" + name);
            copyToField(info.szResourceID, kField, fromUtf8(created.resourceId).value_or(u""));
            copyToField(info.szETag, kField, fromUtf8(created.etag).value_or(u""));
            m_documents.push_back(info);
        }
        return kSuccess;
    });
}

uint32_t GoogleDocsInterface::DownloadFiles(GDataProgressSink* owner, uint32_t message, bool cut) {
    return guarded("DownloadFiles", [&] {
        auto entries = GetGoogleDocsFromServer();
        const std::size_t n = m_queue.size();
        std::set<std::string> swept;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& operation = m_queue[i];
            std::u16string path = fieldText(operation.record.szPath, kField);
            auto found = FindDocument(entries, path);
            if (!found) return fail(kNotFound, kCouldNotFindDocument + path);
            // A refused starting note ends the run with success before this file begins, leaving
            // later downloads undone.
            if (!notify(owner, message, kDownloadStarting, found->index)) return kSuccess;
            const std::string local = toUtf8(operation.localFile);
            // Each target folder is handed to TargetFile::removeAbandoned once per call, before
            // the first file is written there.
            if (const std::string folder = TargetFile::folderOf(local); swept.insert(folder).second)
                TargetFile::removeAbandoned(folder);
            TargetFile target(local);
            // The probe is given the descriptor of the file being written, so space is measured on
            // the target's own filesystem; a probe set through SetFreeSpaceProbe takes precedence.
            DownloadBound bound(*found->entry, toUtf8(path), m_unlistedLimit, [this, &target] {
                return m_freeSpace ? m_freeSpace(target.descriptor()) : freeBytesAt(target.descriptor());
            });
            // A throw from the bound or the write ends the run through guarded before commit is
            // reached.
            GetDocumentsService().download(*found->entry, [&target, &bound](const char* data, std::size_t size) {
                bound.add(size);
                target.write(data, size);
            });
            // Committed only after the whole body has arrived and passed the bound.
            target.commit();
            if (cut) {
                // With cut, the service copy is removed only after the local file is committed.
                GetDocumentsService().remove(*found->entry);
                m_documents.erase(m_documents.begin() + static_cast<long>(found->index));
            }
            // Example: with three queued operations the done notes carry 33, 66 and 100.
            if (!notify(owner, message, kDownloadDone, (i + 1) * 100 / n)) return kSuccess;
        }
        return kSuccess;
    });
}

uint32_t GoogleDocsInterface::UploadFiles(GDataProgressSink* owner, uint32_t message) {
    return guarded("UploadFiles", [&] {
        std::size_t count = 0;
        // Folder creations in the queue are not uploads, so they count neither toward the total
        // nor toward the percentage.
        for (const auto& operation : m_queue)
            if (!(operation.record.nFlags & kFolderFlag)) ++count;
        std::size_t uploaded = 0;
        for (auto& operation : m_queue) {
            auto& record = operation.record;
            if (record.nFlags & kFolderFlag) continue;
            const std::u16string& source = operation.localFile;
            std::u16string folder = fieldText(record.szUpdated, kField);
            std::string folderId;
            if (!folder.empty()) {
                const _GDataDocumentInfo* folderRecord = FirstRecordNamed(folder);
                // The target folder is found only in the held list; an empty folder is the root.
                if (!folderRecord) return fail(kNotFound, kCouldNotFindFolder + folder);
                folderId = toUtf8(fieldText(folderRecord->szResourceID, kField));
            }
            // This starting note carries the queued record's address rather than a list index.
            if (!notify(owner, message, kUploadStarting, reinterpret_cast<uintptr_t>(&record))) return kSuccess;
            // The title is the last '/' component of the local path.
            std::u16string title = fileNamePart(source);
            // A name the list could not show would vanish from the user's view.
            if (!isUsableTitle(title)) return fail(kServiceFailure, kFailedToUpload + source);
            // The replaced file goes only once its successor is stored: where
            // the new file takes the old one's address it is overwritten in
            // place, provided it is still the version that was listed.
            const bool replace = record.nFlags & kReplaceFlag;
            std::string replaced, etag;
            if (replace) {
                std::u16string replacedId = fieldText(record.szResourceID, kField);
                // The tag comes from the held record with the same identifier, compared ignoring
                // case; when none matches it stays empty.
                for (const auto& document : m_documents) {
                    if (equalsIgnoringCase(fieldText(document.szResourceID, kField), replacedId)) {
                        etag = toUtf8(fieldText(document.szETag, kField));
                        break;
                    }
                }
                replaced = toUtf8(replacedId);
            }
            DocumentsClient& service = GetDocumentsService();
            // Example: if resourceIdFor returns the replaced identifier, the upload carries the
            // held tag; if it returns another or an empty identifier, it carries none.
            const bool inPlace = replace && service.resourceIdFor(folderId, toUtf8(title)) == replaced;
            long status = service.upload(folderId, toUtf8(source), toUtf8(title), kUploadContentType,
                                         inPlace ? etag : std::string());
            // A failed upload stops before anything is removed, so the old file stays.
            if (status != 200 && status != 201) return fail(kServiceFailure, kFailedToUpload + source);
            // The held tag goes with the delete; when no record matched it is empty and the delete
            // is unconditional.
            if (replace && !inPlace) service.removeAt(replaced, etag);
            ++uploaded;
            // Example: two uploads among three queued operations, one of them a folder creation,
            // give 50 and then 100.
            if (!notify(owner, message, kUploadDone, uploaded * 100 / count)) return kSuccess;
        }
        return kSuccess;
    });
}

uint32_t GoogleDocsInterface::MoveFiles(GDataProgressSink* owner, uint32_t message, bool /*cut*/) {
    return guarded("MoveFiles", [&] {
        // Every path and target resolves against this one fetch; the list is rebuilt from a fresh
        // fetch only after the last move succeeds.
        auto entries = GetGoogleDocsFromServer();
        const std::size_t n = m_queue.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto& record = m_queue[i].record;
            std::u16string path = fieldText(record.szPath, kField);
            auto found = FindDocument(entries, path);
            if (!found) return fail(kNotFound, kCouldNotFindDocument + path);
            // Unlike downloads and uploads, a refused note here returns the cancelled code.
            if (!notify(owner, message, kMoveStarting, found->index)) return kCancelled;
            std::u16string target = fieldText(record.szUpdated, kField);
            // An empty target moves the entry to the root.
            if (target.empty()) {
                GetDocumentsService().moveToRoot(*found->entry);
            } else {
                auto folder = FindDocument(entries, target);
                if (!folder) return fail(kNotFound, kCouldNotFindDocument + target);
                GetDocumentsService().moveInto(*found->entry, *folder->entry);
            }
            if (!notify(owner, message, kMoveDone, (i + 1) * 100 / n)) return kCancelled;
        }
        CreateDocumentList(GetGoogleDocsFromServer());
        return kSuccess;
    });
}

void GoogleDocsInterface::GetLastError(uint16_t* buffer, uint32_t maxLen) const {
    if (!buffer || maxLen == 0) return;
    // With no error recorded, the whole buffer of maxLen units is zeroed.
    if (m_lastError.empty()) {
        std::memset(buffer, 0, maxLen * sizeof(uint16_t));
        return;
    }
    copyToField(buffer, maxLen, m_lastError);
}

} // namespace nubridge
