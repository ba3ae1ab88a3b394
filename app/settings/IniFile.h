#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace qel {

// An initialization file with the semantics of the Windows profile
// functions, which the configuration has always been read and written with:
// sections and keys match ignoring case, the first of duplicate sections or
// keys wins, a written value replaces its line in place or is appended to its
// section (a missing section is appended to the file), deleting a key removes
// its line. Every other byte of the file, including lines that cannot be
// parsed and text that is not UTF-8, is kept exactly as it was.
//
// The file is read once by Load, changed in memory and written by Save
// through a temporary file and a rename, so a crash never leaves half a file.
// Not thread-safe; one object per operation.
class IniFile {
public:
    IniFile() = default;
    explicit IniFile(const QByteArray& contents);

    // Raises qel_exception (0x20000012) when the file cannot be read.
    static IniFile Load(const QString& path);
    // Raises qel_exception (0x20000012) when the file cannot be written; the
    // old file is then untouched. Nothing is written when nothing changed.
    void Save(const QString& path);

    bool KeyExists(const QString& section, const QString& key) const;
    std::optional<QString> Value(const QString& section, const QString& key) const;
    QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;
    int32_t ReadInteger(const QString& section, const QString& key, int32_t defaultValue) const;
    bool ReadBool(const QString& section, const QString& key, bool defaultValue) const;

    // Raises qel_exception (87) for a value with a line break or NUL, which
    // would otherwise end up as a line of its own.
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int32_t value);
    void WriteBool(const QString& section, const QString& key, bool value);
    void DeleteKey(const QString& section, const QString& key);

    QByteArray Contents() const;
    bool IsModified() const { return m_modified; }

private:
    struct Line {
        QByteArray text; // without its line end
        QByteArray end;  // "\n", "\r\n" or empty for a last line without one
    };

    // Index of the section header line, or -1; the section's lines follow it
    // up to the next header.
    qsizetype FindSection(const QString& section) const;
    qsizetype SectionEnd(qsizetype header) const;
    qsizetype FindKey(const QString& section, const QString& key) const;
    QByteArray NewLineEnd() const;

    std::vector<Line> m_lines;
    bool m_modified = false;
};

} // namespace qel
