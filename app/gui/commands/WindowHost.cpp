/*
 * Implements the file operations' host for the window. Every key method forwards to the
 * KeyService, and every setting is read from the CofferConfig at the moment it is asked for.
 * StepProgress calls the optional progress callback. NoKeyService's loadedKey hands out one shared
 * CryptoModule constructed with false, and its EnsureKeyLoaded always throws qel_exception.
 */
#include "gui/commands/WindowHost.h"

#include "gui/keys/KeyService.h"
#include "core/QelException.h"
#include "settings/CofferConfig.h"

#include <qel/CryptoModule.h>

#include <utility>

qel::CryptoModule& NoKeyService::loadedKey() {
    // A function-local static: built on the first call and shared by every later caller.
    static qel::CryptoModule none(false);
    return none;
}

void NoKeyService::EnsureKeyLoaded() {
    // Throws instead of returning, so a caller that needs a key stops with a qel_exception.
    throw qel_exception(1223, "Load Key");
}

// Only references are kept, so the KeyService and the config must outlive this host.
WindowHost::WindowHost(KeyService& keys, const qel::CofferConfig& config, std::function<void(uint32_t)> step)
    : m_keys(keys), m_config(config), m_step(std::move(step)) {}

bool WindowHost::keyLoaded() const {
    return m_keys.keyLoaded();
}
qel::CryptoModule& WindowHost::loadedKey() {
    return m_keys.loadedKey();
}
std::u16string_view WindowHost::keyUsername() const {
    return m_keys.keyUsername();
}
std::u16string_view WindowHost::keyPassword() const {
    return m_keys.keyPassword();
}
void WindowHost::EnsureKeyLoaded() {
    m_keys.EnsureKeyLoaded();
}
bool WindowHost::RunLoadKeyCommand() {
    return m_keys.RunLoadKeyCommand();
}
bool WindowHost::LoadSingleSignOnKey() {
    return m_keys.LoadSingleSignOnKey();
}
bool WindowHost::canAskForKey() const {
    return m_keys.canAskForKey();
}
bool WindowHost::AskForKey(qel::CryptoModule& key, QString& keyFile, QString& user, QString& password,
                           const QString& forFile) {
    return m_keys.AskForKey(key, keyFile, user, password, forFile);
}
void WindowHost::AdoptLoadedKey(const qel::CryptoModule& key, const QString& keyFile, const QString& user,
                                const QString& password) {
    m_keys.AdoptLoadedKey(key, keyFile, user, password);
}
QStringList WindowHost::recentKeyFiles() const {
    return m_keys.recentKeyFiles();
}
void WindowHost::AddRecentKeyFile(const QString& path) {
    m_keys.AddRecentKeyFile(path);
}

bool WindowHost::encryptFileName() const {
    // Settings are read from the referenced config on each call, so a change between two files
    // applies to the second one.
    return m_config.encryptFileName;
}

int WindowHost::fileFormat() const {
    return m_config.fileFormat;
}
bool WindowHost::encryptSubfolders() const {
    return m_config.encryptSubfolders;
}
bool WindowHost::decryptSubfolders() const {
    return m_config.decryptSubfolders;
}
int WindowHost::shredMode() const {
    return m_config.shredMode;
}
int WindowHost::deletionMode() const {
    return m_config.deletionMode;
}

void WindowHost::StepProgress(uint32_t files) {
    // The callback is optional; a default-constructed one is skipped.
    if (m_step) m_step(files);
}
