// The documents service over WebDAV (RFC 4918) with libcurl: listing is
// PROPFIND with Depth 1 folder by folder, folders are collections, a rename or
// a move is MOVE, an upload PUT, a download a streamed GET. The resource
// identifier of an entry is its percent-encoded path below the service
// address, so the entry's own address is the service address, "/" and it.
//
// Certificates are always verified (NUBRIDGE_CA_FILE may add a CA bundle for
// self-hosted servers); plain http is accepted only to loopback addresses,
// because the password travels with every request. Redirects are not
// followed, for the same reason. One object per thread.
#pragma once

#include "DocumentsClient.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nubridge {

// What a server may make the client do. A listing is bounded in the size of
// each answer, in the number of entries and levels of folders, and in time;
// a transfer fails when it stays below the minimum rate for the window.
// Each bound that is hit fails with its own code and text.
struct WebDavLimits {
    static constexpr uint32_t kReplyTooLarge = 223;    // the size of a file exceeds the limit
    static constexpr uint32_t kTooManyEntries = 1450;  // not enough resources for the service
    static constexpr uint32_t kTooDeep = 1921;         // the name cannot be resolved
    static constexpr uint32_t kListingTooLong = 1460;  // the timeout period expired
    // A transfer that stalls or drips fails as a cut connection does.
    static constexpr uint32_t kTransferTooSlow = ServiceError::kServiceFailure;

    std::size_t maxReplyBytes = 32u << 20;
    std::size_t maxEntries = 500000;
    int maxDepth = 100;
    long listingDeadlineMs = 10 * 60 * 1000;
    long minBytesPerSecond = 512;
    long minRateSeconds = 30;
};

class WebDavClient : public DocumentsClient {
public:
    // Throws ServiceError when the address is not one the proxy may use.
    WebDavClient(const std::string& serviceUrl, const std::string& user, const std::string& password,
                 const std::string& caFile, const WebDavLimits& limits = {});
    ~WebDavClient() override;
    WebDavClient(const WebDavClient&) = delete;
    WebDavClient& operator=(const WebDavClient&) = delete;

    void checkCredentials() override;
    std::vector<DocEntry> fetchAllEntries() override;
    DocEntry createFolder(const std::string& parentResourceId, const std::string& title) override;
    void rename(const DocEntry& entry, const std::string& newTitle) override;
    void remove(const DocEntry& entry) override;
    void removeAt(const std::string& resourceId, const std::string& etag) override;
    void download(const DocEntry& entry, const std::function<void(const char*, std::size_t)>& sink) override;
    void moveInto(const DocEntry& entry, const DocEntry& folder) override;
    void moveToRoot(const DocEntry& entry) override;
    std::string resourceIdFor(const std::string& folderResourceId, const std::string& title) const override;
    long upload(const std::string& folderResourceId, const std::string& localFile, const std::string& title,
                const std::string& contentType, const std::string& ifMatch) override;

    // The entries of a PROPFIND answer (a multistatus) to a request for
    // `relative` with the given depth: the folder itself for depth 0, its
    // children for depth 1; entries outside the service address are dropped.
    // Throws ServiceError when the answer is not a multistatus. `what` names
    // the request in messages.
    std::vector<DocEntry> parseMultistatus(const std::string& reply, const std::string& relative, int depth,
                                           const std::string& what) const;

    struct Request;

private:
    long perform(Request& request);
    std::vector<DocEntry> propfind(const std::string& relative, bool folder, int depth);
    void moveTo(const DocEntry& entry, const std::string& destination);
    std::string addressOf(const std::string& resourceId, bool folder) const;

    void* m_curl = nullptr;
    std::string m_base;                      // scheme, authority and path, no trailing "/"
    std::string m_authority;                 // host and port, for messages
    std::vector<std::string> m_baseSegments; // decoded path segments of m_base
    std::string m_user;
    std::string m_password;
    std::string m_caFile;
    WebDavLimits m_limits;
};

} // namespace nubridge
