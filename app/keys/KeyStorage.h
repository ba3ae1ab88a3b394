#pragma once

#include "core/SecureBytes.h"

#include <QString>

#include <cstdint>

namespace qel {

class CryptoModule;

// A user's key with its companion components, as they travel between key
// files, cards, the key server and the loaded key. Every component lives in a
// wiped buffer. A failed operation leaves its code and message in lastError
// and errorText; the caller turns them into a qel_exception.
class KeyStorage {
public:
    static constexpr uint32_t kKeySize = 32;
    static constexpr size_t kFingerprintSize = 400;
    static constexpr qsizetype kMaxErrorText = 255;

    KeyStorage() = default;
    KeyStorage(const KeyStorage&) = delete;
    KeyStorage& operator=(const KeyStorage&) = delete;
    virtual ~KeyStorage() = default;

    // 32 fresh random bytes into PseudoBio, also set as `target`'s key.
    bool GenerateKey(CryptoModule& target);
    // PseudoBio and both fingerprints; never the voice print.
    void CopyComponentsFrom(const KeyStorage& other);
    void SetFingerprint1(const uint8_t* data);
    void SetFingerprint2(const uint8_t* data);
    bool HasFingerprints() const;
    bool HasVoicePrint() const { return !VoicePrint.empty(); }

    // Values derived from the key for the key server and the sign-on store;
    // each raises qel_exception when no 32-byte key is held.
    void PseudoUsername(uint8_t out[20]) const;
    void PseudoPassword(uint8_t out[20]) const;
    void PseudoU5(uint8_t out[20]) const;
    // 20-byte composite key; flags 4, or 0x14 with the first fingerprint.
    bool CompositeKey(bool withFingerprint, uint32_t& flags, uint8_t* out, uint32_t& length);

    uint32_t lastError = 0;
    QString errorText;

    SecureBytes PseudoBio;
    SecureBytes Fingerprint1;
    SecureBytes Fingerprint2;
    SecureBytes VoicePrint;

protected:
    bool Fail(uint32_t code, const QString& text);
};

} // namespace qel
