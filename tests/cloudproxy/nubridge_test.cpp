// The proxy against a real WebDAV server (rclone on loopback): sign-in, the
// depth-first document list, the queued operations with their progress notes,
// result codes and error texts, and the hostile-title and secret handling.
#include "DavServer.h"
#include "ProxyHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>

using namespace davtest;
namespace fs = std::filesystem;

namespace {

// Each test gets its own DavServer, filled by SetUp before the test body runs, so operations that
// change the account never reach another test.
class NubridgeTest : public ::testing::Test {
protected:
    // A account: \A\B\f, \C\h, \g (rclone lists names in byte order).
    void SetUp() override {
        // With the folders the server derives from these paths, the list holds six entries: \A,
        // \A\B, \A\B\f, \C, \C\h and \g.
        writeFile(server.root() / "A/B/f", "content of f");
        writeFile(server.root() / "C/h", "hh");
        writeFile(server.root() / "g", "gee");
    }

    // Signs in at this server's address, expects result 0 and wraps the handle in a Proxy; the
    // default password is the right one.
    Proxy signIn(const std::string& password = kPassword) {
        void* handle = nullptr;
        uint32_t rc = GDataInitializeProxyAt(p(w(server.url())), p(w(kUser)), p(w(password)), &handle);
        EXPECT_EQ(rc, 0u);
        return Proxy(handle);
    }

    // Most operations look paths up in the loaded list, so they need GetDocumentList to have
    // succeeded first.
    Proxy listed() {
        Proxy proxy = signIn();
        EXPECT_EQ(GDataGetDocumentList(proxy), 0u);
        return proxy;
    }

    // Position of path in the depth-first list, or -1 when absent; tests compare positions to
    // check the list's order.
    int indexOf(void* proxy, const std::string& path) {
        auto all = paths(proxy);
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == path) return static_cast<int>(i);
        return -1;
    }

    // root() holds the stored files of the account; scratch() is the local folder for upload
    // sources and download targets.
    DavServer server;
};

TEST_F(NubridgeTest, SignInRefusalsGiveTheirCodeAndNoHandle) {
    struct Case {
        const char* name;
        std::string url;
        std::string user;
        std::string password;
        uint32_t expected;
    };
    // A loopback port with nothing listening on it, for the refusal when no server answers.
    int closedPort = freeLoopbackPort();
    const std::vector<Case> cases = {
        {"wrong password", server.url(), kUser, "wrong", 1326},
        {"unknown user", server.url(), "nobody@example.org", kPassword, 1326},
        {"plain http to another host", "http://192.0.2.1/dav", kUser, kPassword, 22},
        {"credentials inside the address", "http://me:pw@127.0.0.1:1/", kUser, kPassword, 22},
        {"not a web address", "ftp://127.0.0.1/", kUser, kPassword, 22},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(closedPort), kUser, kPassword, 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handle starts at a non-null sentinel, so the check below shows that a refused
        // sign-in leaves it untouched rather than setting it to null.
        void* sentinel = reinterpret_cast<void*>(0x1234);
        void* handle = sentinel;
        EXPECT_EQ(GDataInitializeProxyAt(p(w(c.url)), p(w(c.user)), p(w(c.password)), &handle), c.expected);
        EXPECT_EQ(handle, sentinel);
    }

    void* handle = nullptr;
    // GDataInitializeProxy takes its address from this variable, and the trailing slash still
    // reaches the same account. Once the variable is unset, the call fails with 22 and the handle
    // stays null.
    setenv("NUBRIDGE_SERVICE_URL", (server.url() + "/").c_str(), 1);
    EXPECT_EQ(GDataInitializeProxy(p(w(kUser)), p(w(kPassword)), &handle), 0u);
    ASSERT_NE(handle, nullptr);
    Proxy proxy(handle);
    EXPECT_EQ(GDataGetDocumentList(proxy), 0u);
    // Six: the three files from SetUp plus their folders A, A\B and C.
    EXPECT_EQ(GDataDocumentCount(proxy), 6u);
    unsetenv("NUBRIDGE_SERVICE_URL");
    void* none = nullptr;
    EXPECT_EQ(GDataInitializeProxy(p(w(kUser)), p(w(kPassword)), &none), 22u);
    EXPECT_EQ(none, nullptr);
}

