/*
 * Stands in for the window behind the file operations. Settings are plain fields the test sets,
 * and the key lives in `key`, with `loaded` telling whether it counts. Each callback that would
 * show something counts its calls or defers to a function the test supplies. SetKey and
 * AdoptLoadedKey make a key current, and EnsureKeyLoaded throws when none is. RunLoadKeyCommand
 * only counts the call and reports the present state.
 */
#pragma once

#include "core/QelException.h"
#include "fileops/FileOpsHost.h"

#include <qel/CryptoModule.h>

#include <QStringList>

#include <functional>
#include <string>

// A host for the file operations without a window: a loaded key, settings
// as fields, and answers for the key dialog.
class TestHost : public qel::FileOpsHost {
public:
    bool keyLoaded() const override { return loaded; }
    qel::CryptoModule& loadedKey() override { return key; }
    std::u16string_view keyUsername() const override { return user; }
    std::u16string_view keyPassword() const override { return password; }
    void EnsureKeyLoaded() override {
        // Without a key this raises code 1223 with the text "Load Key" instead of showing
        // anything.
        if (!loaded) throw qel_exception(1223, "Load Key");
    }
    bool RunLoadKeyCommand() override {
        // Counts the call but loads nothing: the result is true only if a key was already loaded.
        ++loadKeyCommands;
        return loaded;
    }
    bool canAskForKey() const override { return static_cast<bool>(askForKey); }
    bool AskForKey(qel::CryptoModule& k, QString& file, QString& u, QString& p, const QString& forFile) override {
        ++dialogs;
        askedFor << forFile;
        // An unset askForKey declines, though the call and the file asked for are still recorded.
        return askForKey && askForKey(k, file, u, p);
    }
    void AdoptLoadedKey(const qel::CryptoModule& k, const QString&, const QString& u, const QString& p) override {
        // Takes over the key, user and password and marks the key loaded; the key file name is
        // ignored.
        key = k;
        loaded = true;
        user = u.toStdU16String();
        password = p.toStdU16String();
        ++adopted;
    }
    QStringList recentKeyFiles() const override { return recent; }
    QStringList askedFor; // the files the key was asked for
    void AddRecentKeyFile(const QString& path) override { recent << path; }
    bool encryptFileName() const override { return encryptNames; }
    bool encryptSubfolders() const override { return subfoldersEncrypt; }
    bool decryptSubfolders() const override { return subfoldersDecrypt; }
    int shredMode() const override { return shred; }
    int deletionMode() const override { return deletion; }
    int plaintextDeletionMode() const override { return plaintextDeletion; }
    int fileFormat() const override { return format; }
    void StepProgress(uint32_t files) override { steps += files; }

    void SetKey(const uint8_t* bytes, uint32_t len, bool edc = false) {
        // A new module replaces the old one so that the edc flag takes effect; the key then counts
        // as loaded.
        key = qel::CryptoModule(edc);
        key.SetCipherKey(bytes, len);
        loaded = true;
    }

    qel::CryptoModule key{false};
    bool loaded = false;
    std::u16string user, password;
    std::function<bool(qel::CryptoModule&, QString&, QString&, QString&)> askForKey;
    QStringList recent;
    bool encryptNames = false, subfoldersEncrypt = true, subfoldersDecrypt = true;
    // Defaults: shredding 0, both deletion modes 1, format 1, subfolders followed both ways, names
    // left unencrypted.
    int shred = 0, deletion = 1, plaintextDeletion = 1, format = 1;
    // Counters the tests read to see how often a load was run, a dialog asked, or a key adopted.
    int loadKeyCommands = 0, dialogs = 0, adopted = 0;
    uint32_t steps = 0;
};
