/*
 * Keeps an INI file as a list of raw byte lines, each with its own line end, and answers every
 * read or write by scanning them. FindSection, SectionEnd and FindKey locate a key's line with a
 * linear, case-insensitive scan where the first match wins. The Write and Delete methods edit that
 * list and set m_modified, and Contents joins the lines back, so bytes of lines no write touched
 * come out unchanged.
 */
#include "settings/IniFile.h"

#include "core/QelException.h"

#include <qel/ErrorCodes.h>
#include <qel/SystemError.h>

#include <QFile>
#include <QSaveFile>

#include <limits>

namespace qel {

namespace {

// Header "[name]": returns the name, trimmed.
// Editors may put a UTF-8 byte order mark before the first line.
QByteArray Trimmed(const QByteArray& line) {
    // The three bytes are skipped before trimming, so a header on the first line of such a file is
    // still found.
    return line.startsWith("\xEF\xBB\xBF") ? line.mid(3).trimmed() : line.trimmed();
}

std::optional<QString> SectionName(const QByteArray& line) {
    const QByteArray t = Trimmed(line);
    if (!t.startsWith('[')) return std::nullopt;
    const qsizetype close = t.indexOf(']');
    if (close < 0) return std::nullopt;
    // Text after the closing bracket is ignored: [ Main ] ; note yields Main.
    return QString::fromUtf8(t.mid(1, close - 1).trimmed());
}

// "key=value": returns the key, trimmed, for lines that hold one.
std::optional<QString> KeyName(const QByteArray& line) {
    const QByteArray t = Trimmed(line);
    if (t.isEmpty() || t.startsWith(';') || t.startsWith('[')) return std::nullopt;
    const qsizetype eq = t.indexOf('=');
    // An eq of 0 means an empty key (=x), and a line without = gives -1; neither counts as a key.
    if (eq <= 0) return std::nullopt;
    return QString::fromUtf8(t.left(eq).trimmed());
}

bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// Splits at each \n and records whether the line ended in \r\n, \n or nothing, so Contents
// rebuilds the exact bytes: a\r\nb gives {a, \r\n} and {b, empty}. A file that ends in a line
// break yields no empty last line, because the loop stops at the end.
IniFile::IniFile(const QByteArray& contents) {
    qsizetype pos = 0;
    while (pos < contents.size()) {
        const qsizetype nl = contents.indexOf('\n', pos);
        Line line;
        if (nl < 0) {
            line.text = contents.mid(pos);
            pos = contents.size();
        } else {
            line.text = contents.mid(pos, nl - pos);
            line.end = "\n";
            pos = nl + 1;
            if (line.text.endsWith('\r')) {
                line.text.chop(1);
                line.end = "\r\n";
            }
        }
        m_lines.push_back(std::move(line));
    }
}

IniFile IniFile::Load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw qel_exception(err::kFileIo, file.errorString());
    const QByteArray contents = file.readAll();
    if (file.error() != QFileDevice::NoError) throw qel_exception(err::kFileIo, file.errorString());
    return IniFile(contents);
}

void IniFile::Save(const QString& path) {
    // An unchanged file is left untouched.
    if (!m_modified) return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw qel_exception(err::kFileIo, file.errorString());
    const QByteArray contents = Contents();
    // On a short write or a failed commit this throws before m_modified is cleared, so a later
    // Save writes again; the uncommitted QSaveFile leaves the old file in place.
    if (file.write(contents) != contents.size() || !file.commit())
        throw qel_exception(err::kFileIo, file.errorString());
    m_modified = false;
}

QByteArray IniFile::Contents() const {
    QByteArray out;
    for (const Line& line : m_lines) {
        out += line.text;
        out += line.end;
    }
    return out;
}

qsizetype IniFile::FindSection(const QString& section) const {
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const auto name = SectionName(m_lines[i].text);
        if (name && SameName(*name, section)) return static_cast<qsizetype>(i);
    }
    return -1;
}

qsizetype IniFile::SectionEnd(qsizetype header) const {
    size_t i = static_cast<size_t>(header) + 1;
    // The returned index is one past the section's last line: the next header, or the line count.
    while (i < m_lines.size() && !SectionName(m_lines[i].text))
        ++i;
    return static_cast<qsizetype>(i);
}

