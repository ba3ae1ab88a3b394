// DSA: parameter generation, key pairs, signing and verification, checked
// against OpenSSL's own DSA in both directions and on parameters OpenSSL made.

#include "DsaDomains.h"
#include "TestUtil.h"
#include "qel/ErrorCodes.h"
#include "qelcrypt.h"

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <memory>
#include <set>

namespace {

namespace err = qel::err;

// Lets Bn free its BIGNUM with BN_free when it goes out of scope.
struct BnDel {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;
// Reads big-endian bytes. An empty vector becomes the number zero, which is how the zero cases
// below are expressed.
Bn ToBn(const Bytes& b) {
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
// Writes the minimal big-endian form with no leading zero bytes. Zero becomes an empty vector.
Bytes FromBn(const BIGNUM* n) {
    Bytes b(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, b.data());
    return b;
}
uint32_t Len(const Bytes& b) {
    return static_cast<uint32_t>(b.size());
}

// L is the size in bits of the prime modulus. The three numbers are big-endian byte strings.
struct Domain {
    uint32_t L;
    Bytes p, q, g;
};
struct Keys {
    Bytes x, y;
};
struct Signature {
    Bytes r, s;
};

Domain FromFixture(const DsaDomainHex& h) {
    return {h.L, FromHex(h.p), FromHex(h.q), FromHex(h.g)};
}
// Built once from the fixture table. L = 1024 picks entry 0, L = 2048 picks entry 1, and any other
// L falls to entry 2, which the tests use for 3072.
const Domain& OpenSslDomain(uint32_t L) {
    static const Domain d[] = {FromFixture(kOpenSslDomains[0]), FromFixture(kOpenSslDomains[1]),
                               FromFixture(kOpenSslDomains[2])};
    return d[L == 1024 ? 0 : L == 2048 ? 1 : 2];
}

// The digest matches the size of q: SHA-1's 20 bytes for L = 1024, where N is 160, and SHA-256's
// 32 bytes for the larger sizes, where N is 256.
Bytes Digest(uint32_t L, const Bytes& data) {
    Bytes d(L == 1024 ? 20 : 32);
    if (L == 1024)
        SHA1(data.data(), data.size(), d.data());
    else
        SHA256(data.data(), data.size(), d.data());
    return d;
}

// Each output starts with 512 bytes of capacity. The library writes the lengths it used, and the
// vectors are cut to them. The return code is 0 on success or an error code, and the test checks
// it.
uint32_t Generate(uint32_t L, Domain& d) {
    d = {L, Bytes(512), Bytes(512), Bytes(512)};
    uint32_t pl = 512, ql = 512, gl = 512;
    uint32_t rc = _GenerateDSAParameters(L, d.p.data(), &pl, d.q.data(), &ql, d.g.data(), &gl);
    d.p.resize(pl);
    d.q.resize(ql);
    d.g.resize(gl);
    return rc;
}

// Same capacity-and-trim pattern as Generate, for the private x and the public y.
uint32_t MakeKeys(const Domain& d, Keys& k) {
    k = {Bytes(512), Bytes(512)};
    uint32_t xl = 512, yl = 512;
    uint32_t rc = _GenerateDSAKeyPair(d.L, d.p.data(), Len(d.p), d.q.data(), Len(d.q), d.g.data(), Len(d.g), k.x.data(),
                                      &xl, k.y.data(), &yl);
    k.x.resize(xl);
    k.y.resize(yl);
    return rc;
}

Keys KeysFor(const Domain& d) {
    Keys k;
    EXPECT_EQ(MakeKeys(d, k), 0u);
    return k;
}

// Picks the entry point that takes a digest or the one that hashes the data itself. Both write r
// and s, with 64 bytes of capacity each, and report their lengths.
uint32_t Sign(const Domain& d, const Keys& k, const Bytes& in, bool isHash, Signature& sig) {
    sig = {Bytes(64), Bytes(64)};
    uint32_t rl = 64, sl = 64;
    auto f = isHash ? _QelDSASignHash : _QelDSASignData;
    uint32_t rc = f(d.L, d.p.data(), Len(d.p), d.q.data(), Len(d.q), d.g.data(), Len(d.g), k.x.data(), Len(k.x),
                    in.data(), Len(in), sig.r.data(), &rl, sig.s.data(), &sl);
    sig.r.resize(rl);
    sig.s.resize(sl);
    return rc;
}

// Returns 0 for a valid signature or an error code, so tests compare it with specific codes.
uint32_t Verify(const Domain& d, const Bytes& y, const Bytes& in, bool isHash, const Signature& sig) {
    auto f = isHash ? _QelDSAVerifyHash : _QelDSAVerifyData;
    return f(d.L, d.p.data(), Len(d.p), d.q.data(), Len(d.q), d.g.data(), Len(d.g), y.data(), Len(y), in.data(),
             Len(in), sig.r.data(), Len(sig.r), sig.s.data(), Len(sig.s));
}

// OpenSSL's DSA key for the same numbers (the private key only when given).
struct PkeyDel {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;
// Builds an OpenSSL DSA key from the same p, q, g and y, adding x only for a key pair. With it,
// OpenSSL can check the library's signatures and sign data for the library to check.
Pkey OpenSslKey(const Domain& d, const Keys& k, bool withPrivate) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    Bn p = ToBn(d.p), q = ToBn(d.q), g = ToBn(d.g), y = ToBn(k.y), x = ToBn(k.x);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y.get());
    if (withPrivate) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, x.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    // The selection must match what was pushed: the full key pair when x is included, the public
    // key alone otherwise.
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(key);
}

// Packs r and s into a DSA_SIG, DER-encodes it and verifies it over the digest. DSA_SIG_set0 takes
// ownership of both numbers, so they are released from their Bn holders.
bool OpenSslVerifies(EVP_PKEY* key, const Bytes& digest, const Signature& sig) {
    DSA_SIG* s = DSA_SIG_new();
    DSA_SIG_set0(s, ToBn(sig.r).release(), ToBn(sig.s).release());
    unsigned char* der = nullptr;
    int derLen = i2d_DSA_SIG(s, &der);
    DSA_SIG_free(s);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_verify_init(ctx);
    int ok = EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    // EVP_PKEY_verify returns 1 only for a good signature, so 0 and negative errors both count as
    // refusal.
    return ok == 1;
}

// Signs the digest with OpenSSL, using the usual size query and then the real call. It then
// decodes the DER signature back into minimal big-endian r and s.
Signature OpenSslSign(EVP_PKEY* key, const Bytes& digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx), 1);
    size_t len = 0;
    EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size());
    Bytes der(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx, der.data(), &len, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der.data();
    DSA_SIG* s = d2i_DSA_SIG(nullptr, &p, static_cast<long>(len));
    const BIGNUM *r = nullptr, *sv = nullptr;
    DSA_SIG_get0(s, &r, &sv);
    Signature out{FromBn(r), FromBn(sv)};
    DSA_SIG_free(s);
    return out;
}

