#pragma once

#include "fileops/FileOpsHost.h"

#include <functional>

class KeyService;

namespace qel {
class CofferConfig;
}

// The file operations' host inside the window: the key comes from the
// window's key service, the settings from the settings object, and each
// finished file advances whatever progress the command has open.
class WindowHost : public qel::FileOpsHost {
public:
    WindowHost(KeyService& keys, const qel::CofferConfig& config, std::function<void(uint32_t)> step = {});

    bool keyLoaded() const override;
    qel::CryptoModule& loadedKey() override;
    std::u16string_view keyUsername() const override;
    std::u16string_view keyPassword() const override;
    void EnsureKeyLoaded() override;
    bool RunLoadKeyCommand() override;
    bool LoadSingleSignOnKey() override;
    bool canAskForKey() const override;
    bool AskForKey(qel::CryptoModule& key, QString& keyFile, QString& user, QString& password,
                   const QString& forFile) override;
    void AdoptLoadedKey(const qel::CryptoModule& key, const QString& keyFile, const QString& user,
                        const QString& password) override;
    QStringList recentKeyFiles() const override;
    void AddRecentKeyFile(const QString& path) override;

    bool encryptFileName() const override;
    bool encryptSubfolders() const override;
    bool decryptSubfolders() const override;
    int shredMode() const override;
    int deletionMode() const override;
    int fileFormat() const override;

    void StepProgress(uint32_t files) override;

private:
    KeyService& m_keys;
    const qel::CofferConfig& m_config;
    std::function<void(uint32_t)> m_step;
};
