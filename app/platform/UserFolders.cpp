/*
 * Finds the home folder from $HOME, falling back to the effective user's password entry, and
 * builds the configuration folder on it; paths are cleaned, and empty means none was found.
 */
#include "platform/UserFolders.h"

#include <QDir>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace qel {

QString HomeFolder() {
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) return QDir::cleanPath(home);
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* result = nullptr;
    // A lookup error, a missing entry or one too large for the buffer all give an empty result.
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return QDir::cleanPath(QString::fromLocal8Bit(result->pw_dir));
    return {};
}

QString ApplicationDataFolder() {
    // The XDG rules ignore a relative value.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return QDir::cleanPath(xdg);
    const QString home = HomeFolder();
    return home.isEmpty() ? QString() : home + QStringLiteral("/.config");
}

} // namespace qel