class DsaBySize : public ::testing::TestWithParam<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(L, DsaBySize, ::testing::Values(1024u, 2048u, 3072u));

// N is 160 bits for L = 1024 and 256 otherwise. The checks cover sizes, primality of p and q, q
// dividing p − 1, g^q mod p = 1 and g > 1. Parameters the library made must also sign, verify and
// pass OpenSSL's check.
TEST_P(DsaBySize, GeneratedParametersHaveTheSizesOfLAndSign) {
    const uint32_t L = GetParam(), N = L == 1024 ? 160 : 256;
    Domain d;
    ASSERT_EQ(Generate(L, d), 0u);
    Bn p = ToBn(d.p), q = ToBn(d.q), g = ToBn(d.g), t(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_EQ(BN_num_bits(p.get()), int(L));
    EXPECT_EQ(BN_num_bits(q.get()), int(N));
    EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);
    EXPECT_EQ(BN_check_prime(p.get(), ctx, nullptr), 1);
    BN_sub(t.get(), p.get(), BN_value_one());
    BN_mod(t.get(), t.get(), q.get(), ctx);
    EXPECT_TRUE(BN_is_zero(t.get())) << "q divides p - 1";
    BN_mod_exp(t.get(), g.get(), q.get(), p.get(), ctx);
    EXPECT_TRUE(BN_is_one(t.get())) << "g has order q";
    EXPECT_GT(BN_cmp(g.get(), BN_value_one()), 0);
    BN_CTX_free(ctx);

    const Keys k = KeysFor(d);
    const Bytes data = AsBytes("parameters of our own making");
    Signature sig;
    ASSERT_EQ(Sign(d, k, data, false, sig), 0u);
    EXPECT_EQ(Verify(d, k.y, data, false, sig), 0u);
    EXPECT_TRUE(OpenSslVerifies(OpenSslKey(d, k, false).get(), Digest(L, data), sig));
}

