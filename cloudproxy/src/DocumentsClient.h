// The seam between the document-list logic and a documents service. The
// logic (GoogleDocsInterface) asks only for what is declared here; each
// service (WebDAV today) implements it, so another one can be added without
// touching the list, the queue or the result codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nubridge {

// One entry of the account as the service lists it. Texts are UTF-8 as the
// service sent them; the title is untrusted.
struct DocEntry {
    std::string title;
    bool isFolder = false;
    std::vector<std::string> parents; // the parents' self addresses; empty at the root level
    std::string selfAddress;
    std::string resourceId;
    std::string etag;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    int64_t bytesUsed = 0;
    bool sizeListed = false; // the service gave the size of the file
};

// A failure reported by the service, the network or local file access. Its
// text is shown to the user and never holds credentials.
class ServiceError : public std::runtime_error {
public:
    // The code the flat interface returns for most failures.
    static constexpr uint32_t kServiceFailure = 22;

    explicit ServiceError(const std::string& message, bool authentication = false)
        : std::runtime_error(message), m_authentication(authentication) {}
    ServiceError(uint32_t code, const std::string& message) : std::runtime_error(message), m_code(code) {}
    bool isAuthentication() const { return m_authentication; }
    uint32_t code() const { return m_code; }

private:
    bool m_authentication = false;
    uint32_t m_code = kServiceFailure;
};

class DocumentsClient {
public:
    virtual ~DocumentsClient() = default;

    // The smallest query the service answers; throws ServiceError with
    // isAuthentication() when the credentials are refused.
    virtual void checkCredentials() = 0;
    // Every entry of the account, documents and folders.
    virtual std::vector<DocEntry> fetchAllEntries() = 0;
    // An empty parent resource identifier is the account's root.
    virtual DocEntry createFolder(const std::string& parentResourceId, const std::string& title) = 0;
    virtual void rename(const DocEntry& entry, const std::string& newTitle) = 0;
    virtual void remove(const DocEntry& entry) = 0;
    // Deletes by address alone; an empty tag deletes unconditionally.
    virtual void removeAt(const std::string& resourceId, const std::string& etag) = 0;
    // Hands the content over in blocks as it arrives.
    virtual void download(const DocEntry& entry, const std::function<void(const char*, std::size_t)>& sink) = 0;
    virtual void moveInto(const DocEntry& entry, const DocEntry& folder) = 0;
    virtual void moveToRoot(const DocEntry& entry) = 0;
    // The resource identifier a file uploaded into that folder under that
    // title gets, or an empty string when the service gives a new one each time.
    virtual std::string resourceIdFor(const std::string& folderResourceId, const std::string& title) const = 0;
    // Returns the service's HTTP status; 200 and 201 mean stored. A non-empty
    // tag makes the upload overwrite only the version that tag names.
    virtual long upload(const std::string& folderResourceId, const std::string& localFile, const std::string& title,
                        const std::string& contentType, const std::string& ifMatch) = 0;
};

using ClientFactory =
    std::function<std::unique_ptr<DocumentsClient>(const std::string& user, const std::string& password)>;

} // namespace nubridge
