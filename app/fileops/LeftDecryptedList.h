#pragma once

#include <QString>
#include <QStringList>

namespace qel {

// The record of files opened from their encrypted form that may still be
// decrypted: "LeftDecrypted.list" beside the settings, one path a line. A
// file goes on it before its program is started and comes off once it is
// encrypted again (or gone), so that a program that is killed, or ends
// while the file is still open, leaves the plaintext on record; the next
// start with a key encrypts what it lists once nothing holds it.
//
// Monitor threads and the window change it at any time: each change is one
// read, change and atomic rewrite under a lock of the process.
class LeftDecryptedList {
public:
    static QString Path();
    static QStringList Read();
    static void Write(const QStringList& files);
    // Puts a file on the record (once); the record is on disk when this
    // returns.
    static void Remember(const QString& file);
    // Takes a file off the record.
    static void Forget(const QString& file);
};

} // namespace qel
