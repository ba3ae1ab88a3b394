#include "fileops/TShredFile.h"

#include "core/QelException.h"
#include "platform/FileMetadata.h"

#include <qel/PRNG.h>
#include <qel/SystemError.h>

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {

namespace {

// Process-wide pattern state. The third pattern's byte comes from a table of
// 20 random bytes drawn once per process and rotates through it, one step per
// preparation of the buffers.
struct PatternState {
    std::mutex mutex;
    int liveShredders = 0;
    bool tableDrawn = false;
    uint8_t randomTable[20] = {};
    unsigned rotatingIndex = 0;
    std::unique_ptr<uint8_t[]> buffers[3];
    uint8_t thirdByte = 0;
    TShredFile::FaultHook faultHook;
};

PatternState& State() {
    static PatternState state;
    return state;
}

// Called with the mutex held.
void PrepareBuffers(PatternState& s, int shredMode) {
    if (!s.tableDrawn) {
        PRNG generator;
        generator.SetGeneratorSeed(nullptr, 0);
        generator.GetRandomString(s.randomTable);
        s.tableDrawn = true;
    }
    if (!s.buffers[0]) {
        s.buffers[0].reset(new uint8_t[TShredFile::kPatternSize]);
        std::memset(s.buffers[0].get(), 0x00, TShredFile::kPatternSize);
    }
    // Three-pass buffers are made when a three-pass shredder needs them, even
    // if a one-pass shredder made the shared state first.
    if (shredMode == 1 && !s.buffers[1]) {
        s.buffers[1].reset(new uint8_t[TShredFile::kPatternSize]);
        std::memset(s.buffers[1].get(), 0xFF, TShredFile::kPatternSize);
        s.buffers[2].reset(new uint8_t[TShredFile::kPatternSize]);
        s.thirdByte = s.randomTable[s.rotatingIndex];
        std::memset(s.buffers[2].get(), s.thirdByte, TShredFile::kPatternSize);
        s.rotatingIndex = (s.rotatingIndex + 1) % 20;
    }
}

QByteArray Native(const QString& path) { return QFile::encodeName(path); }

QString RoundName(const QString& name, int round) {
    QString out = name;
    const QChar digit(u'0' + round);
    for (qsizetype i = 0; i < out.size(); ++i)
        if (out[i] != u'.') out[i] = digit;
    return out;
}

[[noreturn]] void Raise(int errnoValue, const QString& message) {
    throw qel_exception::FromErrno(errnoValue, message);
}

} // namespace

TShredFile::TShredFile(int deletionMode, int shredMode) : m_deletionMode(deletionMode), m_shredMode(shredMode) {
    PatternState& s = State();
    std::lock_guard lock(s.mutex);
    if (s.liveShredders == 0 || (shredMode == 1 && !s.buffers[1])) PrepareBuffers(s, shredMode);
    ++s.liveShredders;
}

TShredFile::~TShredFile() {
    PatternState& s = State();
    std::lock_guard lock(s.mutex);
    if (--s.liveShredders == 0)
        for (auto& b : s.buffers) b.reset();
}

uint8_t TShredFile::thirdPatternByte() const {
    PatternState& s = State();
    std::lock_guard lock(s.mutex);
    return s.thirdByte;
}

void TShredFile::SetFaultHookForTesting(FaultHook hook) {
    PatternState& s = State();
    std::lock_guard lock(s.mutex);
    s.faultHook = std::move(hook);
}

int TShredFile::Fault(Step step, const QString& path, int64_t offset, size_t length) {
    FaultHook hook;
    {
        PatternState& s = State();
        std::lock_guard lock(s.mutex);
        hook = s.faultHook;
    }
    return hook ? hook(step, path, offset, length) : 0;
}

void TShredFile::Overwrite(int fd, const QString& path, int64_t offset, int64_t length) {
    PatternState& s = State();
    const int passes = m_shredMode == 1 ? 3 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const uint8_t* pattern = s.buffers[pass].get();
        int64_t done = 0;
        while (done < length) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(kPatternSize, length - done));
            if (int e = Fault(Step::Write, path, offset + done, n)) Raise(e, QStringLiteral("Shred failed calling WriteFile"));
            const ssize_t w = ::pwrite(fd, pattern, n, static_cast<off_t>(offset + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) Raise(w < 0 ? errno : ENOSPC, QStringLiteral("Shred failed calling WriteFile"));
            done += w;
        }
    }
}

void TShredFile::ShredFile(const QString& path, int64_t size, uint32_t attributes) {
    m_overwriteStarted = false;
    if (attributes & attr::kReadOnly) SetFileAttributes(path, attributes & ~attr::kReadOnly);
    const bool shred = m_deletionMode == 1;
    const QByteArray native = Native(path);

    if (shred && size > 0) {
        const int injected = Fault(Step::Open, path);
        const int fd = injected ? -1 : ::open(native.constData(), O_WRONLY | O_DSYNC | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            const int e = injected ? injected : errno;
            // Nothing was touched: the file keeps its read-only mark.
            if (attributes & attr::kReadOnly) SetFileAttributes(path, attributes);
            Raise(e, QStringLiteral("Shred failed opening file '%1'").arg(path));
        }
        // From here on the content may change, even by a write that reports
        // failure after it reached the page cache.
        m_overwriteStarted = true;
        try {
            // The last byte first, then everything before it.
            Overwrite(fd, path, size - 1, 1);
            if (size - 1 > 0) Overwrite(fd, path, 0, size - 1);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }

    QString current = path;
    if (shred) {
        const QFileInfo info(path);
        const QString folder = info.path();
        const QString name = info.fileName();
        for (int round = 0; round < 10; ++round) {
            const QString next = folder + u'/' + RoundName(name, round);
            // Never onto an existing name: a round must not destroy another file.
            if (RenameNoReplace(current, next) != 0) break;
            current = next;
        }
    }
    const int injected = Fault(Step::Delete, current);
    if (injected || ::unlink(Native(current).constData()) != 0) {
        const int e = injected ? injected : errno;
        if (shred) {
            if (current != path) RenameNoReplace(current, path);
            Raise(e, QStringLiteral("File '%1' was shredded but the system could not delete the file.").arg(path));
        }
        Raise(e, QStringLiteral("DeleteFile[%1]").arg(path));
    }
}

void TShredFile::ShredFileByPath(const QString& path) {
    struct stat st {};
    if (::lstat(Native(path).constData(), &st) != 0) Raise(errno, QStringLiteral("GetFileAttributesEx"));
    uint32_t attributes = 0;
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) attributes |= attr::kReadOnly;
    // A symbolic link is removed, never followed: its target is not ours.
    const int64_t size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    ShredFile(path, size, attributes);
}

bool RemoveFolder(const QString& path) {
    const QByteArray native = Native(path);
    if (::rmdir(native.constData()) == 0) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return ::rmdir(native.constData()) == 0;
}

} // namespace qel