TEST_F(NubridgeTest, ListIsDepthFirstWithRecordFields) {
    Proxy proxy = listed();
    EXPECT_EQ(paths(proxy), (std::vector<std::string>{"\\A", "\\A\\B", "\\A\\B\\f", "\\C", "\\C\\h", "\\g"}));

    auto docs = documents(proxy);
    // Each record's update time must be written as year/month/day hour:minute.
    const std::regex time(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2})");
    for (const auto& d : docs) {
        SCOPED_TRACE(narrow(d.szPath));
        EXPECT_TRUE(std::regex_match(narrow(d.szUpdated), time)) << narrow(d.szUpdated);
        EXPECT_FALSE(narrow(d.szResourceID).empty());
    }
    // docs[0] is the folder \A, with flags 1 and size 0. docs[2] is the file \A\B\f, with flags 0
    // and size 12, the length of "content of f"; its resource ID is the path with forward slashes.
    EXPECT_EQ(docs[0].nFlags, 1u);
    EXPECT_EQ(docs[0].nSize, 0);
    EXPECT_EQ(docs[2].nFlags, 0u);
    EXPECT_EQ(docs[2].nSize, 12);
    EXPECT_EQ(narrow(docs[2].szResourceID), "A/B/f");
    EXPECT_FALSE(narrow(docs[2].szETag).empty());

    _GDataDocumentInfo record;
    // 0xAB in every byte shows any write. An index equal to the count is one past the end, so the
    // call must fail with 1413 and leave all bytes as they were.
    std::memset(&record, 0xAB, sizeof record);
    _GDataDocumentInfo untouched = record;
    EXPECT_EQ(GDataGetDocument(proxy, GDataDocumentCount(proxy), &record), 1413u);
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);

    // Lookup ignores case and fills the record with the path as stored. A null record still gives
    // 0, and a path not in the list gives 2.
    EXPECT_EQ(GDataGetDocumentByName(proxy, p(w("\\a\\b\\F")), &record), 0u);
    EXPECT_EQ(narrow(record.szPath), "\\A\\B\\f");
    EXPECT_EQ(GDataGetDocumentByName(proxy, p(w("\\A\\B")), nullptr), 0u);
    EXPECT_EQ(GDataGetDocumentByName(proxy, p(w("\\missing")), &record), 2u);

    // Only folders count: the file \A\B\f and an absent \Z both give 0.
    EXPECT_EQ(GDataFolderExists(proxy, p(w("\\a\\b"))), 1);
    EXPECT_EQ(GDataFolderExists(proxy, p(w("\\A\\B\\f"))), 0);
    EXPECT_EQ(GDataFolderExists(proxy, p(w("\\Z"))), 0);
}

TEST_F(NubridgeTest, ListShowsNonAsciiTitlesAndIgnoresCaseBeyondAscii) {
    writeFile(server.root() / "Ärger/Straße.txt", "x");
    Proxy proxy = listed();
    // \äRGER finds Ärger, so case is folded past ASCII, for the folder here and for the file name
    // below.
    EXPECT_EQ(GDataFolderExists(proxy, p(w("\\äRGER"))), 1);
    _GDataDocumentInfo record;
    ASSERT_EQ(GDataGetDocumentByName(proxy, p(w("\\ärger\\STRAßE.TXT")), &record), 0u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record.szPath)), w("\\Ärger\\Straße.txt"));
}

TEST_F(NubridgeTest, DeletionTakesTheFirstCaseInsensitiveMatchAndStopsAtAMissingPath) {
    writeFile(server.root() / "a/f", "lower");
    writeFile(server.root() / "A/f", "upper");
    Proxy proxy = listed();
    // In byte order \A sorts before \a, so the upper-case folder's file comes first in the list.
    ASSERT_LT(indexOf(proxy, "\\A\\f"), indexOf(proxy, "\\a\\f"));

    GDataClearFileOpQueue(proxy);
    // Asks for \a\f but deletes \A\f, the first entry that matches without regard to case, and
    // drops it from the list.
    GDataQueueFileForDeletion(proxy, p(w("\\a\\f")));
    EXPECT_EQ(GDataDeleteDocuments(proxy), 0u);
    EXPECT_FALSE(fs::exists(server.root() / "A/f"));
    EXPECT_TRUE(fs::exists(server.root() / "a/f"));
    EXPECT_EQ(indexOf(proxy, "\\A\\f"), -1);

    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDeletion(proxy, p(w("\\g")));
    // The run stops at the missing path with 2: \g before it is deleted, and \C\h after it is
    // never reached.
    GDataQueueFileForDeletion(proxy, p(w("\\missing")));
    GDataQueueFileForDeletion(proxy, p(w("\\C\\h")));
    EXPECT_EQ(GDataDeleteDocuments(proxy), 2u);
    EXPECT_EQ(lastError(proxy), "Could not find document: \\missing");
    EXPECT_FALSE(fs::exists(server.root() / "g"));
    EXPECT_TRUE(fs::exists(server.root() / "C/h"));
    // The queue keeps its records; the deleted one is gone from the list.
    EXPECT_EQ(GDataDeleteDocuments(proxy), 2u);
    // The second run starts again at \g, which is no longer in the list, so it stops at once.
    EXPECT_EQ(lastError(proxy), "Could not find document: \\g");

    // A folder goes with everything in it.
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDeletion(proxy, p(w("\\A")));
    EXPECT_EQ(GDataDeleteDocuments(proxy), 0u);
    EXPECT_FALSE(fs::exists(server.root() / "A"));
}

