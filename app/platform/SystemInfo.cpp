/*
 * Collects the start-up facts, each from its own source: /proc files, a sysfs frequency file,
 * os-release, uname and group membership. A line is added only when its source could be read and
 * parsed, so a missing file just yields no line. The SystemInfoSources paths let tests swap in
 * fixtures. The file also resolves the running executable, gives version text only for that file,
 * and looks up the effective user's login name.
 */
#include "platform/SystemInfo.h"

#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <vector>

namespace qel {

namespace {

// An unopenable file gives an empty array, which the parsers below treat like a file with no
// matching line.
QByteArray ReadSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // /proc files report size 0; read until the end.
    return file.readAll();
}

// First "name : value" line of a /proc style file whose name matches. Case
// matters: x86 has "processor : 0", old ARM kernels "Processor : <model>".
QString ProcField(const QByteArray& text, const QStringList& names) {
    const QList<QByteArray> lines = text.split('\n');
    // The outer loop runs over names, so the order of `names` decides, not the order of lines: a
    // later "model name" line beats an earlier "Model" one. A match with an empty value is
    // skipped.
    for (const QString& wanted : names) {
        for (const QByteArray& line : lines) {
            const qsizetype colon = line.indexOf(':');
            if (colon < 0) continue;
            if (QString::fromUtf8(line.left(colon).trimmed()) == wanted) {
                const QString value = QString::fromUtf8(line.mid(colon + 1).trimmed());
                if (!value.isEmpty()) return value;
            }
        }
    }
    return {};
}

// os-release values may be quoted with shell escapes.
QString OsReleaseValue(const QByteArray& text, const QByteArray& key) {
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(key + '=')) continue;
        QByteArray v = line.mid(key.size() + 1).trimmed();
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.mid(1, v.size() - 2);
            QByteArray unescaped;
            for (qsizetype i = 0; i < v.size(); ++i) {
                // Inside quotes a backslash is dropped and the next byte kept as is, so "a\"b"
                // gives a"b; a trailing backslash stays. Unquoted values are not unescaped.
                if (v[i] == '\\' && i + 1 < v.size()) ++i;
                unescaped += v[i];
            }
            v = unescaped;
        }
        return QString::fromUtf8(v);
    }
    return {};
}

bool IsAdministrator() {
    if (geteuid() == 0) return true;
    // Called with 0 and null, getgroups only reports how many supplementary groups there are; a
    // failure or zero means no administrator unless root.
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        const group* g = getgrgid(groups[static_cast<size_t>(i)]);
        if (!g) continue;
        const QByteArray name(g->gr_name);
        if (name == "sudo" || name == "wheel" || name == "admin") return true;
    }
    return false;
}

} // namespace

bool Is64BitMachine(const QString& machine) {
    // "x86_64", "aarch64" and "ppc64le" contain "64"; "s390x" does not and is named on its own;
    // "armv7l" gives false.
    return machine.contains(QStringLiteral("64")) || machine == QStringLiteral("s390x");
}

void SystemInfoLines(QStringList& lines, const SystemInfoSources& sources) {
    const QByteArray cpu = ReadSmallFile(sources.cpuInfo);
    const QString model =
        ProcField(cpu, {QStringLiteral("model name"), QStringLiteral("Model"), QStringLiteral("Processor"),
                        QStringLiteral("cpu model"), QStringLiteral("cpu")});
    if (!model.isEmpty()) lines << QStringLiteral("Processor Description: %1").arg(model);
    bool ok = false;
    const double mhz = ProcField(cpu, {QStringLiteral("cpu MHz")}).toDouble(&ok);
    // The value is truncated: "2893.437" gives 2893 MHz. Otherwise the sysfs maximum, in kHz, is
    // used (3600000 gives 3600); that path is fixed, not taken from `sources`.
    if (ok && mhz > 0) {
        lines << QStringLiteral("Processor Speed: %1 MHz").arg(static_cast<int>(mhz));
    } else {
        const qlonglong khz = ReadSmallFile(QStringLiteral("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))
                                  .trimmed()
                                  .toLongLong(&ok);
        if (ok && khz > 0) lines << QStringLiteral("Processor Speed: %1 MHz").arg(khz / 1000);
    }

    const QByteArray mem = ReadSmallFile(sources.memInfo);
    auto megabytes = [&](const QString& field, bool& found) {
        // "MemTotal:  16318412 kB"
        const QString value = ProcField(mem, {field});
        const qlonglong kb = value.section(u' ', 0, 0).toLongLong(&found);
        // kB times 1024 over 1048576 is kB / 1024: 16318412 kB gives 15935.95 MB.
        return static_cast<double>(kb) * 1024.0 / 1048576.0;
    };
    bool haveTotal = false;
    bool haveAvailable = false;
    const double total = megabytes(QStringLiteral("MemTotal"), haveTotal);
    const double available = megabytes(QStringLiteral("MemAvailable"), haveAvailable);
    if (haveTotal && haveAvailable) {
        lines << QString::asprintf("Installed memory: %.02f MB", total);
        lines << QString::asprintf("Available memory: %.02f MB", available);
    }

    QByteArray release = ReadSmallFile(sources.osRelease);
    // The /usr/lib fallback applies only to the default path, so a missing fixture stays missing.
    if (release.isEmpty() && sources.osRelease == SystemInfoSources{}.osRelease)
        release = ReadSmallFile(QStringLiteral("/usr/lib/os-release"));
    QString osName = OsReleaseValue(release, "PRETTY_NAME");
    if (osName.isEmpty()) osName = OsReleaseValue(release, "NAME");
    if (!osName.isEmpty()) lines << QStringLiteral("Windows Version: %1").arg(osName);

    utsname uts{};
    if (uname(&uts) == 0)
        lines << QStringLiteral("64-bit OS: %1")
                     .arg(Is64BitMachine(QString::fromUtf8(uts.machine)) ? QStringLiteral("true")
                                                                         : QStringLiteral("false"));

    lines << QStringLiteral("Admin privilege: %1")
                 .arg(IsAdministrator() ? QStringLiteral("true") : QStringLiteral("false"));
}

QString ProgramFilePath() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

QString FileVersionString(const QString& filePath) {
    const QString self = ProgramFilePath();
    if (filePath.isEmpty() || self.isEmpty()) return {};
    // Canonical paths let a symbolic link to the executable still count as the program.
    if (QFileInfo(filePath).canonicalFilePath() != QFileInfo(self).canonicalFilePath()) return {};
    return QStringLiteral(DVX_VERSION_STRING);
}

QString CurrentUserName() {
    // An entry too large for the fixed buffer, a missing entry or a lookup error all give an empty
    // name.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result)
        return QString::fromLocal8Bit(result->pw_name);
    return {};
}

} // namespace qel
