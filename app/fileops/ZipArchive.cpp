/*
 * Writes a ZIP archive from the chosen files, adding to an existing archive when there is one, and
 * replaces the archive only once the whole result is on disk. Collector walks the items into entry
 * names and keeps each file's status. Create copies any old archive into a temporary file beside
 * it and hands libzip one FileSource per entry; zip_close then reads the files through
 * FileSourceCallback. A shared SourceFailure carries the cancel flag and records the first file
 * that could not be read, so the error names that file. The temporary file then gets the archive's
 * mode, is synced and is renamed over the archive, while TDeleteFile removes it on any earlier
 * throw.
 */
#include "fileops/ZipArchive.h"
#include "core/NativeName.h"

#include "core/QelException.h"
#include "fileops/TDeleteFile.h"
#include "platform/FileMetadata.h"

#include <qel/SystemError.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <zip.h>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel {

namespace {

constexpr uint32_t kInvalidData = 13;

QString AddFailed(const QString& path) {
    return QStringLiteral("Failed adding %1 to the ZIP file").arg(path);
}

// What the entries' sources report back to Create: the first file that
// could not be read, by path and errno.
struct SourceFailure {
    // Every read of every source checks this flag; null means there is no cancel.
    const std::atomic<bool>* cancel = nullptr;
    QString path;
    // Stays zero until the first failure. Later failures leave path and error as they are.
    int error = 0;
};

// One file as libzip reads it while the archive is written. Our own source
// rather than zip_source_file: it reads only the file the walk saw (never a
// link or a pipe that took its place since), stops on a cancel between
// reads, and names the file that failed.
struct FileSource {
    QString path;
    struct stat st {};
    int fd = -1;
    zip_error_t error{};
    // Create sets this to its own SourceFailure, which outlives every source.
    SourceFailure* failure = nullptr;

