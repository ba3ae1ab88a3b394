// Large and broken transfers against a real WebDAV server: 100 MB streamed up
// and down with the process's memory staying flat, a server killed in the
// middle of a transfer, and a server that accepts and never answers.
#include "DavServer.h"
#include "ProxyHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <thread>

using namespace davtest;
namespace fs = std::filesystem;

namespace {

// One mebibyte: the block size for writing, comparing and reading files, and the unit the memory
// limits are checked in.
constexpr std::size_t kMiB = 1024 * 1024;

// Fills `path` with `size` bytes from a xorshift generator whose state runs on across blocks, so
// no two mebibytes repeat and a transfer that reordered or duplicated blocks would not compare
// equal; only 1 MiB is held at a time.
void writePattern(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(kMiB, '\0');
    uint32_t x = 2463534242u;
    for (std::size_t done = 0; done < size; done += block.size()) {
        for (auto& c : block) {
            // Three shift-xor steps per byte; only the low 8 bits of the state are stored.
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        // The last write is cut to what remains, so a size that is not a whole number of mebibytes
        // still comes out exact; for 100 MiB all 100 writes are full.
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
    }
}

// Compares by size first, then in 1 MiB slices, so neither file is loaded whole. Two empty files
// compare equal: the first reads give a count of zero on both sides and the loop ends.
bool sameContent(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::string bx(kMiB, '\0'), by(kMiB, '\0');
    // The loop stops once either stream hits end of file; since the sizes matched, the final short
    // reads give equal counts.
    while (x && y) {
        x.read(bx.data(), kMiB);
        y.read(by.data(), kMiB);
        if (x.gcount() != y.gcount() || bx.compare(0, x.gcount(), by, 0, y.gcount()) != 0) return false;
    }
    return true;
}

// Returns the kilobyte number after `field` in this process's status file, or -1 if no line starts
// with it. For "VmHWM:    81920 kB", stol skips the spaces and stops at " kB", giving 81920.
long statusValueKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Peak resident memory since the call, in MiB above what was resident then.
struct PeakMemory {
    // Resident size in kB when the object was made.
    long baseKb;
    PeakMemory() {
        // Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one, so the
        // later reading shows only peaks reached after this point.
        std::ofstream("/proc/self/clear_refs") << "5";
        baseKb = statusValueKb("VmRSS:");
    }
    // Peak since construction minus the starting size; with base 80000 kB and peak 92288 kB it
    // gives 12.0 MiB.
    double growthMiB() const { return (statusValueKb("VmHWM:") - baseKb) / 1024.0; }
};

// Opens a proxy on the server and loads the document list once. It uses EXPECT because gtest's
// ASSERT cannot be used in a function returning a value; a failed sign-in is recorded and the test
// runs on.
Proxy signIn(const DavServer& server) {
    void* handle = nullptr;
    EXPECT_EQ(GDataInitializeProxyAt(p(w(server.url())), p(w(kUser)), p(w(kPassword)), &handle), 0u);
    Proxy proxy(handle);
    EXPECT_EQ(GDataGetDocumentList(proxy), 0u);
    return proxy;
}

TEST(NubridgeTransfer, HundredMegabytesUpAndDownInFlatMemory) {
    DavServer server;
    fs::path source = server.scratch() / "big.bin";
    // The source is written before the memory probe starts, so the generator's buffer is not
    // counted.
    writePattern(source, 100 * kMiB);
    Proxy proxy = signIn(server);

    GDataClearFileOpQueue(proxy);
    GDataQueueFileForUpload(proxy, p(w(source.string())), p(w("")), nullptr);
    // Growth is read straight after the upload call and before sameContent, so the comparison's
    // two 1 MiB buffers stay out of the figure.
    PeakMemory upload;
    ASSERT_EQ(GDataUploadFiles(proxy, nullptr, 2030), 0u) << lastError(proxy);
    double uploadGrowth = upload.growthMiB();
    ASSERT_TRUE(sameContent(source, server.root() / "big.bin"));

    // The list is fetched again so the uploaded file is known to the proxy before it is looked up
    // by name.
    ASSERT_EQ(GDataGetDocumentList(proxy), 0u);
    _GDataDocumentInfo record;
    ASSERT_EQ(GDataGetDocumentByName(proxy, p(w("\\big.bin")), &record), 0u);
    EXPECT_EQ(record.nSize, static_cast<int64_t>(100 * kMiB));

    fs::path target = server.scratch() / "big.back";
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\big.bin")), p(w(target.string())));
    PeakMemory download;
    ASSERT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 0), 0u) << lastError(proxy);
    double downloadGrowth = download.growthMiB();
    EXPECT_TRUE(sameContent(source, target));

    RecordProperty("upload_peak_growth_mib", std::to_string(uploadGrowth));
    RecordProperty("download_peak_growth_mib", std::to_string(downloadGrowth));
    // The bound is 16 MiB against a 100 MiB file, so passing shows the data was streamed rather
    // than held whole.
    EXPECT_LT(uploadGrowth, 16.0);
    EXPECT_LT(downloadGrowth, 16.0);
}

