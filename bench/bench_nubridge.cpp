// Times what the proxy does in memory for a large account: building the
// depth-first document list from the service's flat list of entries, and
// resolving paths through it (every queued operation does one such lookup).
// The service is an in-process double, so only the proxy's own work is timed.
//
// usage: bench_nubridge [entries = 100000] [rounds = 5]

#include "GoogleDocsInterface.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace nubridge;

namespace {

// 100 files to a folder, 10 folders to a folder.
std::vector<DocEntry> account(std::size_t count) {
    // Each pass of the outer loop fills one parent with up to 110 entries: 100 documents, then 10
    // folders. The empty string in `folders` stands for the root, so the first 110 entries get no
    // parent.
    std::vector<DocEntry> entries;
    std::vector<std::string> folders{""};
    std::size_t nextFolder = 0;
    while (entries.size() < count) {
        // The index only grows, and each full pass adds 10 folders, so it does not wrap. For
        // example, the second pass takes `folders[1]`, which is the selfAddress of entry 100 (the
        // first folder made), and gives it entries 110 to 219.
        std::string parent = folders[nextFolder++ % folders.size()];
        for (int i = 0; i < 110 && entries.size() < count; ++i) {
            DocEntry e;
            e.isFolder = i >= 100;
            // Every title, for folders too, ends in ".dvx", and the entry's position makes it
            // unique, e.g. "document 0.dvx" and "folder 100.dvx".
            e.title = (e.isFolder ? "folder " : "document ") + std::to_string(entries.size()) + ".dvx";
            e.resourceId = "id" + std::to_string(entries.size());
            e.selfAddress = "self:" + e.resourceId;
            e.etag = "\"" + e.resourceId + "\"";
            if (!parent.empty()) e.parents.push_back(parent);
            e.bytesUsed = 4096;
            if (e.isFolder) folders.push_back(e.selfAddress);
            entries.push_back(std::move(e));
        }
    }
    return entries;
}

// A service double: each listing hands back a full copy of the prepared entries, every change does
// nothing, and upload answers 201.
class Service : public DocumentsClient {
public:
    explicit Service(const std::vector<DocEntry>& entries) : m_entries(entries) {}
    void checkCredentials() override {}
    std::vector<DocEntry> fetchAllEntries() override { return m_entries; }
    DocEntry createFolder(const std::string&, const std::string&) override { return {}; }
    void rename(const DocEntry&, const std::string&) override {}
    void remove(const DocEntry&) override {}
    void removeAt(const std::string&, const std::string&) override {}
    void download(const DocEntry&, const std::function<void(const char*, std::size_t)>&) override {}
    void moveInto(const DocEntry&, const DocEntry&) override {}
    void moveToRoot(const DocEntry&) override {}
    std::string resourceIdFor(const std::string&, const std::string&) const override { return {}; }
    long upload(const std::string&, const std::string&, const std::string&, const std::string&,
                const std::string&) override {
        return 201;
    }

private:
    // This is a reference, so the vector must outlive the Service. In main, `entries` lives until
    // the program ends.
    const std::vector<DocEntry>& m_entries;
};

// The vector is taken by value, so the caller's order is kept. With an even size the upper middle
// is picked, e.g. index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // A non-numeric argument parses as 0.
    std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    auto entries = account(count);
    GoogleDocsInterface proxy(
        [&](const std::string&, const std::string&) { return std::make_unique<Service>(entries); });
    // Login runs the factory above. Nothing else is measured if it fails.
    if (proxy.Login(u"bench", u"bench") != 0) return 1;

    std::vector<double> listing, lookups;
    const int kLookups = 1000;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        // Each round rebuilds the whole list from a fresh fetch, and only that is timed, between
        // t0 and t1.
        if (proxy.GetDocumentList() != 0) return 1;
        auto t1 = std::chrono::steady_clock::now();
        // The last record is the worst case of a first-match search.
        _GDataDocumentInfo last;
        proxy.GetDocument(proxy.GetDocumentCount() - 1, &last);
        // szPath is a zero-terminated uint16_t array, read here as char16_t to build the path
        // string.
        std::u16string path(reinterpret_cast<const char16_t*>(last.szPath));
        for (int i = 0; i < kLookups; ++i)
            if (proxy.GetDocumentByName(path, nullptr) != 0) return 1;
        auto t2 = std::chrono::steady_clock::now();
        listing.push_back(std::chrono::duration<double>(t1 - t0).count());
        // The loop time is divided by kLookups, so this is the mean cost of one lookup.
        lookups.push_back(std::chrono::duration<double>(t2 - t1).count() / kLookups);
    }
    std::printf("entries %zu, records %u\n", entries.size(), proxy.GetDocumentCount());
    std::printf("build the list: median %.1f ms\n", median(listing) * 1e3);
    std::printf("resolve the last path: median %.2f ms\n", median(lookups) * 1e3);
    return 0;
}
