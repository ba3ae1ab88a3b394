// Deterministic derivations from user credentials. Stored key files and the
// key server's records depend on these exact constructions.

#include "Internal.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qel/PRNG.h"
#include "qelcrypt.h"

#include <cstring>

using namespace qel;

namespace {

// The two credentials together must give at least 16 bytes; the lengths are added in 64 bits so
// two large lengths cannot wrap to a small sum.
constexpr uint32_t kMinCredentialBytes = 16;
constexpr uint32_t kU5Room = 128;

// E(k, x): the encrypted buffer of x under a temporary object keyed from k.
uint32_t EncryptWithMaterial(const uint8_t* k, uint32_t kLen, bool edc, const uint8_t* x, uint32_t xLen,
                             uint8_t* out, uint32_t& outLen) {
    // The temporary object holds the material only for this call, and a failure in keying or
    // encrypting comes back as its error code.
    CryptoModule temp(edc);
    if (!temp.SetCipherKey(k, kLen) || !temp.EncryptData(x, xLen, out, outLen)) return temp.GetLastError();
    return 0;
}

} // namespace

extern "C" {

// The seed is SHA-1(a) followed by SHA-1(b), 40 bytes, and K5 is the first generator output for
// it.
uint32_t _MakeK5(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen, uint8_t* out20) {
    if (uint64_t(aLen) + bLen < kMinCredentialBytes) return err::kInvalidKeyComponent;
    uint8_t seed[40];
    Sha1(a, aLen, seed);
    Sha1(b, bLen, seed + 20);
    FirstGeneratorOutput(seed, sizeof seed, out20);
    Wipe(seed, sizeof seed);
    return 0;
}

uint32_t _MakeU5(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen, uint8_t* out20) {
    uint8_t k5[20];
    if (uint32_t rc = _MakeK5(a, aLen, b, bLen, k5)) return rc;
    uint8_t x[kU5Room];
    uint32_t xLen = sizeof x;
    // U5 is G of a encrypted under K5 with the EDC off; K5 and the scratch ciphertext are wiped
    // whether or not encryption worked.
    uint32_t rc = EncryptWithMaterial(k5, sizeof k5, false, a, aLen, x, xLen);
    if (rc == 0) FirstGeneratorOutput(x, xLen, out20);
    Wipe(k5, sizeof k5);
    Wipe(x, sizeof x);
    return rc;
}

uint32_t _MakeUA(const uint8_t* p, uint32_t pLen, uint8_t* out20) {
    PRNG g;
    // A null p makes the generator seed itself from getrandom, so the output is then random rather
    // than derived.
    if (!g.SetGeneratorSeed(p, pLen)) return g.GetLastError();
    g.GetRandomString(out20);
    return g.GetLastError();
}

uint32_t _MakeC(const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, uint8_t* out32) {
    uint8_t v[20];
    FirstGeneratorOutput(p, pLen, v);
    SecureBuffer material(size_t(qLen) + sizeof v);
    if (!material.ok()) return err::kOutOfMemory;
    if (qLen) std::memcpy(material.data(), q, qLen);
    std::memcpy(material.data() + qLen, v, sizeof v);
    uint32_t outLen = 32;
    // Key material above 32 bytes counts as its first 32.
    uint32_t kLen = static_cast<uint32_t>(std::min<size_t>(material.size(), 0xFFFFFFFFu));
    // Only the first 7 bytes of v are encrypted, with the EDC on, under q followed by v.
    uint32_t rc = EncryptWithMaterial(material.data(), kLen, true, v, 7, out32, outLen);
    Wipe(v, sizeof v);
    return rc;
}

} // extern "C"
