#include "platform/DesktopApplications.h"

#include "core/NativeName.h"
#include "core/QelException.h"

#include <qel/SystemError.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMimeDatabase>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qel {

namespace {

// A group of a desktop entry or of mimeapps.list: key -> raw value.
using Group = QHash<QString, QString>;

QHash<QString, Group> ReadGroups(const QByteArray& content) {
    QHash<QString, Group> groups;
    Group* current = nullptr;
    for (const QByteArray& rawLine : content.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            const QString name = line.mid(1, line.size() - 2);
            // A group that comes twice is malformed; its first occurrence
            // counts.
            current = groups.contains(name) ? nullptr : &groups[name];
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!current || equals <= 0) continue;
        const QString key = line.left(equals).trimmed();
        if (!current->contains(key)) current->insert(key, line.mid(equals + 1).trimmed());
    }
    return groups;
}

QByteArray ReadWhole(const QString& path) {
    QFile file(path);
    // Entries are small; a huge one is not an entry.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(1 << 20);
}

// The escapes of the format's string values.
QString Unescape(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's':
            out += u' ';
            break;
        case 'n':
            out += u'\n';
            break;
        case 't':
            out += u'\t';
            break;
        case 'r':
            out += u'\r';
            break;
        case '\\':
            out += u'\\';
            break;
        default:
            // Other escapes (the "\;" of lists) are for the list splitter.
            out += u'\\';
            out += next;
        }
    }
    return out;
}

QStringList SplitList(const QString& value) {
    QStringList items;
    QString item;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == u'\\' && i + 1 < value.size() && value.at(i + 1) == u';') {
            item += u';';
            ++i;
        } else if (c == u';') {
            if (!item.trimmed().isEmpty()) items.append(Unescape(item.trimmed()));
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.trimmed().isEmpty()) items.append(Unescape(item.trimmed()));
    return items;
}

bool IsTrue(const QString& value) {
    return value == QLatin1String("true") || value == QLatin1String("1");
}

// Name[de_DE], Name[de], then Name.
QString Localized(const Group& group, const QString& key) {
    const QString locale = QLocale::system().name();
    const QString language = locale.section(u'_', 0, 0);
    for (const QString& variant : {locale, language}) {
        const auto it = group.constFind(key + u'[' + variant + u']');
        if (!variant.isEmpty() && it != group.cend()) return Unescape(*it);
    }
    return Unescape(group.value(key));
}

bool IsInstalled(const QString& program) {
    if (program.isEmpty()) return false;
    if (program.contains(u'/')) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(program).isEmpty();
}

QStringList PathList(const QString& variable, const QString& fallback) {
    QStringList dirs;
    const QString value = qEnvironmentVariable(variable.toUtf8().constData());
    for (const QString& dir : (value.isEmpty() ? fallback : value).split(u':', Qt::SkipEmptyParts))
        // Relative entries are invalid and ignored.
        if (QDir::isAbsolutePath(dir)) dirs.append(QDir::cleanPath(dir));
    return dirs;
}

QString HomeDir(const QString& variable, const QString& fallback) {
    const QString value = qEnvironmentVariable(variable.toUtf8().constData());
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::homePath() + u'/' + fallback;
}

