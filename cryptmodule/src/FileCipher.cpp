// The encrypted file format: a 12-byte header, then chunks, each chunk the
// encrypted buffer of one piece of the plaintext.
//
// Chunks are independent, so a file of several chunks is shared between two
// threads: each reads and transforms the chunks it claims into buffers of its
// own and writes them when their turn comes, strictly in order. Memory is two
// chunks per thread whatever the file size, and the output on failure is what
// a one-chunk-at-a-time writer leaves: every chunk before the failing one,
// nothing after it.

#include "qel/CryptoModule.h"

#include "Internal.h"
#include "qel/ErrorCodes.h"
#include "qel/FileIO.h"
#include "qel/SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {

namespace {

constexpr uint32_t kHeaderSize = 12;
// The largest chunk a writer makes: a full piece with EDC.
constexpr uint32_t kMaxChunk = 524320;
constexpr unsigned kMaxWorkers = 2;

// Both names lead to the same file: the same inode, or the same path once
// made absolute and normalised (for a target that does not exist yet).
bool SameFile(const char* a, const char* b) {
    struct stat sa {}, sb {};
    if (::stat(a, &sa) == 0 && ::stat(b, &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    namespace fs = std::filesystem;
    auto normal = [](const char* p) {
        std::error_code ec;
        fs::path abs = fs::absolute(fs::path(p), ec);
        if (ec) abs = fs::path(p);
        fs::path canon = fs::weakly_canonical(abs, ec);
        return ec ? abs.lexically_normal() : canon.lexically_normal();
    };
    return normal(a) == normal(b);
}

} // namespace

// One direction of the format: where chunk i starts in the input, how long it
// is, and what is done to it.
struct ChunkPlan {
    uint64_t count = 0;
    uint64_t inBase = 0;
    uint64_t inStride = 0;
    uint64_t inEnd = 0;
    uint32_t outCapacity = 0;
    bool encrypt = true;
    // Bytes written in front of the first chunk, with it (the header of an
    // encryption): one write for a small file instead of two.
    const uint8_t* prefix = nullptr;
    uint32_t prefixLength = 0;

    uint32_t InLength(uint64_t i) const {
        uint64_t off = inBase + i * inStride;
        return static_cast<uint32_t>(std::min<uint64_t>(inStride, inEnd - off));
    }
};

namespace {

struct Slot {
    SecureBuffer in;
    SecureBuffer out;
    uint64_t chunk = UINT64_MAX; // chunk whose result the slot holds
    uint32_t outLen = 0;
    uint32_t code = 0;
};

// Reads chunk i into slot.in and transforms it into slot.out with `cipher`.
void ProcessChunk(const ChunkPlan& plan, const FileIO& input, CryptoModule& cipher, uint64_t i, Slot& slot) {
    const uint32_t len = plan.InLength(i);
    slot.code = 0;
    uint32_t readError = 0;
    if (input.ReadAt(slot.in.data(), len, plan.inBase + i * plan.inStride, readError) != len) {
        slot.code = readError;
        return;
    }
    const uint32_t front = i == 0 ? plan.prefixLength : 0;
    if (front) std::memcpy(slot.out.data(), plan.prefix, front);
    slot.outLen = plan.outCapacity;
    bool ok = plan.encrypt ? cipher.EncryptData(slot.in.data(), len, slot.out.data() + front, slot.outLen)
                           : cipher.DecryptData(slot.in.data(), len, slot.out.data() + front, slot.outLen);
    if (!ok) slot.code = cipher.GetLastError();
    slot.outLen += front;
}

// Starts the disk writing what was written so far, a window at a time, so
// that on a disk-backed file system the device works while later chunks are
// computed and a flush at the end finds little left to do (instead of the
// whole file piling up in the page cache first). Costs nothing where the
// file system has no disk (tmpfs) and is skipped for small files.
class WriteBehind {
public:
    static constexpr off_t kWindow = 8 << 20;

    // `bytes`: what the run writes; less than a window needs nothing.
    WriteBehind(const FileIO& output, uint64_t bytes) : m_fd(bytes > uint64_t(kWindow) ? output.Handle() : -1) {
        const off_t at = m_fd >= 0 ? ::lseek(m_fd, 0, SEEK_CUR) : -1;
        if (at < 0) m_fd = -1;
        m_started = m_written = at;
    }
    void Wrote(uint32_t bytes) {
        if (m_fd < 0) return;
        m_written += bytes;
        if (m_written - m_started < kWindow) return;
        if (::sync_file_range(m_fd, m_started, m_written - m_started, SYNC_FILE_RANGE_WRITE) != 0) m_fd = -1;
        m_started = m_written;
    }

private:
    int m_fd;
    off_t m_started = 0;
    off_t m_written = 0;
};

uint32_t WriteSlot(FileIO& output, const Slot& slot, WriteBehind& behind) {
    if (output.Write(slot.out.data(), slot.outLen) != slot.outLen) return output.LastError();
    behind.Wrote(slot.outLen);
    return 0;
}

uint32_t RunSequential(const ChunkPlan& plan, FileIO& input, FileIO& output, CryptoModule& cipher, Slot& slot) {
    WriteBehind behind(output, plan.count * uint64_t(plan.outCapacity) + plan.prefixLength);
    for (uint64_t i = 0; i < plan.count; ++i) {
        ProcessChunk(plan, input, cipher, i, slot);
        if (slot.code) return slot.code;
        if (uint32_t rc = WriteSlot(output, slot, behind)) return rc;
    }
    return 0;
}

// Each worker reads and transforms the chunks it claims, then writes them when
// their turn comes, so a chunk is written from the core that made it while
// the other worker computes the next one.
uint32_t RunPipeline(const ChunkPlan& plan, FileIO& input, FileIO& output, const CryptoModule& cipher,
                     std::vector<Slot>& slots) {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t nextClaim = 0;
    uint64_t turn = 0;
    bool stop = false;
    uint32_t rc = 0;
    WriteBehind behind(output, plan.count * uint64_t(plan.outCapacity) + plan.prefixLength);

    auto work = [&](CryptoModule local, Slot& slot) {
        for (;;) {
            uint64_t i;
            {
                std::lock_guard lock(mu);
                if (stop || nextClaim >= plan.count) return;
                i = nextClaim++;
            }
            ProcessChunk(plan, input, local, i, slot);
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return stop || turn == i; });
                if (stop) return;
            }
            // Only the thread whose turn it is writes; the others wait above.
            const uint32_t code = slot.code ? slot.code : WriteSlot(output, slot, behind);
            std::lock_guard lock(mu);
            if (code) {
                rc = code;
                stop = true;
            } else {
                turn = i + 1;
            }
            cv.notify_all();
        }
    };

