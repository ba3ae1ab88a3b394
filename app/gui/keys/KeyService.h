#pragma once

#include <QString>
#include <QStringList>

#include <string_view>

namespace qel {
class CryptoModule;
}

// The window's loaded key as the commands see it: whether a key is there,
// the key itself and the credentials it was opened with, and the ways to
// get one from the user. The key commands own the real one; tests put a
// double in its place (FileBrowser::setKeyService).
class KeyService {
public:
    virtual ~KeyService() = default;

    virtual bool keyLoaded() const = 0;
    virtual qel::CryptoModule& loadedKey() = 0;
    virtual std::u16string_view keyUsername() const = 0;
    virtual std::u16string_view keyPassword() const = 0;

    // Makes sure a key is loaded (sign-on store or the Load Key dialog);
    // raises qel_exception, code 1223 when the user cancels.
    virtual void EnsureKeyLoaded() = 0;
    // The Load Key command; true when a key is loaded afterwards.
    virtual bool RunLoadKeyCommand() = 0;
    // With no key loaded, the single sign-on store's key becomes the loaded
    // key; true when it did.
    virtual bool LoadSingleSignOnKey() { return false; }
    // The Load Key dialog for a file that the loaded key does not open.
    virtual bool canAskForKey() const { return true; }
    // The dialog names `forFile`, the file that needs the key.
    virtual bool AskForKey(qel::CryptoModule& key, QString& keyFile, QString& user, QString& password,
                           const QString& forFile) = 0;
    // The key chosen in that dialog becomes the loaded key (when none was).
    virtual void AdoptLoadedKey(const qel::CryptoModule& key, const QString& keyFile, const QString& user,
                                const QString& password) = 0;
    virtual QStringList recentKeyFiles() const = 0;
    virtual void AddRecentKeyFile(const QString& path) = 0;
};

// What the window has until the key commands are there: never a key, and
// every request for one is a silent cancel.
class NoKeyService : public KeyService {
public:
    bool keyLoaded() const override { return false; }
    qel::CryptoModule& loadedKey() override;
    std::u16string_view keyUsername() const override { return {}; }
    std::u16string_view keyPassword() const override { return {}; }
    void EnsureKeyLoaded() override;
    bool RunLoadKeyCommand() override { return false; }
    bool canAskForKey() const override { return false; }
    bool AskForKey(qel::CryptoModule&, QString&, QString&, QString&, const QString&) override { return false; }
    void AdoptLoadedKey(const qel::CryptoModule&, const QString&, const QString&, const QString&) override {}
    QStringList recentKeyFiles() const override { return {}; }
    void AddRecentKeyFile(const QString&) override {}
};
