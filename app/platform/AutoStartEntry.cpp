/*
 * Manages an autostart desktop entry under ApplicationDataFolder(). Enable writes the entry text
 * atomically through QSaveFile, Disable deletes the file, and IsEnabled only tests that it exists.
 * ExecValue escapes and quotes the program path for the Exec key.
 */
#include "platform/AutoStartEntry.h"

#include "core/DebugLog.h"
#include "platform/UserFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace qel {

QString AutoStartEntry::FilePath() {
    return ApplicationDataFolder() + QStringLiteral("/autostart/drovanix.desktop");
}

QString AutoStartEntry::ExecValue(const QString& programPath) {
    // Inside double quotes the Exec rules escape " ` $ and \ with a
    // backslash; the string value rules then escape every backslash again.
    // "%" is a field code everywhere and is doubled.
    QString quoted;
    bool needsQuotes = false;
    for (QChar c : programPath) {
        // Example: a\b first becomes a, two backslashes, b, and is quoted; the final replace
        // doubles both backslashes, giving "a\\\\b" with four.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            quoted += u'\\';
            needsQuotes = true;
        } else if (c.isSpace() || QStringLiteral("'><~|&;*?#()").contains(c)) {
            needsQuotes = true;
        }
        // Doubled whether or not quotes are needed, so run%x gives run%%x unquoted.
        if (c == u'%') quoted += u'%';
        quoted += c;
    }
    if (needsQuotes) quoted = u'"' + quoted + u'"';
    return quoted.replace(u'\\', QStringLiteral("\\\\"));
}

bool AutoStartEntry::Enable(const QString& programPath) {
    const QString path = FilePath();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        DebugOutput(QStringLiteral("Cannot create the autostart folder for %1").arg(path));
        return false;
    }
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=File Encryption Client\n"
                                        "Exec=%1\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(ExecValue(programPath));
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    // A short write counts as failure; without commit the temporary file is discarded and any
    // earlier entry stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        DebugOutput(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

bool AutoStartEntry::Disable() {
    QFile file(FilePath());
    // A missing file counts as already disabled.
    if (!file.exists() || file.remove()) return true;
    DebugOutput(QStringLiteral("Cannot remove %1: %2").arg(FilePath(), file.errorString()));
    return false;
}

bool AutoStartEntry::IsEnabled() {
    return QFileInfo::exists(FilePath());
}

} // namespace qel