// The private key must lie in 1 to q − 1. Signatures are then exchanged in both directions over
// eight messages.
TEST_P(DsaBySize, OpenSslAcceptsOurSignaturesAndWeAcceptItsOwn) {
    const Domain& d = OpenSslDomain(GetParam());
    const Keys k = KeysFor(d);
    Bn x = ToBn(k.x), q = ToBn(d.q);
    EXPECT_FALSE(BN_is_zero(x.get()));
    EXPECT_LT(BN_cmp(x.get(), q.get()), 0);
    Pkey pub = OpenSslKey(d, k, false), pair = OpenSslKey(d, k, true);

    std::set<Bytes> rs;
    for (int i = 0; i < 8; ++i) {
        const Bytes data = Pattern(100 + i, i + 1);
        Signature sig;
        ASSERT_EQ(Sign(d, k, data, false, sig), 0u);
        EXPECT_TRUE(OpenSslVerifies(pub.get(), Digest(d.L, data), sig)) << "signature " << i;
        rs.insert(sig.r);
        const Signature theirs = OpenSslSign(pair.get(), Digest(d.L, data));
        EXPECT_EQ(Verify(d, k.y, data, false, theirs), 0u) << "OpenSSL's signature " << i;
    }
    // r is (g^k mod p) mod q, so it depends only on the nonce k. Eight distinct r values therefore
    // mean eight distinct nonces.
    EXPECT_EQ(rs.size(), 8u) << "every signature has a fresh nonce";
}

// The hash entry points take the digest that matches L, so a signature made either way must verify
// either way.
TEST_P(DsaBySize, HashAndDataFormsAgree) {
    const Domain& d = OpenSslDomain(GetParam());
    const Keys k = KeysFor(d);
    const Bytes data = AsBytes("signed once by hash and once by data");
    const Bytes digest = Digest(d.L, data);
    Signature byHash, byData;
    ASSERT_EQ(Sign(d, k, digest, true, byHash), 0u);
    ASSERT_EQ(Sign(d, k, data, false, byData), 0u);
    EXPECT_EQ(Verify(d, k.y, data, false, byHash), 0u);
    EXPECT_EQ(Verify(d, k.y, digest, true, byData), 0u);
    EXPECT_EQ(Verify(d, k.y, digest, true, byHash), 0u);
    // The other digest is not what L names.
    const Bytes other = d.L == 1024 ? Digest(2048, data) : Digest(1024, data);
    // For L = 1024 the other digest is SHA-256, and for the larger sizes it is SHA-1. In each case
    // it is not the message digest that was signed, so verification must fail.
    EXPECT_EQ(Verify(d, k.y, other, true, byData), err::kSignatureInvalid);
}

