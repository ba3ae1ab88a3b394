/*
 * Speaks WebDAV through libcurl to one service address. The constructor checks and splits that
 * address; every request then goes through perform on one reused curl handle, with the same TLS,
 * authentication, timeout and rate settings. propfind sends a PROPFIND, and parseMultistatus turns
 * the answer into DocEntry records whose resourceId is a path of percent-encoded segments below
 * the base. fetchAllEntries walks the folders breadth-first under limits of time, depth and count.
 * The other operations build addresses from such identifiers, or take an entry's selfAddress, and
 * turn an unexpected HTTP status into a ServiceError through throwStatus.
 */
#include "WebDavClient.h"

#include "DebugOutput.h"
#include "Text.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>

namespace nubridge {

namespace {

// The time allowed to set up a connection, in milliseconds, for every request.
constexpr long kConnectTimeoutMs = 15000;
// A listing request has a time limit of its own; transfers have none,
// but one that stays below the minimum rate of the limits fails.
constexpr long kListTimeoutMs = 20000;
// The buffer size libcurl uses for both receiving and sending.
constexpr long kTransferBlock = 32768;
// Of an error answer to a download, only this much of the body is kept, however large it is.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
constexpr const char* kUserAgent = "Ormund-Nubridge-1";

// Asks for exactly the four properties parseMultistatus reads: the folder marker, the entity tag,
// the length and the modification date.
const char* const kPropfindBody = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                  "<D:propfind xmlns:D=\"DAV:\"><D:prop>"
                                  "<D:resourcetype/><D:getetag/><D:getcontentlength/><D:getlastmodified/>"
                                  "</D:prop></D:propfind>";

// curl_global_init must run once, before any handle is made; call_once keeps this so when clients
// are built on several threads.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The unreserved characters of RFC 3986, the only bytes encodeSegment and isCanonicalResourceId
// let stand unescaped.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only called after isHex. OR-ing 0x20 lowers an upper-case letter, so 'B' and 'b' both give 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// One path segment; a segment of dots alone is escaped so that no URL
// normalisation can read it as a step up.
std::string encodeSegment(const std::string& segment) {
    static const char* hex = "0123456789ABCDEF";
    bool dotsOnly = segment.find_first_not_of('.') == std::string::npos;
    std::string out;
    for (unsigned char c : segment) {
        // Examples: ".." becomes %2E%2E while "a.b" keeps its dot, and a space becomes %20. Each
        // byte of a multi-byte UTF-8 character is escaped on its own.
        if (isUnreserved(c) && !(dotsOnly && c == '.')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string decodeSegment(const std::string& segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // A '%' is decoded only when two hex digits follow it and is kept literally otherwise. For
        // example, "a%2Fb" gives "a/b", while "a%2" stays as it is.
        if (segment[i] == '%' && i + 2 < segment.size() && isHex(segment[i + 1]) && isHex(segment[i + 2])) {
            out.push_back(static_cast<char>(hexValue(segment[i + 1]) * 16 + hexValue(segment[i + 2])));
            i += 2;
        } else {
            out.push_back(segment[i]);
        }
    }
    return out;
}

// Splits on '/', drops empty segments so that leading, trailing and doubled slashes make no
// difference, then decodes each segment. For example, "/dav/a%20b/" gives {"dav", "a b"}.
std::vector<std::string> decodedSegments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(decodeSegment(path.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// Re-encodes the first count segments and joins them with '/', with no slash at either end; count
// 0 gives an empty string.
std::string joinEncoded(const std::vector<std::string>& segments, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out.push_back('/');
        out += encodeSegment(segments[i]);
    }
    return out;
}

// Resource identifiers come back from callers; only the form this client
// makes is accepted, so none can step outside the service address.
bool isCanonicalResourceId(const std::string& id) {
    // Refused shapes are an empty string, a leading or trailing slash, and an empty segment. After
    // that, every byte must be unreserved, a slash, or part of a complete %XX escape.
    if (id.empty() || id.front() == '/' || id.back() == '/' || id.find("//") != std::string::npos) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        unsigned char c = id[i];
        if (c == '%') {
            if (i + 2 >= id.size() || !isHex(id[i + 1]) || !isHex(id[i + 2])) return false;
            i += 2;
        } else if (c != '/' && !isUnreserved(c)) {
            return false;
        }
    }
    // Checked on the decoded segments, so "%2E%2E" is refused just as ".." is; for example,
    // "a/../b" fails here.
    for (const auto& segment : decodedSegments(id))
        if (segment.find_first_not_of('.') == std::string::npos) return false;
    return true;
}

// Plain http is allowed only to these hosts: localhost, [::1], or any IPv4 address whose first
// byte is 127, such as 127.0.0.2.
bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
    return false;
}

// Reason phrases for a fixed set of statuses. Any other status gives an empty text, and the
// message then shows only the number.
std::string statusText(long status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 412:
        return "Precondition Failed";
    case 415:
        return "Unsupported Media Type";
    case 423:
        return "Locked";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 507:
        return "Insufficient Storage";
    default:
        return "";
    }
}

// For example, 404 to "GET /a" reads "The server answered 404 Not Found to GET /a". The flag of
// ServiceError is set only for 401.
[[noreturn]] void throwStatus(const std::string& what, long status) {
    std::string reason = statusText(status);
    std::string text =
        "The server answered " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + " to " + what;
    throw ServiceError(text, status == 401);
}

// Expects a weekday up to a comma, then the day, a three-letter month, the year and the time; any
// zone after the time is ignored. Text that does not match, or an unknown month, leaves entry
// unchanged, and the seconds are read but not stored.
void parseHttpDate(const std::string& text, DocEntry& entry) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[4] = {0};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%*[^,], %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6)
        return;
    for (int m = 0; m < 12; ++m) {
        if (std::strcmp(month, months[m]) == 0) {
            entry.year = year, entry.month = m + 1, entry.day = day, entry.hour = hour, entry.minute = minute;
            return;
        }
    }
}

