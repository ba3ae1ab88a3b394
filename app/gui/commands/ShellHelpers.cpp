/*
 * Carries out the desktop services as free functions over Qt and the freedesktop tools. The pieces
 * are a folder chooser that remembers its folder, opening and starting programs through xdg-open
 * and QProcess::startDetached, a shell-like word splitter, the standard folders, writing .desktop
 * links, a properties view, and gnome-disks for formatting. ShellExecuteVerb and RunCommandLine
 * both end in one of two helpers: OpenWithDesktopProgram for something that exists and is to be
 * opened, or StartProgram for a program plus split arguments. Failures are thrown as qel_exception
 * with a system error code and an operation name. BrowseForFolder and FormatDriveDialog return
 * false instead.
 */
#include "gui/commands/ShellHelpers.h"
#include "core/NativeName.h"

#include "gui/window/DialogSeam.h"
#include "gui/commands/TfrmProperties.h"
#include "core/QelException.h"

#include <qel/SystemError.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace {

// Thrown for a verb other than "open" or "properties", for a file the desktop has no program for,
// and when xdg-open itself cannot be found.
constexpr uint32_t kNoAssociation = 1155;

// One folder for the whole process, kept in a function-local static so it exists from first use.
// BrowseForFolder reads and writes it, and forgetLastBrowsedFolder empties it.
QString& LastBrowsed() {
    static QString folder;
    return folder;
}