    std::vector<std::thread> threads;
    try {
        for (size_t w = 1; w < slots.size(); ++w) threads.emplace_back(work, cipher, std::ref(slots[w]));
    } catch (const std::system_error&) {
        // Fewer helpers than planned: the calling thread still does the work.
    }
    work(cipher, slots[0]);
    for (auto& t : threads) t.join();
    return rc;
}

} // namespace

// The cores, counted once: asking reads a file of the system each time,
// which a batch of small files would pay per file.
namespace {
unsigned Cores() {
    static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return cores;
}
} // namespace

// Drives a ChunkPlan through the pipeline (or one thread for small files).
class FileCipher {
public:
    static uint32_t Run(CryptoModule& m, const ChunkPlan& plan, FileIO& input, FileIO& output) {
        size_t inCapacity = static_cast<size_t>(std::min<uint64_t>(plan.inStride, plan.inEnd - plan.inBase));
        size_t slotsWanted = plan.count < 2 ? 1 : std::min(kMaxWorkers, Cores());
        std::vector<Slot> slots(slotsWanted);
        for (auto& s : slots) {
            s.in = SecureBuffer(std::max<size_t>(inCapacity, 1));
            s.out = SecureBuffer(size_t(plan.outCapacity) + plan.prefixLength);
            if (!s.in.ok() || !s.out.ok()) return err::kOutOfMemory;
        }
        if (slots.size() > 1) return RunPipeline(plan, input, output, m, slots);
        return RunSequential(plan, input, output, m, slots[0]);
    }
};