TEST_F(NubridgeTest, RenameStoresTheTitleAndRereadsTheList) {
    Proxy proxy = listed();
    // \G finds \g case-insensitively, and the stored file keeps its content under the new name.
    EXPECT_EQ(GDataRenameDocument(proxy, p(w("\\G")), p(w("g2"))), 0u);
    EXPECT_EQ(readFile(server.root() / "g2"), "gee");
    EXPECT_FALSE(fs::exists(server.root() / "g"));

    // Everything below a renamed folder stays reachable.
    EXPECT_EQ(GDataRenameDocument(proxy, p(w("\\A")), p(w("Z"))), 0u);
    // The list is read again after the rename, and byte order puts \C, then \Z, then \g2.
    EXPECT_EQ(paths(proxy), (std::vector<std::string>{"\\C", "\\C\\h", "\\Z", "\\Z\\B", "\\Z\\B\\f", "\\g2"}));
    fs::path target = server.scratch() / "f";
    GDataClearFileOpQueue(proxy);
    // Downloading through the new path proves the file below the renamed folder is found.
    GDataQueueFileForDownload(proxy, p(w("\\Z\\B\\f")), p(w(target.string())));
    EXPECT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 0), 0u);
    EXPECT_EQ(readFile(target), "content of f");

    struct Case {
        const char* oldPath;
        const char* newName;
        uint32_t expected;
        const char* text;
    };
    // Each refusal must leave \g2 and the folder C as they are, which is checked after the loop;
    // for the taken name only a non-empty text is required.
    const std::vector<Case> refused = {
        {"\\nope", "x", 2, "Could not find document: \\nope"},
        {"\\g2", "C", 22, ""}, // taken: never overwrite another entry
        {"\\g2", "..\\up", 22, "Not a valid name: ..\\up"},
        {"\\g2", "a/b", 22, "Not a valid name: a/b"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.newName);
        EXPECT_EQ(GDataRenameDocument(proxy, p(w(c.oldPath)), p(w(c.newName))), c.expected);
        if (*c.text) {
            EXPECT_EQ(lastError(proxy), c.text);
        } else {
            EXPECT_FALSE(lastError(proxy).empty());
        }
    }
    EXPECT_EQ(readFile(server.root() / "g2"), "gee");
    EXPECT_TRUE(fs::is_directory(server.root() / "C"));
}

TEST_F(NubridgeTest, LastErrorKeepsOldTextCutsAndZeroFills) {
    Proxy proxy = listed();
    std::vector<uint16_t> buffer(1024, 0xFFFF);
    GetLastErrorMsg(proxy, buffer.data(), 1024);
    // Before any failure, the whole buffer, all 1024 units, is set to zero.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 1024);

    EXPECT_EQ(GDataRenameDocument(proxy, p(w("\\missing")), p(w("x"))), 2u);
    // A later successful call keeps the previous failure's text.
    EXPECT_EQ(GDataGetDocumentList(proxy), 0u);
    EXPECT_EQ(lastError(proxy), "Could not find document: \\missing");

    std::vector<uint16_t> small(10, 0xFFFF);
    // A 10-unit buffer gets the first nine characters, "Could not", and a terminating zero in its
    // last unit.
    GetLastErrorMsg(proxy, small.data(), 10);
    EXPECT_EQ(narrow(small.data(), 10), "Could not");
    EXPECT_EQ(small[9], 0);
}

TEST_F(NubridgeTest, FolderCreationAtOnceAndQueued) {
    Proxy proxy = listed();
    const uint32_t count = GDataDocumentCount(proxy);
    // An empty parent is the root; \a resolves to the existing folder A.
    EXPECT_EQ(GDataCreateFolder(proxy, p(w("")), p(w("Top"))), 0u);
    EXPECT_EQ(GDataCreateFolder(proxy, p(w("\\a")), p(w("Inner"))), 0u);
    EXPECT_TRUE(fs::is_directory(server.root() / "Top"));
    EXPECT_TRUE(fs::is_directory(server.root() / "A/Inner"));
    // Creating folders at once leaves the loaded list's count as it was.
    EXPECT_EQ(GDataDocumentCount(proxy), count);
    EXPECT_EQ(GDataCreateFolder(proxy, p(w("\\nope")), p(w("X"))), 2u);
    EXPECT_EQ(lastError(proxy), "Could not find document: \\nope");
    EXPECT_EQ(GDataCreateFolder(proxy, p(w("")), p(w("bad\\name"))), 22u);
    EXPECT_EQ(lastError(proxy), "Not a valid name: bad\\name");

    GDataClearFileOpQueue(proxy);
    GDataQueueFolderForCreation(proxy, p(w("\\C")), p(w("One")));
    GDataQueueFileForDeletion(proxy, p(w("\\g"))); // not a folder record: skipped
    // The missing parent stops the run with 2, so Three, queued after it, is never made.
    GDataQueueFolderForCreation(proxy, p(w("\\missing")), p(w("Two")));
    GDataQueueFolderForCreation(proxy, p(w("")), p(w("Three")));
    EXPECT_EQ(GDataCreateFolders(proxy), 2u);
    EXPECT_EQ(lastError(proxy), "Could not find document: \\missing");
    EXPECT_TRUE(fs::is_directory(server.root() / "C/One"));
    EXPECT_FALSE(fs::exists(server.root() / "Three"));
    EXPECT_TRUE(fs::exists(server.root() / "g"));

    _GDataDocumentInfo record;
    // After the queued run, the new folder is found by lookup, with folder flag 1 and a
    // slash-separated resource ID.
    ASSERT_EQ(GDataGetDocumentByName(proxy, p(w("\\C\\One")), &record), 0u);
    EXPECT_EQ(record.nFlags, 1u);
    EXPECT_EQ(narrow(record.szResourceID), "C/One");
    EXPECT_EQ(GDataFolderExists(proxy, p(w("\\c\\one"))), 1);
}

