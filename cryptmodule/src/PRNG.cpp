/*
 * Generator with a 20-byte state. Each output is the SHA-1 of the state padded with zeros to 64
 * bytes, and the state then advances by that output plus one. Seeding sets the state to the SHA-1
 * of the seed, or of 32 bytes from getrandom when no seed is given. A getrandom failure is
 * remembered and reported by SetGeneratorSeed and GetRandomString.
 */
#include "qel/PRNG.h"

#include "Internal.h"
#include "qel/SystemError.h"

#include <sys/random.h>

#include <cerrno>

namespace qel {

PRNG::~PRNG() { Zeroize(); }

void PRNG::Zeroize() { Wipe(m_xkey, sizeof m_xkey); }

void PRNG::FIPS186_2_RNG_SetSeed(const uint8_t* seed, uint32_t seedLen) {
    if (seed) {
        Sha1(seed, seedLen, m_xkey);
        return;
    }
    uint8_t fresh[32];
    size_t got = 0;
    while (got < sizeof fresh) {
        ssize_t n = getrandom(fresh + got, sizeof fresh - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Only the first error is kept, and the state stays as it was.
            if (m_lastError == 0) m_lastError = ErrnoToSystemCode(errno);
            Wipe(fresh, sizeof fresh);
            return;
        }
        got += static_cast<size_t>(n);
    }
    Sha1(fresh, sizeof fresh, m_xkey);
    Wipe(fresh, sizeof fresh);
}

void PRNG::FIPS186_2_RNG_GetRandom(uint8_t out[kOutputSize]) {
    uint8_t block[64] = {};
    for (uint32_t i = 0; i < kOutputSize; ++i) block[i] = m_xkey[i];
    uint8_t x[kOutputSize];
    Sha1(block, sizeof block, x);
    Wipe(block, sizeof block);
    // XKEY = (1 + XKEY + x) mod 2^160, big-endian.
    unsigned carry = 1;
    for (int i = kOutputSize - 1; i >= 0; --i) {
        // Example: a last state byte 0xFF plus x byte 0x01 plus carry 1 is 0x101, so the byte
        // becomes 0x01 and 1 carries on.
        unsigned sum = unsigned(m_xkey[i]) + x[i] + carry;
        m_xkey[i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    for (uint32_t i = 0; i < kOutputSize; ++i) out[i] = x[i];
    Wipe(x, sizeof x);
}

bool PRNG::SetGeneratorSeed(const uint8_t* seed, uint32_t seedLen) {
    FIPS186_2_RNG_SetSeed(seed, seedLen);
    return m_lastError == 0;
}

bool PRNG::GetRandomString(uint8_t out[kOutputSize]) {
    FIPS186_2_RNG_GetRandom(out);
    return m_lastError == 0;
}

void FirstGeneratorOutput(const uint8_t* seed, size_t len, uint8_t out[20]) {
    PRNG g;
    // Errors are not checked here, and a null seed draws from getrandom.
    g.FIPS186_2_RNG_SetSeed(seed, static_cast<uint32_t>(len));
    g.FIPS186_2_RNG_GetRandom(out);
}

} // namespace qel
