// The object behind a proxy handle. It signs in to the documents service,
// keeps the account's entries as a depth-first list of path-named records
// ("\Folder\Sub\file"), and runs the queued deletions, folder creations,
// downloads, uploads and moves, resolving every path through that list.
//
// Results are operating-system error codes: 2 for a path that is not in the
// list or no longer on the service, 22 for a failure the service, the network
// or a local file reported (its text becomes the last error), 1223 when the
// progress sink stops a move, 1326 for a refused sign-in and for any other
// exception. Titles the service sends are untrusted: an entry whose title
// could not stand as one component of a path, here or on the local disk, is
// left out of the list together with everything below it.
//
// One thread at a time; no locks. Progress notes go synchronously to the
// caller's sink, which answers 1 to go on.
#pragma once

#include "DocumentsClient.h"
#include "nubridge.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nubridge {

class GoogleDocsInterface {
public:
    explicit GoogleDocsInterface(ClientFactory factory);
    ~GoogleDocsInterface();
    GoogleDocsInterface(const GoogleDocsInterface&) = delete;
    GoogleDocsInterface& operator=(const GoogleDocsInterface&) = delete;

    uint32_t Login(const std::u16string& user, const std::u16string& password);
    uint32_t GetDocumentList();
    uint32_t GetDocumentCount() const;
    uint32_t GetDocument(uint32_t index, _GDataDocumentInfo* info) const;
    uint32_t GetDocumentByName(const std::u16string& path, _GDataDocumentInfo* info) const;
    bool FolderExists(const std::u16string& path) const;

    void ClearFileOpQueue();
    void QueueFileForDeletion(const std::u16string& document);
    uint32_t DeleteDocuments();
    uint32_t RenameDocument(const std::u16string& oldPath, const std::u16string& newTitle);
    uint32_t CreateFolder(const std::u16string& parent, const std::u16string& name);
    void QueueFolderForCreation(const std::u16string& parent, const std::u16string& name);
    uint32_t CreateFolders();
    void QueueFileForDownload(const std::u16string& document, const std::u16string& targetFile);
    uint32_t DownloadFiles(GDataProgressSink* owner, uint32_t message, bool cut);
    void QueueFileForUpload(const std::u16string& sourceFile, const std::u16string& targetFolder,
                            const std::u16string* replacedResourceId);
    uint32_t UploadFiles(GDataProgressSink* owner, uint32_t message);
    void QueueFileForMove(const std::u16string& document, const std::u16string& targetFolder);
    uint32_t MoveFiles(GDataProgressSink* owner, uint32_t message, bool cut);
    void GetLastError(uint16_t* buffer, uint32_t maxLen) const;

    // A download never writes more than the service listed for the file;
    // for a file listed without a size, no more than this.
    void SetUnlistedDownloadLimit(uint64_t bytes) { m_unlistedLimit = bytes; }
    static constexpr uint64_t kDefaultUnlistedLimit = uint64_t(16) << 30;
    // Bytes free for the file open at a descriptor (statvfs); tests put a
    // disk of their own making in its place.
    using FreeSpaceProbe = std::function<uint64_t(int fd)>;
    void SetFreeSpaceProbe(FreeSpaceProbe probe) { m_freeSpace = std::move(probe); }

private:
    struct Found {
        const DocEntry* entry;
        std::size_t index;
    };
    // The record is what the caller sees; a local path may be longer than
    // its field holds, so the whole path is kept beside it and used.
    struct QueuedOperation {
        _GDataDocumentInfo record;
        std::u16string localFile;
    };

    DocumentsClient& GetDocumentsService();
    std::vector<DocEntry> GetGoogleDocsFromServer();
    void CreateDocumentList(const std::vector<DocEntry>& entries);
    void ProcessRootFolder(const std::vector<DocEntry>& entries, std::vector<_GDataDocumentInfo>& list);
    void ProcessSubFolder(const std::vector<DocEntry>& entries, const DocEntry& folder, const std::u16string& prefix,
                          std::vector<_GDataDocumentInfo>& list, std::unordered_set<std::string>& onPath);
    void AddDocument(std::vector<_GDataDocumentInfo>& list, const std::u16string& path, const DocEntry& entry);
    std::optional<Found> FindDocument(const std::vector<DocEntry>& entries, const std::u16string& path) const;
    const _GDataDocumentInfo* FirstRecordNamed(const std::u16string& path) const;
    void DebugMessage(const std::string& line) const;

    template <class Work> uint32_t guarded(const char* operation, Work&& work);
    uint32_t fail(uint32_t code, const std::u16string& text);
    static bool notify(GDataProgressSink* owner, uint32_t message, uintptr_t kind, uintptr_t value);
    void queue(const std::u16string& path, const std::u16string& target, uint32_t flags = 0,
               const std::u16string& resourceId = {}, const std::u16string& localFile = {});

    ClientFactory m_factory;
    std::u16string m_user;
    std::u16string m_password;
    std::u16string m_lastError;
    std::vector<_GDataDocumentInfo> m_documents;
    std::vector<QueuedOperation> m_queue;
    std::unique_ptr<DocumentsClient> m_client;
    uint64_t m_unlistedLimit = kDefaultUnlistedLimit;
    FreeSpaceProbe m_freeSpace;
    // Children of each folder by self address, in the service's order; built
    // for one list at a time so that large accounts list in linear time.
    std::unordered_map<std::string, std::vector<std::size_t>> m_children;
};

} // namespace nubridge
