#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

namespace qel {

// The Hash command's text: the SHA-1 digest of a file's content in the
// module's file-name-safe Base64 (28 characters, the last one the pad "]"),
// short enough to read out and safe to paste anywhere. Raises qel_exception
// with the module's code and "HashFile"; an empty file gives
// err::kEmptyFile, which the command shows as a message of its own, and
// anything but a regular file (a pipe, a socket, a device, a folder, or a
// link to one of them) gives 5 without being read.
//
// With `stop`, the file is read here in the module's pieces of 512 KiB and
// fed to its streaming hash, and `stop` set from another thread ends the
// work after the piece in hand with 1223 (the silent abort): the window's
// exit does not wait for the rest of a large file.
QString HashFileText(const QString& path, const std::atomic<bool>* stop = nullptr);
// The same digest's 20 bytes, for those who compare it with sha1sum's hex.
QByteArray HashFileDigest(const QString& path, const std::atomic<bool>* stop = nullptr);
// The command's text for a digest of HashFileDigest.
QString HashText(const QByteArray& digest);

} // namespace qel
