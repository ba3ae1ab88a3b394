// Key derivation from credentials, recomputed here from its definition so a
// change in the construction (which would orphan every key file) is caught.

#include "TestUtil.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qelcrypt.h"

namespace {

namespace err = qel::err;

// Each character becomes two bytes: the character itself, then a zero byte, so "ab" gives 'a', 0,
// 'b', 0. A byte length is therefore twice the character count, and the length limits tested below
// depend on that.
Bytes Utf16(const std::string& ascii) {
    Bytes b;
    for (char c : ascii) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
    }
    return b;
}

// Asks for a 20-byte digest, which the known-answer tests show is SHA-1. The return code is not
// checked here.
Bytes Sha1Of(const Bytes& b) {
    Bytes d(20);
    _OrvHashData(b.data(), static_cast<uint32_t>(b.size()), d.data(), 20);
    return d;
}

// G(s) = SHA-1(SHA-1(s) followed by 44 zero bytes).
Bytes G(const Bytes& s) {
    Bytes block = Sha1Of(s);
    // resize keeps the 20 digest bytes at the front and fills the block to 64 bytes.
    block.resize(64, 0);
    return Sha1Of(block);
}

// Runs one of the two-input derivations into a fresh 20-byte buffer. When rc is given, the return
// code is handed back unchecked so refusal tests can inspect it. Without rc, any nonzero code
// fails the test. The buffer is returned in both cases.
Bytes Call(uint32_t (*f)(const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint8_t*), const Bytes& a,
           const Bytes& b, uint32_t* rc = nullptr) {
    Bytes out(20);
    uint32_t r = f(a.data(), static_cast<uint32_t>(a.size()), b.data(), static_cast<uint32_t>(b.size()), out.data());
    if (rc) *rc = r;
    else EXPECT_EQ(r, 0u);
    return out;
}

// The reference seed is the two 20-byte digests joined, user first, 40 bytes in all. The last
// check shows that swapping user and password changes the key.
TEST(KeyDerivation, K5IsGOfBothCredentialDigests) {
    const Bytes user = Utf16("alice@example.org"), pass = Utf16("correct horse");
    Bytes seed = Sha1Of(user);
    const Bytes hb = Sha1Of(pass);
    seed.insert(seed.end(), hb.begin(), hb.end());
    EXPECT_EQ(ToHex(Call(_MakeK5, user, pass)), ToHex(G(seed)));
    EXPECT_EQ(Call(_MakeK5, user, pass), Call(_MakeK5, user, pass));
    EXPECT_NE(Call(_MakeK5, user, pass), Call(_MakeK5, pass, user));
}

TEST(KeyDerivation, CredentialsShorterThan16BytesAreRefused) {
    uint32_t rc = 1;
    Call(_MakeK5, Utf16("abcd"), Utf16("efgh"), &rc);
    // "abcd" and "efgh" are 8 UTF-16 bytes each, 16 in total, which is accepted. "abc" with "efgh"
    // is 6 + 8 = 14 bytes, which is refused.
    EXPECT_EQ(rc, 0u) << "4 + 4 characters";
    Call(_MakeK5, Utf16("abc"), Utf16("efgh"), &rc);
    EXPECT_EQ(rc, err::kInvalidKeyComponent) << "3 + 4 characters";
    Call(_MakeU5, Utf16("abc"), Utf16("efgh"), &rc);
    EXPECT_EQ(rc, err::kInvalidKeyComponent);
    // An empty user with a 16-byte password is accepted, so the limit applies to the combined
    // length, not to each part.
    Call(_MakeK5, Bytes{}, Bytes(16, 'x'), &rc);
    EXPECT_EQ(rc, 0u);
}

TEST(KeyDerivation, U5IsGOfTheUserNameEncryptedUnderK5) {
    const Bytes user = Utf16("bob"), pass = Utf16("a long enough password");
    const Bytes k5 = Call(_MakeK5, user, pass);
    qel::CryptoModule m(false);
    ASSERT_TRUE(m.SetCipherKey(k5.data(), 20));
    // len is the buffer capacity going in and the ciphertext length coming out. x is cut to that
    // length before G, so the reference hashes exactly the ciphertext.
    uint32_t len = 128;
    Bytes x(128);
    ASSERT_TRUE(m.EncryptData(user.data(), static_cast<uint32_t>(user.size()), x.data(), len));
    x.resize(len);
    EXPECT_EQ(ToHex(Call(_MakeU5, user, pass)), ToHex(G(x)));
    EXPECT_NE(Call(_MakeU5, user, pass), k5);
}

