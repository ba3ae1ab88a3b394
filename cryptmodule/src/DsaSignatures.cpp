// DSA (FIPS 186) over caller-held numbers: domain parameters, key pairs,
// signatures of hashes and of data. L = 1024 goes with N = 160 and SHA-1,
// L = 2048 and 3072 with N = 256 and SHA-256. The hash enters as the whole
// number it spells, which is what FIPS 186 takes when the hash is N bits long,
// so signatures made here verify with any DSA verifier.
//
// Every random number (q, p, g, keys, nonces) comes from the operating
// system's generator through libcrypto, and the nonce is uniform in
// 1..q-1: a nonce that is short or biased gives the private key away after a
// handful of signatures.

#include "BigNum.h"
#include "Internal.h"
#include "qel/ErrorCodes.h"
#include "qelcrypt.h"

#include <openssl/err.h>

namespace qel {

namespace {

// Attempts at a nonce before giving up; with sound parameters a second one
// is almost never needed, with degenerate ones the loop would never end.
constexpr int kSignAttempts = 64;

int SubgroupBits(uint32_t L) {
    return L == 1024 ? 160 : (L == 2048 || L == 3072) ? 256 : 0;
}

// Writes a number as minimal big-endian bytes; false (with the needed length
// in len) when the buffer is missing or too small.
bool PutNumber(const BIGNUM* n, uint8_t* out, uint32_t* len) {
    const uint32_t need = static_cast<uint32_t>(BN_num_bytes(n));
    if (!out || *len < need) {
        *len = need;
        return false;
    }
    *len = static_cast<uint32_t>(BN_bn2bin(n, out));
    return true;
}

struct Domain {
    BnPtr p, q, g;
};

// The parameters must be of the sizes L names and in range before anything
// is computed on them: p odd of exactly L bits, 1 < q of at most N bits,
// 1 < g < p.
uint32_t ReadDomain(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, const uint8_t* g,
                    uint32_t gLen, Domain& d) {
    const int N = SubgroupBits(L);
    if (N == 0) return err::kInvalidParameter;
    d.p = BnFromBytes(p, pLen);
    d.q = BnFromBytes(q, qLen);
    d.g = BnFromBytes(g, gLen);
    if (!d.p || !d.q || !d.g) return err::kOutOfMemory;
    if (BN_num_bits(d.p.get()) != static_cast<int>(L) || !BN_is_odd(d.p.get())) return err::kInvalidParameter;
    if (BN_cmp(d.q.get(), BN_value_one()) <= 0 || BN_num_bits(d.q.get()) > N) return err::kInvalidParameter;
    if (BN_cmp(d.g.get(), BN_value_one()) <= 0 || BN_cmp(d.g.get(), d.p.get()) >= 0) return err::kInvalidParameter;
    return 0;
}

// A uniform number in 1..bound-1.
bool RandomBelow(BIGNUM* out, const BIGNUM* bound, BN_CTX* ctx) {
    BnPtr range(BN_dup(bound));
    return range && BN_sub_word(range.get(), 1) && BN_priv_rand_range_ex(out, range.get(), 0, ctx) &&
           BN_add_word(out, 1);
}

uint32_t SignHash(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, const uint8_t* g,
                  uint32_t gLen, const uint8_t* x, uint32_t xLen, const uint8_t* hash, uint32_t hashLen, uint8_t* rOut,
                  uint32_t* rLen, uint8_t* sOut, uint32_t* sLen) {
    Domain d;
    if (uint32_t rc = ReadDomain(L, p, pLen, q, qLen, g, gLen, d)) return rc;
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr priv(BN_secure_new()), h = BnFromBytes(hash, hashLen), k(BN_secure_new()), kPadded(BN_secure_new()),
                                 kInverse(BN_secure_new()), r = NewBn(), s(BN_secure_new()), t(BN_secure_new());
    BnMontPtr mont(BN_MONT_CTX_new());
    if (!ctx || !priv || !h || !k || !kPadded || !kInverse || !r || !s || !t || !mont ||
        !BN_bin2bn(xLen ? x : nullptr, static_cast<int>(xLen), priv.get()) ||
        !BN_MONT_CTX_set(mont.get(), d.p.get(), ctx.get()))
        return err::kOutOfMemory;
    Secret(priv.get());
    const int qBits = BN_num_bits(d.q.get());
    for (int attempt = 0; attempt < kSignAttempts; ++attempt) {
        if (!RandomBelow(k.get(), d.q.get(), ctx.get())) return err::kOutOfMemory;
        Secret(k.get());
        // k + q (or k + 2q) has the same length for every k, so the time of
        // the exponentiation tells nothing about the size of k; g has order q,
        // so the power is the same.
        if (!BN_add(kPadded.get(), k.get(), d.q.get())) return err::kOutOfMemory;
        if (BN_num_bits(kPadded.get()) <= qBits && !BN_add(kPadded.get(), kPadded.get(), d.q.get()))
            return err::kOutOfMemory;
        Secret(kPadded.get());
        if (!BN_mod_exp_mont_consttime(r.get(), d.g.get(), kPadded.get(), d.p.get(), ctx.get(), mont.get()) ||
            !BN_nnmod(r.get(), r.get(), d.q.get(), ctx.get()))
            return err::kOutOfMemory;
        if (BN_is_zero(r.get())) continue;
        ERR_set_mark();
        BIGNUM* inverse = BN_mod_inverse(kInverse.get(), k.get(), d.q.get(), ctx.get());
        ERR_pop_to_mark();
        if (!inverse) continue;
        // s = k^-1 (x r + h) mod q
        if (!BN_mod_mul(t.get(), priv.get(), r.get(), d.q.get(), ctx.get()) ||
            !BN_mod_add(t.get(), t.get(), h.get(), d.q.get(), ctx.get()) ||
            !BN_mod_mul(s.get(), kInverse.get(), t.get(), d.q.get(), ctx.get()))
            return err::kOutOfMemory;
        if (BN_is_zero(s.get())) continue;
        const bool rFits = PutNumber(r.get(), rOut, rLen);
        const bool sFits = PutNumber(s.get(), sOut, sLen);
        return rFits && sFits ? 0 : err::kBufferTooSmall;
    }
    return err::kInvalidParameter;
}

uint32_t VerifyHash(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, const uint8_t* g,
                    uint32_t gLen, const uint8_t* y, uint32_t yLen, const uint8_t* hash, uint32_t hashLen,
                    const uint8_t* rIn, uint32_t rLen, const uint8_t* sIn, uint32_t sLen) {
    Domain d;
    if (uint32_t rc = ReadDomain(L, p, pLen, q, qLen, g, gLen, d)) return rc;
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr pub = BnFromBytes(y, yLen), h = BnFromBytes(hash, hashLen), r = BnFromBytes(rIn, rLen),
          s = BnFromBytes(sIn, sLen), w = NewBn(), u1 = NewBn(), u2 = NewBn(), v = NewBn();
    if (!ctx || !pub || !h || !r || !s || !w || !u1 || !u2 || !v) return err::kOutOfMemory;
    const auto inOpenRange = [&](const BIGNUM* n) { return !BN_is_zero(n) && BN_cmp(n, d.q.get()) < 0; };
    if (!inOpenRange(r.get()) || !inOpenRange(s.get())) return err::kSignatureInvalid;
    ERR_set_mark();
    BIGNUM* inverse = BN_mod_inverse(w.get(), s.get(), d.q.get(), ctx.get());
    ERR_pop_to_mark();
    if (!inverse) return err::kSignatureInvalid;
    if (!BN_mod_mul(u1.get(), h.get(), w.get(), d.q.get(), ctx.get()) ||
        !BN_mod_mul(u2.get(), r.get(), w.get(), d.q.get(), ctx.get()) ||
        !BN_nnmod(pub.get(), pub.get(), d.p.get(), ctx.get()) ||
        !BN_mod_exp2_mont(v.get(), d.g.get(), u1.get(), pub.get(), u2.get(), d.p.get(), ctx.get(), nullptr) ||
        !BN_nnmod(v.get(), v.get(), d.q.get(), ctx.get()))
        return err::kOutOfMemory;
    return BN_cmp(v.get(), r.get()) == 0 ? 0 : err::kSignatureInvalid;
}

// The digest that goes with L: SHA-1 for 1024, SHA-256 otherwise.
uint32_t DataDigest(uint32_t L, const uint8_t* data, uint32_t len, uint8_t out[32], uint32_t& outLen) {
    if (SubgroupBits(L) == 0) return err::kInvalidParameter;
    if (L == 1024) {
        Sha1(data, len, out);
        outLen = 20;
    } else {
        Sha256(data, len, out);
        outLen = 32;
    }
    return 0;
}

} // namespace

} // namespace qel