// Waits in the background until `ready` says the transfer is under way, then
// kills the server.
class Killer {
public:
    // Starts a thread that asks `ready` every 10 ms, up to 2000 times (about 20 s); on the first
    // true it kills the server and records it. If `ready` never holds, the server is left running.
    Killer(DavServer& server, std::function<bool()> ready)
        : m_thread([&server, ready = std::move(ready), this] {
              for (int i = 0; i < 2000 && !m_done; ++i) {
                  if (ready()) {
                      server.kill();
                      m_killed = true;
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    // Joining here keeps the thread from outliving a test that stops early on a failed ASSERT.
    ~Killer() { finish(); }
    // Stops the polling and waits for the thread, then returns whether the server was killed, so a
    // test can tell a real cut from a failure that came first. A second call returns the same
    // result, as the thread is no longer joinable.
    bool finish() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
        return m_killed;
    }

private:
    // Declared before m_thread, so both atomics are built before the thread that reads them
    // starts; members are constructed in declaration order.
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_killed{false};
    std::thread m_thread;
};

// Whether process `pid` has a file open in `folder` that holds data: the
// download's temporary file, which has no name while it is written.
bool writingInto(pid_t pid, const fs::path& folder) {
    // Each entry under /proc/<pid>/fd links to an open file; stat on the entry follows it to that
    // file, so the size is read even when the file has no name.
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    // If the folder cannot be listed, the error_code form yields an empty range and the function
    // returns false.
    for (const auto& e : fs::directory_iterator(fds, error)) {
        const fs::path link = fs::read_symlink(e.path(), error);
        struct stat st {};
        // Requires `folder` plus a slash as prefix so a sibling folder sharing the name start does
        // not match; empty files are skipped so a file just created does not count as a transfer
        // under way.
        if (!error && link.string().rfind(folder.string() + "/", 0) == 0 && ::stat(e.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_size > 0)
            return true;
    }
    return false;
}

TEST(NubridgeTransfer, ServerKilledDuringDownloadGives22AndKeepsTheOldFile) {
    DavServer server(DavOptions{false, "2M"});
    writePattern(server.root() / "slow.bin", 24 * kMiB);
    Proxy proxy = signIn(server);
    fs::path target = server.scratch() / "slow.bin";
    writeFile(target, "the user's older copy");

    // The proxy runs in this process, so the test's own descriptors show the download writing.
    auto partialGrows = [&] { return writingInto(getpid(), server.scratch()); };
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\slow.bin")), p(w(target.string())));
    Killer killer(server, partialGrows);
    // The kill comes from the other thread while this call is in progress.
    EXPECT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 1), 22u);
    // Asserting the kill happened rules out a 22 that came before any data was written.
    ASSERT_TRUE(killer.finish());
    EXPECT_FALSE(lastError(proxy).empty());
    // The older copy is untouched: the failed download never replaced the target.
    EXPECT_EQ(readFile(target), "the user's older copy");
    // One entry means only the target remains and no temporary file was left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(server.scratch()), fs::directory_iterator()), 1);
    // A cut download that failed deletes nothing.
    EXPECT_TRUE(fs::exists(server.root() / "slow.bin"));
}

// The process itself killed in the middle of a download: the older file
// stays as it was and no work file is left, now or after the next download.
TEST(NubridgeTransfer, KilledDownloadLeavesNoWorkFile) {
    DavServer server(DavOptions{false, "2M"});
    writePattern(server.root() / "slow.bin", 24 * kMiB);
    writeFile(server.root() / "small.txt", "small");
    fs::path target = server.scratch() / "slow.bin";
    writeFile(target, "the user's older copy");

    // The download runs in a child so SIGKILL can end it with no chance to clean up; the child
    // leaves only through _exit, so it never returns into gtest or runs exit handlers. Code 3
    // means sign-in failed, 4 that the download returned.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* handle = nullptr;
        if (GDataInitializeProxyAt(p(w(server.url())), p(w(kUser)), p(w(kPassword)), &handle) != 0 ||
            GDataGetDocumentList(handle) != 0)
            _exit(3);
        GDataQueueFileForDownload(handle, p(w("\\slow.bin")), p(w(target.string())));
        GDataDownloadFiles(handle, nullptr, 2030, 0);
        _exit(4);
    }
    bool killed = false;
    // Polls the child's descriptors every 10 ms for up to 30 s and kills it at the first sign of
    // data being written.
    for (int i = 0; i < 3000 && !killed; ++i) {
        if (writingInto(child, server.scratch())) killed = ::kill(child, SIGKILL) == 0;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int status = 0;
    // Kills the child anyway if it was never caught writing, so waitpid below cannot block forever
    // and the child is reaped in every case.
    if (!killed) ::kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(killed) << "the download never started writing; exit status " << status;

    EXPECT_EQ(readFile(target), "the user's older copy");
    // The single entry is the target, so the kill left no work file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(server.scratch()), fs::directory_iterator()), 1);
}

// A file system without unnamed files keeps the temporary file under a
// hidden name while it is written; the next download into the folder
// removes those that no writer holds, and nothing else.
TEST(NubridgeTransfer, NextDownloadRemovesOnlyAbandonedWorkFiles) {
    DavServer server;
    writeFile(server.root() / "small.txt", "small");
    Proxy proxy = signIn(server);
    const fs::path local = server.scratch();
    // These must survive: one is held by a lock, and the others differ from the abandoned name in
    // length or in lacking the leading dot, so the cleanup has to match the name form exactly.
    const std::vector<std::string> kept{".nubridge-HeLd42", ".nubridge-toolong", ".nubridge-ab", "nubridge-abc123"};
    for (const auto& name : kept)
        writeFile(local / name, "mine");
    // The only file the download is expected to delete: the right name form and no lock.
    writeFile(local / ".nubridge-aB3xY9", "half a download");
    const int held = ::open((local / ".nubridge-HeLd42").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // An exclusive flock stands for a live writer; it lasts until the descriptor is closed after
    // the download.
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\small.txt")), p(w((local / "small.txt").string())));
    ASSERT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 0), 0u) << lastError(proxy);
    ::close(held);

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(local))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The expected listing is the kept names plus the downloaded file, with the abandoned one
    // gone; both lists are sorted because directory order is unspecified.
    std::vector<std::string> expected = kept;
    expected.push_back("small.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(readFile(local / "small.txt"), "small");
}

TEST(NubridgeTransfer, ServerKilledDuringUploadGives22) {
    DavServer server(DavOptions{false, "2M"});
    fs::path source = server.scratch() / "up.bin";
    writePattern(source, 24 * kMiB);
    Proxy proxy = signIn(server);
    auto started = std::chrono::steady_clock::now();
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForUpload(proxy, p(w(source.string())), p(w("")), nullptr);
    // Readiness here is just time: the server is killed once the upload has run for two seconds.
    Killer killer(server, [&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(2); });
    EXPECT_EQ(GDataUploadFiles(proxy, nullptr, 2030), 22u);
    ASSERT_TRUE(killer.finish());
    EXPECT_FALSE(lastError(proxy).empty());
}

TEST(NubridgeTransfer, ServerThatNeverAnswersDoesNotHangTheList) {
    // A listening socket that never calls accept: the kernel still completes connections into the
    // backlog, so the client connects but gets no reply.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port zero lets the kernel pick a free port; getsockname then reads back which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    void* handle = nullptr;
    // Sign-in must give up with 22 instead of hanging, and leave the handle null.
    EXPECT_EQ(GDataInitializeProxyAt(p(w(url)), p(w(kUser)), p(w(kPassword)), &handle), 22u);
    EXPECT_EQ(handle, nullptr);
    close(listener);
}

} // namespace

