#pragma once

#include "gui/keys/KeyService.h"
#include "core/SecureBytes.h"

#include <qel/CryptoModule.h>

#include <QObject>

#include <functional>
#include <string>

class FileBrowser;
class QAction;
class qel_exception;
class TfrmCoffer;

namespace qel {
class CofferConfig;
class SingleSignOnStore;
} // namespace qel

// A UTF-16 string for remembered secrets: its heap blocks are wiped when
// freed, and WipeString overwrites it in place before it is emptied.
using SecretString = std::basic_string<char16_t, std::char_traits<char16_t>, qel::WipingAllocator<char16_t>>;

// Overwrites the characters ten times ("0" to "9") and empties the string.
void WipeString(SecretString& text);

// The window's loaded key: at most one key, with which every encryption is
// made and which decryption tries first, the credentials its key file was
// opened with (so that key files sharing them open without a dialog), the
// key timeout, and the key commands of the Tools menu and the toolbar. It is
// the window's key service. Everything runs on the user-interface thread;
// file operations on other threads read the key state without a lock, and
// their request for the Load Key dialog is carried over to this thread.
class LoadedKey : public QObject, public KeyService {
    Q_OBJECT
public:
    LoadedKey(TfrmCoffer& window, FileBrowser& browser, qel::CofferConfig& config);
    ~LoadedKey() override;

    // KeyService
    bool keyLoaded() const override { return m_keyLoaded; }
    // The key came from the sign-on store: it has no timeout.
    bool keyFromSingleSignOn() const;
    qel::CryptoModule& loadedKey() override { return m_loadedKey; }
    std::u16string_view keyUsername() const override { return {m_keyUsername.data(), m_keyUsername.size()}; }
    std::u16string_view keyPassword() const override { return {m_keyPassword.data(), m_keyPassword.size()}; }
    void EnsureKeyLoaded() override;
    bool RunLoadKeyCommand() override;
    bool LoadSingleSignOnKey() override;
    bool AskForKey(qel::CryptoModule& key, QString& keyFile, QString& user, QString& password,
                   const QString& forFile) override;
    void AdoptLoadedKey(const qel::CryptoModule& key, const QString& keyFile, const QString& user,
                        const QString& password) override;
    QStringList recentKeyFiles() const override;
    // The key file credentials typed for another purpose (escrow) become the
    // remembered ones, as a Load Key would make them.
    void RememberKeyCredentials(const QString& user, const QString& password);
    void AddRecentKeyFile(const QString& path) override;

    // Raises qel_exception (1223 when the user cancels the dialog).
    void LoadKeyFromFile(const QString& path, bool tryRemembered);
    // `cardName`: the key came from a card of that type, whatever `path`
    // says.
    void ShowLoadedKey(const QString& path, const QString& cardName = QString());
    void UnloadKey();

    void mitmLoadKeyClick(QObject* sender);
    void mitmKeyEntryClick(QAction* item);
    // A key file handed to the program from outside (a file manager, the
    // command line): the Load Key dialog opens with that file.
    void OpenKeyFile(const QString& path);
    // The loaded key gives way to the key of `path` (none when that fails,
    // which is reported), and the lists are shown again.
    void ReplaceKeyFromFile(const QString& path, bool tryRemembered);
    void mitmCreateKeyClick(QObject* sender);
    void mitmUpdateKeyClick(QObject* sender);
    // Card Utilities: the card type, then the utilities for that type.
    void mitmSmartCardUtilsClick(QObject* sender);
    void mitmUnloadKeyClick();
    // Tools > Forget Single Sign-on: the saved entry goes from the store,
    // and with it the key it gave, if that is the loaded one.
    void mitmForgetSingleSignOnClick();

    bool trySingleSignOn() const { return m_trySingleSignOn; }
    // The store consulted for a key; null: the process's store.
    void setSingleSignOnStore(qel::SingleSignOnStore* store) { m_singleSignOn = store; }

    // The key server login and the cloud session that unloading the key ends
    // too; their own commands fill them. closeCloudSession releases the
    // proxy and takes the cloud folders out of the tree and the tabs.
    SecretString keyServerUsername;
    SecretString keyServerPassword;
    qel::CryptoModule keyServerSession{false};
    void* cloudProxy = nullptr;
    SecretString cloudPassword;
    std::function<void()> closeCloudSession;

private:
    void addKeyEntry(const QString& path);
    QStringList existingRecentKeyFiles() const;
    void setPanel(const QString& caption);
    void keyStateChanged();
    void report(const qel_exception& e);
    // Takes the key from the sign-on store when there is an entry; raises
    // the store's failures.
    bool takeSingleSignOnKey();
    qel::SingleSignOnStore& signOnStore() const;

    TfrmCoffer& m_window;
    FileBrowser& m_browser;
    qel::CofferConfig& m_config;
    qel::SingleSignOnStore* m_singleSignOn = nullptr;

    static QString OfferedKeyFile(const QString& path);

    bool m_keyLoaded = false;
    bool m_keyFromSingleSignOn = false;
    qel::CryptoModule m_loadedKey{false};
    SecretString m_keyUsername;
    SecretString m_keyPassword;
    bool m_trySingleSignOn = true;
    // The card type of a key that the dialog of AskForKey read from a card.
    QString m_askedCardName;
};