TEST_P(DsaBySize, AlteredSignaturesAndDataAreRefused) {
    const Domain& d = OpenSslDomain(GetParam());
    const Keys k = KeysFor(d);
    const Bytes data = Pattern(64, 7);
    Signature sig;
    ASSERT_EQ(Sign(d, k, data, false, sig), 0u);

    Bytes changedData = data;
    changedData[10] ^= 0x01;
    EXPECT_EQ(Verify(d, k.y, changedData, false, sig), err::kSignatureInvalid);

    // The zero cases use an empty vector, which ToBn reads as 0. The q cases use q itself. Each
    // must be refused, since r and s must lie strictly between 0 and q.
    const Bytes zero{}, q = d.q;
    Bytes rPlus = sig.r, sPlus = sig.s;
    rPlus.back() ^= 0x04;
    sPlus.front() ^= 0x01;
    const struct {
        const char* what;
        Signature sig;
    } cases[] = {
        {"r changed", {rPlus, sig.s}},
        {"s changed", {sig.r, sPlus}},
        {"r = 0", {zero, sig.s}},
        {"s = 0", {sig.r, zero}},
        {"r = q", {q, sig.s}},
        {"s = q", {sig.r, q}},
        {"r and s swapped", {sig.s, sig.r}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Verify(d, k.y, data, false, c.sig), err::kSignatureInvalid) << c.what;

    // A second key pair on the same domain has a different y, so the original signature must not
    // verify under it.
    Keys other = KeysFor(d);
    EXPECT_EQ(Verify(d, other.y, data, false, sig), err::kSignatureInvalid) << "another key";
}

TEST(Dsa, SizesOtherThanTheThreeAreRefusedByEveryFunction) {
    const Domain& d = OpenSslDomain(2048);
    const Keys k = KeysFor(d);
    const Bytes data = AsBytes("x");
    Signature sig;
    ASSERT_EQ(Sign(d, k, data, false, sig), 0u);
    // Only 1024, 2048 and 3072 are accepted. Each other L must be refused by generation, key
    // making and all four sign and verify forms with kInvalidParameter, whatever the numbers.
    for (uint32_t L : {0u, 512u, 1536u, 4096u}) {
        Domain wrong = d;
        wrong.L = L;
        Domain generated;
        Keys keys;
        Signature s;
        EXPECT_EQ(Generate(L, generated), err::kInvalidParameter) << L;
        EXPECT_EQ(MakeKeys(wrong, keys), err::kInvalidParameter) << L;
        EXPECT_EQ(Sign(wrong, k, data, false, s), err::kInvalidParameter) << L;
        EXPECT_EQ(Sign(wrong, k, Digest(2048, data), true, s), err::kInvalidParameter) << L;
        EXPECT_EQ(Verify(wrong, k.y, data, false, sig), err::kInvalidParameter) << L;
        EXPECT_EQ(Verify(wrong, k.y, Digest(2048, data), true, sig), err::kInvalidParameter) << L;
    }
}

TEST(Dsa, ParametersOutOfRangeAreRefusedBeforeAnyComputation) {
    const Domain& d = OpenSslDomain(2048);
    const Keys k = KeysFor(d);
    const Bytes data = AsBytes("parameters");
    Signature sig;
    ASSERT_EQ(Sign(d, k, data, false, sig), 0u);

    Bytes evenP = d.p;
    // The last byte is the least significant in big-endian form, so clearing its low bit makes p
    // even.
    evenP.back() &= 0xFE;
    Bytes longQ = d.q;
    // A leading 0x01 byte adds eight bits, so q is longer than the N that L requires.
    longQ.insert(longQ.begin(), 0x01);
    const struct {
        const char* what;
        Domain d;
    } cases[] = {
        {"p of another size", {2048, OpenSslDomain(1024).p, d.q, d.g}},
        {"p of 3072 bits for L 2048", {2048, OpenSslDomain(3072).p, d.q, d.g}},
        {"even p", {2048, evenP, d.q, d.g}},
        {"q over N bits", {2048, d.p, longQ, d.g}},
        {"q = 1", {2048, d.p, Bytes{1}, d.g}},
        {"q = 0", {2048, d.p, Bytes{}, d.g}},
        {"g = 0", {2048, d.p, d.q, Bytes{}}},
        {"g = 1", {2048, d.p, d.q, Bytes{1}}},
        {"g = p", {2048, d.p, d.q, d.p}},
    };
    for (const auto& c : cases) {
        Keys keys;
        Signature s;
        // Each bad domain must be refused as an invalid parameter by verify, key making and
        // signing alike.
        EXPECT_EQ(Verify(c.d, k.y, data, false, sig), err::kInvalidParameter) << c.what;
        EXPECT_EQ(MakeKeys(c.d, keys), err::kInvalidParameter) << c.what;
        EXPECT_EQ(Sign(c.d, k, data, false, s), err::kInvalidParameter) << c.what;
    }
}

TEST(Dsa, KeyPairNeedsAGeneratorOfOrderQ) {
    Domain d = OpenSslDomain(1024);
    // The exponentiation below confirms the claim in the trailing comment before the refusal is
    // tested.
    d.g = Bytes{2}; // 2 is in range but, for these parameters, not of order q
    Bn p = ToBn(d.p), q = ToBn(d.q), t(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_set_word(t.get(), 2);
    BN_mod_exp(t.get(), t.get(), q.get(), p.get(), ctx);
    BN_CTX_free(ctx);
    ASSERT_FALSE(BN_is_one(t.get()));
    Keys k;
    EXPECT_EQ(MakeKeys(d, k), err::kInvalidParameter);
}

// When one output is too small, the call fails with kBufferTooSmall but reports every needed
// length and still fills the outputs that fit.
TEST(Dsa, SmallOutputsGetTheirLengthAndTheOthersAreStillWritten) {
    const Domain& d = OpenSslDomain(1024);
    const Keys k = KeysFor(d);
    const Bytes data = AsBytes("small buffers");
    Bytes r(64), s(64);
    uint32_t rl = 5, sl = 64;
    EXPECT_EQ(_QelDSASignData(1024, d.p.data(), Len(d.p), d.q.data(), Len(d.q), d.g.data(), Len(d.g), k.x.data(),
                              Len(k.x), data.data(), Len(data), r.data(), &rl, s.data(), &sl),
              err::kBufferTooSmall);
    // With N = 160, r is at most 20 bytes, so the reported length must lie above the 5 offered and
    // at or below 20.
    EXPECT_GT(rl, 5u);
    EXPECT_LE(rl, 20u);
    EXPECT_GT(sl, 0u);
    EXPECT_LE(sl, 20u);

    Bytes x(64), y(256);
    uint32_t xl = 64, yl = 10;
    EXPECT_EQ(_GenerateDSAKeyPair(1024, d.p.data(), Len(d.p), d.q.data(), Len(d.q), d.g.data(), Len(d.g), x.data(), &xl,
                                  y.data(), &yl),
              err::kBufferTooSmall);
    // y is a number below the 1024-bit p, so it needs close to 128 bytes. Ten bytes of room is too
    // few.
    EXPECT_GE(yl, 120u);
    EXPECT_LE(yl, 128u);
    EXPECT_GT(xl, 0u);
    EXPECT_NE(x, Bytes(64, 0)) << "x is written although y does not fit";

    Bytes p(128), q(20), g(128);
    uint32_t pl = 127, ql = 20, gl = 128;
    EXPECT_EQ(_GenerateDSAParameters(1024, p.data(), &pl, q.data(), &ql, g.data(), &gl), err::kBufferTooSmall);
    // p needs 128 bytes against 127 offered, and the full length is reported. q fits in 20, and g
    // is still written.
    EXPECT_EQ(pl, 128u);
    EXPECT_EQ(ql, 20u);
    EXPECT_GT(gl, 0u);
}

} // namespace