// Compares by local name, so any namespace prefix, or none, matches; the namespace itself is not
// checked.
const char* localName(const pugi::xml_node& node) {
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// Returns the first child with that local name, or an empty node. pugixml's empty nodes test false
// and give empty text, so lookups can be chained without checks.
pugi::xml_node childNamed(const pugi::xml_node& node, const char* name) {
    for (auto child : node.children())
        if (std::strcmp(localName(child), name) == 0) return child;
    return {};
}

bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// If-Match compares strongly, so a weak tag (which Apache gives a file changed
// within the last second) never matches: the condition is left off for it.
void addIfMatch(std::vector<std::string>& headers, const std::string& etag) {
    // A control character such as a line break would end the header early, so such a tag is sent
    // without the condition.
    if (!etag.empty() && etag.rfind("W/", 0) != 0 && !hasControlCharacter(etag)) headers.push_back("If-Match: " + etag);
}

// The read callback for uploads: it returns what fread got, and a return of 0 tells libcurl the
// data has ended.
size_t readFromFile(char* buffer, size_t size, size_t count, void* stream) {
    return std::fread(buffer, size, count, static_cast<FILE*>(stream));
}

} // namespace

// Everything one request needs and produces. perform sets curl and afterwards reads failure and
// tooLarge, while writeResponse fills response or feeds sink.
struct WebDavClient::Request {
    std::string method;
    std::string url;
    std::string what; // for messages: the method and the resource, never the credentials
    std::vector<std::string> headers;
    std::string body;
    FILE* upload = nullptr;
    curl_off_t uploadSize = 0;
    // When set, the body of a 200 answer goes to this function instead of into response.
    const std::function<void(const char*, std::size_t)>* sink = nullptr;
    long timeoutMs = 0;
    std::size_t maxResponse = 0; // 0: no bound (answers to requests that send little)
    bool tooLarge = false;
    std::string response;
    std::exception_ptr failure;
    void* curl = nullptr;
};