TEST_F(NubridgeTest, UploadSkipsFolderRecordsAndReportsProgress) {
    Proxy proxy = listed();
    fs::path one = server.scratch() / "one.txt";
    fs::path two = server.scratch() / "two.bin";
    // Longer than a record field: the whole path is still the file sent.
    fs::path three = server.scratch() / std::string(240, 'd') / "three.txt";
    writeFile(one, "first upload");
    writeFile(two, std::string(100000, 'z'));
    writeFile(three, "from deep down");
    // Makes sure the path really exceeds the 259 characters kept in the announced record, so the
    // cut checked below is exercised.
    ASSERT_GT(three.string().size(), 259u);

    RecordingSink sink;
    std::vector<std::string> announced;
    // Kind 4 notes carry a pointer to the record being sent as their value; every note is answered
    // 1, so the run goes on.
    sink.answer = [&](uintptr_t kind, uintptr_t value) -> uint32_t {
        if (kind == 4) announced.push_back(narrow(reinterpret_cast<const _GDataDocumentInfo*>(value)->szPath));
        return 1;
    };
    GDataClearFileOpQueue(proxy);
    GDataQueueFolderForCreation(proxy, p(w("")), p(w("NotByUpload")));
    GDataQueueFileForUpload(proxy, p(w(one.string())), p(w("")), nullptr);
    GDataQueueFileForUpload(proxy, p(w(two.string())), p(w("\\a\\b")), nullptr);
    GDataQueueFileForUpload(proxy, p(w(three.string())), p(w("\\C")), nullptr);
    EXPECT_EQ(GDataUploadFiles(proxy, &sink.sink, 2030), 0u) << lastError(proxy);

    // Two notes a file for three files; the kind 5 notes give percent done: 33, 66 and 100.
    ASSERT_EQ(sink.notes.size(), 6u);
    EXPECT_EQ(sink.notes[1], (Note{5, 33}));
    EXPECT_EQ(sink.notes[3], (Note{5, 66}));
    EXPECT_EQ(sink.notes[5], (Note{5, 100}));
    // The announced record holds only the first 259 characters of the long path, yet the file
    // under C arrives whole, as checked below.
    EXPECT_EQ(announced, (std::vector<std::string>{one.string(), two.string(), three.string().substr(0, 259)}));
    EXPECT_EQ(sink.messages, std::vector<uint32_t>(6, 2030));
    EXPECT_EQ(readFile(server.root() / "one.txt"), "first upload");
    EXPECT_EQ(readFile(server.root() / "A/B/two.bin"), std::string(100000, 'z'));
    EXPECT_EQ(readFile(server.root() / "C/three.txt"), "from deep down");
    // The folder creation record in the upload queue is not carried out.
    EXPECT_FALSE(fs::exists(server.root() / "NotByUpload"));
}

TEST_F(NubridgeTest, UploadReplacesByResourceIdentifierWithoutLosingTheOldCopy) {
    Proxy proxy = listed();
    auto resourceId = [&](const char* path) {
        _GDataDocumentInfo record;
        EXPECT_EQ(GDataGetDocumentByName(proxy, p(w(path)), &record), 0u);
        return std::u16string(reinterpret_cast<const char16_t*>(record.szResourceID));
    };
    // The third queue argument is the resource ID of the cloud file that the upload replaces.
    auto replace = [&](const fs::path& source, const char* folder, const std::u16string& replaced) {
        GDataClearFileOpQueue(proxy);
        GDataQueueFileForUpload(proxy, p(w(source.string())), p(w(folder)), p(replaced));
        return GDataUploadFiles(proxy, nullptr, 2030);
    };

    // A replacement that cannot be sent leaves the cloud copy alone.
    EXPECT_EQ(replace(server.scratch() / "g", "", resourceId("\\g")), 22u);
    EXPECT_EQ(readFile(server.root() / "g"), "gee");

    fs::path same = server.scratch() / "g";
    writeFile(same, "newer g");
    EXPECT_EQ(replace(same, "", resourceId("\\g")), 0u);
    EXPECT_EQ(readFile(server.root() / "g"), "newer g");

    fs::path elsewhere = server.scratch() / "h.new";
    writeFile(elsewhere, "replacement of h");
    // Replacing by resource ID from another folder removes C/h and stores the new file under A
    // with its own name.
    EXPECT_EQ(replace(elsewhere, "\\A", resourceId("\\C\\h")), 0u);
    EXPECT_FALSE(fs::exists(server.root() / "C/h"));
    EXPECT_EQ(readFile(server.root() / "A/h.new"), "replacement of h");
}

