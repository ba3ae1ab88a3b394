#pragma once

// Owners and conversions for libcrypto big numbers. Not exported.

#include <openssl/bn.h>

#include <cstdint>
#include <memory>

namespace qel {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
    void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnFree>;
using BnMontPtr = std::unique_ptr<BN_MONT_CTX, BnFree>;

inline BnPtr NewBn() {
    return BnPtr(BN_new());
}
inline BnPtr BnFromBytes(const uint8_t* p, uint32_t len) {
    return BnPtr(BN_bin2bn(len ? p : nullptr, static_cast<int>(len), nullptr));
}
// A number that takes part in exponentiation or inversion as a secret.
inline BIGNUM* Secret(BIGNUM* b) {
    BN_set_flags(b, BN_FLG_CONSTTIME);
    return b;
}

} // namespace qel