namespace {

// With a sink, only the body of a 200 answer is passed on. An exception from the sink is stored
// and the transfer is stopped, so perform can rethrow it after libcurl has returned, rather than
// letting it cross the C callback. For any other status, at most kMaxErrorBody bytes of the body
// are kept. Without a sink, the body is collected, bounded by maxResponse when that is nonzero.
size_t writeResponse(char* data, size_t size, size_t count, void* userdata) {
    auto* request = static_cast<WebDavClient::Request*>(userdata);
    size_t bytes = size * count;
    if (request->sink) {
        long status = 0;
        curl_easy_getinfo(static_cast<CURL*>(request->curl), CURLINFO_RESPONSE_CODE, &status);
        if (status == 200) {
            try {
                (*request->sink)(data, bytes);
            } catch (...) {
                request->failure = std::current_exception();
                return 0;
            }
            return bytes;
        }
        if (request->response.size() < kMaxErrorBody)
            request->response.append(data, std::min(bytes, kMaxErrorBody - request->response.size()));
        return bytes;
    }
    // Returning fewer bytes than were given makes libcurl abort with a write error; tooLarge lets
    // perform report the actual cause.
    if (request->maxResponse && request->response.size() + bytes > request->maxResponse) {
        request->tooLarge = true;
        return 0; // ends the transfer
    }
    request->response.append(data, bytes);
    return bytes;
}

} // namespace

WebDavClient::WebDavClient(const std::string& serviceUrl, const std::string& user, const std::string& password,
                           const std::string& caFile, const WebDavLimits& limits)
    : m_user(user), m_password(password), m_caFile(caFile), m_limits(limits) {
    initCurlOnce();
    CURLU* url = curl_url();
    if (!url) throw std::bad_alloc();
    auto part = [url](CURLUPart which) {
        char* value = nullptr;
        std::string out;
        if (curl_url_get(url, which, &value, 0) == CURLUE_OK && value) out = value;
        curl_free(value);
        return out;
    };
    bool parsed = curl_url_set(url, CURLUPART_URL, serviceUrl.c_str(), 0) == CURLUE_OK;
    std::string scheme = parsed ? part(CURLUPART_SCHEME) : "";
    std::string host = parsed ? part(CURLUPART_HOST) : "";
    std::string port = parsed ? part(CURLUPART_PORT) : "";
    std::string path = parsed ? part(CURLUPART_PATH) : "";
    bool hasCredentials = parsed && (!part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty());
    curl_url_cleanup(url);

    if (!parsed || host.empty() || (scheme != "https" && scheme != "http"))
        throw ServiceError("The server address is not a valid https:// address");
    if (hasCredentials) throw ServiceError("The server address must not hold a user name or password");
    if (scheme == "http" && !isLoopbackHost(host))
        throw ServiceError("The server address must use https:// (plain http:// is only allowed to this computer)");
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    m_authority = host + (port.empty() ? "" : ":" + port);
    m_base = scheme + "://" + m_authority + path;
    m_baseSegments = decodedSegments(path);

    // The single handle for every request. perform resets it rather than making a new one, so
    // libcurl can keep its connections between requests.
    m_curl = curl_easy_init();
    if (!m_curl) throw std::bad_alloc();
}

WebDavClient::~WebDavClient() {
    curl_easy_cleanup(static_cast<CURL*>(m_curl));
    wipe(m_password);
}

