#pragma once

#include "gui/keys/KeyService.h"
#include "core/QelException.h"

#include <qel/CryptoModule.h>

#include <functional>
#include <string>

// A loaded key for the window's tests: a fixed 32-byte key once SetKey ran,
// and the Load Key dialog answered by `askForKey` (unset: cancelled).
class FakeKeyService : public KeyService {
public:
    bool keyLoaded() const override { return loaded; }
    qel::CryptoModule& loadedKey() override { return key; }
    std::u16string_view keyUsername() const override { return user; }
    std::u16string_view keyPassword() const override { return password; }
    void EnsureKeyLoaded() override {
        ++ensureCalls;
        if (!loaded) throw qel_exception(1223, "Load Key");
    }
    bool RunLoadKeyCommand() override { return loaded; }
    bool canAskForKey() const override { return static_cast<bool>(askForKey); }
    bool AskForKey(qel::CryptoModule& k, QString& file, QString& u, QString& p, const QString& forFile) override {
        askedFor.append(forFile);
        return askForKey && askForKey(k, file, u, p);
    }
    void AdoptLoadedKey(const qel::CryptoModule& k, const QString&, const QString& u, const QString& p) override {
        key = k;
        loaded = true;
        user = u.toStdU16String();
        password = p.toStdU16String();
    }
    QStringList recentKeyFiles() const override { return recent; }
    QStringList askedFor; // the files the Load Key dialog was asked for
    void AddRecentKeyFile(const QString& path) override { recent << path; }

    // A key of 32 bytes, all `fill`.
    void SetKey(uint8_t fill = 0x5a) {
        uint8_t bytes[32];
        for (uint8_t& b : bytes)
            b = fill;
        key = qel::CryptoModule(false);
        key.SetCipherKey(bytes, sizeof bytes);
        loaded = true;
    }

    qel::CryptoModule key{false};
    bool loaded = false;
    std::u16string user, password;
    std::function<bool(qel::CryptoModule&, QString&, QString&, QString&)> askForKey;
    QStringList recent;
    int ensureCalls = 0;
};
