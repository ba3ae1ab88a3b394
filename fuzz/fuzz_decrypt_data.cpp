#include "qel/CryptoModule.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    for (bool edc : {false, true}) {
        qel::CryptoModule m(edc);
        m.SetCipherKey(key, 32);
        std::vector<uint8_t> out(size);
        uint32_t len = static_cast<uint32_t>(size);
        // The exact capacity: any write past the input length is an overrun.
        if (m.DecryptData(data, static_cast<uint32_t>(size), out.data(), len) && len > size) __builtin_trap();
        // A valid buffer made from the input must come back unchanged.
        uint32_t encLen = 0;
        m.EncryptData(data, static_cast<uint32_t>(size), nullptr, encLen);
        std::vector<uint8_t> enc(encLen);
        if (!m.EncryptData(data, static_cast<uint32_t>(size), enc.data(), encLen)) __builtin_trap();
        std::vector<uint8_t> back(encLen);
        uint32_t backLen = encLen;
        if (!m.DecryptData(enc.data(), encLen, back.data(), backLen) || backLen != size) __builtin_trap();
        for (size_t i = 0; i < size; ++i)
            if (back[i] != data[i]) __builtin_trap();
    }
    return 0;
}
