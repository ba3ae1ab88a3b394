#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qel {

// The applications of the desktop as freedesktop.org describes them: the
// desktop entries ("*.desktop") under the data folders' "applications"
// folders, and the user's and the system's choices in "mimeapps.list". It
// answers which applications open a MIME type, and turns an entry's Exec
// line into an argument vector for one file, so that a file name is always
// one argument and never text that a shell would read. Reads the files when
// asked; any thread.
class DesktopApplications {
public:
    struct Application {
        QString id;          // the desktop file id, "org.gnome.TextEditor.desktop"
        QString name;        // Name, in the user's language where the entry has it
        QString icon;        // Icon: a theme name or a path
        QString exec;        // Exec, with the entry's own escapes undone
        QString workingDir;  // Path, empty when the entry names none
        QString desktopFile; // where the entry was read
        QStringList mimeTypes;
        bool terminal = false;
    };

    // The folders of the environment: $XDG_DATA_HOME and $XDG_DATA_DIRS for
    // the entries, $XDG_CONFIG_HOME and $XDG_CONFIG_DIRS for the choices,
    // each with the defaults of the base directory rules.
    static DesktopApplications FromEnvironment();
    // Folders in order of precedence, the user's first. `desktops` are the
    // names of $XDG_CURRENT_DESKTOP, whose own "<name>-mimeapps.list" files
    // come before the plain ones.
    DesktopApplications(QStringList dataDirs, QStringList configDirs, QStringList desktops = {});

    // The applications for a MIME type, the default first, then the added
    // associations, then the entries that name the type, then those of the
    // types it is derived from (text/x-csrc is also text/plain). Removed
    // associations are left out, and each application comes once.
    QList<Application> ApplicationsFor(const QString& mimeType) const;
    // Every application the folders hold, by name.
    QList<Application> AllApplications() const;

    // One desktop entry, or nothing when it is not an application that can
    // be started (another type, no Exec, Hidden, a TryExec not installed).
    static std::optional<Application> ParseEntry(const QByteArray& content, const QString& id,
                                                 const QString& desktopFile);

    // The argument vector of an Exec line for one file: quoting undone and
    // the field codes %f %F %u %U %i %c %k %% expanded, the file always as
    // exactly one argument; a line without a file code gets the file last.
    // Empty when the line is malformed (an open quote) or holds no program.
    // `app` gives %i, %c and %k; without it they expand to nothing.
    static QStringList ExpandExec(const QString& exec, const QString& file, const Application* app = nullptr);

    // An application that wants a terminal (Terminal=true) runs inside the
    // desktop's terminal emulator: x-terminal-emulator (or xterm) with -e
    // and the arguments as they are. Without a terminal program the
    // arguments are returned unchanged.
    static QStringList InTerminal(const QStringList& arguments);

    // Starts the argument vector detached, in `workingFolder`; returns the
    // process id. Raises qel_exception (2, "CreateProcess") when the program
    // cannot be found or started.
    static qint64 Launch(const QStringList& arguments, const QString& workingFolder);

private:
    QStringList m_dataDirs;
    QStringList m_configDirs;
    QStringList m_desktops;
};

} // namespace qel
