// What a hostile or broken server can make the WebDAV client do: answers of
// any size, listings without end in breadth, depth or time, and transfers
// that drip. Each bound fails with its own code and text.

#include "DavServer.h"
#include "WebDavClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
