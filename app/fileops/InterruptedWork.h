#pragma once

#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>

namespace qel {

class TShredFile;

// What an encryption or decryption is doing to one file, kept on its output
// before every step that cannot be undone, so that the next run can tell
// which form of a file found in both forms is whole. It lives in an extended
// attribute of the output ("user.drovanix.work"); where the file system has
// none, in a hidden journal beside the output (".<name>.dvxwork").
//
//   Writing      the output is being written: it is incomplete, the source
//                is whole.
//   Shredding    (encryption) the output is whole and on the disk, and the
//                plaintext, exactly as recorded, is about to be shredded.
//                Written just before that file's own shred, never earlier.
//   Overwriting  (encryption) the shredder has begun to overwrite the
//                plaintext: whatever its times say, only the size it had
//                tells it from a file another program made longer.
//   Complete     (decryption) the plaintext is whole and on the disk; the
//                encrypted file is about to be deleted.
//
// A record is trusted only when it carries the tag of this user's secret
// (WorkRecordSeal) and every file it names is this user's; the records of
// earlier versions, which carry none, only when every file they name is this
// user's and exactly as recorded. While the work is alive its output is held
// open with an exclusive flock, so that a second run never takes live work
// for interrupted work.
struct WorkRecord {
    enum class State { Writing, Shredding, Overwriting, Complete };
    State state = State::Writing;
    bool encrypting = true;
    // The source as it was read, and its name in the output's folder.
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    int64_t ctimeSec = 0;
    int64_t ctimeNsec = 0;
    uint32_t owner = 0;
    // The output the record belongs to: a copy of the output carries the
    // attribute along, and a journal may outlive its output.
    uint64_t outputInode = 0;
    uint64_t outputDevice = 0;
    QString sourceName;
    // Read from a record: the source's version stamp (empty in the text of
    // earlier versions, which keeps the modification time instead), and
    // whether the record carried a valid tag of this user's secret.
    QByteArray stamp;
    bool authentic = false;

    static WorkRecord For(bool encrypting, const QString& source, const struct stat& sourceStatus,
                          const struct stat& outputStatus);
    // The same file, with the size, times and owner recorded.
    bool Describes(const struct stat& st) const;
    bool IsFile(const struct stat& st) const;
    // The text kept on the output named `outputName`, tagged under this
    // user's secret (made on first use); the untagged text of the previous
    // version where there is no secret and none can be made. It is short
    // enough for ext4 to keep it inside the inode (up to about 56 bytes
    // beside the attribute's name): a record in a block of its own costs a
    // block write per file, and freeing that block when the record goes
    // makes a file system mounted with "discard" wait on the device, for
    // every file. So the numbers are hexadecimal, the times and owner are
    // kept as a short stamp, the device is left out when it is the output's,
    // and the source's name when it follows from the output's (NAME beside
    // NAME.dvx).
    QByteArray Text(const QString& outputName) const;
    // Reads that text and those of earlier versions; `authentic` tells
    // whether the tag was valid. Nothing for a text it cannot read.
    static std::optional<WorkRecord> Parse(const QByteArray& text, const QString& outputName, uint64_t outputDevice);
};

// The record of the output open on `fd`, whose name is `output`. Raises
// qel_exception with `message`. `sync` flushes the record to the disk. A
// read-only output is opened up for the moment the attribute takes.
void WriteWorkRecord(int fd, const QString& output, const WorkRecord& record, const QString& message, bool sync);
// Only as the extended attribute: false where the file system has none (or
// the journals are forced for a test) or it cannot be written.
bool WriteWorkRecordAttribute(int fd, const QString& output, const WorkRecord& record);
// Removes it (errors ignored: a stale record is cleared by the next run).
void RemoveWorkRecord(int fd, const QString& output);

// Takes an exclusive flock on the output being written: true when taken.
bool LockWorkOutput(int fd);

// The hidden journal that holds the record of `output` on a file system
// without extended attributes.
QString WorkRecordJournal(const QString& output);
bool IsWorkRecordJournal(const QString& path);
// Test seam: records go to the journal even where extended attributes work.
void UseWorkRecordJournalsForTesting(bool on);

// The message for a plaintext that another program wrote to (typically
// appended to) while it was shredded; `encrypted` holds the content from
// before, and `dvx rejoin` puts the two together.
QString AppendedWhileShredded(const QString& plain, const QString& encrypted);

// What finishing the interrupted work of a batch found.
struct InterruptedWorkReport {
    int finished = 0;     // files put into one form
    QStringList messages; // files kept in both forms, and failures, once each
    std::set<QString> kept; // both names of every pair kept (as Key): the batch leaves them alone
    static QString Key(const QString& path);
    void Merge(const InterruptedWorkReport& other) {
        finished += other.finished;
        messages += other.messages;
        kept.insert(other.kept.begin(), other.kept.end());
    }
    // "finished N files left by an interrupted run" and the messages, one
    // a line; empty when there was nothing.
    QString Text() const;
};

// Finishes what a killed or powered-off run left in `folder` (its files
// only). Whatever the direction of this run, each file ends the way the
// interrupted step had committed it to: an incomplete output is removed
// (the source is whole), a plaintext whose shredding began is shredded (the
// encrypted file is the only whole copy), and the encrypted file of a
// complete decryption is deleted; the batch then handles the files in its
// own direction. A source that changed after its output was made keeps both
// forms, with a message that says which is which. A failure on one file is
// reported and does not stop the others. Plaintexts go through `shredder`,
// or one made with the two modes when there is none.
InterruptedWorkReport FinishInterruptedWork(const QString& folder, TShredFile* shredder, int deletionMode,
                                            int shredMode);
// The same for a folder and, with `subfolders`, every folder below it.
InterruptedWorkReport FinishInterruptedWorkInTree(const QString& folder, bool subfolders, int deletionMode,
                                                  int shredMode);

} // namespace qel
