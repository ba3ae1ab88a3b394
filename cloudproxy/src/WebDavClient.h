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

#include <string>
#include <vector>

namespace nubridge {

class WebDavClient : public DocumentsClient {
public:
    // Throws ServiceError when the address is not one the proxy may use.
    WebDavClient(const std::string& serviceUrl, const std::string& user, const std::string& password,
                 const std::string& caFile);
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

    struct Request;

private:
    long perform(Request& request);
    std::vector<DocEntry> propfind(const std::string& relative, bool folder, int depth);
    void moveTo(const DocEntry& entry, const std::string& destination);
    std::string addressOf(const std::string& resourceId, bool folder) const;

    void* m_curl = nullptr;
    std::string m_base;                      // scheme, authority and path, no trailing "/"
    std::vector<std::string> m_baseSegments; // decoded path segments of m_base
    std::string m_user;
    std::string m_password;
    std::string m_caFile;
};

} // namespace nubridge
