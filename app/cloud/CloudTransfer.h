#pragma once

#include "cloud/CloudSession.h"
#include "fileops/FolderEnumerator.h"
#include "settings/CofferConfig.h"

#include <qel/CryptoModule.h>

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qel {

// What a transfer needs of the key and the settings, copied on the window's
// thread when the run is made: the workers never touch the live loaded key.
// Wiped when the run ends.
struct CloudKeyCopy {
    bool loaded = false;
    CryptoModule key{false};
    // The credentials the key was opened with, for the recent key files.
    std::u16string user, password;
    QStringList recentKeyFiles;
    bool encryptNames = false;
    int deletionMode = 1;
    int shredMode = 1;
    // The format an upload encrypts in (the setting FileFormat); the key
    // object's own format is not what the user chose.
    int fileFormat = 1;
    bool autoDecryptDownloads = true;
    std::vector<CofferConfig::AutoEncryptFolder> autoEncryptFolders;

    void Wipe();
    bool InAutoEncryptFolder(const QString& folder) const;
};

// A name that already exists at the target, as the conflict question shows
// it.
struct CloudConflict {
    bool upload = true;
    QString folder;   // "Google Docs Root", a cloud folder or a local one
    QString fileName; // for "This folder already contains a file named '%s'."
    QString existingSize, existingDate;
    QString newSize, newDate;
    QString cloudPath, localPath;
};
enum class CloudConflictChoice { Skip, Replace, Cancel };
struct CloudConflictAnswer {
    CloudConflictChoice choice = CloudConflictChoice::Replace;
    bool forAll = false; // "Do this for all conflicting files"
};

// A note of a running transfer: a label text and, from 0 to 100, the
// position of the progress bar (-1 leaves it).
struct CloudProgress {
    int kind = 0; // 2/4 a file starts, 3/5 a file is done, 6 folders, 300 crypto, 400 deleting
    QString label;
    int percent = -1;
};

// An upload or a download run on a worker thread. The callbacks run on the
// worker; askConflict may block until somebody answers (unset: Replace).
// The worker holds the session's lock for its whole run.
class CloudTransfer {
public:
    enum class Outcome { Running, Done, Cancelled, Failed };

    virtual ~CloudTransfer();
    CloudTransfer(const CloudTransfer&) = delete;
    CloudTransfer& operator=(const CloudTransfer&) = delete;

    std::function<CloudConflictAnswer(const CloudConflict&)> askConflict;
    std::function<void(const CloudProgress&)> onProgress;
    std::function<void()> onFinished;

    void start();
    void run();
    void wait();
    // Stops at the next note of the proxy library or between files; the
    // run ends Cancelled (code 1223).
    void cancel() { m_cancel.store(true); }
    bool cancelRequested() const { return m_cancel.load(); }

    Outcome outcome() const { return m_outcome.load(); }
    bool isFinished() const { return outcome() != Outcome::Running; }
    uint32_t errorCode() const;
    QString errorMessage() const;
    // Files sent or received.
    int transferred() const { return m_transferred.load(); }

protected:
    CloudTransfer(CloudSession& session, CloudKeyCopy&& key, bool cut);
    virtual void Work() = 0;
    void Note(int kind, const QString& label, int percent = -1);
    // Asks about one conflict, keeping a "for all" answer; Cancel raises 1223.
    bool ShouldReplace(const CloudConflict& conflict);
    void CheckCancel() const;
    static uint32_t SinkSend(void* context, uint32_t message, uintptr_t kind, uintptr_t value);
    virtual bool OnSink(uintptr_t kind, uintptr_t value) = 0;

    CloudSession& m_session;
    std::unique_ptr<CloudKeyCopy> m_key;
    const bool m_cut;
    std::atomic<bool> m_cancel{false};
    std::atomic<Outcome> m_outcome{Outcome::Running};
    std::atomic<int> m_transferred{0};
    std::thread m_thread;
    mutable std::mutex m_resultLock;
    uint32_t m_errorCode = 0;
    QString m_errorMessage;
    bool m_asking = true;
    CloudConflictChoice m_lastChoice = CloudConflictChoice::Replace;
};

// Local files and folders into a cloud folder. Every file that is neither
// .dvx nor .uky is encrypted first, into a private temporary folder, and
// only the encrypted copy is sent; the copies are removed when the run
// ends. A cut removes the local sources (with the deletion mode) only after
// the whole upload is stored.
class CloudUpload : public CloudTransfer {
public:
    struct Entry {
        QString path; // local
        bool folder = false;
    };
    // `entries` as CollectLocal gives them; `sourceFolder` is what their
    // cloud paths are relative to; `cloudFolder` an account path.
    CloudUpload(CloudSession& session, CloudKeyCopy&& key, QString sourceFolder, std::vector<Entry> entries,
                QString cloudFolder, bool cut);

    // The named entries of `folder` (empty names: the folder itself, whose
    // parent becomes the source folder), each folder followed by its whole
    // content as browsing shows it.
    static std::vector<Entry> CollectLocal(QString& sourceFolder, const QStringList& names,
                                           const BrowseFilter& filter = {});
    // Whether a file of the entries must be encrypted (and so needs a key).
    static bool NeedsKey(const std::vector<Entry>& entries);
    static bool NeedsEncryption(const QString& path);

protected:
    void Work() override;
    bool OnSink(uintptr_t kind, uintptr_t value) override;

private:
    QString m_sourceFolder;
    std::vector<Entry> m_entries;
    QString m_cloudFolder;
    QStringList m_sending; // the local source of each queued upload, in order
    int m_sinkFiles = 0;
};

// Cloud files and folders into a local folder. With AutoDecryptDownloads,
// .dvx files are decrypted in place afterwards unless they land in an
// auto-encrypt folder; a file no key decrypts stays encrypted and the run
// reports it. Nothing is written outside the target folder: entries whose
// titles could climb out are refused.
class CloudDownload : public CloudTransfer {
public:
    // `names` are entries of `cloudFolder` (empty: the folder itself, whose
    // parent becomes the source).
    CloudDownload(CloudSession& session, CloudKeyCopy&& key, QString cloudFolder, QStringList names,
                  QString localFolder, bool cut, bool decrypt);
    // Files that stayed encrypted because no key opened them.
    QStringList undecrypted() const;
    // Whether the named entries hold a .dvx file (and so may need a key).
    static bool HoldsEncryptedFile(CloudSession& session, const QString& cloudFolder, const QStringList& names);

protected:
    void Work() override;
    bool OnSink(uintptr_t kind, uintptr_t value) override;

private:
    QString m_cloudFolder;
    QStringList m_names;
    QString m_localFolder;
    bool m_decrypt;
    QStringList m_undecrypted;
};

} // namespace qel