long WebDavClient::perform(Request& r) {
    CURL* curl = static_cast<CURL*>(m_curl);
    // Reset first, so that no option of an earlier request, such as an upload or a custom method,
    // carries over.
    curl_easy_reset(curl);
    r.curl = curl;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& h : r.headers)
        headers = curl_slist_append(headers, h.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
#if LIBCURL_VERSION_NUM >= 0x075500
    // Newer libcurl takes the allowed protocols as a string. Either way, only http and https may
    // be used.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // Redirects are not followed, so no request, and no credentials with it, goes anywhere other
    // than the address built here; a 3xx answer comes back as an ordinary status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // Both the certificate chain and the host name are checked.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_caFile.empty()) {
        // An extra bundle, not a replacement: the system's authorities stay trusted.
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    // Basic authentication sends the password with every request, which is why plain http is
    // refused except to a loopback host.
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, m_user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, m_password.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Applies to every request, listings included. A request with no timeoutMs has no other bound
    // on its length.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, m_limits.minBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, m_limits.minRateSeconds);
    if (r.timeoutMs) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kTransferBlock);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeResponse);
    // writeResponse gets r back through this pointer, so r must outlive curl_easy_perform, as it
    // does here.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);

    // With CURLOPT_UPLOAD, HTTP sends a PUT, and r.method is then used only in messages. A body
    // set for other methods goes out through POSTFIELDS under the custom method.
    if (r.upload) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readFromFile);
        curl_easy_setopt(curl, CURLOPT_READDATA, r.upload);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, r.uploadSize);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBlock);
    } else if (r.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (!r.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        }
    }

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The error buffer and the header list are detached before the locals they point to go away,
    // since the handle outlives this call.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    // Causes are reported in a fixed order: the sink's own exception, then an over-long answer,
    // then a slow transfer, and only then libcurl's code. The first two also appear to libcurl as
    // a write error.
    if (r.failure) std::rethrow_exception(r.failure);
    if (r.tooLarge)
        throw ServiceError(WebDavLimits::kReplyTooLarge, "The server's answer to " + r.what + " is larger than " +
                                                             std::to_string(r.maxResponse) + " bytes");
    // When the request has no time limit of its own, a timeout is reported as a transfer that
    // stayed too slow.
    if (rc == CURLE_OPERATION_TIMEDOUT && !r.timeoutMs)
        throw ServiceError(WebDavLimits::kTransferTooSlow,
                           r.what + " failed: the transfer stayed below " + std::to_string(m_limits.minBytesPerSecond) +
                               " bytes a second for " + std::to_string(m_limits.minRateSeconds) + " seconds");
    const std::string reason = errorText[0] ? errorText : curl_easy_strerror(rc);
    // The handshake ends before any request goes out, the password with it.
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_ISSUER_ERROR || rc == CURLE_SSL_CACERT_BADFILE)
        throw ServiceError("The certificate of the server " + m_authority + " was not accepted: " + reason +
                           ". Nothing was sent to it.");
    if (rc == CURLE_SSL_CONNECT_ERROR)
        throw ServiceError("No secure connection could be made to the server " + m_authority + ": " + reason +
                           ". Nothing was sent to it.");
    if (rc != CURLE_OK) throw ServiceError(r.what + " failed: " + reason);
    // Any HTTP status comes back normally; the caller decides which ones count as success.
    return status;
}

// The empty identifier is the service root, always with a slash. Folders get a trailing slash too;
// for example, "a/b" as a folder gives m_base + "/a/b/".
std::string WebDavClient::addressOf(const std::string& resourceId, bool folder) const {
    if (resourceId.empty()) return m_base + "/";
    return m_base + "/" + resourceId + (folder ? "/" : "");
}

// Depth 0 asks about the resource itself, and Depth 1 about its direct children. Only 207 is
// accepted, and the reply is bounded by maxReplyBytes and kListTimeoutMs.
std::vector<DocEntry> WebDavClient::propfind(const std::string& relative, bool folder, int depth) {
    Request r;
    r.method = "PROPFIND";
    r.url = addressOf(relative, folder);
    r.what = "PROPFIND /" + relative;
    r.headers = {"Depth: " + std::to_string(depth), "Content-Type: application/xml; charset=utf-8"};
    r.body = kPropfindBody;
    r.timeoutMs = kListTimeoutMs;
    r.maxResponse = m_limits.maxReplyBytes;
    long status = perform(r);
    if (status != 207) throwStatus(r.what, status);
    return parseMultistatus(r.response, relative, depth, r.what);
}