// Drops every trailing slash but keeps a lone "/". So "/home/u//" becomes "/home/u", while "/"
// stays "/".
QString WithoutTrailingSlash(QString path) {
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

// Values of a desktop entry are one line; these escapes are the format's own.
QString DesktopEntryValue(const QString& value) {
    // Each character is looked at once, so a backslash already in the value becomes "\\" and never
    // merges with an escape added here. A name with a tab, "a<tab>b", gives "a\tb"; every other
    // character passes unchanged.
    QString escaped;
    for (QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            escaped += QStringLiteral("\\\\");
            break;
        case '\n':
            escaped += QStringLiteral("\\n");
            break;
        case '\r':
            escaped += QStringLiteral("\\r");
            break;
        case '\t':
            escaped += QStringLiteral("\\t");
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// The desktop's default application for the file's type, as xdg-mime knows
// it; empty when there is none. Without xdg-mime nothing can be known, and
// xdg-open decides on its own.
bool HasDefaultApplication(const QString& path) {
    // Without xdg-mime the answer is "yes", so the choice passes to xdg-open rather than refusing
    // every file.
    const QString mime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (mime.isEmpty()) return true;
    const QString type = QMimeDatabase().mimeTypeForFile(path).name();
    QProcess query;
    query.start(mime, {QStringLiteral("query"), QStringLiteral("default"), type});
    // Waits at most five seconds on the calling thread, and a timeout also answers "yes". Any
    // non-blank output (the name of a desktop entry) means a default program exists.
    if (!query.waitForFinished(5000)) return true;
    return !query.readAllStandardOutput().trimmed().isEmpty();
}

void OpenWithDesktopProgram(const QString& path, const QString& directory) {
    // xdg-open must be found on PATH. Without it nothing can be opened, folders included.
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) throw qel_exception(kNoAssociation, "ShellExecuteEx");
    // Opening a file hands it to its program; a file with the execute bit
    // (every file on many FAT sticks, or a script that calls itself a text)
    // is not run by opening it.
    if (QFileInfo(path).isFile() && !HasDefaultApplication(path)) throw qel_exception(kNoAssociation, "ShellExecuteEx");
    // Started detached in `directory`, so the window never waits for the program. A failed start
    // is reported as file not found.
    if (!QProcess::startDetached(opener, {path}, directory))
        throw qel_exception(qel::syserr::kFileNotFound, "ShellExecuteEx");
}

void StartProgram(const QString& program, const QStringList& arguments, const QString& directory) {
    // A bare name such as "gedit" is looked up on PATH, while a name containing a slash is taken
    // as a path as it stands.
    const QString resolved = program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
    // A missing program, or one that names a folder, is reported as file not found. An existing
    // file without execute permission is reported as access denied.
    if (resolved.isEmpty() || !QFileInfo(resolved).isFile())
        throw qel_exception(qel::syserr::kFileNotFound, "ShellExecuteEx");
    if (!QFileInfo(resolved).isExecutable()) throw qel_exception(qel::syserr::kAccessDenied, "ShellExecuteEx");
    // With an empty `directory` the child inherits the current working directory of this process.
    if (!QProcess::startDetached(resolved, arguments, directory.isEmpty() ? QString() : directory))
        throw qel_exception(qel::syserr::kFileNotFound, "ShellExecuteEx");
}

} // namespace

// The caller's path only seeds the remembered folder when nothing was chosen yet in this process;
// after that the dialog opens on the remembered folder. A cancelled dialog (empty result) or a
// choice that is not a folder returns false and leaves `path` untouched. Otherwise `path` gets the
// cleaned folder without a trailing slash, and that becomes the remembered folder.
bool ShellHelpers::BrowseForFolder(QString& path, QWidget* owner, bool /*hideNewFolderButton*/) {
    QString& last = LastBrowsed();
    if (!path.isEmpty() && last.isEmpty()) last = path;
    const QString chosen = DialogSeam::existingDirectory(owner, QStringLiteral("Select Folder"), last);
    if (chosen.isEmpty() || !QFileInfo(chosen).isDir()) return false;
    path = WithoutTrailingSlash(QDir::cleanPath(chosen));
    last = path;
    return true;
}

QString ShellHelpers::lastBrowsedFolder() {
    return LastBrowsed();
}

// The next BrowseForFolder then opens on the caller's suggested path again.
void ShellHelpers::forgetLastBrowsedFolder() {
    LastBrowsed().clear();
}

// For "properties", `file` alone is split into folder and name by QFileInfo, so `directory` and
// `parameters` are not used.
void ShellHelpers::ShellExecuteVerb(const QString& verb, const QString& directory, const QString& file,
                                    const QString& parameters) {
    if (verb == QLatin1String("properties")) {
        const QFileInfo info(file);
        ShowPropertiesOfItems(info.absolutePath(), {info.fileName()}, nullptr);
        return;
    }
    if (verb != QLatin1String("open")) throw qel_exception(kNoAssociation, "ShellExecuteEx");
    // `file` is taken relative to `directory` unless it is absolute. A name that does not exist
    // there, such as "gedit", falls to StartProgram, which looks it up on PATH and passes the
    // split parameters as arguments.
    const QFileInfo info(QDir(directory).absoluteFilePath(file));
    // A file or folder that exists opens with its program, executable or not;
    // running programs is the Run command's job, where the user types them.
    if (info.exists())
        OpenWithDesktopProgram(info.absoluteFilePath(), directory);
    else
        StartProgram(file, SplitCommandLine(parameters), directory);
}

// Tries three readings in order, so a typed path wins over word splitting. First, the whole
// trimmed line as an existing path that is not an executable file is opened. Next, a line with
// spaces that names an executable file is started with no arguments. Otherwise the line is split
// into words. Example: an executable "/opt/My Tools/run" starts as one program, while "ls -l"
// gives program "ls" and argument "-l".
void ShellHelpers::RunCommandLine(const QString& commandLine, const QString& workingFolder) {
    const QString trimmed = commandLine.trimmed();
    const QFileInfo whole(QDir(workingFolder).absoluteFilePath(trimmed));
    // The emptiness test keeps an empty line from being read as a path inside workingFolder.
    if (!trimmed.isEmpty() && whole.exists() && !(whole.isFile() && whole.isExecutable())) {
        OpenWithDesktopProgram(whole.absoluteFilePath(), workingFolder);
        return;
    }
    // A program whose path holds spaces, typed without quotes.
    if (!trimmed.isEmpty() && trimmed.contains(u' ') && whole.isFile() && whole.isExecutable()) {
        StartProgram(whole.absoluteFilePath(), {}, workingFolder);
        return;
    }
    QStringList words = SplitCommandLine(trimmed);
    // An empty or all-blank line gives no words and is reported as file not found.
    if (words.isEmpty()) throw qel_exception(qel::syserr::kFileNotFound, "ShellExecuteEx");
    const QString program = words.takeFirst();
    const QFileInfo programInfo(QDir(workingFolder).absoluteFilePath(program));
    // A first word with a slash that names an existing non-executable file or folder is opened,
    // but only with no words after it. "./notes.txt" opens, while "./notes.txt x" goes to
    // StartProgram and fails there as access denied.
    if (program.contains(u'/') && programInfo.exists() && !(programInfo.isFile() && programInfo.isExecutable()) &&
        words.isEmpty()) {
        OpenWithDesktopProgram(programInfo.absoluteFilePath(), workingFolder);
        return;
    }
    // A word with a slash is made absolute against workingFolder; a bare word is left for the PATH
    // lookup.
    StartProgram(program.contains(u'/') ? programInfo.absoluteFilePath() : program, words, workingFolder);
}

// One pass with a quote state. Inside single quotes every character is literal up to the closing
// quote. Inside double quotes a backslash escapes only ", \, $ and ` and stays as itself before
// anything else. Outside quotes a backslash takes the next character literally, and whitespace
// ends a word. An unclosed quote runs to the end of the line. Example: `cp 'my file' "x\"y"` gives
// cp, my file and x"y.
QStringList ShellHelpers::SplitCommandLine(const QString& commandLine) {
    QStringList words;
    QString word;
    bool inWord = false;
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (qsizetype i = 0; i < commandLine.size(); ++i) {
        const QChar c = commandLine.at(i);
        switch (quote) {
        case Quote::Single:
            if (c == u'\'')
                quote = Quote::None;
            else
                word += c;
            continue;
        case Quote::Double:
            if (c == u'"') {
                quote = Quote::None;
            } else if (c == u'\\' && i + 1 < commandLine.size() &&
                       QStringView(u"\"\\$`").contains(commandLine.at(i + 1))) {
                word += commandLine.at(++i);
            } else {
                word += c;
            }
            continue;
        case Quote::None:
            break;
        }
        if (c.isSpace()) {
            if (inWord) words.append(word);
            word.clear();
            inWord = false;
            continue;
        }
        // Any non-space character, a quote included, starts a word, so `a "" b` yields three words
        // with an empty one in the middle. A backslash at the very end has nothing to escape and
        // is kept.
        inWord = true;
        if (c == u'\'')
            quote = Quote::Single;
        else if (c == u'"')
            quote = Quote::Double;
        else if (c == u'\\' && i + 1 < commandLine.size())
            word += commandLine.at(++i);
        else
            word += c;
    }
    // The last word has no whitespace after it to end it.
    if (inWord) words.append(word);
    return words;
}

QString ShellHelpers::GetDocumentsFolder() {
    // An empty location means Qt knows no such folder. The result has no trailing slash, so
    // callers can join it with "/" and a name.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        throw qel_exception(qel::syserr::kPathNotFound, "SHGetFolderPath failed to locate your 'My Documents' folder");
    return WithoutTrailingSlash(folder);
}

QString ShellHelpers::GetDesktopFolder() {
    // CreateDesktopShortcut writes its links here, so an unknown desktop makes every link fail
    // before anything is written.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (folder.isEmpty())
        throw qel_exception(qel::syserr::kPathNotFound, "SHGetFolderPath failed to locate your 'Desktop' folder");
    return WithoutTrailingSlash(folder);
}

bool ShellHelpers::IsFolderEmpty(const QString& folder) {
    const QDir dir(folder);
    // A folder that does not exist counts as not empty. Hidden and system entries count; "." and
    // ".." do not.
    return dir.exists() && dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

QString ShellHelpers::CreateDesktopShortcut(const QString& target, QWidget* /*owner*/) {
    // Trailing slashes are cut first, so "/home/u/Photos/" yields the name "Photos". Only a path
    // without a file name, the root, uses its full path as the name.
    const QFileInfo info(WithoutTrailingSlash(target));
    const QString name = info.fileName().isEmpty() ? info.absoluteFilePath() : info.fileName();
    // Like the name of a file with another extension: only the last
    // extension goes, and a folder keeps its whole name.
    QString base = info.isDir() ? name : info.completeBaseName();
    // A name that is all extension, such as ".bashrc", has an empty complete base name and keeps
    // its whole name. "archive.tar.gz" gives "archive.tar".
    if (base.isEmpty()) base = name;
    const QString desktop = GetDesktopFolder();
    // Creates the desktop folder when it is missing; if that fails, path not found is thrown.
    if (!QDir().mkpath(desktop)) throw qel_exception(qel::syserr::kPathNotFound, "IPersistFile::Save");
    // Never over somebody else's file: an existing link to the same target
    // is replaced, anything else makes the name "base (2)", "base (3)" ...
    const QByteArray url = QUrl::fromLocalFile(info.absoluteFilePath()).toEncoded();
    QString linkPath = desktop + u'/' + base + QStringLiteral(".desktop");
    // Goes on while the name is taken; a dangling symlink counts as taken because exists() is
    // false for it. Up to 64 KiB of the existing file is read, and a Link entry whose URL line
    // equals this target stops the loop so that file is overwritten. A link to elsewhere moves on:
    // "report.desktop" taken gives "report (2).desktop", then "report (3).desktop". The path
    // comparison keeps a .desktop target from being overwritten by its own link.
    for (int n = 2; QFileInfo(linkPath).exists() || QFileInfo(linkPath).isSymLink(); ++n) {
        QFile existing(linkPath);
        if (linkPath != info.absoluteFilePath() && existing.open(QIODevice::ReadOnly)) {
            const QByteArray content = existing.read(65536);
            if (content.contains("\nType=Link\n") && content.contains("\nURL=" + url + '\n')) break;
        }
        linkPath = desktop + u'/' + base + QStringLiteral(" (%1).desktop").arg(n);
    }

    // Name and Comment pass through DesktopEntryValue, so a newline in a file name cannot start a
    // key of its own.
    QByteArray entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Link\n";
    entry += "Name=" + DesktopEntryValue(name).toUtf8() + '\n';
    entry += "Comment=" + DesktopEntryValue(QStringLiteral("Shortcut to ") + name).toUtf8() + '\n';
    entry += "URL=" + url + '\n';
    entry += "Icon=" + QByteArray(info.isDir() ? "folder" : "text-x-generic") + '\n';

    // QSaveFile writes to a temporary file and only replaces linkPath on commit, so a failed write
    // leaves any old link whole. A short write or a failed commit throws access denied.
    QSaveFile file(linkPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry) != entry.size() || !file.commit())
        throw qel_exception(qel::syserr::kAccessDenied, "IPersistFile::Save");
    // Desktops launch only links that their owner marked executable.
    QFile::setPermissions(linkPath,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther);
    return linkPath;
}

void ShellHelpers::ShowPropertiesOfItems(const QString& folder, const QStringList& names, QWidget* owner,
                                         const QString& decryptedName) {
    // All checks come before any window opens. A missing folder gives path not found, a missing
    // item gives file not found (a dangling symlink still counts as present), and an empty list
    // gives invalid parameter.
    const QDir dir(folder);
    if (!dir.exists()) throw qel_exception(qel::syserr::kPathNotFound, "ParseDisplayName");
    QStringList paths;
    for (const QString& name : names) {
        const QFileInfo item(dir.absoluteFilePath(name));
        if (!item.exists() && !item.isSymLink()) throw qel_exception(qel::syserr::kFileNotFound, "ParseDisplayName");
        paths.append(item.absoluteFilePath());
    }
    if (paths.isEmpty()) throw qel_exception(qel::syserr::kInvalidParameter, "GetUIObjectOf");

    const QString fileManager = QStringLiteral("org.freedesktop.FileManager1");
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The file manager's D-Bus service is used only without decryptedName and only when it is
    // registered on the session bus. The empty second argument is the startup id that
    // ShowItemProperties takes.
    if (decryptedName.isEmpty() && bus.isConnected() && bus.interface()->isServiceRegistered(fileManager)) {
        QStringList uris;
        for (const QString& path : paths)
            uris.append(QString::fromLatin1(qel::FileUrl(path)));
        QDBusMessage call = QDBusMessage::createMethodCall(fileManager, QStringLiteral("/org/freedesktop/FileManager1"),
                                                           fileManager, QStringLiteral("ShowItemProperties"));
        call << uris << QString();
        // The file manager opens its own window; nothing to wait for.
        bus.asyncCall(call);
        return;
    }
    // The window deletes itself when closed and is shown without blocking, so this call returns at
    // once.
    auto* properties = new TfrmProperties(paths, owner, decryptedName);
    properties->setAttribute(Qt::WA_DeleteOnClose);
    properties->show();
}

bool ShellHelpers::FormatDriveDialog(QWidget* /*owner*/, const QString& device) {
    const QString disks = QStandardPaths::findExecutable(QStringLiteral("gnome-disks"));
    // False without gnome-disks on PATH, without a device, or when the process cannot start. True
    // only means the utility was launched, not that anything was formatted.
    if (disks.isEmpty() || device.isEmpty()) return false;
    return QProcess::startDetached(disks,
                                   {QStringLiteral("--block-device"), device, QStringLiteral("--format-device")});
}