namespace {

// The descriptors of a run, looked at once: only a regular file is read (a
// pipe or device could block for ever or never end), never into itself.
// Returns 0 and the input's size, or the failure.
uint32_t CheckOpenPair(int inFd, int outFd, int64_t& size) {
    struct stat in {};
    struct stat out {};
    if (::fstat(inFd, &in) != 0 || !S_ISREG(in.st_mode)) return syserr::kAccessDenied;
    if (::fstat(outFd, &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return syserr::kAlreadyAssigned;
    size = static_cast<int64_t>(in.st_size);
    return 0;
}

} // namespace

// Encrypts the open input into the open output (nothing is written for an
// empty input).
bool CryptoModule::EncryptOpen(FileIO& input, FileIO& output) {
    const int64_t size = input.Size();
    if (size < 0) return Fail(input.LastError());
    if (size == 0) return true;
    if (!m_hasKey) return Fail(err::kKeyNotSet);

    const uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(size, kFilePieceSize));
    const uint32_t chunk = EncryptedLength(piece, m_appendEdc);
    uint8_t header[kHeaderSize] = {kHeaderSize, 1, 0, 1, uint8_t(m_appendEdc ? 1 : 0)};
    for (unsigned b = 0; b < 4; ++b)
        header[8 + b] = uint8_t(chunk >> (8 * b)); // the chunk size, low byte first

    ChunkPlan plan;
    plan.prefix = header;
    plan.prefixLength = kHeaderSize;
    plan.inBase = 0;
    plan.inStride = piece;
    plan.inEnd = static_cast<uint64_t>(size);
    plan.count = (plan.inEnd + piece - 1) / piece;
    plan.outCapacity = chunk;
    plan.encrypt = true;
    if (uint32_t rc = FileCipher::Run(*this, plan, input, output)) return Fail(rc);
    return true;
}

// Reads and checks the header of the open input. Returns the plan for its
// chunks, or fails.
bool CryptoModule::ReadHeader(FileIO& input, ChunkPlan& plan) {
    const int64_t size = input.Size();
    if (size <= 0) return Fail(err::kNotEncrypted);

    // The header says its own length: read as much as the longest, then
    // keep only that (the bytes after a shorter one are data).
    uint8_t header[kHeaderSize] = {};
    uint32_t error = 0;
    const uint32_t first = static_cast<uint32_t>(std::min<int64_t>(size, kHeaderSize));
    const uint32_t got = input.ReadAt(header, first, 0, error);
    if (got == 0) return Fail(error);
    const uint32_t h = header[0];
    if (h == 0 || h > kHeaderSize) return Fail(err::kNotEncrypted);
    if (got < h) return Fail(error ? error : err::kFileIo);
    std::fill(header + h, header + kHeaderSize, uint8_t(0));
    const uint32_t chunk = uint32_t(header[8]) | (uint32_t(header[9]) << 8) | (uint32_t(header[10]) << 16) |
                           (uint32_t(header[11]) << 24);
    // No writer makes such a chunk size; refusing it here keeps a hostile
    // header from asking for a huge buffer or a loop that never advances.
    if (chunk == 0 || chunk % 16 != 0 || chunk > kMaxChunk) return Fail(err::kNotEncrypted);
    // An empty file is never encrypted, so every encrypted file has a chunk:
    // a header alone is what is left of a file cut short, not an empty file.
    if (static_cast<uint64_t>(size) <= h) return Fail(err::kInvalidInput);
    m_appendEdc = header[4] == 1;
    if (!m_hasKey) return Fail(err::kKeyNotSet);

    plan.inBase = h;
    plan.inStride = chunk;
    plan.inEnd = static_cast<uint64_t>(size);
    plan.count = (plan.inEnd - h + chunk - 1) / chunk;
    plan.outCapacity = chunk;
    plan.encrypt = false;
    return true;
}

bool CryptoModule::EncryptAFile(const char* inPath, const char* outPath) {
    if (SameFile(inPath, outPath)) return Fail(syserr::kAlreadyAssigned);
    FileIO input;
    if (!input.OpenRead(inPath)) return Fail(input.LastError());
    const int64_t size = input.Size();
    if (size < 0) return Fail(input.LastError());
    if (size == 0) return true;
    if (!m_hasKey) return Fail(err::kKeyNotSet);

    FileIO output;
    if (!output.CreateWrite(outPath, 0600)) return Fail(output.LastError());
    if (!EncryptOpen(input, output)) return false;
    if (!output.Close()) return Fail(output.LastError());
    return true;
}

bool CryptoModule::EncryptOpenFile(int inFd, int outFd) {
    int64_t size = 0;
    if (const uint32_t rc = CheckOpenPair(inFd, outFd, size)) return Fail(rc);
    FileIO input, output;
    input.Borrow(inFd, size);
    output.Borrow(outFd);
    return EncryptOpen(input, output);
}

bool CryptoModule::DecryptAFile(const char* inPath, const char* outPath) {
    if (SameFile(inPath, outPath)) return Fail(syserr::kAlreadyAssigned);
    FileIO input;
    if (!input.OpenRead(inPath)) return Fail(input.LastError());
    ChunkPlan plan;
    if (!ReadHeader(input, plan)) return false;

    FileIO output;
    if (!output.CreateWrite(outPath, 0600)) return Fail(output.LastError());
    if (uint32_t rc = FileCipher::Run(*this, plan, input, output)) return Fail(rc);
    if (!output.Close()) return Fail(output.LastError());
    return true;
}

bool CryptoModule::DecryptOpenFile(int inFd, int outFd) {
    int64_t size = 0;
    if (const uint32_t rc = CheckOpenPair(inFd, outFd, size)) return Fail(rc);
    FileIO input, output;
    input.Borrow(inFd, size);
    output.Borrow(outFd);
    ChunkPlan plan;
    if (!ReadHeader(input, plan)) return false;
    if (uint32_t rc = FileCipher::Run(*this, plan, input, output)) return Fail(rc);
    return true;
}

} // namespace qel