qsizetype IniFile::FindKey(const QString& section, const QString& key) const {
    const qsizetype header = FindSection(section);
    if (header < 0) return -1;
    const qsizetype end = SectionEnd(header);
    for (qsizetype i = header + 1; i < end; ++i) {
        const auto name = KeyName(m_lines[static_cast<size_t>(i)].text);
        // Only the first matching key of the first matching section is found, so a later duplicate
        // is never read, written or deleted.
        if (name && SameName(*name, key)) return i;
    }
    return -1;
}

bool IniFile::KeyExists(const QString& section, const QString& key) const {
    return FindKey(section, key) >= 0;
}

std::optional<QString> IniFile::Value(const QString& section, const QString& key) const {
    const qsizetype i = FindKey(section, key);
    if (i < 0) return std::nullopt;
    const QByteArray& text = m_lines[static_cast<size_t>(i)].text;
    QByteArray value = text.mid(text.indexOf('=') + 1).trimmed();
    // The profile functions drop one pair of enclosing quotes.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return QString::fromUtf8(value);
}

QString IniFile::ReadString(const QString& section, const QString& key, const QString& defaultValue) const {
    return Value(section, key).value_or(defaultValue);
}

int32_t IniFile::ReadInteger(const QString& section, const QString& key, int32_t defaultValue) const {
    const auto value = Value(section, key);
    if (!value) return defaultValue;
    bool ok = false;
    const qlonglong n = value->toLongLong(&ok, 10);
    // Text that is not a whole decimal number, or a number outside 32 bits such as 3000000000,
    // gives the default rather than a cut value.
    if (!ok || n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return defaultValue;
    return static_cast<int32_t>(n);
}

bool IniFile::ReadBool(const QString& section, const QString& key, bool defaultValue) const {
    // Any nonzero integer reads as true; yes is not an integer and so gives the default.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

QByteArray IniFile::NewLineEnd() const {
    // Follow the file's own convention so a file made on Windows stays CRLF.
    if (!m_lines.empty() && m_lines.front().end == "\r\n") return "\r\n";
    return "\n";
}

void IniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    if (value.contains(u'\n') || value.contains(u'\r') || value.contains(QChar(0)))
        throw qel_exception(syserr::kInvalidParameter, "The value of %s holds a line break and cannot be stored.",
                            qUtf8Printable(key));
    const qsizetype existing = FindKey(section, key);
    if (existing >= 0) {
        // The same value leaves the line exactly as it was (its spacing,
        // quotes, and bytes that are not UTF-8); a new one keeps the file's
        // spelling of the key.
        if (Value(section, key) == value) return;
        Line& line = m_lines[static_cast<size_t>(existing)];
        // The rebuilt line loses any spacing around = and any quotes; its line end stays.
        line.text = KeyName(line.text)->toUtf8() + '=' + value.toUtf8();
        m_modified = true;
        return;
    }
    const QByteArray text = key.toUtf8() + '=' + value.toUtf8();
    m_modified = true;
    const QByteArray end = NewLineEnd();
    qsizetype header = FindSection(section);
    if (header < 0) {
        // A last line without a line end gets one first, otherwise the new header would be joined
        // to it.
        if (!m_lines.empty() && m_lines.back().end.isEmpty()) m_lines.back().end = end;
        m_lines.push_back({'[' + section.toUtf8() + ']', end});
        m_lines.push_back({text, end});
        return;
    }
    // After the section's last non-blank line, so blank lines that set the
    // next section apart stay where they are.
    qsizetype at = header;
    const qsizetype sectionEnd = SectionEnd(header);
    for (qsizetype i = header + 1; i < sectionEnd; ++i) {
        // Example: for a header, then a=1, then a blank line, then the next header, at becomes the
        // index of a=1 and the new line goes right after it. In an empty section at stays on the
        // header.
        if (!m_lines[static_cast<size_t>(i)].text.trimmed().isEmpty()) at = i;
    }
    Line& previous = m_lines[static_cast<size_t>(at)];
    if (previous.end.isEmpty()) previous.end = end;
    m_lines.insert(m_lines.begin() + at + 1, Line{text, end});
}

void IniFile::WriteInteger(const QString& section, const QString& key, int32_t value) {
    WriteString(section, key, QString::number(value));
}

void IniFile::WriteBool(const QString& section, const QString& key, bool value) {
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void IniFile::DeleteKey(const QString& section, const QString& key) {
    const qsizetype i = FindKey(section, key);
    if (i < 0) return;
    // Only this one line is removed; the header stays even when the section is left empty.
    m_lines.erase(m_lines.begin() + i);
    m_modified = true;
}

} // namespace qel