std::vector<DocEntry> WebDavClient::parseMultistatus(const std::string& reply, const std::string& relative, int depth,
                                                     const std::string& what) const {
    pugi::xml_document doc;
    if (!doc.load_buffer(reply.data(), reply.size()))
        throw ServiceError("The server's answer to " + what + " is not valid XML");
    pugi::xml_node root = doc.document_element();
    if (std::strcmp(localName(root), "multistatus") != 0)
        throw ServiceError("The server's answer to " + what + " is not a WebDAV multistatus");

    std::vector<std::string> requested = decodedSegments(relative);
    std::vector<DocEntry> out;
    for (auto response : root.children()) {
        if (std::strcmp(localName(response), "response") != 0) continue;
        std::string href = childNamed(response, "href").text().get();
        // Only the path of an absolute address counts: every request goes to
        // the service address, whatever host an answer names.
        if (auto scheme = href.find("://"); scheme != std::string::npos && scheme < href.find('/')) {
            auto slash = href.find('/', scheme + 3);
            href = slash == std::string::npos ? "/" : href.substr(slash);
        }
        // Query and fragment are cut off before the path is split.
        href = href.substr(0, href.find_first_of("?#"));
        std::vector<std::string> segments = decodedSegments(href);
        // The href must begin with the base path's segments. They are compared after decoding, so
        // "a%20b" and "a b" are equal. Entries outside the base are skipped, not reported.
        if (segments.size() < m_baseSegments.size() ||
            !std::equal(m_baseSegments.begin(), m_baseSegments.end(), segments.begin())) {
            debugMessage("Ignoring an entry outside the service address in the answer to " + what);
            continue;
        }
        segments.erase(segments.begin(), segments.begin() + static_cast<long>(m_baseSegments.size()));
        // Depth 0 keeps only the requested resource and Depth 1 only its direct children; the
        // folder itself, which a Depth 1 answer also lists, is dropped.
        bool self = segments == requested;
        bool child =
            segments.size() == requested.size() + 1 && std::equal(requested.begin(), requested.end(), segments.begin());
        if (!(depth == 0 ? self : child)) continue;

        DocEntry entry;
        for (auto propstat : response.children()) {
            if (std::strcmp(localName(propstat), "propstat") != 0) continue;
            std::string propStatus = childNamed(propstat, "status").text().get();
            // A propstat whose status is not 200 is skipped; one with no status at all is read.
            if (!propStatus.empty() && propStatus.find(" 200") == std::string::npos) continue;
            pugi::xml_node prop = childNamed(propstat, "prop");
            if (childNamed(childNamed(prop, "resourcetype"), "collection")) entry.isFolder = true;
            if (auto etag = childNamed(prop, "getetag")) {
                entry.etag = etag.text().get();
                // The tag goes back into a request header.
                if (hasControlCharacter(entry.etag)) entry.etag.clear();
            }
            if (auto length = childNamed(prop, "getcontentlength")) {
                const char* text = length.text().get();
                char* end = nullptr;
                errno = 0;
                // The length counts only if the whole text, apart from blanks, is a non-negative
                // number in range. For example, " 12 " gives 12, while "12kB" or "-1" give
                // sizeListed false and 0 bytes.
                const long long bytes = std::strtoll(text, &end, 10);
                while (end && std::isspace(static_cast<unsigned char>(*end))) ++end;
                entry.sizeListed = end != text && *end == '\0' && errno == 0 && bytes >= 0;
                entry.bytesUsed = entry.sizeListed ? bytes : 0;
            }
            if (auto modified = childNamed(prop, "getlastmodified")) parseHttpDate(modified.text().get(), entry);
        }
        // No segments left means the service root itself: a folder with empty title and
        // resourceId.
        if (segments.empty()) {
            entry.isFolder = true;
        } else {
            entry.title = segments.back();
            // resourceId is re-encoded from the decoded segments, so it has the form encodeSegment
            // makes, whatever escapes the server used.
            entry.resourceId = joinEncoded(segments, segments.size());
            // A top-level entry records no parent, and rename then falls back to the base.
            if (segments.size() > 1)
                entry.parents.push_back(addressOf(joinEncoded(segments, segments.size() - 1), true));
        }
        if (entry.isFolder) entry.bytesUsed = 0, entry.sizeListed = false;
        entry.selfAddress = addressOf(entry.resourceId, entry.isFolder);
        out.push_back(std::move(entry));
    }
    return out;
}

