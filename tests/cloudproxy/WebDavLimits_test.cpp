// What a hostile or broken server can make the WebDAV client do: answers of
// any size, listings without end in breadth, depth or time, and transfers
// that drip. Each bound fails with its own code and text.

#include "DavServer.h"
#include "GoogleDocsInterface.h"
#include "WebDavClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using davtest::ScriptedServer;
using nubridge::ServiceError;
using nubridge::WebDavClient;
using nubridge::WebDavLimits;

const std::string kHead = "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n";

std::string Entry(const std::string& href, bool folder) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
           (folder ? "<d:collection/>" : "") + "</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status>" +
           "</d:propstat></d:response>";
}

std::string Listing(const std::string& entries) {
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + entries + "</d:multistatus>";
}

// The folder a PROPFIND asks for, as its address path ("/" for the root).
std::string FolderOf(const std::string& requestLine) {
    const auto start = requestLine.find(' ') + 1;
    return requestLine.substr(start, requestLine.rfind(' ') - start);
}

// Runs the listing; returns the failure's code and text (0 when it ends).
std::pair<uint32_t, std::string> List(const ScriptedServer& server, const WebDavLimits& limits) {
    WebDavClient client(server.url(), "user", "password", "", limits);
    try {
        client.fetchAllEntries();
    } catch (const ServiceError& e) {
        return {e.code(), e.what()};
    }
    return {0, {}};
}

TEST(WebDavLimits, ListingsAreBoundedInSizeEntriesDepthAndTime) {
    // One huge answer.
    ScriptedServer huge([](const std::string&) {
        std::string entries = Entry("/", true);
        for (int i = 0; entries.size() < 300000; ++i) entries += Entry("/file" + std::to_string(i), false);
        return ScriptedServer::Answer{kHead, Listing(entries)};
    });
    WebDavLimits limits;
    limits.maxReplyBytes = 100000;
    auto [code, text] = List(huge, limits);
    EXPECT_EQ(code, WebDavLimits::kReplyTooLarge);
    EXPECT_NE(text.find("larger than 100000 bytes"), std::string::npos) << text;

    // Many entries over many small answers.
    ScriptedServer wide([](const std::string& line) {
        const std::string folder = FolderOf(line);
        std::string entries = Entry(folder, true);
        for (int i = 0; i < 30; ++i) entries += Entry(folder + "f" + std::to_string(i), false);
        entries += Entry(folder + "sub/", true);
        return ScriptedServer::Answer{kHead, Listing(entries)};
    });
    limits = {};
    limits.maxEntries = 100;
    std::tie(code, text) = List(wide, limits);
    EXPECT_EQ(code, WebDavLimits::kTooManyEntries);
    EXPECT_NE(text.find("more than 100 entries"), std::string::npos) << text;

    // A tree without end: every folder holds one more.
    ScriptedServer deep([](const std::string& line) {
        const std::string folder = FolderOf(line);
        return ScriptedServer::Answer{kHead, Listing(Entry(folder, true) + Entry(folder + "d/", true))};
    });
    limits = {};
    limits.maxDepth = 20;
    std::tie(code, text) = List(deep, limits);
    EXPECT_EQ(code, WebDavLimits::kTooDeep);
    EXPECT_NE(text.find("more than 20 levels"), std::string::npos) << text;

    // The same tree within the depth bound, but past the listing's deadline.
    limits = {};
    limits.maxDepth = 1000000;
    limits.listingDeadlineMs = 1000;
    const auto started = std::chrono::steady_clock::now();
    std::tie(code, text) = List(deep, limits);
    EXPECT_EQ(code, WebDavLimits::kListingTooLong);
    EXPECT_NE(text.find("took longer than 1 seconds"), std::string::npos) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A download that keeps coming, two bytes a second, fails at the minimum rate.
TEST(WebDavLimits, ADrippingDownloadFailsAtTheMinimumRate) {
    ScriptedServer drip([](const std::string& line) {
        if (line.rfind("GET ", 0) == 0) {
            ScriptedServer::Answer answer{"HTTP/1.1 200 OK\r\n", "d", true, 1000000};
            answer.dripIntervalMs = 500;
            return answer;
        }
        return ScriptedServer::Answer{kHead, Listing(Entry("/", true) + Entry("/drip.bin", false))};
    });
    WebDavLimits limits;
    limits.minRateSeconds = 3;
    WebDavClient client(drip.url(), "user", "password", "", limits);
    nubridge::DocEntry entry;
    for (auto& e : client.fetchAllEntries())
        if (e.title == "drip.bin") entry = e;
    ASSERT_EQ(entry.title, "drip.bin");
    std::size_t received = 0;
    const auto started = std::chrono::steady_clock::now();
    try {
        client.download(entry, [&](const char*, std::size_t n) { received += n; });
        ADD_FAILURE() << "the download ended";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), WebDavLimits::kTransferTooSlow);
        EXPECT_NE(std::string(e.what()).find("stayed below 512 bytes a second for 3 seconds"), std::string::npos)
            << e.what();
    }
    EXPECT_GT(received, 1u) << "the server did send";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

} // namespace

