// The document-list logic through a test double of the service, for what no
// WebDAV server can show: entries in several folders, entries whose parents
// are out of reach, a path whose first match is gone from the service, and
// an upload answered with a status that is neither 200 nor 201.
#include "GoogleDocsInterface.h"
#include "ProxyHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace nubridge;
using davtest::narrow;

namespace {

// selfAddress is "self:" + id, the form the parents lists refer to, so entry("f", ..., {"self:A"})
// lies inside the folder with id A. Every entry gets the same timestamp, and folders get a nonzero
// bytesUsed that the listing must not report.
DocEntry entry(const std::string& id, const std::string& title, bool folder, std::vector<std::string> parents = {}) {
    DocEntry e;
    e.title = title;
    e.isFolder = folder;
    e.parents = std::move(parents);
    e.selfAddress = "self:" + id;
    e.resourceId = id;
    e.etag = "tag-" + id;
    e.year = 2011, e.month = 4, e.day = 5, e.hour = 6, e.minute = 7;
    e.bytesUsed = folder ? 999 : 42;
    return e;
}

// Keeps entries in a vector that rename and removeAt edit in place, so a later fetchAllEntries
// sees the changes. down makes listing throw ServiceError, and upload counts its calls and returns
// uploadStatus. The remaining calls do nothing.
class FakeService : public DocumentsClient {
public:
    std::vector<DocEntry> entries;
    std::vector<std::string> removed;
    long uploadStatus = 201;
    int uploads = 0;
    bool down = false;

    void checkCredentials() override {}
    std::vector<DocEntry> fetchAllEntries() override {
        if (down) throw ServiceError("the service is down");
        return entries;
    }
    DocEntry createFolder(const std::string&, const std::string& title) override {
        return entry("new-" + title, title, true);
    }
    void rename(const DocEntry& e, const std::string& newTitle) override { find(e.resourceId).title = newTitle; }
    void remove(const DocEntry& e) override { removeAt(e.resourceId, e.etag); }
    void removeAt(const std::string& id, const std::string&) override {
        removed.push_back(id);
        entries.erase(std::remove_if(entries.begin(), entries.end(), [&](auto& e) { return e.resourceId == id; }),
                      entries.end());
    }
    void download(const DocEntry&, const std::function<void(const char*, std::size_t)>&) override {}
    void moveInto(const DocEntry&, const DocEntry&) override {}
    void moveToRoot(const DocEntry&) override {}
    std::string resourceIdFor(const std::string&, const std::string&) const override { return {}; }
    long upload(const std::string&, const std::string&, const std::string&, const std::string&,
                const std::string&) override {
        ++uploads;
        return uploadStatus;
    }

private:
    // The id must be present in entries.
    DocEntry& find(const std::string& id) {
        return *std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.resourceId == id; });
    }
};

class ListLogicTest : public ::testing::Test {
protected:
    // The factory seeds each new FakeService with a copy of initial as it stands at that call, and
    // stores a raw pointer in service while the proxy keeps ownership; tests therefore fill
    // initial before signing in.
    ListLogicTest()
        : proxy([this](const std::string&, const std::string&) {
              auto owned = std::make_unique<FakeService>();
              service = owned.get();
              service->entries = initial;
              return owned;
          }) {}

    void signIn() { ASSERT_EQ(proxy.Login(u"me", u"pw"), 0u); }

    // Reads records by index until GetDocument returns nonzero, so paths come back in the proxy's
    // order.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        _GDataDocumentInfo info;
        for (uint32_t i = 0; proxy.GetDocument(i, &info) == 0; ++i)
            out.push_back(narrow(info.szPath));
        return out;
    }

    // narrow stops at the first zero or after 1024 characters.
    std::string lastError() {
        uint16_t buffer[1024];
        proxy.GetLastError(buffer, 1024);
        return narrow(buffer, 1024);
    }

    std::vector<DocEntry> initial;
    FakeService* service = nullptr;
    GoogleDocsInterface proxy;
};