void WebDavClient::checkCredentials() {
    // A Depth 0 PROPFIND on the root. Any failure, a 401 included, comes out as the ServiceError
    // of propfind.
    propfind("", true, 0);
}

// Walks breadth-first, with one Depth 1 PROPFIND per folder. The deadline is checked only before
// each request, so the last request can run past it by up to kListTimeoutMs.
std::vector<DocEntry> WebDavClient::fetchAllEntries() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limits.listingDeadlineMs);
    std::vector<DocEntry> all;
    // Each folder with its depth below the root.
    std::deque<std::pair<std::string, int>> folders{{"", 0}};
    while (!folders.empty()) {
        auto [folder, depth] = std::move(folders.front());
        folders.pop_front();
        if (std::chrono::steady_clock::now() > deadline)
            throw ServiceError(WebDavLimits::kListingTooLong,
                               "The listing of the documents took longer than " +
                                   std::to_string(m_limits.listingDeadlineMs / 1000) + " seconds");
        for (auto& entry : propfind(folder, true, 1)) {
            if (entry.isFolder) {
                // The root is depth 0. With maxDepth 2, a folder "a/b/c" throws as soon as it
                // appears in the listing of "a/b", even if it is empty.
                if (depth + 1 > m_limits.maxDepth)
                    throw ServiceError(WebDavLimits::kTooDeep, "The folders of the documents are nested more than " +
                                                                   std::to_string(m_limits.maxDepth) + " levels deep");
                folders.emplace_back(entry.resourceId, depth + 1);
            }
            // Files and folders count alike, and the check comes before the push, so exactly
            // maxEntries entries are allowed.
            if (all.size() >= m_limits.maxEntries)
                throw ServiceError(WebDavLimits::kTooManyEntries, "The documents hold more than " +
                                                                      std::to_string(m_limits.maxEntries) + " entries");
            all.push_back(std::move(entry));
        }
    }
    return all;
}

// The parent comes from the caller and goes into the address as it stands, so it is checked; the
// title is always encoded. After a 201, the folder is listed again so the returned entry carries
// the server's own properties.
DocEntry WebDavClient::createFolder(const std::string& parentResourceId, const std::string& title) {
    if (!parentResourceId.empty() && !isCanonicalResourceId(parentResourceId))
        throw ServiceError("Not a folder of this service: " + parentResourceId);
    std::string id = (parentResourceId.empty() ? "" : parentResourceId + "/") + encodeSegment(title);
    Request r;
    r.method = "MKCOL";
    r.url = addressOf(id, true);
    r.what = "MKCOL /" + id;
    long status = perform(r);
    if (status != 201) throwStatus(r.what, status);
    auto created = propfind(id, true, 0);
    if (created.empty()) throw ServiceError("The server did not list the new folder /" + id);
    return created.front();
}

void WebDavClient::moveTo(const DocEntry& entry, const std::string& destination) {
    // A move onto its own address sends no request. Overwrite: F makes the server refuse an
    // existing target rather than replace it, and both 201 and 204 count as success.
    if (destination == entry.selfAddress) return;
    Request r;
    r.method = "MOVE";
    r.url = entry.selfAddress;
    r.what = "MOVE /" + entry.resourceId;
    r.headers = {"Destination: " + destination, "Overwrite: F"};
    long status = perform(r);
    if (status != 201 && status != 204) throwStatus(r.what, status);
}

