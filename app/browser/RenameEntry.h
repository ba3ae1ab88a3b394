#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

// Renames a file or folder without ever replacing what already has the new
// name (a plain rename would silently overwrite a file of that name).
// Returns 0, or the errno of the failure (EEXIST when the name is taken).
inline int RenameEntry(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    // File systems without the no-replace flag: test first, then rename.
    if (err != EINVAL && err != ENOSYS) return err;
    if (QFileInfo::exists(to)) return EEXIST;
    return std::rename(source.constData(), target.constData()) == 0 ? 0 : errno;
}