// Every installed entry by id; the first folder that has an id decides,
// even when its entry is hidden or broken, so a user's copy can mask the
// system's.
QHash<QString, DesktopApplications::Application> ReadEntries(const QStringList& dataDirs) {
    QHash<QString, DesktopApplications::Application> entries;
    QSet<QString> seen;
    for (const QString& dataDir : dataDirs) {
        const QString root = dataDir + QStringLiteral("/applications");
        QDirIterator it(root, {QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            QString id = QDir(root).relativeFilePath(file);
            id.replace(u'/', u'-');
            if (seen.contains(id)) continue;
            seen.insert(id);
            if (auto app = DesktopApplications::ParseEntry(ReadWhole(file), id, file)) entries.insert(id, *app);
        }
    }
    return entries;
}

// The mimeapps.list files, most important first.
QStringList MimeAppsFiles(const QStringList& dataDirs, const QStringList& configDirs, const QStringList& desktops) {
    QStringList files;
    const auto addFolder = [&](const QString& folder) {
        for (const QString& desktop : desktops)
            files.append(folder + u'/' + desktop.toLower() + QStringLiteral("-mimeapps.list"));
        files.append(folder + QStringLiteral("/mimeapps.list"));
    };
    for (const QString& dir : configDirs)
        addFolder(dir);
    for (const QString& dir : dataDirs)
        addFolder(dir + QStringLiteral("/applications"));
    // The older name of the system's defaults.
    for (const QString& dir : dataDirs)
        files.append(dir + QStringLiteral("/applications/defaults.list"));
    return files;
}

// Token pieces of an Exec line: text, or a field code letter.
struct Piece {
    QString text;
    QChar code;          // null for text
    bool quoted = false; // a code written inside double quotes
};

// A value as one word of a POSIX shell: in single quotes, each ' as '\''.
QString ShellQuoted(const QString& value) {
    QString quoted = value;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

} // namespace

DesktopApplications DesktopApplications::FromEnvironment() {
    QStringList data{HomeDir(QStringLiteral("XDG_DATA_HOME"), QStringLiteral(".local/share"))};
    data += PathList(QStringLiteral("XDG_DATA_DIRS"), QStringLiteral("/usr/local/share:/usr/share"));
    QStringList config{HomeDir(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral(".config"))};
    config += PathList(QStringLiteral("XDG_CONFIG_DIRS"), QStringLiteral("/etc/xdg"));
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts);
    return DesktopApplications(data, config, desktops);
}

DesktopApplications::DesktopApplications(QStringList dataDirs, QStringList configDirs, QStringList desktops)
    : m_dataDirs(std::move(dataDirs)), m_configDirs(std::move(configDirs)), m_desktops(std::move(desktops)) {}

std::optional<DesktopApplications::Application>
DesktopApplications::ParseEntry(const QByteArray& content, const QString& id, const QString& desktopFile) {
    const QHash<QString, Group> groups = ReadGroups(content);
    const auto it = groups.constFind(QStringLiteral("Desktop Entry"));
    if (it == groups.cend()) return std::nullopt;
    const Group& entry = *it;
    if (entry.value(QStringLiteral("Type")) != QLatin1String("Application")) return std::nullopt;
    if (IsTrue(entry.value(QStringLiteral("Hidden")))) return std::nullopt;
    Application app;
    app.id = id;
    app.desktopFile = desktopFile;
    app.name = Localized(entry, QStringLiteral("Name"));
    app.icon = Localized(entry, QStringLiteral("Icon"));
    app.exec = Unescape(entry.value(QStringLiteral("Exec")));
    app.workingDir = Unescape(entry.value(QStringLiteral("Path")));
    app.mimeTypes = SplitList(entry.value(QStringLiteral("MimeType")));
    app.terminal = IsTrue(entry.value(QStringLiteral("Terminal")));
    if (app.name.isEmpty() || app.exec.isEmpty()) return std::nullopt;
    const QString tryExec = Unescape(entry.value(QStringLiteral("TryExec")));
    if (!tryExec.isEmpty() && !IsInstalled(tryExec)) return std::nullopt;
    return app;
}

QList<DesktopApplications::Application> DesktopApplications::AllApplications() const {
    QList<Application> apps = ReadEntries(m_dataDirs).values();
    std::sort(apps.begin(), apps.end(), [](const Application& a, const Application& b) {
        const int byName = QString::localeAwareCompare(a.name, b.name);
        return byName != 0 ? byName < 0 : a.id < b.id;
    });
    return apps;
}