TEST_F(NubridgeTest, UploadFailuresAndStops) {
    Proxy proxy = listed();
    fs::path present = server.scratch() / "present.txt";
    writeFile(present, "here");
    fs::path backslashed = server.scratch() / "back\\slash.txt";
    writeFile(backslashed, "hidden from the list");
    struct Case {
        const char* name;
        std::string source;
        std::string folder;
        uint32_t answer;
        uint32_t expected;
        std::string text;
    };
    // The last case answers 0 to the first note: the run returns 0 and sends nothing, which the
    // check after the loop confirms for present.txt.
    const std::vector<Case> cases = {
        {"missing folder", present.string(), "\\nope", 1, 2, "Could not find folder: \\nope"},
        {"missing local file", (server.scratch() / "absent").string(), "", 1, 22, ""},
        {"name the list could not show", backslashed.string(), "", 1, 22,
         "Failed to upload file: " + backslashed.string()},
        {"stopped before the first file", present.string(), "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        sink.answer = [&](uintptr_t, uintptr_t) { return c.answer; };
        GDataClearFileOpQueue(proxy);
        GDataQueueFileForUpload(proxy, p(w(c.source)), p(w(c.folder)), nullptr);
        EXPECT_EQ(GDataUploadFiles(proxy, &sink.sink, 2030), c.expected);
        // For the missing local file the exact text is not fixed; it must only name the file.
        if (c.expected == 22 && c.text.empty()) {
            EXPECT_NE(lastError(proxy).find("absent"), std::string::npos) << lastError(proxy);
        } else if (!c.text.empty()) {
            EXPECT_EQ(lastError(proxy), c.text);
        }
    }
    EXPECT_FALSE(fs::exists(server.root() / "present.txt"));
    // A name holding a backslash is refused, and nothing of it reaches the server.
    EXPECT_FALSE(fs::exists(server.root() / "back\\slash.txt"));
}

TEST_F(NubridgeTest, DownloadWritesTargetsAndReportsProgress) {
    const std::string longName(250, 'L');
    writeFile(server.root() / longName, "long");
    Proxy proxy = listed();
    fs::path f = server.scratch() / "f.out";
    fs::path g = server.scratch() / "g.out";
    writeFile(g, "an older local file that is overwritten");
    RecordingSink sink;
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\a\\B\\f")), p(w(f.string())));
    GDataQueueFileForDownload(proxy, p(w("\\g")), p(w(g.string())));
    EXPECT_EQ(GDataDownloadFiles(proxy, &sink.sink, 2030, 0), 0u);
    // Kind 2 gives the record's index in the list: \A\B\f is at 2, and \g at 6 because the
    // 250-character name of Ls sorts before g. Kind 3 gives percent done, 50 then 100.
    EXPECT_EQ(sink.notes, (std::vector<Note>{{2, 2}, {3, 50}, {2, 6}, {3, 100}}));
    EXPECT_EQ(readFile(f), "content of f");
    EXPECT_EQ(readFile(g), "gee");
    EXPECT_TRUE(fs::exists(server.root() / "g"));
    // No temporary files are left beside the targets.
    EXPECT_EQ(std::distance(fs::directory_iterator(server.scratch()), fs::directory_iterator()), 2);

    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\g")), p(w(g.string())));
    GDataQueueFileForDownload(proxy, p(w("\\missing")), p(w(f.string())));
    // \g is downloaded again, then the missing path stops the run with 2.
    EXPECT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 0), 2u);
    EXPECT_EQ(lastError(proxy), "Could not find document: \\missing");

    // A long name in a folder whose whole path is longer than a record field holds.
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\" + longName)), p(w((server.scratch() / longName).string())));
    EXPECT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 0), 0u) << lastError(proxy);
    EXPECT_EQ(readFile(server.scratch() / longName), "long");
}

