#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace qel {

// The secret that authenticates this user's work records. Recovery shreds
// and deletes files on the word of a record, and records lie in folders that
// others may write (an attribute on someone else's file, a journal beside
// it): only a record tagged under this secret was written by this user's
// program. The secret is 32 random bytes in the user's data folder
// (Orv/work-records.key, mode 0600), made on the first record written and
// never shown; root has its own in root's folder.
//
// Thread-safe: the secret is read once per file name and kept for the
// process in wiped memory.
class WorkRecordSeal {
public:
    // The tag of a record's text: 12 bytes of HMAC-SHA-256 over the
    // writer's user id, the output's device and inode and the text, in
    // unpadded base64url (16 characters). Empty when there is no secret and
    // `create` is false, or it cannot be made.
    static QByteArray Tag(uint64_t outputDevice, uint64_t outputInode, const QByteArray& text, bool create);
    // The same for another writer's user id (the known-answer tests).
    static QByteArray Tag(uint32_t writer, uint64_t outputDevice, uint64_t outputInode, const QByteArray& text,
                          bool create);
    // What a record remembers of a file's version beyond its inode and size:
    // 6 bytes of HMAC-SHA-256 over its modification and change times and its
    // owner, base64url (8 characters). A changed file has another stamp
    // (the change time moves with every write, rename, link and mode change,
    // and no program can set it back). Empty without a secret.
    static QByteArray Stamp(const struct stat& st, bool create);
    static QByteArray Stamp(int64_t mtimeSec, int64_t mtimeNsec, int64_t ctimeSec, int64_t ctimeNsec, uint32_t owner,
                            bool create);
    // Where the secret is kept: $XDG_DATA_HOME/Orv (or ~/.local/share/Orv).
    static QString SecretPath();
    // Test seam: another file for the secret (empty: the default again).
    static void SetSecretPathForTesting(const QString& path);
};

} // namespace qel
