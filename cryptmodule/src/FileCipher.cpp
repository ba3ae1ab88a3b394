// The encrypted file formats. Format 1: a 12-byte header, then chunks, each
// chunk the encrypted buffer of one piece of the plaintext. Format 2: an
// 80-byte header, then chunks sealed with AES-256-GCM under a key of the
// file's own (Format2.h).
//
// Chunks are independent, so a file of several chunks is shared between two
// threads: each reads and transforms the chunks it claims into buffers of its
// own and writes them when their turn comes, strictly in order. Memory is two
// chunks per thread whatever the file size, and the output on failure is what
// a one-chunk-at-a-time writer leaves: every chunk before the failing one,
// nothing after it.

#include "qel/CryptoModule.h"

#include "Format2.h"
#include "Internal.h"
#include "qel/ErrorCodes.h"
#include "qel/FileIO.h"
#include "qel/SystemError.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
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
    // Format 2: the file's keys and its header, which every chunk
    // authenticates; chunk i's nonce counts i and marks the last one.
    bool format2 = false;
    format2::FileKeys keys;
    uint8_t header[format2::kHeaderSize] = {};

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
    format2::ChunkCipher gcm;
};

// Format 2: seals or opens chunk i of `len` bytes from in into out.
bool Format2Chunk(const ChunkPlan& plan, Slot& slot, uint64_t i, uint32_t len, uint8_t* out, uint32_t& outLen) {
    const bool last = i + 1 == plan.count;
    if (plan.encrypt) {
        outLen = len + format2::kTagSize;
        return slot.gcm.Seal(plan.keys.key, plan.header, i, last, slot.in.data(), len, out);
    }
    outLen = len >= format2::kTagSize ? len - format2::kTagSize : 0;
    return slot.gcm.Open(plan.keys.key, plan.header, i, last, slot.in.data(), len, out);
}

void TransformChunk(const ChunkPlan& plan, CryptoModule& cipher, uint64_t i, uint32_t len, Slot& slot,
                    uint32_t at = 0);

// Reads chunk i into slot.in and transforms it into slot.out with `cipher`.
void ProcessChunk(const ChunkPlan& plan, const FileIO& input, CryptoModule& cipher, uint64_t i, Slot& slot) {
    const uint32_t len = plan.InLength(i);
    slot.code = 0;
    uint32_t readError = 0;
    if (input.ReadAt(slot.in.data(), len, plan.inBase + i * plan.inStride, readError) != len) {
        slot.code = readError;
        return;
    }
    TransformChunk(plan, cipher, i, len, slot);
}

// Transforms the `len` bytes in slot.in, chunk i of the plan, into slot.out
// from offset `at`; slot.outLen is what it made there.
void TransformChunk(const ChunkPlan& plan, CryptoModule& cipher, uint64_t i, uint32_t len, Slot& slot, uint32_t at) {
    slot.code = 0;
    uint8_t* out = slot.out.data() + at;
    const uint32_t front = i == 0 ? plan.prefixLength : 0;
    if (front) std::memcpy(out, plan.prefix, front);
    slot.outLen = plan.outCapacity;
    if (plan.format2) {
        // Every failure of a chunk is the same to a reader: the file was changed.
        if (!Format2Chunk(plan, slot, i, len, out + front, slot.outLen)) slot.code = err::kInvalidInput;
        slot.outLen += front;
        return;
    }
    bool ok = plan.encrypt ? cipher.EncryptData(slot.in.data(), len, out + front, slot.outLen)
                           : cipher.DecryptData(slot.in.data(), len, out + front, slot.outLen);
    if (!ok) slot.code = cipher.GetLastError();
    slot.outLen += front;
}

// Chunks claimed together: small chunks (format 2) go to the pipeline in
// groups of about a format 1 chunk, so that the threads hand over as seldom.
uint64_t GroupSize(const ChunkPlan& plan) {
    return std::max<uint64_t>(1, CryptoModule::kFilePieceSize / std::max<uint64_t>(plan.inStride, 1));
}

