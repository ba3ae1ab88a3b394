/*
 * Implements the key-holding part of KeyStorage: it fills PseudoBio with random bytes and installs
 * them as a cipher key, copies and sets components, and derives 20-byte values from the key by
 * hashing. Methods that return bool report failures through Fail, which puts the code in lastError
 * and a capped message in errorText. The Pseudo* derivations raise qel_exception instead. They and
 * CompositeKey read PseudoBio, so a key must first be generated or loaded into it.
 */
#include "keys/KeyStorage.h"

#include "core/QelException.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qel/PRNG.h>
#include <qelcrypt.h>

#include <algorithm>
#include <cstring>

namespace qel {

// Keeps at most kMaxErrorText (255) characters of the message and always returns false, so callers
// can write return Fail(...).
bool KeyStorage::Fail(uint32_t code, const QString& text) {
    lastError = code;
    errorText = text.left(kMaxErrorText);
    return false;
}

// Each pass seeds a new generator and copies min(PRNG::kOutputSize, bytes still missing), so the
// last pass takes only the remainder. After a failed draw, PseudoBio holds the bytes filled so far
// followed by zeros, and SetCipherKey is never called.
bool KeyStorage::GenerateKey(CryptoModule& target) {
    PseudoBio.assign(kKeySize, 0);
    uint8_t draw[PRNG::kOutputSize];
    for (size_t filled = 0; filled < kKeySize;) {
        PRNG generator;
        if (!generator.SetGeneratorSeed(nullptr, 0) || !generator.GetRandomString(draw)) {
            SecureWipe(draw, sizeof draw);
            return Fail(generator.GetLastError(), QStringLiteral("Random key creation failed"));
        }
        const size_t n = std::min<size_t>(PRNG::kOutputSize, kKeySize - filled);
        std::memcpy(PseudoBio.data() + filled, draw, n);
        filled += n;
    }
    SecureWipe(draw, sizeof draw);
    if (!target.SetCipherKey(PseudoBio.data(), kKeySize))
        return Fail(target.GetLastError(), QStringLiteral("SetCipherKey failed"));
    return true;
}

void KeyStorage::CopyComponentsFrom(const KeyStorage& other) {
    PseudoBio = other.PseudoBio;
    Fingerprint1 = other.Fingerprint1;
    Fingerprint2 = other.Fingerprint2;
}

// data must point to at least kFingerprintSize (400) readable bytes; exactly that many are copied.
void KeyStorage::SetFingerprint1(const uint8_t* data) {
    Fingerprint1.assign(data, data + kFingerprintSize);
}

void KeyStorage::SetFingerprint2(const uint8_t* data) {
    Fingerprint2.assign(data, data + kFingerprintSize);
}

bool KeyStorage::HasFingerprints() const {
    return Fingerprint1.size() == kFingerprintSize && Fingerprint2.size() == kFingerprintSize;
}

namespace {
// Hashes 16 bytes starting at offset: offset 0 covers bytes 0–15 and offset 8 covers bytes 8–23,
// so the two derived values share bytes 8–15 of the key.
void HashKeyRange(const SecureBytes& key, size_t offset, uint8_t out[20], const char* what) {
    if (key.size() != KeyStorage::kKeySize)
        throw qel_exception(err::kInvalidKeyComponent, "Your key has not been loaded from the storage container.");
    if (uint32_t rc = _OrvHashData(key.data() + offset, 16, out, 20)) throw qel_exception(rc, "%s", what);
}
} // namespace

void KeyStorage::PseudoUsername(uint8_t out[20]) const {
    HashKeyRange(PseudoBio, 0, out, "PseudoUsername");
}

void KeyStorage::PseudoPassword(uint8_t out[20]) const {
    HashKeyRange(PseudoBio, 8, out, "PseudoPassword");
}

void KeyStorage::PseudoU5(uint8_t out[20]) const {
    uint8_t user[20], password[20];
    PseudoUsername(user);
    PseudoPassword(password);
    const uint32_t rc = _MakeU5(user, sizeof user, password, sizeof password, out);
    SecureWipe(user, sizeof user);
    SecureWipe(password, sizeof password);
    if (rc) throw qel_exception(rc, "MakeU5");
}

bool KeyStorage::CompositeKey(bool withFingerprint, uint32_t& flags, uint8_t* out, uint32_t& length) {
    // A buffer that is too small gets the needed size back through length.
    if (length < 20) {
        length = 20;
        return Fail(err::kBufferTooSmall, QStringLiteral("CompositeKey failed"));
    }
    length = 20;
    uint8_t both[40];
    if (uint32_t rc = _OrvHashData(PseudoBio.data(), static_cast<uint32_t>(PseudoBio.size()), both, 20))
        return Fail(rc, QStringLiteral("HashData[pb] failed"));
    // flags stays 4 from here on, even if the fingerprint step then fails.
    flags = 4;
    if (!withFingerprint) {
        std::memcpy(out, both, 20);
        SecureWipe(both, sizeof both);
        return true;
    }
    if (Fingerprint1.size() < kFingerprintSize) {
        // Hashing 400 bytes that are not there would read past the record.
        SecureWipe(both, sizeof both);
        return Fail(err::kInvalidParameter, QStringLiteral("HashData[fp] failed"));
    }
    if (uint32_t rc = _OrvHashData(Fingerprint1.data(), kFingerprintSize, both + 20, 20)) {
        SecureWipe(both, sizeof both);
        return Fail(rc, QStringLiteral("HashData[fp] failed"));
    }
    // The result is the hash of all 40 bytes: the key's hash followed by the first fingerprint's
    // hash.
    const uint32_t rc = _OrvHashData(both, sizeof both, out, 20);
    SecureWipe(both, sizeof both);
    if (rc) return Fail(rc, QStringLiteral("HashData[key] failed"));
    flags = 4 | 0x10;
    return true;
}

} // namespace qel