namespace {

using nubridge::GoogleDocsInterface;

std::string FileEntry(const std::string& href, const std::string& length) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype/>" +
           (length.empty() ? "" : "<d:getcontentlength>" + length + "</d:getcontentlength>") +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// A folder of the test's own to download into; says what is in it.
struct TargetFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("nubridge-bound-" + std::to_string(getpid()));
    TargetFolder() { std::filesystem::create_directories(path); }
    ~TargetFolder() { std::filesystem::remove_all(path); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename());
        return out;
    }
};

std::u16string U16(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

struct DownloadResult {
    uint32_t code = 0;
    std::string text;
};

DownloadResult Download(GoogleDocsInterface& proxy, const std::string& document, const std::string& target) {
    DownloadResult r;
    r.code = proxy.GetDocumentList();
    if (r.code == 0) {
        proxy.ClearFileOpQueue();
        proxy.QueueFileForDownload(U16(document), U16(target));
        r.code = proxy.DownloadFiles(nullptr, 0, false);
    }
    std::vector<uint16_t> text(1024, 0);
    proxy.GetLastError(text.data(), uint32_t(text.size()));
    for (uint16_t c : text) {
        if (!c) break;
        r.text.push_back(char(c));
    }
    return r;
}

GoogleDocsInterface ProxyOf(const ScriptedServer& server) {
    return GoogleDocsInterface([url = server.url()](const std::string& user, const std::string& password) {
        return std::make_unique<WebDavClient>(url, user, password, "");
    });
}

} // namespace

// A server that answers a download with more than it listed, or without
// end, fills no disk: the download stops at the listed size (or, listed
// without one, at the limit for that), or before it starts when the disk
// cannot hold the listed size; no file is left behind.
TEST(DownloadBounds, AServerNeverWritesMoreThanItListedOrTheDiskHolds) {
    struct Case {
        const char* what;
        std::string length; // as the listing gives it; empty: none
        ScriptedServer::Answer get;
        uint32_t code;
        std::string text;
        bool getSent;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<Case> cases = {
        {"300 MB for 15 listed bytes", "15", {ok, "", false, 0, 0, 300u << 20, false}, 223,
         "The server sent more than the 15 bytes it listed for \\a.txt", true},
        {"a chunked answer without end", "", {ok, "", false, 0, 0, 0, true}, 223,
         "The server sent more than 1048576 bytes for \\a.txt, which it listed without a size", true},
        {"more than the disk holds", "1000000000000000000", {ok, "", false, 0, 0, 300u << 20, false}, 112,
         "There is not enough space on the disk for \\a.txt: 1000000000000000000 more bytes are needed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server([&](const std::string& line) {
            if (line.rfind("GET ", 0) == 0) return c.get;
            return ScriptedServer::Answer{kHead, Listing(Entry("/", true) + FileEntry("/a.txt", c.length))};
        });
        TargetFolder folder;
        GoogleDocsInterface proxy = ProxyOf(server);
        ASSERT_EQ(proxy.Login(u"user", u"password"), 0u);
        proxy.SetUnlistedDownloadLimit(1u << 20);
        const DownloadResult r = Download(proxy, "\\a.txt", (folder.path / "a.txt").string());
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << r.text;
        EXPECT_EQ(folder.names(), std::vector<std::string>{});
        const auto requests = server.requests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& l) { return l.rfind("GET ", 0) == 0; }),
                  c.getSent ? 1 : 0);
    }
}

// The disk fills while a file listed without a size comes in (another
// program writes too): the download stops while some space is left.
TEST(DownloadBounds, AnUnlistedDownloadStopsBeforeTheDiskIsFull) {
    ScriptedServer server([&](const std::string& line) {
        if (line.rfind("GET ", 0) == 0) return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\n", "", false, 0, 0, 0, true};
        return ScriptedServer::Answer{kHead, Listing(Entry("/", true) + FileEntry("/a.txt", ""))};
    });
    TargetFolder folder;
    GoogleDocsInterface proxy = ProxyOf(server);
    ASSERT_EQ(proxy.Login(u"user", u"password"), 0u);
    int looks = 0;
    // Free space shrinks by 8 MiB every time it is looked at.
    proxy.SetFreeSpaceProbe([&](int fd) {
        EXPECT_GE(fd, 0);
        return (uint64_t(64) << 20) - (uint64_t(8) << 20) * uint64_t(looks++);
    });
    const DownloadResult r = Download(proxy, "\\a.txt", (folder.path / "a.txt").string());
    EXPECT_EQ(r.code, 112u);
    EXPECT_EQ(r.text.rfind("The disk is nearly full; the download of \\a.txt stopped", 0), 0u) << r.text;
    EXPECT_EQ(looks, 8); // 64 MiB, 56, ... 16 go on; 8 MiB stops it
    EXPECT_EQ(folder.names(), std::vector<std::string>{});
}