// Reads and transforms group g into slot.out, one chunk after the other. On
// a failure slot.outLen holds the chunks before the failing one, which are
// written before the failure is reported, as a chunk-by-chunk writer would.
void ProcessGroup(const ChunkPlan& plan, const FileIO& input, CryptoModule& cipher, uint64_t g, uint64_t group,
                  Slot& slot) {
    const uint64_t first = g * group, end = std::min(plan.count, first + group);
    uint32_t total = 0;
    for (uint64_t i = first; i < end; ++i) {
        const uint32_t len = plan.InLength(i);
        uint32_t readError = 0;
        if (input.ReadAt(slot.in.data(), len, plan.inBase + i * plan.inStride, readError) != len) {
            slot.code = readError;
            break;
        }
        TransformChunk(plan, cipher, i, len, slot, total);
        if (slot.code) break;
        total += slot.outLen;
    }
    slot.outLen = total;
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

// Writes what the slot holds, then reports its failure, if any.
uint32_t WriteGroup(FileIO& output, const Slot& slot, WriteBehind& behind) {
    const uint32_t rc = slot.outLen ? WriteSlot(output, slot, behind) : 0;
    return rc ? rc : slot.code;
}

uint32_t RunSequential(const ChunkPlan& plan, FileIO& input, FileIO& output, CryptoModule& cipher, Slot& slot) {
    WriteBehind behind(output, plan.count * uint64_t(plan.outCapacity) + plan.prefixLength);
    const uint64_t group = GroupSize(plan), groups = (plan.count + group - 1) / group;
    for (uint64_t g = 0; g < groups; ++g) {
        slot.code = 0;
        ProcessGroup(plan, input, cipher, g, group, slot);
        if (uint32_t rc = WriteGroup(output, slot, behind)) return rc;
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
    const uint64_t group = GroupSize(plan), groups = (plan.count + group - 1) / group;

    auto work = [&](CryptoModule local, Slot& slot) {
        for (;;) {
            uint64_t i;
            {
                std::lock_guard lock(mu);
                if (stop || nextClaim >= groups) return;
                i = nextClaim++;
            }
            slot.code = 0;
            ProcessGroup(plan, input, local, i, group, slot);
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return stop || turn == i; });
                if (stop) return;
            }
            // Only the thread whose turn it is writes; the others wait above.
            const uint32_t code = WriteGroup(output, slot, behind);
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
        const uint64_t group = std::min(GroupSize(plan), std::max<uint64_t>(plan.count, 1));
        size_t slotsWanted = plan.count <= group ? 1 : std::min(kMaxWorkers, Cores());
        std::vector<Slot> slots(slotsWanted);
        for (auto& s : slots) {
            s.in = SecureBuffer(std::max<size_t>(inCapacity, 1));
            s.out = SecureBuffer(size_t(group) * plan.outCapacity + plan.prefixLength);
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
    ChunkPlan plan;
    if (!PlanEncryption(uint64_t(size), m_fileFormat, nullptr, kFormat2ChunkSize, plan)) return false;
    if (uint32_t rc = FileCipher::Run(*this, plan, input, output)) return Fail(rc);
    return true;
}

// The chunks and header of an encryption of `size` bytes in `format`; for
// format 2 a fresh salt unless the caller gives one, and the chunk size.
bool CryptoModule::PlanEncryption(uint64_t size, uint32_t format, const uint8_t* salt, uint32_t chunkSize,
                                  ChunkPlan& plan) {
    if (!m_hasKey) return Fail(err::kKeyNotSet);
    plan.prefix = plan.header;
    plan.inBase = 0;
    plan.inEnd = size;
    plan.encrypt = true;
    if (format != 2) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(size, kFilePieceSize));
        const uint32_t chunk = EncryptedLength(piece, m_appendEdc);
        const uint8_t start[] = {kHeaderSize, 1, 0, 1, uint8_t(m_appendEdc ? 1 : 0)};
        std::memcpy(plan.header, start, sizeof start);
        for (unsigned b = 0; b < 4; ++b)
            plan.header[8 + b] = uint8_t(chunk >> (8 * b)); // the chunk size, low byte first
        plan.prefixLength = kHeaderSize;
        plan.inStride = piece;
        plan.count = piece ? (size + piece - 1) / piece : 0;
        plan.outCapacity = chunk;
        return true;
    }
    if (chunkSize < format2::kMinChunk || chunkSize > format2::kMaxChunk) return Fail(err::kInvalidParameter);
    uint8_t fresh[format2::kSaltSize];
    if (!salt) {
        for (size_t got = 0; got < sizeof fresh;) {
            const ssize_t n = ::getrandom(fresh + got, sizeof fresh - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Fail(ErrnoToSystemCode(errno));
            got += static_cast<size_t>(n);
        }
        salt = fresh;
    }
    plan.format2 = true;
    if (!format2::DeriveKeys(m_key, salt, plan.keys)) return Fail(err::kOutOfMemory);
    format2::BuildHeader(plan.header, chunkSize, salt, plan.keys.check);
    plan.prefixLength = format2::kHeaderSize;
    plan.inStride = chunkSize;
    plan.count = size / chunkSize + 1; // the last chunk holds the rest, perhaps nothing
    plan.outCapacity = chunkSize + format2::kTagSize;
    return true;
}

// Format 2 of `size` bytes with the caller's salt: an empty input makes a
// header and an empty last chunk.
bool CryptoModule::EncryptFormat2(FileIO& input, FileIO& output, int64_t size, const uint8_t* salt,
                                  uint32_t chunkSize) {
    ChunkPlan plan;
    if (!PlanEncryption(uint64_t(size), 2, salt, chunkSize, plan)) return false;
    if (uint32_t rc = FileCipher::Run(*this, plan, input, output)) return Fail(rc);
    return true;
}

bool CryptoModule::SetFileFormat(uint32_t format) {
    if (format != 1 && format != 2) return Fail(err::kInvalidParameter);
    m_fileFormat = format;
    return true;
}

uint32_t CryptoModule::FileFormatOf(const uint8_t* first, uint32_t n) {
    if (format2::HasMagic(first, n)) return 2;
    return n >= 1 && first[0] >= 1 && first[0] <= kHeaderSize ? 1 : 0;
}

// Reads and checks the header of the open input. Returns the plan for its
// chunks, or fails.
bool CryptoModule::ReadHeader(FileIO& input, ChunkPlan& plan) {
    const int64_t size = input.Size();
    if (size <= 0) return Fail(err::kNotEncrypted);

    // The header says its own length: read as much as the longest, then
    // keep only that (the bytes after a shorter one are data).
    uint8_t header[format2::kHeaderSize] = {};
    uint32_t error = 0;
    const uint32_t first = static_cast<uint32_t>(std::min<int64_t>(size, format2::kHeaderSize));
    const uint32_t got = input.ReadAt(header, first, 0, error);
    if (got == 0) return Fail(error);
    if (format2::HasMagic(header, got)) {
        if (got < format2::kHeaderSize) return Fail(err::kInvalidInput);
        if (!m_hasKey) return Fail(err::kKeyNotSet);
        uint32_t chunk = 0;
        if (uint32_t rc = format2::OpenHeader(header, m_key, plan.keys, chunk)) return Fail(rc);
        std::memcpy(plan.header, header, format2::kHeaderSize);
        const uint64_t body = static_cast<uint64_t>(size) - format2::kHeaderSize;
        const uint64_t stored = uint64_t(chunk) + format2::kTagSize;
        // Every chunk but the last is full; the last holds less than a full
        // piece, so it is at least a tag long and never a full chunk.
        if (body % stored < format2::kTagSize) return Fail(err::kInvalidInput);
        plan.format2 = true;
        plan.inBase = format2::kHeaderSize;
        plan.inStride = stored;
        plan.inEnd = static_cast<uint64_t>(size);
        plan.count = body / stored + 1;
        plan.outCapacity = chunk;
        plan.encrypt = false;
        return true;
    }
    const uint32_t h = header[0];
    if (h == 0 || h > kHeaderSize) return Fail(err::kNotEncrypted);
    if (got < h) return Fail(error ? error : err::kFileIo);
    std::fill(header + h, header + format2::kHeaderSize, uint8_t(0));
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
    if (plan.format2) return DecryptToPath(input, plan, outPath);

    FileIO output;
    if (!output.CreateWrite(outPath, 0600)) return Fail(output.LastError());
    if (uint32_t rc = FileCipher::Run(*this, plan, input, output)) return Fail(rc);
    if (!output.Close()) return Fail(output.LastError());
    return true;
}

// Format 2 to a path: the plaintext is written to a file without a name (or,
// where the file system cannot make one, under a hidden name that goes on
// failure), which takes the output's name only once the last chunk has
// verified. A failure leaves no output and an existing one as it was.
bool CryptoModule::DecryptToPath(FileIO& input, ChunkPlan& plan, const char* outPath) {
    namespace fs = std::filesystem;
    const fs::path target(outPath);
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    uint8_t r[8];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return Fail(ErrnoToSystemCode(errno));
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5],
                  r[6], r[7]);
    const std::string hidden = (folder / ("." + target.filename().string() + suffix)).string();

    bool named = false;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        fd = ::open(hidden.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return Fail(PathErrorCode(errno, outPath));
        named = true;
    }
    auto fail = [&](uint32_t code) {
        ::close(fd);
        if (named) ::unlink(hidden.c_str());
        return Fail(code);
    };
    FileIO output;
    output.Borrow(fd);
    if (uint32_t rc = FileCipher::Run(*this, plan, input, output)) return fail(rc);
    if (!named) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return fail(PathErrorCode(errno, outPath));
        named = true;
    }
    if (::close(fd) != 0) {
        ::unlink(hidden.c_str());
        return Fail(ErrnoToSystemCode(errno));
    }
    if (::rename(hidden.c_str(), outPath) != 0) {
        const uint32_t code = PathErrorCode(errno, outPath);
        ::unlink(hidden.c_str());
        return Fail(code);
    }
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

