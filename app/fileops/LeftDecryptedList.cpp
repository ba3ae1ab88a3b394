#include "fileops/LeftDecryptedList.h"

#include "core/NativeName.h"
#include "settings/CofferConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <mutex>

namespace qel {

namespace {

std::mutex g_lock;

QStringList ReadLocked() {
    QFile list(LeftDecryptedList::Path());
    QStringList files;
    if (!list.open(QIODevice::ReadOnly)) return files;
    for (const QByteArray& line : list.readAll().split('\n'))
        if (!line.isEmpty()) files.append(PathFromNative(line));
    return files;
}

// Through a temporary file that is flushed to disk before it takes the
// name (QSaveFile), so a crash leaves the old record or the new one.
void WriteLocked(const QStringList& files) {
    const QString path = LeftDecryptedList::Path();
    if (files.isEmpty()) {
        QFile::remove(path);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile list(path);
    if (!list.open(QIODevice::WriteOnly)) return;
    for (const QString& file : files)
        list.write(NativePath(file) + '\n');
    list.commit();
}

// A file that is gone was encrypted again, or removed, by whatever took it.
void DropGone(QStringList& files) {
    files.removeIf([](const QString& file) { return !QFileInfo(file).isFile(); });
}

} // namespace

QString LeftDecryptedList::Path() {
    return QFileInfo(CofferConfig::DefaultFilePath()).absolutePath() + QStringLiteral("/LeftDecrypted.list");
}

QStringList LeftDecryptedList::Read() {
    std::lock_guard lock(g_lock);
    return ReadLocked();
}

void LeftDecryptedList::Write(const QStringList& files) {
    std::lock_guard lock(g_lock);
    WriteLocked(files);
}

void LeftDecryptedList::Remember(const QString& file) {
    std::lock_guard lock(g_lock);
    QStringList files = ReadLocked();
    if (files.contains(file)) return;
    DropGone(files);
    files.append(file);
    WriteLocked(files);
}

void LeftDecryptedList::Forget(const QString& file) {
    std::lock_guard lock(g_lock);
    QStringList files = ReadLocked();
    if (files.removeAll(file) == 0) return;
    DropGone(files);
    WriteLocked(files);
}

} // namespace qel
