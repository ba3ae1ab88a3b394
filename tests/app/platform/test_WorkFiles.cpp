/*
 * Tests OpenUnnamedFile and LinkUnnamedFile: a file opened with no name in a directory can be
 * written while invisible and is given a name only once complete. The loop runs twice, with
 * LinkThroughProcForTesting switching between linking the descriptor itself and linking its /proc
 * entry. A name already taken is reported as EEXIST and its file is kept, and the test skips where
 * unnamed files get EOPNOTSUPP.
 */
#include "platform/WorkFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

namespace {

// An unnamed file gets its name only once complete, whether the kernel
// links the descriptor itself or its /proc entry, and never over a name
// that is taken.
TEST(WorkFiles, UnnamedFileTakesItsNameEitherWayAndNeverReplacesOne) {
    for (const bool proc : {false, true}) {
        SCOPED_TRACE(proc ? "through /proc" : "the descriptor itself");
        // The switch is process-wide, so it is reset to false at the end for later tests.
        qel::LinkThroughProcForTesting(proc);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        // The unnamed file is opened with mode 0600.
        const int fd = qel::OpenUnnamedFile(dir.path(), 0600);
        if (fd < 0 && errno == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files here";
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "whole", 5), 5);
        // After five bytes are written the directory still shows no entry.
        EXPECT_TRUE(QDir(dir.path()).isEmpty());

        const QString taken = dir.filePath(QStringLiteral("taken.txt"));
        QFile other(taken);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("another file");
        other.close();
        // The error comes back as the return value, not through errno.
        EXPECT_EQ(qel::LinkUnnamedFile(fd, taken), EEXIST);

        const QString name = dir.filePath(QStringLiteral("copy.txt"));
        // 0 means the unnamed file now has this name.
        EXPECT_EQ(qel::LinkUnnamedFile(fd, name), 0);
        ::close(fd);
        QFile copy(name), kept(taken);
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), QByteArray("whole"));
        // The refused link left the existing file's contents unchanged.
        EXPECT_EQ(kept.readAll(), QByteArray("another file"));
    }
    qel::LinkThroughProcForTesting(false);
}

} // namespace
