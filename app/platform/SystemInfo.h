#pragma once

#include <QString>
#include <QStringList>

namespace qel {

// Where the system facts are read from; tests point these at fixtures.
struct SystemInfoSources {
    QString cpuInfo = QStringLiteral("/proc/cpuinfo");
    QString memInfo = QStringLiteral("/proc/meminfo");
    QString osRelease = QStringLiteral("/etc/os-release");
};

// The facts written to the debug output at start-up, each line only when its
// data can be read: processor, speed, installed and available memory, the
// operating system, whether it is 64-bit, and whether the user can
// administer the machine (root, or a member of sudo, wheel or admin).
void SystemInfoLines(QStringList& lines, const SystemInfoSources& sources = {});

// Machine type as uname reports it ("x86_64", "armv7l", ...).
bool Is64BitMachine(const QString& machine);

// The program's version text. Only the program itself carries one; any
// other file has none (empty result).
QString FileVersionString(const QString& filePath);

// Full path of the running executable.
QString ProgramFilePath();

// Login name of the effective user ("" when it has none).
QString CurrentUserName();

} // namespace qel