TEST_F(NubridgeTest, DownloadAnsweredZeroReturnsZeroAndFetchesNothing) {
    Proxy proxy = listed();
    fs::path f = server.scratch() / "f.out";
    RecordingSink sink;
    sink.answer = [](uintptr_t, uintptr_t) { return 0u; };
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\A\\B\\f")), p(w(f.string())));
    GDataQueueFileForDownload(proxy, p(w("\\g")), p(w((server.scratch() / "g.out").string())));
    // With the cut flag set and 0 answered to the first note, the run returns 0 after that one
    // note; it writes nothing and deletes nothing in the cloud.
    EXPECT_EQ(GDataDownloadFiles(proxy, &sink.sink, 2030, 1), 0u);
    EXPECT_EQ(sink.notes.size(), 1u);
    EXPECT_FALSE(fs::exists(f));
    EXPECT_TRUE(fs::exists(server.root() / "A/B/f"));
}

TEST_F(NubridgeTest, CutDownloadDeletesTheOriginals) {
    Proxy proxy = listed();
    fs::path f = server.scratch() / "f.out";
    fs::path h = server.scratch() / "h.out";
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\A\\B\\f")), p(w(f.string())));
    GDataQueueFileForDownload(proxy, p(w("\\C\\h")), p(w(h.string())));
    // The cut flag deletes each cloud original after its download, and the list is read again
    // without them.
    EXPECT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 1), 0u);
    EXPECT_EQ(readFile(f), "content of f");
    EXPECT_EQ(readFile(h), "hh");
    EXPECT_FALSE(fs::exists(server.root() / "A/B/f"));
    EXPECT_FALSE(fs::exists(server.root() / "C/h"));
    EXPECT_EQ(paths(proxy), (std::vector<std::string>{"\\A", "\\A\\B", "\\C", "\\g"}));
}

TEST_F(NubridgeTest, MoveIntoFoldersAndToTheRoot) {
    Proxy proxy = listed();
    RecordingSink sink;
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForMove(proxy, p(w("\\g")), p(w("\\C")));
    GDataQueueFileForMove(proxy, p(w("\\A\\B")), p(w("")));
    EXPECT_EQ(GDataMoveFiles(proxy, &sink.sink, 2030, 0), 0u);
    // Kind 7 gives the record's index, \g at 5 and \A\B at 1; kind 8 gives percent done.
    EXPECT_EQ(sink.notes, (std::vector<Note>{{7, 5}, {8, 50}, {7, 1}, {8, 100}}));
    EXPECT_EQ(readFile(server.root() / "C/g"), "gee");
    // Moving \A\B to the root brings its file along.
    EXPECT_EQ(readFile(server.root() / "B/f"), "content of f");
    EXPECT_EQ(paths(proxy), (std::vector<std::string>{"\\A", "\\B", "\\B\\f", "\\C", "\\C\\g", "\\C\\h"}));
}

TEST_F(NubridgeTest, MoveStopsWithItsCodes) {
    Proxy proxy = listed();
    const auto before = paths(proxy);
    struct Case {
        const char* name;
        const char* source;
        const char* target;
        uint32_t answer;
        uint32_t expected;
        const char* text;
    };
    // In each case nothing moves and the list stays as before; a missing target folder gives the
    // same document text as a missing source.
    const std::vector<Case> cases = {
        {"stopped at the first note", "\\g", "\\C", 0, 1223, nullptr},
        {"missing document", "\\nope", "\\C", 1, 2, "Could not find document: \\nope"},
        {"missing target folder", "\\g", "\\nope", 1, 2, "Could not find document: \\nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        sink.answer = [&](uintptr_t, uintptr_t) { return c.answer; };
        GDataClearFileOpQueue(proxy);
        GDataQueueFileForMove(proxy, p(w(c.source)), p(w(c.target)));
        EXPECT_EQ(GDataMoveFiles(proxy, &sink.sink, 2030, 0), c.expected);
        if (c.text) {
            EXPECT_EQ(lastError(proxy), c.text);
        }
        EXPECT_EQ(paths(proxy), before);
        EXPECT_TRUE(fs::exists(server.root() / "g"));
    }
    // Stopped after the move itself: the move stays done, the list is not re-read.
    RecordingSink sink;
    // Answers 0 only to the kind 8 note, which comes after the move is done.
    sink.answer = [](uintptr_t kind, uintptr_t) { return kind == 8 ? 0u : 1u; };
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForMove(proxy, p(w("\\g")), p(w("\\C")));
    EXPECT_EQ(GDataMoveFiles(proxy, &sink.sink, 2030, 0), 1223u);
    EXPECT_TRUE(fs::exists(server.root() / "C/g"));
    EXPECT_EQ(paths(proxy), before);
}

TEST_F(NubridgeTest, HostileTitlesStayOutOfTheListAndCannotBeDownloaded) {
    // File names on the server that hold backslashes and dots; the list must show only ok.txt
    // beside SetUp's entries.
    writeFile(server.root() / "..\\..\\escape.txt", "climb");
    writeFile(server.root() / "..\\evil/inner.txt", "inside");
    writeFile(server.root() / "ok\\..\\..\\x", "backslashes");
    writeFile(server.root() / "ok.txt", "fine");
    Proxy proxy = listed();
    EXPECT_EQ(paths(proxy),
              (std::vector<std::string>{"\\A", "\\A\\B", "\\A\\B\\f", "\\C", "\\C\\h", "\\g", "\\ok.txt"}));

    fs::path downloads = server.scratch() / "downloads";
    fs::create_directories(downloads);
    for (const char* hostile : {"\\..\\..\\escape.txt", "\\..", "\\..\\evil\\inner.txt"}) {
        SCOPED_TRACE(hostile);
        GDataClearFileOpQueue(proxy);
        // What a caller would build from the cloud path below its own folder.
        GDataQueueFileForDownload(proxy, p(w(hostile)), p(w((downloads / "..\\..\\escape.txt").string())));
        // Each hostile path is not in the list, so the download fails with 2, and nothing is
        // written in, beside or above the downloads folder.
        EXPECT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 0), 2u);
    }
    EXPECT_TRUE(fs::is_empty(downloads));
    EXPECT_FALSE(fs::exists(server.scratch() / "escape.txt"));
    EXPECT_FALSE(fs::exists(server.scratch().parent_path() / "escape.txt"));
}

