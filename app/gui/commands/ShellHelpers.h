#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// The desktop services the browser and its dialogs share: choosing a
// folder, opening a file with its program, starting a command line, the
// user's documents and desktop folders, a desktop link, a properties view
// and the disk utility. Failures raise qel_exception with a code and a
// short text, so the caller's usual report applies; the folder chooser and
// the format dialog report through their result. Main thread only.
class ShellHelpers {
public:
    // Opens on the folder chosen last in this process, whatever folder the
    // caller suggests, so the user keeps their place between dialogs.
    static bool BrowseForFolder(QString& path, QWidget* owner, bool hideNewFolderButton = false);
    static QString lastBrowsedFolder();
    static void forgetLastBrowsedFolder();

    // "open" starts an executable file, or hands anything else to the
    // desktop's program for it; "properties" shows the item's properties.
    // `parameters` are split with shell quoting rules and passed as
    // arguments; no shell ever sees them.
    static void ShellExecuteVerb(const QString& verb, const QString& directory, const QString& file,
                                 const QString& parameters);
    // A command line typed by the user: a path (spaces and all) to a file or
    // folder opens it; otherwise the first word is the program and the rest
    // its arguments, started detached in `workingFolder`.
    static void RunCommandLine(const QString& commandLine, const QString& workingFolder);

    // The words of a command line as a POSIX shell would split it (single
    // and double quotes, backslash escapes), with nothing expanded.
    static QStringList SplitCommandLine(const QString& commandLine);

    static QString GetDocumentsFolder();
    static QString GetDesktopFolder();
    static bool IsFolderEmpty(const QString& folder);

    // A link to `target` on the desktop, named after it ("report.pdf" gives
    // "report.desktop", a folder "Photos" gives "Photos.desktop"); an
    // existing link of that name is replaced. Returns the link's path.
    static QString CreateDesktopShortcut(const QString& target, QWidget* owner);

    // One properties view for all the items: the file manager's when one
    // offers it over D-Bus, otherwise the program's own window.
    // With `decryptedName` (one encrypted file whose name the key opens)
    // always the program's own window, which shows that name too.
    static void ShowPropertiesOfItems(const QString& folder, const QStringList& names, QWidget* owner,
                                      const QString& decryptedName = QString());

    // The desktop's disk utility for the volume's device; false when there
    // is none (the caller then says the drive cannot be formatted here).
    static bool FormatDriveDialog(QWidget* owner, const QString& device);
};
