#pragma once

#include <QByteArray>
#include <QString>

namespace qel {

// File names on Linux are bytes, and not every byte string is UTF-8. Paths
// travel through the program as QString; a byte that is not part of valid
// UTF-8 is carried as the lone code unit U+DC80 + byte (the escape Python
// calls surrogateescape), which no valid UTF-8 text ever decodes to. So
// every name the file system allows survives the round trip
// NativePath(PathFromNative(bytes)) == bytes, and every system call gets the
// name it listed. QFile::encodeName and Qt's file classes replace such bytes
// and must not see these paths.
QByteArray NativePath(const QString& path);
QString PathFromNative(const char* bytes, qsizetype size);
QString PathFromNative(const QByteArray& bytes);
QString PathFromNative(const char* bytes); // NUL-terminated

// True when the path holds an escaped byte, that is when it cannot be shown
// or handed to Qt's file classes as it is.
bool HasEscapedBytes(const QString& path);

// The path as a person reads it: each escaped byte becomes U+FFFD.
QString DisplayPath(const QString& path);

// A name as a person edits it without losing a byte: a name that holds
// escaped bytes shows each of them as "\xHH" and a backslash as "\\";
// any other name is itself. NameFromEditable turns an edited text back, for
// the name `original` it was made from.
QString EditableName(const QString& name);
QString NameFromEditable(const QString& edited, const QString& original);

} // namespace qel

namespace qel {

// What the file system says about a path given as above; these stand in for
// QFileInfo wherever a path may carry escaped bytes. `Exists` follows
// symbolic links like QFileInfo::exists; `EntryExists` does not.
bool Exists(const QString& path);
bool EntryExists(const QString& path);
bool IsFolder(const QString& path);
bool IsRegularFile(const QString& path);
qint64 FileSizeOf(const QString& path); // -1 when it cannot be read
QString CanonicalPath(const QString& path); // empty when it does not exist

// The file:// URL of a path: its bytes percent-encoded where they are not
// UTF-8, otherwise as QUrl::fromLocalFile writes it.
QByteArray FileUrl(const QString& path);

// The folder part of a path, as text: "a/b" for "a/b/c", "/" for "/c" and
// "." for "c". Unlike QFileInfo::absolutePath it never re-encodes the path.
QString ParentPath(const QString& path);

} // namespace qel
