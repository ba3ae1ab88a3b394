#include "fileops/TShredFile.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "platform/DeferredRelease.h"
#include "platform/FileMetadata.h"
#include "platform/TNTHandle.h"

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

QByteArray Native(const QString& path) { return qel::NativePath(path); }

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

namespace {

bool HoldsInode(const QString& path, const struct stat& ours) {
    struct stat now {};
    return ::lstat(Native(path).constData(), &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino;
}

bool SameVersion(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

[[noreturn]] void Replaced(const QString& path) {
    throw qel_exception(syserr::kSharingViolation,
                        QStringLiteral("Another program replaced '%1' while it was shredded; the new file was left "
                                       "as it is")
                            .arg(path));
}

[[noreturn]] void Changed(const QString& path) {
    throw qel_exception(syserr::kSharingViolation,
                        QStringLiteral("'%1' was changed by another program; it was left as it is").arg(path));
}

// Opens the regular file at `path` (never through a link, never waiting on
// a pipe) to learn which file the name holds. -1 with errno on failure.
int OpenToIdentify(const QByteArray& native) {
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(native.constData(), O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = ::open(native.constData(), O_WRONLY | flags); // write-only mode
    return fd;
}

// A second descriptor of the same open file, for write-through writing.
int ReopenForWriting(int fd, const QByteArray& native, const struct stat& ours) {
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    int w = ::open(self.constData(), O_WRONLY | O_DSYNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (w < 0 && errno == ENOENT) {
        // No /proc: the name again, accepted only when it still holds the file.
        w = ::open(native.constData(), O_WRONLY | O_DSYNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        struct stat st {};
        if (w >= 0 && (::fstat(w, &st) != 0 || st.st_dev != ours.st_dev || st.st_ino != ours.st_ino)) {
            ::close(w);
            errno = ESTALE;
            return -1;
        }
    }
    return w;
}

} // namespace

void TShredFile::ShredFile(const QString& path, int64_t size, uint32_t attributes, const struct stat* expected,
                           const std::function<void(const struct stat&)>& beforeOverwrite) {
    m_overwriteStarted = false;
    m_openedMeanwhile = false;
    const bool shred = m_deletionMode == 1;
    const QByteArray native = Native(path);
    const QString openFailed = QStringLiteral("Shred failed opening file '%1'").arg(path);

    struct stat ours {};
    if (::lstat(native.constData(), &ours) != 0) Raise(errno, shred ? openFailed : QStringLiteral("DeleteFile[%1]").arg(path));
    if (expected && !SameVersion(ours, *expected)) Changed(path);
    if (shred && !S_ISREG(ours.st_mode) && !S_ISLNK(ours.st_mode))
        throw qel_exception(syserr::kAccessDenied,
                            QStringLiteral("'%1' is not a regular file; only regular files are shredded").arg(path));
    // Overwriting reaches the blocks that every other name of the file shares.
    if (shred && S_ISREG(ours.st_mode) && ours.st_nlink > 1)
        throw qel_exception(syserr::kAccessDenied,
                            QStringLiteral("'%1' has %2 other names (hard links) that share its content; shredding it "
                                           "would destroy theirs, so it was left as it is")
                                .arg(path)
                                .arg(qulonglong(ours.st_nlink - 1)));

    TNTHandle written; // the overwritten file, held until its name is gone
    bool leased = false;
    if (shred && S_ISREG(ours.st_mode) && ours.st_size > 0) {
        if (const int injected = Fault(Step::Open, path)) Raise(injected, openFailed);
        TNTHandle identify(OpenToIdentify(native));
        if (!identify.IsValid()) Raise(errno, openFailed);
        struct stat st {};
        if (::fstat(identify.Get(), &st) != 0) Raise(errno, openFailed);
        if (st.st_dev != ours.st_dev || st.st_ino != ours.st_ino) Replaced(path);
        if (!SameVersion(st, ours)) Changed(path);
        // The owner may write a read-only file once its mark is cleared;
        // only this file's own mark is touched, never a name's.
        const bool readOnly = !(st.st_mode & S_IWUSR);
        if (readOnly) {
            ::fchmod(identify.Get(), (st.st_mode & 07777) | S_IWUSR);
            // Our own change of the mode moves the change time; the later
            // checks compare with the file as it is now.
            struct stat marked {};
            if (::fstat(identify.Get(), &marked) != 0 || marked.st_size != st.st_size ||
                marked.st_mtim.tv_sec != st.st_mtim.tv_sec || marked.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
                ::fchmod(identify.Get(), st.st_mode & 07777);
                Changed(path);
            }
            marked.st_mode = st.st_mode; // the mark to restore
            st = marked;
        }
        auto restoreMark = [&] {
            if (readOnly) ::fchmod(identify.Get(), st.st_mode & 07777);
        };
        written.Reset(ReopenForWriting(identify.Get(), native, st));
        if (!written.IsValid()) {
            const int e = errno;
            restoreMark();
            Raise(e, openFailed);
        }
        identify.Close();
        // The lease tells whether anyone opens the file from here on: a
        // writer that opens, writes and closes between two checks would
        // otherwise see its bytes overwritten or removed with the file.
        const int lease = TakeWriteLease(written.Get());
        if (lease == EAGAIN) {
            if (readOnly) ::fchmod(written.Get(), st.st_mode & 07777);
            throw qel_exception(syserr::kSharingViolation,
                                QStringLiteral("Shred failed: another program has '%1' open").arg(path));
        }
        leased = lease == 0;
        struct stat now {};
        if (::fstat(written.Get(), &now) != 0 || !SameVersion(now, st)) {
            if (readOnly) ::fchmod(written.Get(), st.st_mode & 07777);
            Changed(path);
        }
        if (beforeOverwrite) {
            try {
                beforeOverwrite(now);
            } catch (...) {
                if (readOnly) ::fchmod(written.Get(), st.st_mode & 07777);
                throw;
            }
        }
        // From here on the content may change, even by a write that reports
        // failure after it reached the page cache.
        m_overwriteStarted = true;
        const int64_t length = static_cast<int64_t>(st.st_size);
        // The last byte first, then everything before it.
        Overwrite(written.Get(), path, length - 1, 1);
        if (length - 1 > 0) Overwrite(written.Get(), path, 0, length - 1);
        // Whoever opened the file meanwhile (or, without a lease, made it
        // longer) keeps it: what they wrote is not removed with it.
        if ((leased && WriteLeaseBroken(written.Get())) || ::fstat(written.Get(), &now) != 0 ||
            now.st_size != st.st_size) {
            m_openedMeanwhile = true;
            throw qel_exception(syserr::kSharingViolation,
                                QStringLiteral("Another program opened '%1' while it was shredded; it was left in place")
                                    .arg(path));
        }
    } else if (!shred && (attributes & attr::kReadOnly) && S_ISREG(ours.st_mode)) {
        SetFileAttributes(path, attributes & ~attr::kReadOnly);
    }
    (void)size;

    // Every rename and the delete first make sure the name still holds the
    // file that was overwritten: a program that saved a new version under
    // the name meanwhile must not see it renamed away or deleted.
    // (Deletion alone is checked once, just before the unlink.)
    if (shred && !HoldsInode(path, ours)) Replaced(path);
    QString current = path;
    if (shred) {
        const QFileInfo info(path);
        const QString folder = info.path();
        const QString name = info.fileName();
        for (int round = 0; round < 10; ++round) {
            const QString next = folder + u'/' + RoundName(name, round);
            if (!HoldsInode(current, ours)) {
                if (current != path) RenameNoReplace(current, path);
                Replaced(path);
            }
            // Never onto an existing name: a round must not destroy another file.
            if (RenameNoReplace(current, next) != 0) break;
            if (!HoldsInode(next, ours)) {
                // Swapped in between: give the stranger its name back.
                RenameNoReplace(next, current);
                if (current != path) RenameNoReplace(current, path);
                Replaced(path);
            }
            current = next;
        }
    }
    if (leased) {
        if (WriteLeaseBroken(written.Get())) {
            m_openedMeanwhile = true;
            if (current != path) RenameNoReplace(current, path);
            throw qel_exception(syserr::kSharingViolation,
                                QStringLiteral("Another program opened '%1' while it was shredded; it was left in place")
                                    .arg(path));
        }
        ReleaseLease(written.Get());
    }
    // Held across the unlink, so that freeing the blocks (which may wait on
    // the device) happens off this thread; it also proves what the name holds.
    TNTHandle held(::open(Native(current).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (!held.IsValid() || ::fstat(held.Get(), &now) != 0 || now.st_dev != ours.st_dev || now.st_ino != ours.st_ino) {
        if (current != path) RenameNoReplace(current, path);
        Replaced(path);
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
    written.Close();
    ReleaseAfterRemoval(held.Release());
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
