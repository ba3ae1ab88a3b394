/*
 * Tests file helpers of the platform layer: in-use detection against descriptors held by a child
 * process or by this process, attribute bits taken from names, folders and links, copying of
 * nanosecond times and permission bits, and syncing a file with its folder. Failures arrive as
 * qel_exception with numeric codes, and ExclusiveOpenCheck returns such codes directly: 2 for a
 * missing file, 3 for a missing folder, 32 for a file in use. Holder starts a bash process that
 * opens the file and reports over a pipe, so that no check runs before the file is really open.
 */
#include "platform/FileMetadata.h"

#include "core/QelException.h"

#include <QFile>
#include <QTemporaryDir>

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so that the child inherits this process's environment.
extern char** environ;

namespace {

using namespace qel;

// Uses EXPECT because the helper returns a value; the file is closed when f goes out of scope.
QString MakeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& contents = "data") {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(contents);
    return path;
}

// Another process that holds `path` open (for reading or writing) until it
// is stopped, as an editor holding a document does.
class Holder {
public:
    Holder(const QString& path, bool forWriting) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        // bash opens the file on fd 3 (appending for writing, reading otherwise), writes "ready"
        // to the descriptor named by $2, then execs sleep, so the same pid goes on holding fd 3.
        const std::string script =
            std::string(forWriting ? "exec 3>>\"$1\"" : "exec 3<\"$1\"") + " && echo ready >&$2 && exec sleep 60";
        const std::string target = QFile::encodeName(path).toStdString();
        const std::string readyFd = std::to_string(ready[1]);
        // "holder" becomes $0, the path $1 and the pipe's write descriptor $2.
        const char* argv[] = {"/bin/bash", "-c", script.c_str(), "holder", target.c_str(), readyFd.c_str(), nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, "/bin/bash", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        // With the parent's write end closed, read returns 0 if the child dies before writing,
        // rather than blocking forever.
        close(ready[1]);
        char buffer[8] = {};
        EXPECT_GT(read(ready[0], buffer, sizeof buffer), 0) << "holder did not open the file";
        close(ready[0]);
    }
    ~Holder() { Stop(); }
    // Killing and then reaping the process makes sure its descriptor is gone before the next
    // check; resetting m_pid makes the destructor do nothing after an explicit Stop.
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

TEST(ExclusiveOpen, FileHeldByAnotherProcessIsASharingViolation) {
    QTemporaryDir dir;
    const QString path = MakeFile(dir, QStringLiteral("held.txt"));
    EXPECT_EQ(ExclusiveOpenCheck(path), 0u);
    EXPECT_FALSE(FileIsOpenByAnyProcess(path));
    for (bool forWriting : {false, true}) {
        Holder holder(path, forWriting);
        // A file held for reading counts as in use (32), just as one held for writing does.
        EXPECT_EQ(ExclusiveOpenCheck(path), 32u) << "writing=" << forWriting;
        EXPECT_TRUE(FileIsOpenByAnyProcess(path)) << "writing=" << forWriting;
        holder.Stop();
        // Right after Stop it must be free again, because waitpid has already reaped the holder.
        EXPECT_EQ(ExclusiveOpenCheck(path), 0u) << "still in use after the holder ended";
        EXPECT_FALSE(FileIsOpenByAnyProcess(path));
    }
}

// Another process opening the file while the probe holds its lease makes
// the kernel send SIGIO, whose default ends the program. Once the probe has
// run, the signal is harmless.
TEST(ExclusiveOpen, LeaseBreakSignalCannotEndTheProgram) {
    QTemporaryDir dir;
    const QString path = MakeFile(dir, QStringLiteral("probe.txt"));
    // The probe runs before the signal is raised.
    EXPECT_EQ(ExclusiveOpenCheck(path), 0u);
    ::raise(SIGIO);
    SUCCEED() << "still running after SIGIO";
}

TEST(ExclusiveOpen, OurOwnOpenDescriptorAlsoCounts) {
    QTemporaryDir dir;
    const QString path = MakeFile(dir, QStringLiteral("mine.txt"));
    QFile open(path);
    ASSERT_TRUE(open.open(QIODevice::ReadOnly));
    // A descriptor held by this process counts as well.
    EXPECT_EQ(ExclusiveOpenCheck(path), 32u);
    open.close();
    EXPECT_EQ(ExclusiveOpenCheck(path), 0u);
}

TEST(ExclusiveOpen, MissingFileOrFolderGivesTheirCodes) {
    QTemporaryDir dir;
    EXPECT_EQ(ExclusiveOpenCheck(dir.filePath(QStringLiteral("nope.txt"))), 2u);
    // A missing parent folder gives 3 rather than the 2 of a missing file.
    EXPECT_EQ(ExclusiveOpenCheck(dir.filePath(QStringLiteral("no/such/file.txt"))), 3u);
}

TEST(FileAttributes, FollowTheLinuxMeaningOfEachBit) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        uint32_t expected;
    };
    // A leading dot means hidden; the endings ~, .swp, .part, .crdownload and .tmp mean temporary,
    // and lock names are both. tmp.txt is normal because only the ending counts.
    for (const Case c :
         {Case{"plain.txt", attr::kNormal}, Case{".hidden", attr::kHidden}, Case{"draft.txt~", attr::kTemporary},
          Case{"a.swp", attr::kTemporary}, Case{"movie.mkv.part", attr::kTemporary},
          Case{"x.crdownload", attr::kTemporary}, Case{"x.tmp", attr::kTemporary},
          Case{".~lock.doc.odt#", attr::kHidden | attr::kTemporary},
          Case{".#notes.org", attr::kHidden | attr::kTemporary},
          Case{".goutputstream-ABC", attr::kHidden | attr::kTemporary}, Case{"tmp.txt", attr::kNormal}}) {
        const QString path = MakeFile(dir, QString::fromUtf8(c.name));
        EXPECT_EQ(GetFileAttributes(path), c.expected) << c.name;
    }

    const QString file = MakeFile(dir, QStringLiteral("ro.txt"));
    SetFileAttributes(file, attr::kReadOnly);
    EXPECT_EQ(GetFileAttributes(file), attr::kReadOnly);
    // With no bits set the file reads back as kNormal.
    SetFileAttributes(file, 0);
    EXPECT_EQ(GetFileAttributes(file), attr::kNormal);

    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    EXPECT_EQ(GetFileAttributes(dir.filePath(QStringLiteral("sub"))), attr::kDirectory);
    ASSERT_EQ(symlink("sub", QFile::encodeName(dir.filePath(QStringLiteral("link"))).constData()), 0);
    // A link to a folder reports the folder plus kReparsePoint; a dangling link reports
    // kReparsePoint alone.
    EXPECT_EQ(GetFileAttributes(dir.filePath(QStringLiteral("link"))), attr::kDirectory | attr::kReparsePoint);
    ASSERT_EQ(symlink("gone", QFile::encodeName(dir.filePath(QStringLiteral("dangling"))).constData()), 0);
    EXPECT_EQ(GetFileAttributes(dir.filePath(QStringLiteral("dangling"))), attr::kReparsePoint);

    try {
        GetFileAttributes(dir.filePath(QStringLiteral("missing")));
        ADD_FAILURE();
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), 2u);
    }
}

