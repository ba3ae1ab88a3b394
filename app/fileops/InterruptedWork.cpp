#include "fileops/InterruptedWork.h"

#include "core/NativeName.h"
#include "core/QelException.h"
#include "fileops/TShredFile.h"
#include "fileops/WorkRecordSeal.h"
#include "platform/FileMetadata.h"
#include "platform/TNTHandle.h"

#include <qel/SystemError.h>

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace qel {

namespace {

constexpr const char* kAttribute = "user.drovanix.work";
constexpr const char* kJournalSuffix = ".dvxwork";
// A journal is one block, written in place: a power loss leaves the old
// record or the new one, never half of each.
constexpr size_t kJournalBlock = 512;
std::atomic<bool> g_forceJournal{false};

QByteArray Native(const QString& path) { return NativePath(path); }

QString NameOf(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

bool NoAttributes(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

// User attributes need write permission on the file: a read-only output
// (the source's mode carried over) is opened up for the moment it takes.
int WithWritable(int fd, const std::function<int()>& op) {
    int rc = op();
    if (rc == 0 || errno != EACCES) return rc;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) || st.st_uid != ::geteuid()) {
        errno = EACCES;
        return -1;
    }
    if (::fchmod(fd, (st.st_mode & 07777) | S_IWUSR) != 0) return -1;
    rc = op();
    const int e = errno;
    ::fchmod(fd, st.st_mode & 07777);
    errno = e;
    return rc;
}

// Some file systems cannot flush a folder; their names are as safe as they get.
void SyncFolder(const QString& folder) {
    TNTHandle fd(::open(Native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.IsValid()) ::fsync(fd.Get());
}

void WriteJournal(const QString& output, const QByteArray& text, bool sync) {
    const QString journal = WorkRecordJournal(output);
    TNTHandle fd(::open(Native(journal).constData(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd.IsValid()) throw qel_exception::FromErrno(errno, journal);
    // Only a journal of our own is written: never another user's file, nor
    // one that other names share.
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) throw qel_exception::FromErrno(errno, journal);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
        throw qel_exception(syserr::kAccessDenied, journal);
    QByteArray block = text.left(kJournalBlock - 1);
    block.append(QByteArray(qsizetype(kJournalBlock) - block.size(), '\n'));
    if (::pwrite(fd.Get(), block.constData(), kJournalBlock, 0) != ssize_t(kJournalBlock))
        throw qel_exception::FromErrno(errno ? errno : ENOSPC, journal);
    if (sync) {
        if (::fdatasync(fd.Get()) != 0) throw qel_exception::FromErrno(errno, journal);
        SyncFolder(ParentPath(output));
    }
}

// The text of a record as found, and whether the file that held it could
// only have been written by this user: a journal of another owner, or one
// that others may read or write, is never taken at its word.
struct RecordText {
    QByteArray text;
    bool journal = false;
    bool privateHolder = true;
};

std::optional<RecordText> ReadJournal(const QString& output) {
    TNTHandle fd(::open(Native(WorkRecordJournal(output)).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.IsValid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    char buffer[kJournalBlock];
    const ssize_t n = ::pread(fd.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    RecordText r{QByteArray(buffer, n).trimmed(), true, true};
    r.privateHolder = st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 && st.st_nlink == 1;
    return r;
}

std::optional<RecordText> ReadRecord(int fd, const QString& output) {
    if (!g_forceJournal) {
        char buffer[kJournalBlock];
        const ssize_t n = ::fgetxattr(fd, kAttribute, buffer, sizeof buffer);
        if (n >= 0) return RecordText{QByteArray(buffer, n), false, true};
        if (!NoAttributes(errno) && errno != ENODATA) return std::nullopt;
    }
    return ReadJournal(output);
}

// Opens a file to learn which file the name holds, never through a link or
// waiting on a pipe.
int OpenToInspect(const QString& path) {
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(Native(path).constData(), O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = ::open(Native(path).constData(), O_WRONLY | flags);
    return fd;
}

bool HoldsFile(const QString& path, const struct stat& st) {
    struct stat now {};
    return ::lstat(Native(path).constData(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// The names the shredder gives a file while it removes it: every character
// but the dots replaced by one digit.
bool IsRoundNameOf(const QString& candidate, const QString& name) {
    if (candidate.size() != name.size() || candidate == name) return false;
    QChar digit;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i] == u'.') {
            if (candidate[i] != u'.') return false;
            continue;
        }
        if (candidate[i] < u'0' || candidate[i] > u'9') return false;
        if (digit.isNull()) digit = candidate[i];
        if (candidate[i] != digit) return false;
    }
    return !digit.isNull();
}

// Whether recovery may act on a file: a user only on their own; root only
// on files of the owner of the output that holds the record (or on any while
// that output is root's own), so that one user's record never reaches
// another user's file.
bool MayTouch(const struct stat& st, uid_t outputOwner) {
    const uid_t me = ::geteuid();
    if (me != 0) return st.st_uid == me;
    return outputOwner == 0 || st.st_uid == outputOwner;
}

} // namespace

WorkRecord WorkRecord::For(bool encrypting, const QString& source, const struct stat& st, const struct stat& output) {
    WorkRecord r;
    r.encrypting = encrypting;
    r.device = static_cast<uint64_t>(st.st_dev);
    r.inode = static_cast<uint64_t>(st.st_ino);
    r.size = static_cast<int64_t>(st.st_size);
    r.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
    r.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    r.ctimeSec = static_cast<int64_t>(st.st_ctim.tv_sec);
    r.ctimeNsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
    r.owner = static_cast<uint32_t>(st.st_uid);
    r.outputInode = static_cast<uint64_t>(output.st_ino);
    r.outputDevice = static_cast<uint64_t>(output.st_dev);
    r.sourceName = NameOf(source);
    return r;
}

bool WorkRecord::IsFile(const struct stat& st) const {
    return uint64_t(st.st_dev) == device && uint64_t(st.st_ino) == inode;
}

bool WorkRecord::Describes(const struct stat& st) const {
    if (!IsFile(st) || int64_t(st.st_size) != size) return false;
    // A record read from the text of an earlier version has only the
    // modification time; one made here has everything.
    if (!stamp.isEmpty()) return WorkRecordSeal::Stamp(st, false) == stamp;
    return int64_t(st.st_mtim.tv_sec) == mtimeSec && int64_t(st.st_mtim.tv_nsec) == mtimeNsec &&
           (ctimeSec == 0 && ctimeNsec == 0 ? true
                                            : int64_t(st.st_ctim.tv_sec) == ctimeSec &&
                                                  int64_t(st.st_ctim.tv_nsec) == ctimeNsec && st.st_uid == owner);
}

namespace {

// The source's name a record leaves out: NAME beside the output NAME.dvx,
// NAME.dvx beside the output NAME. Empty where there is none.
QString DerivedSourceName(bool encrypting, const QString& output) {
    const QString name = NameOf(output);
    if (!encrypting) return name.isEmpty() ? QString() : name + QStringLiteral(".dvx");
    return name.size() > 4 && name.endsWith(QLatin1String(".dvx")) ? name.left(name.size() - 4) : QString();
}

// A name of this folder, never a way out of it.
bool IsPlainName(const QString& name) {
    return !name.isEmpty() && !name.contains(u'/') && !name.contains(QChar(0)) && name != u"." && name != u"..";
}

// Splits `count` blank-separated fields off the front of `text`, fewer
// where the text ends first. `rest` receives what follows the blank after
// the last one, and nothing when no blank follows it.
QList<QByteArray> Fields(const QByteArray& text, int count, std::optional<QByteArray>& rest) {
    QList<QByteArray> fields;
    rest.reset();
    qsizetype from = 0;
    while (fields.size() < count) {
        const qsizetype blank = text.indexOf(' ', from);
        if (blank < 0) {
            fields.append(text.mid(from));
            return fields;
        }
        fields.append(text.mid(from, blank - from));
        from = blank + 1;
    }
    rest = text.mid(from);
    return fields;
}

// The longer text of earlier versions: "1 encrypt|decrypt STATE DEV INO SIZE
// SEC NSEC OUTPUT-INO NAME", decimal.
std::optional<WorkRecord> ParseFirstVersion(const QByteArray& text) {
    std::optional<QByteArray> name;
    const QList<QByteArray> f = Fields(text, 9, name);
    if (!name) return std::nullopt;
    WorkRecord r;
    if (f[1] == "encrypt") r.encrypting = true;
    else if (f[1] == "decrypt") r.encrypting = false;
    else return std::nullopt;
    if (f[2] == "writing") r.state = WorkRecord::State::Writing;
    else if (f[2] == "shredding" && r.encrypting) r.state = WorkRecord::State::Shredding;
    else if (f[2] == "complete" && !r.encrypting) r.state = WorkRecord::State::Complete;
    else return std::nullopt;
    bool ok[6] = {};
    r.device = f[3].toULongLong(&ok[0]);
    r.inode = f[4].toULongLong(&ok[1]);
    r.size = f[5].toLongLong(&ok[2]);
    r.mtimeSec = f[6].toLongLong(&ok[3]);
    r.mtimeNsec = f[7].toLongLong(&ok[4]);
    r.outputInode = f[8].toULongLong(&ok[5]);
    for (bool b : ok)
        if (!b) return std::nullopt;
    r.sourceName = QString::fromUtf8(*name);
    return r;
}

bool ParseOperation(const QByteArray& field, WorkRecord& r, bool tagged) {
    if (field.size() != 2) return false;
    const char op = field[0], state = field[1];
    if (op != 'e' && op != 'd') return false;
    r.encrypting = op == 'e';
    if (state == 'w') r.state = WorkRecord::State::Writing;
    else if (state == 's' && r.encrypting) r.state = WorkRecord::State::Shredding;
    else if (state == 'o' && r.encrypting && tagged) r.state = WorkRecord::State::Overwriting;
    else if (state == 'c' && !r.encrypting) r.state = WorkRecord::State::Complete;
    else return false;
    return true;
}

// "[ DEV[ NAME]]" after the fixed fields: DEV is "." for the output's
// device, NAME left out for the name that follows from the output's.
bool ParseTail(const std::optional<QByteArray>& rest, WorkRecord& r, const QString& outputName, uint64_t outputDevice) {
    r.device = outputDevice;
    r.sourceName = DerivedSourceName(r.encrypting, outputName);
    if (!rest) return true;
    std::optional<QByteArray> name;
    const QByteArray device = Fields(*rest, 1, name).first();
    if (device != ".") {
        bool known = false;
        r.device = device.toULongLong(&known, 16);
        if (!known) return false;
    }
    if (name) r.sourceName = QString::fromUtf8(*name);
    return true;
}

// "2 OS INO SIZE SEC NSEC OUTPUT-INO[ DEV[ NAME]]", hexadecimal; O is
// e(ncrypt) or d(ecrypt), S w(riting), s(hredding) or c(omplete).
std::optional<WorkRecord> ParseSecondVersion(const QByteArray& text, const QString& outputName,
                                             uint64_t outputDevice) {
    std::optional<QByteArray> rest;
    const QList<QByteArray> f = Fields(text, 7, rest);
    WorkRecord r;
    if (f.size() != 7 || !ParseOperation(f[1], r, false)) return std::nullopt;
    bool ok[5] = {};
    r.inode = f[2].toULongLong(&ok[0], 16);
    r.size = qint64(f[3].toULongLong(&ok[1], 16));
    r.mtimeSec = qint64(f[4].toULongLong(&ok[2], 16));
    r.mtimeNsec = qint64(f[5].toULongLong(&ok[3], 16));
    r.outputInode = f[6].toULongLong(&ok[4], 16);
    for (bool b : ok)
        if (!b) return std::nullopt;
    if (!ParseTail(rest, r, outputName, outputDevice)) return std::nullopt;
    return r;
}

constexpr qsizetype kTagSize = 16;
constexpr qsizetype kStampSize = 8;

// "3 TAG OS INO SIZE OUTPUT-INO STAMP[ DEV[ NAME]]": the second version's
// fields with the times and owner folded into STAMP, and TAG over the rest
// of the text (WorkRecordSeal).
std::optional<WorkRecord> ParseThirdVersion(const QByteArray& text, const QString& outputName, uint64_t outputDevice) {
    if (text.size() < 2 + kTagSize + 1 || text[2 + kTagSize] != ' ') return std::nullopt;
    const QByteArray tag = text.mid(2, kTagSize);
    const QByteArray body = text.mid(2 + kTagSize + 1);
    std::optional<QByteArray> rest;
    const QList<QByteArray> f = Fields(body, 5, rest);
    WorkRecord r;
    if (f.size() != 5 || !ParseOperation(f[0], r, true) || f[4].size() != kStampSize) return std::nullopt;
    bool ok[4] = {};
    r.inode = f[1].toULongLong(&ok[0], 16);
    r.size = qint64(f[2].toULongLong(&ok[1], 16));
    r.outputInode = f[3].toULongLong(&ok[2], 16);
    ok[3] = true;
    for (bool b : ok)
        if (!b) return std::nullopt;
    r.stamp = f[4];
    if (!ParseTail(rest, r, outputName, outputDevice)) return std::nullopt;
    const QByteArray expected = WorkRecordSeal::Tag(outputDevice, r.outputInode, body, false);
    r.authentic = !expected.isEmpty() && expected == tag;
    return r;
}

} // namespace

QByteArray WorkRecord::Text(const QString& outputName) const {
    const char stateLetter = state == State::Writing       ? 'w'
                             : state == State::Shredding   ? 's'
                             : state == State::Overwriting ? 'o'
                                                           : 'c';
    // A record read back keeps the stamp it was read with.
    const QByteArray stampText =
        !stamp.isEmpty() ? stamp : WorkRecordSeal::Stamp(mtimeSec, mtimeNsec, ctimeSec, ctimeNsec, owner, true);
    QByteArray t;
    t += encrypting ? 'e' : 'd';
    // Without a secret the untagged text of the previous version, which is
    // honoured only while every file it names is exactly as recorded; it
    // has no word for overwriting.
    t += stampText.isEmpty() && state == State::Overwriting ? 's' : stateLetter;
    const QList<uint64_t> numbers = stampText.isEmpty()
                                        ? QList<uint64_t>{inode, uint64_t(size), uint64_t(mtimeSec), uint64_t(mtimeNsec),
                                                          outputInode}
                                        : QList<uint64_t>{inode, uint64_t(size), outputInode};
    for (const uint64_t n : numbers) {
        t += ' ';
        t += QByteArray::number(qulonglong(n), 16);
    }
    if (!stampText.isEmpty()) t += ' ' + stampText;
    const bool sameDevice = device == outputDevice;
    const bool derived = sourceName == DerivedSourceName(encrypting, outputName);
    if (!sameDevice || !derived) {
        t += ' ';
        t += sameDevice ? QByteArray(".") : QByteArray::number(qulonglong(device), 16);
        if (!derived) t += ' ' + sourceName.toUtf8();
    }
    if (stampText.isEmpty()) return "2 " + t;
    const QByteArray tag = WorkRecordSeal::Tag(outputDevice, outputInode, t, true);
    if (tag.isEmpty()) return "2 " + t; // cannot happen once the stamp was made
    return "3 " + tag + ' ' + t;
}

std::optional<WorkRecord> WorkRecord::Parse(const QByteArray& text, const QString& outputName, uint64_t outputDevice) {
    std::optional<WorkRecord> r;
    if (text.startsWith("1 ")) r = ParseFirstVersion(text);
    else if (text.startsWith("2 ")) r = ParseSecondVersion(text, outputName, outputDevice);
    else if (text.startsWith("3 ")) r = ParseThirdVersion(text, outputName, outputDevice);
    if (!r || !IsPlainName(r->sourceName)) return std::nullopt;
    r->outputDevice = outputDevice;
    return r;
}

QString WorkRecordJournal(const QString& output) {
    const QString folder = ParentPath(output);
    return (folder == u"/" ? QString() : folder) + QStringLiteral("/.") + NameOf(output) + QLatin1String(kJournalSuffix);
}

bool IsWorkRecordJournal(const QString& path) {
    const QString name = NameOf(path);
    return name.startsWith(u'.') && name.endsWith(QLatin1String(kJournalSuffix)) &&
           name.size() > 1 + qsizetype(std::strlen(kJournalSuffix));
}

void UseWorkRecordJournalsForTesting(bool on) { g_forceJournal = on; }

bool LockWorkOutput(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

void WriteWorkRecord(int fd, const QString& output, const WorkRecord& record, const QString& message, bool sync) {
    const QByteArray text = record.Text(output);
    try {
        if (!g_forceJournal) {
            const int rc =
                WithWritable(fd, [&] { return ::fsetxattr(fd, kAttribute, text.constData(), size_t(text.size()), 0); });
            if (rc == 0) {
                if (sync && ::fsync(fd) != 0) throw qel_exception::FromErrno(errno, output);
                return;
            }
            if (!NoAttributes(errno)) throw qel_exception::FromErrno(errno, output);
        }
        WriteJournal(output, text, sync);
    } catch (const qel_exception& e) {
        throw qel_exception(e.code(), message);
    }
}

bool WriteWorkRecordAttribute(int fd, const QString& output, const WorkRecord& record) {
    if (g_forceJournal) return false;
    const QByteArray text = record.Text(output);
    return ::fsetxattr(fd, kAttribute, text.constData(), size_t(text.size()), 0) == 0;
}

void RemoveWorkRecord(int fd, const QString& output) {
    // A record that was in the attribute was never in a journal.
    if (!g_forceJournal && WithWritable(fd, [&] { return ::fremovexattr(fd, kAttribute); }) == 0) return;
    ::unlink(Native(WorkRecordJournal(output)).constData());
}

QString AppendedWhileShredded(const QString& plain, const QString& encrypted) {
    return QStringLiteral("Another program opened %1 while it was shredded: it now holds overwritten data followed by "
                          "whatever that program wrote, and %2 holds its content from before (\"dvx rejoin %2\" puts "
                          "the two together)")
        .arg(plain, encrypted);
}

QString InterruptedWorkReport::Key(const QString& path) {
    if (path.startsWith(u'/')) return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    return PathFromNative(cwd) + u'/' + path;
}

QString InterruptedWorkReport::Text() const {
    QStringList lines;
    if (finished > 0)
        lines.append(finished == 1 ? QStringLiteral("finished 1 file left by an interrupted run")
                                   : QStringLiteral("finished %1 files left by an interrupted run").arg(finished));
    lines += messages;
    return lines.join(u'\n');
}

namespace {

struct Resolver {
    QString folder;
    TShredFile* given;
    int deletionMode;
    int shredMode;
    std::optional<TShredFile> own;
    std::vector<QString> names;
    InterruptedWorkReport report;

    TShredFile& shredder() {
        if (given) return *given;
        if (!own) own.emplace(deletionMode, shredMode);
        return *own;
    }

    QString Path(const QString& name) const { return folder + u'/' + name; }

    void Keep(const QString& a, const QString& b, const QString& message) {
        report.messages.append(message);
        report.kept.insert(InterruptedWorkReport::Key(a));
        report.kept.insert(InterruptedWorkReport::Key(b));
    }

    // The plaintext of a whole encrypted file goes as an encryption's would:
    // never while another program has it open, and through the shredder,
    // which works on that very file and holds a lease while it overwrites.
    // The output's record says so once overwriting begins, so that this run
    // killed in turn is finished by the next.
    void Shred(const QString& path, const struct stat& st, const QString& source, int fd, const QString& output,
               const struct stat& out) {
        if (const uint32_t code = ExclusiveOpenCheck(path))
            throw qel_exception(code, QStringLiteral("Failed encrypting file %1").arg(source));
        const uint32_t attributes = (st.st_mode & S_IWUSR) ? 0u : attr::kReadOnly;
        const auto overwriting = [&](const struct stat& now) {
            WorkRecord record = WorkRecord::For(true, source, now, out);
            record.state = WorkRecord::State::Overwriting;
            WriteWorkRecord(fd, output, record, QStringLiteral("Failed encrypting file %1").arg(source), false);
        };
        shredder().ShredFile(path, static_cast<int64_t>(st.st_size), attributes, &st, overwriting);
        // The renames and the deletion reach the disk before the record goes.
        SyncFolder(folder);
    }

    // Where the plaintext of an interrupted shredding is now: under its name,
    // or under one of the shredder's round names.
    std::optional<std::pair<QString, struct stat>> FindPlaintext(const WorkRecord& r) {
        struct stat st {};
        const QString source = Path(r.sourceName);
        if (::lstat(Native(source).constData(), &st) == 0 && r.IsFile(st)) return std::pair{source, st};
        for (const QString& name : names) {
            if (!IsRoundNameOf(name, r.sourceName)) continue;
            if (::lstat(Native(Path(name)).constData(), &st) == 0 && r.IsFile(st)) return std::pair{Path(name), st};
        }
        return std::nullopt;
    }

    // Said once per process for each output: a planted record in a shared
    // folder must not fill every report from then on.
    void Ignore(const QString& output, const struct stat& out) {
        static std::mutex mutex;
        static std::set<std::pair<uint64_t, uint64_t>> told;
        {
            std::lock_guard lock(mutex);
            if (!told.emplace(uint64_t(out.st_dev), uint64_t(out.st_ino)).second) return;
        }
        report.messages.append(QStringLiteral("ignored a work record that this program did not write: %1").arg(output));
    }

    static QString ChangedAfterEncryption(const QString& plain, const QString& output) {
        return QStringLiteral("%1 changed after it was encrypted to %2; both are kept, and %2 holds the version from "
                              "before the change")
            .arg(plain, output);
    }

    void Resolve(int fd, const QString& output, const struct stat& out, const WorkRecord& r) {
        const QString source = Path(r.sourceName);
        struct stat src {};
        const bool sourceThere = ::lstat(Native(source).constData(), &src) == 0;
        // The source as recorded, and of an owner whose files this run may
        // touch: anything else under its name is left alone.
        const bool sourceAsRecorded = sourceThere && r.Describes(src) && MayTouch(src, out.st_uid);
        // A record that names another owner's file is not this user's work.
        if (sourceThere && !MayTouch(src, out.st_uid)) {
            Ignore(output, out);
            return;
        }

        switch (r.state) {
        case WorkRecord::State::Writing:
            // Killed while the output was written: it is incomplete and the
            // source is whole. Without the source it is all there is.
            if (!sourceThere) {
                RemoveWorkRecord(fd, output);
                Keep(output, output,
                     QStringLiteral("%1 was left incomplete by an interrupted run and is kept, because %2 is gone")
                         .arg(output, source));
                return;
            }
            if (!sourceAsRecorded) {
                // Edited since (or another file under its name): the output
                // may hold the only copy of the version before.
                RemoveWorkRecord(fd, output);
                Keep(source, output,
                     QStringLiteral("%1 changed after an interrupted run began writing %2; both are kept, and %2 "
                                    "may be incomplete")
                         .arg(source, output));
                return;
            }
            if (HoldsFile(output, out) && ::unlink(Native(output).constData()) != 0)
                throw qel_exception::FromErrno(errno, QStringLiteral("Failed deleting file %1").arg(output));
            RemoveWorkRecord(fd, output);
            ++report.finished;
            return;

        case WorkRecord::State::Shredding: {
            // The output is whole; the plaintext was about to be shredded and
            // goes only while it is exactly what was encrypted.
            if (sourceAsRecorded) {
                Shred(source, src, source, fd, output, out);
                RemoveWorkRecord(fd, output);
                ++report.finished;
                return;
            }
            // Under one of the shredder's round names only from an earlier
            // version, which marked before overwriting began: partly
            // overwritten, or not, it is kept with the encrypted file.
            const auto moved = FindPlaintext(r);
            RemoveWorkRecord(fd, output);
            if (sourceThere || moved) Keep(moved ? moved->first : source, output, ChangedAfterEncryption(moved ? moved->first : source, output));
            return;
        }

        case WorkRecord::State::Overwriting: {
            // The plaintext may be partly overwritten, whatever its times
            // say: the encrypted file is the only whole copy. The shredder
            // never changes a size, so another size, or another file under
            // the name, is a change made afterwards.
            const auto plain = FindPlaintext(r);
            const bool replaced = sourceThere && !r.IsFile(src);
            if (plain && (int64_t(plain->second.st_size) != r.size || !MayTouch(plain->second, out.st_uid))) {
                RemoveWorkRecord(fd, output);
                Keep(plain->first, output,
                     int64_t(plain->second.st_size) > r.size ? AppendedWhileShredded(plain->first, output)
                                                             : ChangedAfterEncryption(plain->first, output));
                return;
            }
            if (plain) Shred(plain->first, plain->second, source, fd, output, out);
            RemoveWorkRecord(fd, output);
            if (replaced) Keep(source, output, ChangedAfterEncryption(source, output));
            if (plain) ++report.finished;
            return;
        }

        case WorkRecord::State::Complete:
            // The plaintext is whole on the disk; the encrypted file was
            // about to be deleted.
            if (!sourceThere) {
                RemoveWorkRecord(fd, output); // done but for the record
                return;
            }
            if (!sourceAsRecorded) {
                RemoveWorkRecord(fd, output);
                Keep(source, output,
                     QStringLiteral("%1 changed after it was decrypted to %2; both are kept, and %2 holds the "
                                    "version from before the change")
                         .arg(source, output));
                return;
            }
            if (HoldsFile(source, src) && ::unlink(Native(source).constData()) != 0)
                throw qel_exception::FromErrno(errno, QStringLiteral("Failed deleting file %1").arg(output));
            SyncFolder(folder);
            RemoveWorkRecord(fd, output);
            ++report.finished;
            return;
        }
    }

    void Inspect(const QString& name, bool journal) {
        const QString output = Path(name);
        if (!journal && !g_forceJournal) {
            // Most files carry no record: one look at the name answers.
            char probe[1];
            if (::lgetxattr(Native(output).constData(), kAttribute, probe, 0) < 0) return;
        }
        TNTHandle fd(OpenToInspect(output));
        struct stat out {};
        if (!fd.IsValid() || ::fstat(fd.Get(), &out) != 0 || !S_ISREG(out.st_mode)) {
            // A journal of ours whose output is gone.
            struct stat js {};
            const QByteArray journalName = Native(WorkRecordJournal(output));
            if (journal && errno == ENOENT && ::lstat(journalName.constData(), &js) == 0 && js.st_uid == ::geteuid())
                ::unlink(journalName.constData());
            return;
        }
        const std::optional<RecordText> text = ReadRecord(fd.Get(), output);
        if (!text) return;
        const std::optional<WorkRecord> record = WorkRecord::Parse(text->text, output, uint64_t(out.st_dev));
        // Only a record this user's program wrote, on an output of this user,
        // is acted on: one on another user's file, in a journal others could
        // write, or with a tag that does not verify is reported and left.
        // Records of earlier versions carry no tag; they are honoured under
        // the same rules of ownership, and only while what they name is
        // exactly as recorded.
        const bool ownOutput = out.st_uid == ::geteuid() || ::geteuid() == 0;
        if (!record || !text->privateHolder || !ownOutput || (!record->stamp.isEmpty() && !record->authentic)) {
            Ignore(output, out);
            return;
        }
        // A copy of an output, or a journal left from another file: stale.
        if (record->outputInode != uint64_t(out.st_ino)) {
            RemoveWorkRecord(fd.Get(), output);
            return;
        }
        // Work another run is doing right now is not ours to finish.
        if (!LockWorkOutput(fd.Get())) return;
        try {
            Resolve(fd.Get(), output, out, *record);
        } catch (const qel_exception& e) {
            report.messages.append(QStringLiteral("%1 (%2)").arg(e.message()).arg(e.code()));
            report.kept.insert(InterruptedWorkReport::Key(output));
            report.kept.insert(InterruptedWorkReport::Key(Path(record->sourceName)));
        }
    }
};

InterruptedWorkReport FinishIn(const QString& folder, TShredFile* shredder, int deletionMode, int shredMode,
                               std::vector<QString>* subfolders) {
    Resolver resolver{folder, shredder, deletionMode, shredMode, {}, {}, {}};
    DIR* dir = ::opendir(Native(folder).constData());
    if (!dir) return {};
    std::vector<std::pair<QString, bool>> candidates;
    while (dirent* e = ::readdir(dir)) {
        const QString name = PathFromNative(e->d_name);
        if (name == u"." || name == u"..") continue;
        resolver.names.push_back(name);
        if (IsWorkRecordJournal(name)) {
            candidates.emplace_back(name.mid(1, name.size() - 1 - qsizetype(std::strlen(kJournalSuffix))), true);
        } else if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) {
            candidates.emplace_back(name, false);
        }
        // Links are never followed, as in the walks.
        if (subfolders && e->d_type == DT_DIR) subfolders->push_back(resolver.Path(name));
    }
    ::closedir(dir);
    for (const auto& [name, journal] : candidates) resolver.Inspect(name, journal);
    return resolver.report;
}

} // namespace

InterruptedWorkReport FinishInterruptedWork(const QString& folder, TShredFile* shredder, int deletionMode,
                                            int shredMode) {
    return FinishIn(folder, shredder, deletionMode, shredMode, nullptr);
}

InterruptedWorkReport FinishInterruptedWorkInTree(const QString& folder, bool subfolders, int deletionMode,
                                                  int shredMode) {
    InterruptedWorkReport report;
    std::vector<QString> pending{folder};
    while (!pending.empty()) {
        const QString next = pending.back();
        pending.pop_back();
        report.Merge(FinishIn(next, nullptr, deletionMode, shredMode, subfolders ? &pending : nullptr));
    }
    return report;
}

} // namespace qel