// Entries without parents sit at the root. An entry with two parents shows under both, and one
// whose only parent is not in the list is left out.
TEST_F(ListLogicTest, EntriesInSeveralFoldersAndUnreachableOnes) {
    initial = {
        entry("g", "g", false),
        entry("A", "A", true),
        entry("f", "f", false, {"self:A", "self:C"}),
        entry("C", "C", true),
        entry("orphan", "orphan", false, {"self:gone"}),
        // Each holds the other: reachable from the root through A, and must not loop.
        entry("X", "X", true, {"self:A", "self:Y"}),
        entry("Y", "Y", true, {"self:X"}),
    };
    signIn();
    ASSERT_EQ(proxy.GetDocumentList(), 0u);
    // The cycle ends where a folder would be entered a second time.
    EXPECT_EQ(paths(), (std::vector<std::string>{"\\g", "\\A", "\\A\\f", "\\A\\X", "\\A\\X\\Y", "\\A\\X\\Y\\X", "\\C",
                                                 "\\C\\f"}));

    // Index 1 is folder A. Its date is formatted as year/month/day hour:minute with zero padding,
    // nFlags 1 marks a folder, and its bytesUsed of 999 is reported as size 0. Index 2, \A\f,
    // keeps its 42.
    _GDataDocumentInfo info;
    ASSERT_EQ(proxy.GetDocument(1, &info), 0u);
    EXPECT_EQ(narrow(info.szUpdated), "2011/04/05 06:07");
    EXPECT_EQ(info.nFlags, 1u);
    EXPECT_EQ(info.nSize, 0);
    EXPECT_EQ(narrow(info.szETag), "tag-A");
    ASSERT_EQ(proxy.GetDocument(2, &info), 0u);
    EXPECT_EQ(info.nSize, 42);
}

TEST_F(ListLogicTest, FirstMatchingRecordDecidesEvenWhenItsEntryIsGone) {
    initial = {entry("A", "A", true), entry("f1", "f", false, {"self:A"}), entry("a", "a", true),
               entry("f2", "f", false, {"self:a"})};
    signIn();
    ASSERT_EQ(proxy.GetDocumentList(), 0u);
    // Deleting \a\f removes the entry of the first of the two in list order.
    proxy.QueueFileForDeletion(u"\\a\\f");
    EXPECT_EQ(proxy.DeleteDocuments(), 0u);
    EXPECT_EQ(service->removed, std::vector<std::string>{"f1"});

    // Once the first match is gone from the service, a later record of the
    // same path is not tried.
    ASSERT_EQ(proxy.GetDocumentList(), 0u);
    // Copies the service's current list into initial so the two agree.
    initial = service->entries;
    ASSERT_EQ(paths(), (std::vector<std::string>{"\\A", "\\a", "\\a\\f"}));
    // At index 1, f3 becomes \A\f in the next listing; it is then taken out of the service without
    // refetching, so that cached record points at an entry that no longer exists.
    service->entries.insert(service->entries.begin() + 1, entry("f3", "f", false, {"self:A"}));
    ASSERT_EQ(proxy.GetDocumentList(), 0u);
    service->entries.erase(service->entries.begin() + 1);
    proxy.ClearFileOpQueue();
    // The path differs only in case from both \A\f and \a\f. The expected failure shows that the
    // first match decides and the second record is not tried.
    proxy.QueueFileForDeletion(u"\\A\\F");
    // When the document cannot be found, DeleteDocuments returns 2 and puts the path in the error
    // text.
    EXPECT_EQ(proxy.DeleteDocuments(), 2u);
    EXPECT_EQ(lastError(), "Could not find document: \\A\\F");
}

// The first upload gets status 202 and the run stops there. UploadFiles returns 22 and names the
// first file, and the second file is never sent, as uploads equal to 1 shows.
TEST_F(ListLogicTest, UploadAnsweredWithAnotherStatusFails) {
    initial = {entry("A", "A", true)};
    signIn();
    ASSERT_EQ(proxy.GetDocumentList(), 0u);
    service->uploadStatus = 202;
    proxy.QueueFileForUpload(u"/tmp/some/file.txt", u"\\A", nullptr);
    proxy.QueueFileForUpload(u"/tmp/some/other.txt", u"", nullptr);
    EXPECT_EQ(proxy.UploadFiles(nullptr, 2030), 22u);
    EXPECT_EQ(lastError(), "Failed to upload file: /tmp/some/file.txt");
    EXPECT_EQ(service->uploads, 1);
}

// A fetch that throws makes GetDocumentList return 22 with the exception's message as the last
// error, while the records from the earlier successful fetch stay readable.
TEST_F(ListLogicTest, FailedListKeepsTheCachedOne) {
    initial = {entry("g", "g", false)};
    signIn();
    ASSERT_EQ(proxy.GetDocumentList(), 0u);
    service->down = true;
    EXPECT_EQ(proxy.GetDocumentList(), 22u);
    EXPECT_EQ(paths(), std::vector<std::string>{"\\g"});
    EXPECT_EQ(lastError(), "the service is down");
}

} // namespace