TEST_F(NubridgeTest, TlsWithTheExtraCertificateAuthorityOnly) {
    DavServer tls(DavOptions{true, ""});
    writeFile(tls.root() / "secure.txt", "over tls");
    void* handle = nullptr;
    unsetenv("NUBRIDGE_CA_FILE");
    // Without NUBRIDGE_CA_FILE the sign-in to the TLS server fails with 22, and the handle stays
    // null.
    EXPECT_EQ(GDataInitializeProxyAt(p(w(tls.url())), p(w(kUser)), p(w(kPassword)), &handle), 22u);
    EXPECT_EQ(handle, nullptr);

    setenv("NUBRIDGE_CA_FILE", tls.certificate().c_str(), 1);
    ASSERT_EQ(GDataInitializeProxyAt(p(w(tls.url())), p(w(kUser)), p(w(kPassword)), &handle), 0u);
    // Unset right after sign-in; the list and download below must still succeed over TLS.
    unsetenv("NUBRIDGE_CA_FILE");
    Proxy proxy(handle);
    ASSERT_EQ(GDataGetDocumentList(proxy), 0u);
    EXPECT_EQ(paths(proxy), std::vector<std::string>{"\\secure.txt"});
    fs::path local = tls.scratch() / "secure.txt";
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\secure.txt")), p(w(local.string())));
    EXPECT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 0), 0u);
    EXPECT_EQ(readFile(local), "over tls");
}

TEST_F(NubridgeTest, DebugLinesNeverHoldThePassword) {
    fs::path capture = server.scratch().parent_path() / "stderr.txt";
    // Flushes pending output, keeps a copy of stderr and points descriptor 2 at the capture file,
    // so every debug line written in the block lands there.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    // DROVANIX_DEBUG=1 turns on the debug lines; the checks below expect Login and GetDocumentList
    // in them.
    setenv("DROVANIX_DEBUG", "1", 1);
    {
        void* handle = nullptr;
        // A wrong password that contains the right one, so the search for kPassword below also
        // catches this text.
        GDataInitializeProxyAt(p(w(server.url())), p(w(kUser)), p(w(std::string(kPassword) + "x")), &handle);
        Proxy proxy = listed();
        GDataRenameDocument(proxy, p(w("\\missing")), p(w("x")));
        GDataCreateFolder(proxy, p(w("")), p(w("A")));
        // With the server gone, the next list request must fail, adding a failure line to the
        // capture.
        server.kill();
        GDataGetDocumentList(proxy);
    }
    unsetenv("DROVANIX_DEBUG");
    // Flushes before restoring, so buffered lines still reach the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string output = readFile(capture);
    EXPECT_NE(output.find("Login"), std::string::npos) << output;
    EXPECT_NE(output.find("GetDocumentList"), std::string::npos) << output;
    EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
}

TEST_F(NubridgeTest, CProgramUsingOnlyTheHeaderDoesEveryOperation) {
    fs::path log = server.scratch().parent_path() / "c-client.log";
    // Runs the C client with its folder argument and the three variables it reads; the log keeps
    // its output for the failure message.
    int rc = runProgram({NUBRIDGE_C_CLIENT, server.scratch().string()},
                        {"NUBRIDGE_SERVICE_URL=" + server.url(), std::string("NUBRIDGE_TEST_USER=") + kUser,
                         std::string("NUBRIDGE_TEST_PASSWORD=") + kPassword},
                        log);
    EXPECT_EQ(rc, 0) << readFile(log);
    // The C client leaves renamed.txt in Moved and has deleted g.
    EXPECT_EQ(readFile(server.root() / "Moved/renamed.txt"), "from C");
    EXPECT_FALSE(fs::exists(server.root() / "g"));
}

} // namespace