namespace {

TEST(NubridgeTransfer, DownloadThatStallsMidwayEndsWith22) {
    // A listing with the root folder and one file whose declared length is 1000000 bytes.
    const std::string listing =
        "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">"
        "<d:response><d:href>/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
        "<d:response><d:href>/stall.bin</d:href><d:propstat><d:prop><d:resourcetype/>"
        "<d:getcontentlength>1000000</d:getcontentlength></d:prop>"
        "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
    // Every GET gets a 200 with 1000 bytes of body, far fewer than the listed length; every other
    // request gets the listing.
    ScriptedServer server([&](const std::string& request) {
        if (request.rfind("GET ", 0) == 0)
            return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\n", std::string(1000, 's'), true, 1000000};
        return ScriptedServer::Answer{"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n", listing};
    });
    void* handle = nullptr;
    ASSERT_EQ(GDataInitializeProxyAt(p(w(server.url())), p(w(kUser)), p(w(kPassword)), &handle), 0u);
    Proxy proxy(handle);
    ASSERT_EQ(GDataGetDocumentList(proxy), 0u);
    // A folder of its own, named with the pid, so the emptiness check sees only this download's
    // files.
    fs::path folder = fs::temp_directory_path() / ("nubridge-stall-" + std::to_string(getpid()));
    fs::create_directories(folder);
    GDataClearFileOpQueue(proxy);
    GDataQueueFileForDownload(proxy, p(w("\\stall.bin")), p(w((folder / "stall.bin").string())));
    EXPECT_EQ(GDataDownloadFiles(proxy, nullptr, 2030, 0), 22u);
    // The error text must name the GET that failed.
    EXPECT_NE(lastError(proxy).find("GET /stall.bin failed"), std::string::npos) << lastError(proxy);
    // An empty folder shows no partial or temporary file was left.
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(folder);
}

} // namespace