QList<DesktopApplications::Application> DesktopApplications::ApplicationsFor(const QString& mimeType) const {
    const QHash<QString, Application> entries = ReadEntries(m_dataDirs);
    QList<QHash<QString, Group>> lists;
    for (const QString& file : MimeAppsFiles(m_dataDirs, m_configDirs, m_desktops))
        if (QFileInfo(file).isFile()) lists.append(ReadGroups(ReadWhole(file)));

    QMimeDatabase db;
    const QMimeType type = db.mimeTypeForName(mimeType);
    QStringList types{type.isValid() ? type.name() : mimeType};
    if (type.isValid()) {
        if (!types.contains(mimeType)) types.append(mimeType);
        types += type.aliases();
    }
    const QStringList ancestors = type.isValid() ? type.allAncestors() : QStringList();

    QList<Application> result;
    QSet<QString> listed;
    const auto add = [&](const QString& id) {
        const auto it = entries.constFind(id);
        if (it == entries.cend() || listed.contains(id)) return;
        listed.insert(id);
        result.append(*it);
    };

    // One pass per type, the type itself first and then what it derives
    // from, so that an editor for every text comes after the type's own.
    const auto addFor = [&](const QStringList& names) {
        const auto valuesOf = [&](const QHash<QString, Group>& list, const char* group) {
            QStringList ids;
            const Group g = list.value(QLatin1String(group));
            for (const QString& name : names)
                ids += SplitList(g.value(name));
            return ids;
        };
        for (const auto& list : lists) {
            const QStringList defaults = valuesOf(list, "Default Applications");
            const auto installed = std::find_if(defaults.cbegin(), defaults.cend(),
                                                [&](const QString& id) { return entries.contains(id); });
            if (installed != defaults.cend()) {
                add(*installed);
                break;
            }
        }
        // A removal hides an association made in the same or a less
        // important file, and the entries' own claims.
        QSet<QString> removed;
        for (const auto& list : lists) {
            for (const QString& id : valuesOf(list, "Added Associations"))
                if (!removed.contains(id)) add(id);
            for (const QString& id : valuesOf(list, "Removed Associations"))
                removed.insert(id);
        }
        QList<Application> claiming;
        for (const Application& app : entries)
            if (!removed.contains(app.id) &&
                std::any_of(names.cbegin(), names.cend(), [&](const QString& n) { return app.mimeTypes.contains(n); }))
                claiming.append(app);
        std::sort(claiming.begin(), claiming.end(), [](const Application& a, const Application& b) {
            const int byName = QString::localeAwareCompare(a.name, b.name);
            return byName != 0 ? byName < 0 : a.id < b.id;
        });
        for (const Application& app : claiming)
            add(app.id);
    };
    addFor(types);
    for (const QString& ancestor : ancestors) {
        QStringList names{ancestor};
        names += db.mimeTypeForName(ancestor).aliases();
        addFor(names);
    }
    return result;
}

QStringList DesktopApplications::ExpandExec(const QString& exec, const QString& file, const Application* app) {
    // Words as the format quotes them: double quotes with \" \` \$ \\ inside;
    // single quotes and a backslash outside quotes as a shell has them, for
    // commands that people type. Field codes are kept as pieces so that a
    // file name is never parsed as part of the line.
    QList<QList<Piece>> words;
    QList<Piece> word;
    bool inWord = false;
    QChar quote;
    const auto appendText = [&](QChar c) {
        if (word.isEmpty() || !word.last().code.isNull()) word.append(Piece{});
        word.last().text += c;
    };
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (c == u'%' && quote != u'\'') {
            inWord = true;
            if (i + 1 < exec.size()) {
                const QChar code = exec.at(++i);
                if (code == u'%')
                    appendText(u'%');
                else
                    word.append(Piece{QString(), code, quote == u'"'});
            }
            continue;
        }
        if (quote == u'"') {
            if (c == u'"')
                quote = QChar();
            else if (c == u'\\' && i + 1 < exec.size() && QStringView(u"\"`$\\").contains(exec.at(i + 1)))
                appendText(exec.at(++i));
            else
                appendText(c);
            continue;
        }
        if (quote == u'\'') {
            if (c == u'\'')
                quote = QChar();
            else
                appendText(c);
            continue;
        }
        if (c == u' ' || c == u'\t' || c == u'\n') {
            if (inWord) words.append(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == u'"' || c == u'\'')
            quote = c;
        else if (c == u'\\' && i + 1 < exec.size())
            appendText(exec.at(++i));
        else
            appendText(c);
    }
    if (!quote.isNull()) return {};
    if (inWord) words.append(word);
    // The program is text of the line itself, never the file.
    if (words.isEmpty() ||
        std::any_of(words.first().cbegin(), words.first().cend(), [](const Piece& p) { return !p.code.isNull(); }))
        return {};

    const QString url = QString::fromLatin1(FileUrl(file));
    const auto valueOf = [&](QChar code) -> QString {
        switch (code.unicode()) {
        case 'f':
        case 'F':
            return file;
        case 'u':
        case 'U':
            return url;
        case 'c':
            return app ? app->name : QString();
        case 'k':
            return app ? app->desktopFile : QString();
        default:
            // %i alone has its own form below; inside a word it and the
            // deprecated codes (%d %D %n %N %v %m) stand for nothing.
            return QString();
        }
    };
    QStringList arguments;
    bool fileGiven = false;
    for (const QList<Piece>& w : words) {
        if (w.size() == 1 && !w.first().code.isNull()) {
            const QChar code = w.first().code;
            if (QStringView(u"fFuU").contains(code)) {
                // One file: the first file code takes it; a second would
                // hand the application the same file twice.
                if (!fileGiven) arguments.append(valueOf(code));
                fileGiven = true;
            } else if (code == u'i') {
                if (app && !app->icon.isEmpty()) arguments << QStringLiteral("--icon") << app->icon;
            } else if (code == u'c' || code == u'k') {
                arguments.append(valueOf(code));
            }
            continue;
        }
        QString text;
        for (const Piece& p : w) {
            if (p.code.isNull()) {
                text += p.text;
                continue;
            }
            if (QStringView(u"fFuU").contains(p.code)) fileGiven = true;
            // A code inside double quotes is part of a longer text, which
            // is what a "sh -c" line looks like: the value goes in quoted
            // for a shell, so a file name is never read as commands (a
            // program that is not a shell sees the quotes, which is harmless).
            text += p.quoted ? ShellQuoted(valueOf(p.code)) : valueOf(p.code);
        }
        arguments.append(text);
    }
    if (arguments.isEmpty() || arguments.first().isEmpty()) return {};
    if (!fileGiven) arguments.append(file);
    return arguments;
}