namespace {

// One multistatus entry with an entity tag, content length 3 and a fixed modification time.
std::string response(const std::string& href, bool folder, const std::string& etag = "\"e\"") {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
           (folder ? "<d:collection/>" : "") + "</d:resourcetype><d:getetag>" + etag +
           "</d:getetag><d:getcontentlength>3</d:getcontentlength>"
           "<d:getlastmodified>Mon, 02 Mar 2026 07:08:09 GMT</d:getlastmodified></d:prop>"
           "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

TEST(NubridgeHostileServer, EncodedSeparatorsDotsAndControlsStayOutOfTheList) {
    // rclone cannot be made to send a hostile answer; this server answers
    // every request with the same multistatus.
    ScriptedServer server([](const std::string&) {
        return ScriptedServer::Answer{
            "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n",
            "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + response("/dav/", true) +
                response("/dav/%2E%2E", true) + response("/dav/..%2F..%2Fescape", false) +
                response("/dav/a%5Cb", false) + response("/dav/line%0Abreak", false) + response("/dav/%C3", false) +
                response("/other/place", false) + response("http://elsewhere.example/dav/remote", false) +
                response("/dav/ok", false, "\"x\"\r\nX-Injected: 1") + "</d:multistatus>",
            false};
    });
    void* handle = nullptr;
    ASSERT_EQ(GDataInitializeProxyAt(p(w(server.url() + "/dav")), p(w(kUser)), p(w(kPassword)), &handle), 0u);
    Proxy proxy(handle);
    ASSERT_EQ(GDataGetDocumentList(proxy), 0u);
    // Only two entries survive: the absolute address on another host, listed as remote, and ok.
    // The dot, encoded-separator, control-character, broken and out-of-folder names are dropped.
    EXPECT_EQ(paths(proxy), (std::vector<std::string>{"\\remote", "\\ok"}));
    auto docs = documents(proxy);
    ASSERT_EQ(docs.size(), 2u);
    // The entity tag that holds a line break and a header is stored empty, while the date and size
    // still come through.
    EXPECT_EQ(narrow(docs[1].szETag), "");
    EXPECT_EQ(narrow(docs[1].szUpdated), "2026/03/02 07:08");
    EXPECT_EQ(docs[1].nSize, 3);
    // No request climbed out of the service's folder.
    for (const auto& request : server.requests()) {
        // Every request stays a PROPFIND below /dav/ with no /../ in it.
        EXPECT_EQ(request.rfind("PROPFIND /dav/", 0), 0u) << request;
        EXPECT_EQ(request.find("/../"), std::string::npos) << request;
    }
}

} // namespace

namespace {

// The same calls against a second, stricter server: Apache's mod_dav honours
// If-Match and gives weak entity tags to files changed within the last second.
TEST(NubridgeApache, EveryOperationAndFreshFilesOnModDav) {
    // Skipped when Apache's binary is absent.
    if (!ApacheDavServer::available()) GTEST_SKIP() << "apache2-bin is not installed";
    ApacheDavServer server;
    writeFile(server.root() / "g", "gee");
    writeFile(server.root() / "A/B/f", "content of f");
    server.handOver();

    fs::path log = server.scratch() / "c-client.log";
    int rc = runProgram({NUBRIDGE_C_CLIENT, server.scratch().string()},
                        {"NUBRIDGE_SERVICE_URL=" + server.url(), std::string("NUBRIDGE_TEST_USER=") + kUser,
                         std::string("NUBRIDGE_TEST_PASSWORD=") + kPassword},
                        log);
    // The same C client that passes against rclone must also pass here.
    EXPECT_EQ(rc, 0) << readFile(log);
    EXPECT_EQ(readFile(server.root() / "Moved/renamed.txt"), "from C");

    void* handle = nullptr;
    ASSERT_EQ(GDataInitializeProxyAt(p(w(server.url())), p(w(kUser)), p(w(kPassword)), &handle), 0u);
    Proxy proxy(handle);
    ASSERT_EQ(GDataGetDocumentList(proxy), 0u);
    fs::path fresh = server.scratch() / "fresh.txt";
    writeFile(fresh, "just uploaded");
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForUpload(proxy, p(w(fresh.string())), p(w("\\A")), nullptr);
    ASSERT_EQ(GDataUploadFiles(proxy, nullptr, 2030), 0u) << lastError(proxy);
    ASSERT_EQ(GDataGetDocumentList(proxy), 0u);
    fs::path back = server.scratch() / "fresh.back";
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\A\\fresh.txt")), p(w(back.string())));
    // Downloads with the cut flag the file uploaded just before, which mod_dav gives a weak entity
    // tag; the copy arrives and the original is deleted.
    EXPECT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 1), 0u) << lastError(proxy);
    EXPECT_EQ(readFile(back), "just uploaded");
    EXPECT_FALSE(fs::exists(server.root() / "A/fresh.txt"));
    // A already exists at the root, so creating it again fails with 22.
    EXPECT_EQ(GDataCreateFolder(proxy, p(w("")), p(w("A"))), 22u);
}

} // namespace