// One pass, in memory: the chunks of the input are decrypted one at a time
// and their plaintext cut into the pieces of the new file, so no plaintext
// is ever written anywhere. The new file's size must be known for its
// header: format 2 gives it from the file size; in format 1 every full chunk
// holds as much as the first, and the last chunk says the rest.
bool CryptoModule::ReencryptOpenFile(int inFd, int outFd, CryptoModule& target) {
    int64_t size = 0;
    if (const uint32_t rc = CheckOpenPair(inFd, outFd, size)) return Fail(rc);
    FileIO input, output;
    input.Borrow(inFd, size);
    output.Borrow(outFd);
    ChunkPlan from;
    if (!ReadHeader(input, from)) return false;
    Slot old;
    old.in = SecureBuffer(std::max<size_t>(std::min<uint64_t>(from.inStride, from.inEnd - from.inBase), 1));
    old.out = SecureBuffer(std::max<size_t>(from.outCapacity, 1));
    if (!old.in.ok() || !old.out.ok()) return Fail(err::kOutOfMemory);

    uint64_t total = 0;
    if (from.format2) {
        total = uint64_t(size) - format2::kHeaderSize - from.count * format2::kTagSize;
    } else {
        ProcessChunk(from, input, *this, 0, old);
        if (old.code) return Fail(old.code);
        total = old.outLen;
        if (from.count > 1) {
            ProcessChunk(from, input, *this, from.count - 1, old);
            if (old.code) return Fail(old.code);
            total = total * (from.count - 1) + old.outLen;
        }
    }

    // Format 1 has no form for an empty content (no writer makes one).
    if (total == 0 && target.m_fileFormat != 2) return Fail(err::kInvalidInput);
    ChunkPlan to;
    if (!target.PlanEncryption(total, target.m_fileFormat, nullptr, kFormat2ChunkSize, to))
        return Fail(target.GetLastError());
    Slot fresh;
    fresh.in = SecureBuffer(std::max<size_t>(std::min<uint64_t>(to.inStride, total), 1));
    fresh.out = SecureBuffer(size_t(to.outCapacity) + to.prefixLength);
    if (!fresh.in.ok() || !fresh.out.ok()) return Fail(err::kOutOfMemory);

    uint64_t next = 0; // the input's next chunk
    uint32_t have = 0, at = 0; // plaintext bytes in old.out, and how many are used
    auto refill = [&]() -> uint32_t {
        if (next >= from.count) return err::kInvalidInput; // less plaintext than the size promised
        ProcessChunk(from, input, *this, next++, old);
        have = old.code ? 0 : old.outLen;
        at = 0;
        return old.code;
    };
    WriteBehind behind(output, to.count * uint64_t(to.outCapacity) + to.prefixLength);
    for (uint64_t i = 0; i < to.count; ++i) {
        const uint32_t len = to.InLength(i);
        for (uint32_t filled = 0; filled < len;) {
            if (at == have) {
                if (uint32_t rc = refill()) return Fail(rc);
                continue;
            }
            const uint32_t n = std::min(len - filled, have - at);
            std::memcpy(fresh.in.data() + filled, old.out.data() + at, n);
            filled += n;
            at += n;
        }
        TransformChunk(to, target, i, len, fresh);
        if (fresh.code) return Fail(fresh.code);
        if (uint32_t rc = WriteSlot(output, fresh, behind)) return Fail(rc);
    }
    // Every chunk of the input was read, and held no more than was used.
    while (at == have && next < from.count)
        if (uint32_t rc = refill()) return Fail(rc);
    if (at != have || next != from.count) return Fail(err::kInvalidInput);
    return true;
}

bool CryptoModule::EncryptOpenFileFormat2(int inFd, int outFd, const uint8_t salt[kFormat2SaltSize],
                                          uint32_t chunkSize) {
    int64_t size = 0;
    if (const uint32_t rc = CheckOpenPair(inFd, outFd, size)) return Fail(rc);
    FileIO input, output;
    input.Borrow(inFd, size);
    output.Borrow(outFd);
    return EncryptFormat2(input, output, size, salt, chunkSize);
}

} // namespace qel