void WebDavClient::rename(const DocEntry& entry, const std::string& newTitle) {
    // The new name stays in the same parent, and a folder keeps its trailing slash.
    std::string parent = entry.parents.empty() ? m_base + "/" : entry.parents.front();
    moveTo(entry, parent + encodeSegment(newTitle) + (entry.isFolder ? "/" : ""));
}

void WebDavClient::moveInto(const DocEntry& entry, const DocEntry& folder) {
    moveTo(entry, folder.selfAddress + encodeSegment(entry.title) + (entry.isFolder ? "/" : ""));
}

void WebDavClient::moveToRoot(const DocEntry& entry) {
    moveTo(entry, m_base + "/" + encodeSegment(entry.title) + (entry.isFolder ? "/" : ""));
}

void WebDavClient::remove(const DocEntry& entry) {
    Request r;
    r.method = "DELETE";
    r.url = entry.selfAddress;
    r.what = "DELETE /" + entry.resourceId;
    // With a strong tag, the delete succeeds only if the resource is still the version that was
    // listed; without one, it is unconditional.
    addIfMatch(r.headers, entry.etag);
    long status = perform(r);
    if (status != 200 && status != 202 && status != 204) throwStatus(r.what, status);
}

void WebDavClient::removeAt(const std::string& resourceId, const std::string& etag) {
    // For example, "/a" or "a/%2E%2E" are refused here before any request is sent.
    if (!isCanonicalResourceId(resourceId)) throw ServiceError("Not a document of this service: " + resourceId);
    DocEntry entry;
    entry.resourceId = resourceId;
    entry.selfAddress = addressOf(resourceId, false);
    entry.etag = etag;
    remove(entry);
}

void WebDavClient::download(const DocEntry& entry, const std::function<void(const char*, std::size_t)>& sink) {
    Request r;
    r.method = "GET";
    r.url = entry.selfAddress;
    r.what = "GET /" + entry.resourceId;
    // The body is streamed to sink as it arrives. An error page never reaches it, and an exception
    // from the sink stops the download and comes out of perform.
    r.sink = &sink;
    long status = perform(r);
    if (status != 200) throwStatus(r.what, status);
}

// Builds the same form of identifier as createFolder; an empty folder means the root.
std::string WebDavClient::resourceIdFor(const std::string& folderResourceId, const std::string& title) const {
    return (folderResourceId.empty() ? "" : folderResourceId + "/") + encodeSegment(title);
}

long WebDavClient::upload(const std::string& folderResourceId, const std::string& localFile, const std::string& title,
                          const std::string& contentType, const std::string& ifMatch) {
    if (!folderResourceId.empty() && !isCanonicalResourceId(folderResourceId))
        throw ServiceError("Not a folder of this service: " + folderResourceId);
    // The "e" mode opens the file close-on-exec.
    FILE* file = std::fopen(localFile.c_str(), "rbe");
    if (!file) throw ServiceError("Could not open " + localFile + ": " + std::strerror(errno));
    struct stat info {};
    // Only regular files are sent, and the size from fstat is the length announced to the server.
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(file);
        throw ServiceError("Not a regular file: " + localFile);
    }
    std::string id = resourceIdFor(folderResourceId, title);
    Request r;
    r.method = "PUT";
    r.url = addressOf(id, false);
    r.what = "PUT /" + id;
    r.headers = {"Content-Type: " + contentType};
    addIfMatch(r.headers, ifMatch);
    r.upload = file;
    r.uploadSize = info.st_size;
    long status = 0;
    // The file is closed on every path, including when perform throws partway through the upload.
    try {
        status = perform(r);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    // A read error is checked only after perform returns, since readFromFile reports it to libcurl
    // only as data that has ended early.
    bool readFailed = std::ferror(file);
    std::fclose(file);
    if (readFailed) throw ServiceError("Could not read " + localFile);
    // WebDAV answers 204 when the upload replaced a file: stored all the same.
    return status == 204 ? 200 : status;
}

} // namespace nubridge