using namespace qel;

extern "C" {

uint32_t _GenerateDSAParameters(uint32_t L, uint8_t* pOut, uint32_t* pLen, uint8_t* qOut, uint32_t* qLen, uint8_t* gOut,
                                uint32_t* gLen) {
    const int N = SubgroupBits(L);
    if (N == 0) return err::kInvalidParameter;
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr q = NewBn(), p = NewBn(), g = NewBn(), k = NewBn(), hi = NewBn(), lo = NewBn(), twoQ = NewBn(), h = NewBn(),
          e = NewBn(), pMinus3 = NewBn();
    if (!ctx || !q || !p || !g || !k || !hi || !lo || !twoQ || !h || !e || !pMinus3) return err::kOutOfMemory;

    // q: the first prime above a random N-bit number, again while it outgrows N bits.
    for (;;) {
        if (!BN_priv_rand_ex(q.get(), N, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD, 0, ctx.get())) return err::kOutOfMemory;
        int prime;
        while ((prime = BN_check_prime(q.get(), ctx.get(), nullptr)) == 0)
            if (!BN_add_word(q.get(), 2)) return err::kOutOfMemory;
        if (prime < 0) return err::kOutOfMemory;
        if (BN_num_bits(q.get()) <= N) break;
    }
    // p = 2kq + 1 of exactly L bits: lo < k < hi.
    if (!BN_lshift1(twoQ.get(), q.get()) || !BN_set_bit(hi.get(), static_cast<int>(L)) || !BN_sub_word(hi.get(), 1) ||
        !BN_div(hi.get(), nullptr, hi.get(), twoQ.get(), ctx.get()) || !BN_set_bit(lo.get(), static_cast<int>(L) - 1) ||
        !BN_sub_word(lo.get(), 1) || !BN_div(lo.get(), nullptr, lo.get(), twoQ.get(), ctx.get()))
        return err::kOutOfMemory;
    for (;;) {
        if (!BN_priv_rand_range_ex(k.get(), hi.get(), 0, ctx.get())) return err::kOutOfMemory;
        if (BN_cmp(k.get(), lo.get()) <= 0) continue;
        if (!BN_mul(p.get(), k.get(), twoQ.get(), ctx.get()) || !BN_add_word(p.get(), 1)) return err::kOutOfMemory;
        int prime = BN_check_prime(p.get(), ctx.get(), nullptr);
        if (prime < 0) return err::kOutOfMemory;
        if (prime == 1) break;
    }
    // g = h^((p-1)/q) mod p for a random 1 < h < p - 1, until g is not 1.
    if (!BN_sub(e.get(), p.get(), BN_value_one()) || !BN_div(e.get(), nullptr, e.get(), q.get(), ctx.get()) ||
        !BN_sub(pMinus3.get(), p.get(), BN_value_one()) || !BN_sub_word(pMinus3.get(), 2))
        return err::kOutOfMemory;
    do {
        if (!BN_priv_rand_range_ex(h.get(), pMinus3.get(), 0, ctx.get()) || !BN_add_word(h.get(), 2) ||
            !BN_mod_exp(g.get(), h.get(), e.get(), p.get(), ctx.get()))
            return err::kOutOfMemory;
    } while (BN_is_one(g.get()));

    const bool pFits = PutNumber(p.get(), pOut, pLen);
    const bool qFits = PutNumber(q.get(), qOut, qLen);
    const bool gFits = PutNumber(g.get(), gOut, gLen);
    return pFits && qFits && gFits ? 0 : err::kBufferTooSmall;
}

uint32_t _GenerateDSAKeyPair(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen,
                             const uint8_t* g, uint32_t gLen, uint8_t* xOut, uint32_t* xLen, uint8_t* yOut,
                             uint32_t* yLen) {
    Domain d;
    if (uint32_t rc = ReadDomain(L, p, pLen, q, qLen, g, gLen, d)) return rc;
    BnCtxPtr ctx(BN_CTX_secure_new());
    BnPtr check = NewBn(), x(BN_secure_new()), y = NewBn();
    if (!ctx || !check || !x || !y) return err::kOutOfMemory;
    if (!BN_mod_exp(check.get(), d.g.get(), d.q.get(), d.p.get(), ctx.get())) return err::kOutOfMemory;
    if (!BN_is_one(check.get())) return err::kInvalidParameter;
    if (!RandomBelow(x.get(), d.q.get(), ctx.get())) return err::kOutOfMemory;
    Secret(x.get());
    if (!BN_mod_exp_mont_consttime(y.get(), d.g.get(), x.get(), d.p.get(), ctx.get(), nullptr))
        return err::kOutOfMemory;
    const bool xFits = PutNumber(x.get(), xOut, xLen);
    const bool yFits = PutNumber(y.get(), yOut, yLen);
    return xFits && yFits ? 0 : err::kBufferTooSmall;
}

uint32_t _QelDSASignHash(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, const uint8_t* g,
                         uint32_t gLen, const uint8_t* x, uint32_t xLen, const uint8_t* hash, uint32_t hashLen,
                         uint8_t* r, uint32_t* rLen, uint8_t* s, uint32_t* sLen) {
    return SignHash(L, p, pLen, q, qLen, g, gLen, x, xLen, hash, hashLen, r, rLen, s, sLen);
}

uint32_t _QelDSASignData(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen, const uint8_t* g,
                         uint32_t gLen, const uint8_t* x, uint32_t xLen, const uint8_t* data, uint32_t dataLen,
                         uint8_t* r, uint32_t* rLen, uint8_t* s, uint32_t* sLen) {
    uint8_t digest[32];
    uint32_t digestLen = 0;
    if (uint32_t rc = DataDigest(L, data, dataLen, digest, digestLen)) return rc;
    return SignHash(L, p, pLen, q, qLen, g, gLen, x, xLen, digest, digestLen, r, rLen, s, sLen);
}

uint32_t _QelDSAVerifyHash(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen,
                           const uint8_t* g, uint32_t gLen, const uint8_t* y, uint32_t yLen, const uint8_t* hash,
                           uint32_t hashLen, const uint8_t* r, uint32_t rLen, const uint8_t* s, uint32_t sLen) {
    return VerifyHash(L, p, pLen, q, qLen, g, gLen, y, yLen, hash, hashLen, r, rLen, s, sLen);
}

uint32_t _QelDSAVerifyData(uint32_t L, const uint8_t* p, uint32_t pLen, const uint8_t* q, uint32_t qLen,
                           const uint8_t* g, uint32_t gLen, const uint8_t* y, uint32_t yLen, const uint8_t* data,
                           uint32_t dataLen, const uint8_t* r, uint32_t rLen, const uint8_t* s, uint32_t sLen) {
    uint8_t digest[32];
    uint32_t digestLen = 0;
    if (uint32_t rc = DataDigest(L, data, dataLen, digest, digestLen)) return rc;
    return VerifyHash(L, p, pLen, q, qLen, g, gLen, y, yLen, digest, digestLen, r, rLen, s, sLen);
}

} // extern "C"