QStringList DesktopApplications::InTerminal(const QStringList& arguments) {
    if (arguments.isEmpty()) return arguments;
    for (const char* name : {"x-terminal-emulator", "xterm"}) {
        const QString terminal = QStandardPaths::findExecutable(QLatin1String(name));
        if (!terminal.isEmpty()) return QStringList{terminal, QStringLiteral("-e")} + arguments;
    }
    return arguments;
}

namespace {

// QProcess hands its arguments over as UTF-8 and would change a file name
// that is not: a name with such bytes is started here with the bytes
// themselves, detached the same way (the program is a grandchild that the
// system reaps), and its process number read back through a pipe.
bool StartDetachedNative(const QString& program, const QStringList& arguments, const QString& folder, qint64* pid) {
    std::vector<QByteArray> bytes;
    bytes.push_back(NativePath(program));
    for (const QString& a : arguments)
        bytes.push_back(NativePath(a));
    std::vector<char*> argv;
    for (QByteArray& b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);
    const QByteArray dir = NativePath(folder);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // Only calls that are safe between fork and exec from here on.
        ::setsid();
        const pid_t program = ::fork();
        if (program == 0) {
            if (!dir.isEmpty() && ::chdir(dir.constData()) != 0) ::_exit(127);
            ::execv(argv[0], argv.data());
            const int error = errno;
            [[maybe_unused]] ssize_t n = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        [[maybe_unused]] ssize_t n = ::write(report[1], &program, sizeof program);
        ::_exit(program > 0 ? 0 : 1);
    }
    ::close(report[1]);
    pid_t started = -1;
    int error = 0;
    const bool gotPid = ::read(report[0], &started, sizeof started) == ssize_t(sizeof started);
    // The pipe closes on exec; anything more is the exec's failure.
    const bool failed = ::read(report[0], &error, sizeof error) == ssize_t(sizeof error);
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (!gotPid || started <= 0 || failed) return false;
    if (pid) *pid = started;
    return true;
}

} // namespace

qint64 DesktopApplications::Launch(const QStringList& arguments, const QString& workingFolder) {
    if (arguments.isEmpty()) throw qel_exception(syserr::kFileNotFound, "CreateProcess");
    const QString& program = arguments.first();
    const QString resolved = program.contains(u'/') ? program : QStandardPaths::findExecutable(program);
    if (resolved.isEmpty() || !QFileInfo(resolved).isFile())
        throw qel_exception(syserr::kFileNotFound, "CreateProcess");
    if (!QFileInfo(resolved).isExecutable()) throw qel_exception(syserr::kAccessDenied, "CreateProcess");
    qint64 pid = 0;
    const bool rawBytes = std::any_of(arguments.cbegin(), arguments.cend(), HasEscapedBytes) ||
                          HasEscapedBytes(workingFolder);
    if (rawBytes ? !StartDetachedNative(resolved, arguments.mid(1), workingFolder, &pid)
                 : !QProcess::startDetached(resolved, arguments.mid(1), workingFolder, &pid))
        throw qel_exception(syserr::kFileNotFound, "CreateProcess");
    return pid;
}

} // namespace qel