// The boundary is pinned exactly: a 123-byte user name is accepted, and 124 bytes fails with
// kBufferTooSmall.
TEST(KeyDerivation, U5UserNameLimitIs123Bytes) {
    const Bytes pass = Utf16("password");
    uint32_t rc = 1;
    Call(_MakeU5, Bytes(123, 'u'), pass, &rc);
    EXPECT_EQ(rc, 0u);
    Call(_MakeU5, Bytes(124, 'u'), pass, &rc);
    EXPECT_EQ(rc, err::kBufferTooSmall);
}

TEST(KeyDerivation, UAIsGOfPAndRandomWithoutP) {
    const Bytes p = AsBytes("server secret");
    Bytes ua(20), again(20), r1(20), r2(20);
    ASSERT_EQ(_MakeUA(p.data(), static_cast<uint32_t>(p.size()), ua.data()), 0u);
    ASSERT_EQ(_MakeUA(p.data(), static_cast<uint32_t>(p.size()), again.data()), 0u);
    EXPECT_EQ(ua, again);
    EXPECT_EQ(ToHex(ua), ToHex(G(p)));
    // With no input, the output is random, so two calls must differ, unlike the two seeded calls
    // above.
    ASSERT_EQ(_MakeUA(nullptr, 0, r1.data()), 0u);
    ASSERT_EQ(_MakeUA(nullptr, 0, r2.data()), 0u);
    EXPECT_NE(r1, r2);
}

// Rebuilds C's definition. Decrypting C under the key q followed by UA(p), with an EDC-checking
// module, must give the first 7 bytes of UA. With an empty q, the key is UA alone (20 bytes). The
// third case gives 40 + 20 = 60 bytes of key material.
TEST(KeyDerivation, CIsTheEdcBufferOfSevenBytesOfUA) {
    const std::pair<Bytes, Bytes> cases[] = {
        {AsBytes("p"), AsBytes("q")},
        {AsBytes("password"), Bytes{}},
        {Pattern(50, 1), Pattern(40, 2)}, // key material longer than 32 bytes is cut
    };
    for (const auto& [p, q] : cases) {
        Bytes c(32);
        ASSERT_EQ(_MakeC(p.data(), static_cast<uint32_t>(p.size()), q.data(), static_cast<uint32_t>(q.size()), c.data()),
                  0u);
        Bytes ua(20);
        ASSERT_EQ(_MakeUA(p.data(), static_cast<uint32_t>(p.size()), ua.data()), 0u);
        Bytes material = q;
        material.insert(material.end(), ua.begin(), ua.end());
        qel::CryptoModule m(true);
        ASSERT_TRUE(m.SetCipherKey(material.data(), static_cast<uint32_t>(material.size())));
        Bytes out(32);
        uint32_t len = 32;
        ASSERT_TRUE(m.DecryptData(c.data(), 32, out.data(), len));
        // Comparing out's first len bytes with 7 bytes of UA also requires len to be exactly 7.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Bytes(ua.begin(), ua.begin() + 7));
    }
}

TEST(SharedSecret, SameSeedSameSecret) {
    const Bytes seed = AsBytes("shared seed");
    Bytes a(20), b(20), r1(20), r2(20);
    ASSERT_EQ(_OrvGenerateSharedSecret(seed.data(), static_cast<uint32_t>(seed.size()), a.data()), 0u);
    ASSERT_EQ(_OrvGenerateSharedSecret(seed.data(), static_cast<uint32_t>(seed.size()), b.data()), 0u);
    EXPECT_EQ(a, b);
    // The shared secret is defined like UA: G of the seed, or random for a null seed.
    EXPECT_EQ(ToHex(a), ToHex(G(seed)));
    ASSERT_EQ(_OrvGenerateSharedSecret(nullptr, 0, r1.data()), 0u);
    ASSERT_EQ(_OrvGenerateSharedSecret(nullptr, 0, r2.data()), 0u);
    EXPECT_NE(r1, r2);
}

} // namespace