TEST(FileTimes, CopyCarriesNanosecondTimesAndPermissions) {
    QTemporaryDir dir;
    const QString from = MakeFile(dir, QStringLiteral("from"));
    const QString to = MakeFile(dir, QStringLiteral("to"));
    FileTimes times;
    // The nonzero nanosecond parts would be lost if only seconds or microseconds were copied.
    times.lastAccess = {1000000000, 123456789};
    times.lastWrite = {1200000000, 987654321};
    SetFileTimes(from, times);
    ASSERT_EQ(chmod(QFile::encodeName(from).constData(), 0640), 0);

    CopyAttributesAndTimes(from, to);
    const FileTimes copied = GetFileTimes(to);
    EXPECT_EQ(copied.lastAccess.tv_sec, 1000000000);
    EXPECT_EQ(copied.lastAccess.tv_nsec, 123456789);
    EXPECT_EQ(copied.lastWrite.tv_sec, 1200000000);
    EXPECT_EQ(copied.lastWrite.tv_nsec, 987654321);
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(to).constData(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, which must equal
    // 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileSync, FlushesFileAndFolderOrReportsWhyNot) {
    QTemporaryDir dir;
    // Succeeds for an existing file; for a missing one it throws code 2 with the path in its
    // message.
    EXPECT_NO_THROW(SyncFileAndFolder(MakeFile(dir, QStringLiteral("new.dvx"))));
    try {
        SyncFileAndFolder(dir.filePath(QStringLiteral("missing.dvx")));
        ADD_FAILURE();
    } catch (const qel_exception& e) {
        EXPECT_EQ(e.code(), 2u);
        EXPECT_TRUE(e.message().contains(QStringLiteral("missing.dvx")));
    }
}

} // namespace
