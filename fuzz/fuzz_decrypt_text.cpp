/*
 * Arbitrary bytes as encrypted text: the first byte picks a 32- or 20-byte key, and for both
 * values of the module's flag the length left by a call with no output buffer sizes the buffer,
 * into which a second call must not report writing more.
 */
#include "qel/CryptoModule.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    if (size == 0) return 0;
    for (bool edc : {false, true}) {
        qel::CryptoModule m(edc);
        m.SetCipherKey(key, data[0] % 2 ? 32 : 20);
        const char* text = reinterpret_cast<const char*>(data + 1);
        uint32_t len = 0;
        m.DecryptText(text, static_cast<uint32_t>(size - 1), nullptr, len);
        std::vector<uint8_t> out(len);
        uint32_t cap = len;
        if (m.DecryptText(text, static_cast<uint32_t>(size - 1), out.data(), cap) && cap > len) __builtin_trap();
    }
    return 0;
}
