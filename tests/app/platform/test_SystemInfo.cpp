/*
 * Tests the system report: SystemInfoLines adds one line each for the processor, its speed,
 * installed and available memory, the OS name, the word size and admin privilege. It reads the
 * running machine or, through SystemInfoSources, given cpuinfo, meminfo and os-release files. A
 * line whose data is missing is left out and the rest keep their fixed order. Is64BitMachine is
 * checked against machine type strings, and FileVersionString only against this binary and two
 * paths that have no version.
 */
#include "platform/SystemInfo.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace qel;

TEST(SystemInfo, ThisMachineGivesTheLinesInTheirOrderAndFormats) {
    QStringList lines;
    // On the running machine any of the lines except the last may be missing, so the test checks
    // order and format only.
    SystemInfoLines(lines);
    const QStringList patterns = {QStringLiteral("^Processor Description: .+$"),
                                  QStringLiteral("^Processor Speed: \\d+ MHz$"),
                                  QStringLiteral("^Installed memory: \\d+\\.\\d\\d MB$"),
                                  QStringLiteral("^Available memory: \\d+\\.\\d\\d MB$"),
                                  QStringLiteral("^Windows Version: .+$"),
                                  QStringLiteral("^64-bit OS: (true|false)$"),
                                  QStringLiteral("^Admin privilege: (true|false)$")};
    // Lines whose data a machine lacks are left out; the rest keep the order.
    qsizetype next = 0;
    for (const QString& line : lines) {
        // Each line moves forward through the patterns until one matches; a line that matches
        // none, or only an earlier pattern, runs past the end and fails the assertion below.
        while (next < patterns.size() && !QRegularExpression(patterns[next]).match(line).hasMatch())
            ++next;
        ASSERT_LT(next, patterns.size()) << "unexpected or out of order: " << line.toStdString();
        ++next;
    }
    ASSERT_FALSE(lines.isEmpty());
    // Only the last line is claimed to be present on every machine.
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("Admin privilege: "))) << "always present";
    // An effective user id of 0 is root, the one case where the expected value is certain.
    if (geteuid() == 0) {
        EXPECT_EQ(lines.last(), QStringLiteral("Admin privilege: true"));
    }
    // A 64-bit build of the test can only run on a 64-bit OS, so that line must be present and
    // true.
    if (sizeof(void*) == 8) {
        EXPECT_TRUE(lines.contains(QStringLiteral("64-bit OS: true")));
    }
}

TEST(SystemInfo, ReadsTheFactsFromTheirFiles) {
    QTemporaryDir dir;
    // The helper returns the full path so it can be put straight into sources.
    auto write = [&](const char* name, const QByteArray& text) {
        QFile f(dir.filePath(QString::fromUtf8(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return f.fileName();
    };
    SystemInfoSources sources;
    // Two processor blocks still give one description line, taken from model name.
    sources.cpuInfo = write("cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 2.40GHz\n"
                                       "cpu MHz\t\t: 2399.999\n\nprocessor\t: 1\nmodel name\t: Test CPU @ 2.40GHz\n");
    // 2097152 kB divided by 1024 gives 2048.00 MB; available memory comes from MemAvailable,
    // 1048576 kB giving 1024.00 MB, and MemFree is not used.
    sources.memInfo = write("meminfo", "MemTotal:        2097152 kB\nMemFree:          100 kB\n"
                                       "MemAvailable:     1048576 kB\n");
    sources.osRelease =
        write("os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 \\\"bookworm\\\"\"\n");
    QStringList lines;
    SystemInfoLines(lines, sources);
    ASSERT_GE(lines.size(), 6);
    EXPECT_EQ(lines[0], QStringLiteral("Processor Description: Test CPU @ 2.40GHz"));
    // cpu MHz 2399.999 gives 2399: the fraction is dropped, not rounded.
    EXPECT_EQ(lines[1], QStringLiteral("Processor Speed: 2399 MHz"));
    EXPECT_EQ(lines[2], QStringLiteral("Installed memory: 2048.00 MB"));
    EXPECT_EQ(lines[3], QStringLiteral("Available memory: 1024.00 MB"));
    EXPECT_EQ(lines[4], QStringLiteral("Windows Version: Debian GNU/Linux 12 \"bookworm\""));

    // An ARM board: no "model name", a capitalised "Processor" field, and
    // the index line "processor : 0" must not be taken for a name.
    sources.cpuInfo = write("cpuinfo-arm", "processor\t: 0\nBogoMIPS\t: 38.40\n\nHardware\t: BCM2835\n"
                                           "Model\t\t: Raspberry Pi 4 Model B\n");
    // Both paths name a file that does not exist, so those sources are missing.
    sources.memInfo = dir.filePath(QStringLiteral("absent"));
    sources.osRelease = dir.filePath(QStringLiteral("absent"));
    lines.clear();
    SystemInfoLines(lines, sources);
    // With no model name the Model field supplies the description, ahead of the Hardware field.
    EXPECT_EQ(lines.value(0), QStringLiteral("Processor Description: Raspberry Pi 4 Model B"));
    for (const QString& line : lines) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("Installed memory"))) << "no meminfo, no memory lines";
        EXPECT_FALSE(line.startsWith(QStringLiteral("Windows Version"))) << "no os-release, no version line";
    }
}

TEST(SystemInfo, SixtyFourBitFollowsTheMachineType) {
    struct Case {
        const char* machine;
        bool is64;
    };
    // Each machine string is checked on its own; the list covers six 64-bit types and three 32-bit
    // ones.
    for (const Case c : {Case{"x86_64", true}, Case{"aarch64", true}, Case{"ppc64le", true}, Case{"s390x", true},
                         Case{"riscv64", true}, Case{"loongarch64", true}, Case{"i686", false}, Case{"armv7l", false},
                         Case{"i386", false}}) {
        EXPECT_EQ(Is64BitMachine(QString::fromUtf8(c.machine)), c.is64) << c.machine;
    }
}

TEST(FileVersionString, OnlyTheProgramItselfHasAVersion) {
    // ProgramFilePath names this test binary, whose version is three dot-separated numbers.
    const QString self = ProgramFilePath();
    ASSERT_FALSE(self.isEmpty());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(FileVersionString(self)).hasMatch())
        << FileVersionString(self).toStdString();
    // A file without a version and an empty path both give an empty string.
    EXPECT_EQ(FileVersionString(QStringLiteral("/bin/sh")), QString());
    EXPECT_EQ(FileVersionString(QString()), QString());
}

} // namespace
