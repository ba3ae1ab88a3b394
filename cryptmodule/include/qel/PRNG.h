#pragma once

#include "qel/Export.h"

#include <cstdint>

namespace qel {

// The FIPS 186-2 general-purpose generator (b = 160, G = SHA-1). Seeded from
// the operating system it makes keys and overwrite data; seeded with caller
// bytes it is a deterministic function of the seed, which key derivation
// relies on. A recorded failure is never cleared: callers use a fresh
// generator for each task. One thread per generator.
class QEL_API PRNG {
public:
    static constexpr uint32_t kOutputSize = 20;

    PRNG() = default;
    PRNG(const PRNG&) = delete;
    PRNG& operator=(const PRNG&) = delete;
    ~PRNG();

    void Zeroize();
    // seed null: 32 bytes from the operating system's random source.
    void FIPS186_2_RNG_SetSeed(const uint8_t* seed, uint32_t seedLen);
    void FIPS186_2_RNG_GetRandom(uint8_t out[kOutputSize]);
    bool SetGeneratorSeed(const uint8_t* seed, uint32_t seedLen);
    bool GetRandomString(uint8_t out[kOutputSize]);
    uint32_t GetLastError() const { return m_lastError; }

private:
    uint32_t m_lastError = 0;
    uint8_t m_xkey[kOutputSize] = {};
};

} // namespace qel
