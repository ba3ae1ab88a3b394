#pragma once

#include "fileops/InterruptedWork.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string_view>

namespace qel {

class CryptoModule;

// What the file operations need from whoever runs them: the main window, the
// command line or a test. The loaded key and its credentials, a way to ask
// the user for a key, the settings that steer the operations, and the
// progress of the batch.
class FileOpsHost {
public:
    virtual ~FileOpsHost() = default;

    // The loaded key; keyLoaded() false means loadedKey() holds no key.
    virtual bool keyLoaded() const = 0;
    virtual CryptoModule& loadedKey() = 0;
    // The credentials the loaded key was opened with (empty when unknown).
    virtual std::u16string_view keyUsername() const = 0;
    virtual std::u16string_view keyPassword() const = 0;

    // Makes sure a key is loaded (sign-on store or the Load Key dialog);
    // raises qel_exception, code 1223 when the user cancels.
    virtual void EnsureKeyLoaded() = 0;
    // The Load Key command; true when a key is loaded afterwards.
    virtual bool RunLoadKeyCommand() = 0;
    // With no key loaded, the key saved for single sign-on becomes the
    // loaded key, without a dialog; true when it did. A host without the
    // store has nothing to offer.
    virtual bool LoadSingleSignOnKey() { return false; }
    // The Load Key dialog over the recent key files, for a file no known key
    // opens. True when the user chose and opened a key: `key` holds it,
    // `keyFile`, `user` and `password` say where it came from. A host that
    // cannot ask anybody returns false from canAskForKey().
    virtual bool canAskForKey() const { return true; }
    // `forFile` is the file that needs the key, named to the user.
    virtual bool AskForKey(CryptoModule& key, QString& keyFile, QString& user, QString& password,
                           const QString& forFile) = 0;
    // The key chosen in the dialog becomes the loaded key (when none was).
    virtual void AdoptLoadedKey(const CryptoModule& key, const QString& keyFile, const QString& user,
                                const QString& password) = 0;
    virtual QStringList recentKeyFiles() const = 0;
    virtual void AddRecentKeyFile(const QString& path) = 0;

    // Settings.
    virtual bool encryptFileName() const = 0;
    virtual bool encryptSubfolders() const = 0;
    virtual bool decryptSubfolders() const = 0;
    virtual int shredMode() const = 0;
    virtual int deletionMode() const = 0;
    // How a plaintext goes once its encrypted file is safe: 1 shreds (the
    // program always does), anything else deletes.
    virtual int plaintextDeletionMode() const { return 1; }
    // The format new encrypted files are written in: 1 (the original one)
    // or 2 (authenticated). Reading takes either, whatever this says.
    virtual int fileFormat() const { return 1; }

    // One file of the batch is done (the progress window advances).
    virtual void StepProgress(uint32_t files) { (void)files; }
    // Asked between files: true stops the batch with code 1223.
    virtual bool stopRequested() const { return false; }

    // What the batch finished of the work an interrupted run left behind;
    // the host tells the user when the batch ends.
    InterruptedWorkReport interruptedWork;
};

} // namespace qel