    // Records only the first failing file, for the caller's message, and sets this source's libzip
    // error. The -1 tells libzip that the command failed.
    zip_int64_t fail(int errnoValue, int zipError) {
        if (failure->error == 0) {
            failure->error = errnoValue;
            failure->path = path;
        }
        zip_error_set(&error, zipError, errnoValue);
        return -1;
    }
};

// libzip calls this for each command on one entry's source. `s` lives until ZIP_SOURCE_FREE
// deletes it.
zip_int64_t FileSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FileSource*>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_OPEN: {
        // Between the walk and this read the name may have been given to a
        // pipe (whose open and read would wait for a writer for ever), to a
        // link, or to a file reached through a folder swapped for a link:
        // only the very file the walk saw is read.
        s->fd =
            ::open(qel::NativePath(s->path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (s->fd < 0) return s->fail(errno, ZIP_ER_OPEN);
        struct stat opened {};
        int refused = 0;
        // The open is refused with EACCES when the opened object is not a regular file, or not the
        // device and inode the walk recorded.
        if (::fstat(s->fd, &opened) != 0)
            refused = errno;
        else if (!S_ISREG(opened.st_mode) || opened.st_dev != s->st.st_dev || opened.st_ino != s->st.st_ino)
            refused = EACCES;
        if (refused != 0) {
            ::close(s->fd);
            s->fd = -1;
            return s->fail(refused, ZIP_ER_OPEN);
        }
        // Reads of a regular file never block; the flag only served the open.
        ::fcntl(s->fd, F_SETFL, ::fcntl(s->fd, F_GETFL) & ~O_NONBLOCK);
        return 0;
    }
    case ZIP_SOURCE_READ: {
        // A cancel is reported as libzip's cancel error without touching SourceFailure, so Create
        // reports the cancel and blames no file.
        if (s->failure->cancel && s->failure->cancel->load()) {
            zip_error_set(&s->error, ZIP_ER_CANCELLED, 0);
            return -1;
        }
        ssize_t n;
        do {
            n = ::read(s->fd, data, len);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return s->fail(errno, ZIP_ER_READ);
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
        if (!st) return -1;
        zip_stat_init(st);
        // Size and time come from the status the walk saw, not from the opened file.
        st->mtime = s->st.st_mtime;
        st->size = static_cast<zip_uint64_t>(s->st.st_size);
        st->valid |= ZIP_STAT_MTIME | ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
        if (s->fd >= 0) ::close(s->fd);
        zip_error_fini(&s->error);
        // This frees the FileSource that Create allocated; nothing may use `s` afterwards.
        delete s;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // Lists the commands handled here; every other command falls to the default branch.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// Walks the chosen items the way the user sees them: real files only, links
// left alone, folders read with their errors reported instead of skipped.
class Collector {
public:
    explicit Collector(const ZipRequest& request) : m_request(request) {
        m_source = QDir::cleanPath(request.sourceFolder);
        struct stat st {};
        // stat follows links, so the archive's real file is recorded, and add skips that file so
        // the archive is never added to itself. A missing archive leaves m_archiveExists false.
        if (::stat(qel::NativePath(request.archive).constData(), &st) == 0) {
            m_archiveDev = st.st_dev;
            m_archiveIno = st.st_ino;
            m_archiveExists = true;
        }
    }

    QList<ZipArchive::Entry> run() {
        for (const ZipItem& item : m_request.items) {
            // Items are taken relative to the cleaned source folder. An item that cannot be
            // lstat'ed aborts the whole collection.
            const QString path = QDir::cleanPath(m_source + u'/' + item.name);
            struct stat st {};
            if (::lstat(qel::NativePath(path).constData(), &st) != 0)
                throw qel_exception::FromErrno(errno, AddFailed(path));
            if (S_ISDIR(st.st_mode))
                walk(path, item.name);
            else
                add(path, item.name, st);
        }
        return m_entries;
    }

private:
    void add(const QString& path, const QString& logical, const struct stat& st) {
        if (!S_ISREG(st.st_mode)) return; // links, devices, pipes and sockets stay out
        // The archive being written is left out, under whatever name the walk reaches it.
        if (m_archiveExists && st.st_dev == m_archiveDev && st.st_ino == m_archiveIno) return;
        QString name;
        switch (m_request.folderPaths) {
        case ZipFolderPaths::None:
            name = ZipArchive::CleanEntryName(QFileInfo(path).fileName());
            break;
        case ZipFolderPaths::Relative:
            name = ZipArchive::CleanEntryName(logical);
            break;
        case ZipFolderPaths::Full:
            name = ZipArchive::CleanEntryName(m_source + u'/' + logical);
            break;
        }
        // A name that cleans to nothing, such as one made only of '.', '..' and separators, adds
        // no entry.
        if (name.isEmpty()) return;
        m_entries.append({name, path});
        // m_stats grows together with m_entries, so index i of both describes the same file;
        // Create relies on that pairing.
        m_stats.append(st);
    }

    void walk(const QString& folder, const QString& logical) {
        DIR* dir = ::opendir(qel::NativePath(folder).constData());
        if (!dir) throw qel_exception::FromErrno(errno, QStringLiteral("Failed reading folder %1").arg(folder));
        QStringList names;
        // errno is cleared so that a null from readdir can be told apart: the end of the folder
        // leaves it 0, while an error sets it.
        errno = 0;
        while (const dirent* e = ::readdir(dir)) {
            const QString name = qel::PathFromNative(e->d_name);
            if (name != QLatin1String(".") && name != QLatin1String("..")) names.append(name);
        }
        const int readError = errno;
        const int fd = ::dirfd(dir);
        if (readError != 0) {
            ::closedir(dir);
            throw qel_exception::FromErrno(readError, QStringLiteral("Failed reading folder %1").arg(folder));
        }
        // Sorting gives the archive a stable order of entries, whatever order the file system
        // lists them in.
        std::sort(names.begin(), names.end());
        QStringList folders;
        for (const QString& name : names) {
            struct stat st {};
            // Each name is looked up relative to the open folder without following links. A name
            // gone since readdir is skipped without an error.
            if (::fstatat(fd, qel::NativePath(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (m_request.recurse) folders.append(name);
            } else {
                add(folder + u'/' + name, logical + u'/' + name, st);
            }
        }
        ::closedir(dir);
        // Subfolders are walked only after this folder's handle is closed, so at most one folder
        // is open at a time. A folder's files also come before the files of its subfolders.
        for (const QString& name : folders)
            walk(folder + u'/' + name, logical + u'/' + name);
    }

    const ZipRequest& m_request;
    QString m_source;
    bool m_archiveExists = false;
    dev_t m_archiveDev = 0;
    ino_t m_archiveIno = 0;
    QList<ZipArchive::Entry> m_entries;
    QList<struct stat> m_stats;

public:
    // The status of each entry's file as the walk saw it.
    const QList<struct stat>& stats() const { return m_stats; }
};

// A name beside the archive that nobody else uses, created empty with the
// permissions a new file gets here.
QString CreateTempBeside(const QString& archive) {
    const QFileInfo info(archive);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name is '.<archive>.<random base 36>.tmp' in the archive's folder. O_EXCL turns a
        // clash into a retry with a new number, up to 100 attempts.
        const QString temp = info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.' +
                             QString::number(QRandomGenerator::global()->generate(), 36) + QStringLiteral(".tmp");
        const int fd = ::open(qel::NativePath(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return temp;
        }
        // Any error other than a clash stops at once, and ENOENT is passed on to the exception as
        // the folder-missing flag.
        if (errno != EEXIST) {
            const bool folderMissing = errno == ENOENT;
            throw qel_exception::FromErrno(errno, QStringLiteral("Failed creating the ZIP file %1").arg(archive),
                                           folderMissing);
        }
    }
    // Reached only when all 100 names were taken.
    throw qel_exception(syserr::kFileExists, "Failed creating the ZIP file %s", qUtf8Printable(archive));
}

void CopyFileContent(const QString& from, const QString& to) {
    const QString failed = QStringLiteral("Failed reading the ZIP file %1").arg(from);
    QFile in(from), out(to);
    if (!in.open(QIODevice::ReadOnly)) throw qel_exception::FromErrno(errno, failed);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw qel_exception::FromErrno(errno, QStringLiteral("Failed creating the ZIP file %1").arg(to));
    // Copied in 1 MiB pieces; a short write fails the whole copy.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0) throw qel_exception(syserr::kIoDevice, failed);
        if (n == 0) break;
        if (out.write(buffer.constData(), n) != n)
            throw qel_exception(syserr::kIoDevice, "Failed writing the ZIP file %s", qUtf8Printable(to));
    }
}

void SyncFile(const QString& path, const QString& message) {
    const int fd = ::open(qel::NativePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw qel_exception::FromErrno(errno, message);
    const int rc = ::fsync(fd);
    // errno is saved before close can overwrite it.
    const int e = errno;
    ::close(fd);
    if (rc != 0) throw qel_exception::FromErrno(e, message);
}

// An archive of no entries; libzip would rather delete the file than
// write one.
void WriteEmptyArchive(const QString& path) {
    // This is the 22-byte end-of-central-directory record: its signature, then zero counts, sizes,
    // offset and comment length, which alone is a complete ZIP of no entries.
    static const char kEndOfCentralDirectory[22] = {'P', 'K', 5, 6};
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(kEndOfCentralDirectory, sizeof kEndOfCentralDirectory) != qint64(sizeof kEndOfCentralDirectory))
        throw qel_exception(syserr::kIoDevice, "Failed writing the ZIP file %s", qUtf8Printable(path));
}

struct ProgressState {
    // Lets the progress lambda, which captures nothing, reach the caller's function through
    // libzip's user-data pointer.
    const std::function<void(double)>* progress;
};

} // namespace

QString ZipArchive::CleanEntryName(const QString& name) {
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    QStringList kept;
    // Both slash and backslash separate segments. Empty, '.' and '..' segments are dropped rather
    // than resolved, so a\..\b//./c becomes a/b/c.
    for (const QString& segment : name.split(separators, Qt::SkipEmptyParts))
        if (segment != QLatin1String(".") && segment != QLatin1String("..")) kept.append(segment);
    return kept.join(u'/');
}

QList<ZipArchive::Entry> ZipArchive::CollectEntries(const ZipRequest& request) {
    return Collector(request).run();
}

void ZipArchive::Create(const ZipRequest& request, const std::atomic<bool>* cancel,
                        const std::function<void(double)>& progress) {
    // The collector stays alive so that its statuses, which match the entries by index, can be
    // given to the sources.
    Collector collector(request);
    const QList<Entry> entries = collector.run();
    const QString writeFailed = QStringLiteral("Failed writing the ZIP file %1").arg(request.archive);

    struct stat existing {};
    const bool exists = ::stat(qel::NativePath(request.archive).constData(), &existing) == 0;
    // A folder or other non-file at the archive's name is refused before any temporary file is
    // made.
    if (exists && !S_ISREG(existing.st_mode))
        throw qel_exception(kInvalidData, "%s is not a ZIP file", qUtf8Printable(request.archive));

    const QString temp = CreateTempBeside(request.archive);
    TDeleteFile guard(temp);
    struct stat created {};
    ::stat(qel::NativePath(temp).constData(), &created);
    // An existing archive keeps its own permission bits; a new one gets those the temporary file
    // was created with.
    const mode_t mode = (exists ? existing.st_mode : created.st_mode) & 07777;

    // With nothing to add and nothing to extend, the empty record is written directly instead of
    // going through libzip.
    if (!exists && entries.isEmpty()) {
        WriteEmptyArchive(temp);
    } else {
        if (exists) CopyFileContent(request.archive, temp);
        int openError = 0;
        // An existing archive is opened as it is (flags 0) from its copy, while a new one is
        // created empty. Errors saying the file is not a valid ZIP are reported as such; anything
        // else is reported as a write failure.
        zip_t* za = zip_open(qel::NativePath(temp).constData(), exists ? 0 : ZIP_CREATE | ZIP_TRUNCATE, &openError);
        if (!za) {
            if (openError == ZIP_ER_NOZIP || openError == ZIP_ER_INCONS)
                throw qel_exception(kInvalidData, "%s is not a ZIP file", qUtf8Printable(request.archive));
            throw qel_exception(syserr::kIoDevice, writeFailed);
        }

        SourceFailure failure;
        failure.cancel = cancel;
        // Every error after a successful open discards the half-built archive and leaves the
        // temporary file for the guard to delete.
        const auto discard = [&](const qel_exception& e) {
            zip_discard(za);
            throw e;
        };
        for (qsizetype i = 0; i < entries.size(); ++i) {
            auto* s = new FileSource;
            s->path = entries[i].source;
            s->st = collector.stats()[i];
            s->failure = &failure;
            zip_error_init(&s->error);
            zip_source_t* src = zip_source_function(za, FileSourceCallback, s);
            if (!src) {
                zip_error_fini(&s->error);
                delete s;
                // Before zip_source_function succeeds, the FileSource is not tied to any source,
                // so it is freed here.
                discard(qel_exception(syserr::kIoDevice, writeFailed));
            }
            const QByteArray name = entries[i].name.toUtf8();
            // ZIP_FL_OVERWRITE replaces an entry of the same name, such as one from the existing
            // archive, instead of failing.
            const zip_int64_t index = zip_file_add(za, name.constData(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                // A source that was not added is freed here; that runs its FREE command, which
                // deletes the FileSource.
                zip_source_free(src);
                discard(qel_exception(syserr::kIoDevice, AddFailed(entries[i].source)));
            }
            zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 0);
            // Unix permissions go in the upper 16 bits of the external attributes. A 0644 file
            // gives (0100000 | 0644) << 16 = 0x81A40000.
            zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(S_IFREG | (s->st.st_mode & 07777)) << 16);
        }

        // libzip's cancel callback stops it between its own steps, while FileSourceCallback checks
        // the same flag between reads.
        if (cancel)
            zip_register_cancel_callback_with_state(
                za, [](zip_t*, void* ud) { return static_cast<const std::atomic<bool>*>(ud)->load() ? 1 : 0; }, nullptr,
                const_cast<std::atomic<bool>*>(cancel));
        ProgressState progressState{&progress};
        if (progress)
            zip_register_progress_callback_with_state(
                za, 0.01, [](zip_t*, double share, void* ud) { (*static_cast<ProgressState*>(ud)->progress)(share); },
                nullptr, &progressState);

        // zip_close reads every source and writes the archive; only now are the files opened and
        // read.
        if (zip_close(za) != 0) {
            zip_error_t* error = zip_get_error(za);
            const int system = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
            const QString text = QString::fromUtf8(zip_error_strerror(error));
            zip_discard(za);
            // Causes are checked in order: a cancel, then the first file that failed to read, then
            // a system error from libzip, then libzip's own message.
            if (cancel && cancel->load()) throw qel_exception(syserr::kCancelled, "Create ZIP file");
            if (failure.error != 0) throw qel_exception::FromErrno(failure.error, AddFailed(failure.path));
            if (system != 0) throw qel_exception::FromErrno(system, writeFailed);
            throw qel_exception(syserr::kIoDevice, writeFailed + QStringLiteral(" (") + text + u')');
        }
    }
    // A cancel that came too late to stop zip_close still leaves the archive untouched.
    if (cancel && cancel->load()) throw qel_exception(syserr::kCancelled, "Create ZIP file");

    const QByteArray nativeTemp = qel::NativePath(temp);
    // The mode is set on the temporary file before the rename, so the archive never appears with
    // other permissions.
    if (::chmod(nativeTemp.constData(), mode) != 0) throw qel_exception::FromErrno(errno, writeFailed);
    SyncFile(temp, writeFailed);
    // The rename replaces the archive in one step, so readers see the old file or the new one,
    // never a partial file.
    if (::rename(nativeTemp.constData(), qel::NativePath(request.archive).constData()) != 0)
        throw qel_exception::FromErrno(errno, writeFailed);
    // The guard is released only once the temporary name is gone; until here every throw deletes
    // the temporary file.
    guard.Release();
    SyncFileAndFolder(request.archive);
}

} // namespace qel
