// Published vectors: FIPS 180 digests, RFC 2202 HMAC-SHA1, RFC 4226 HOTP,
// FIPS 197 AES-256, and the generator's defined start.

#include "TestUtil.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qel/PRNG.h"
#include "qelcrypt.h"

namespace {

// One digest vector. input is joined repeat times, and size selects the algorithm (20 or 32 bytes,
// going by the expected lengths). digest is the expected lowercase hex.
struct DigestCase {
    std::string input;
    size_t repeat;
    uint32_t size;
    const char* digest;
};

TEST(KnownAnswers, Fips180Digests) {
    const DigestCase cases[] = {
        {"abc", 1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abc", 1, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"a", 1000000, 20, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"a", 1000000, 32, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"", 1, 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& c : cases) {
        std::string data;
        // The million-'a' cases build a 1,000,000-byte string before hashing.
        for (size_t i = 0; i < c.repeat; ++i) data += c.input;
        // Sized for the largest accepted digest, 32 bytes. ToHex reads only c.size bytes of it.
        uint8_t out[32];
        ASSERT_EQ(_OrvHashData(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), out,
                               c.size),
                  0u);
        EXPECT_EQ(ToHex(out, c.size), c.digest) << c.input << " x" << c.repeat;

        // The streaming form in uneven pieces gives the same digest.
        void* h = nullptr;
        ASSERT_EQ(_HashBegin(c.size, &h), 0u);
        size_t pos = 0, step = 1;
        while (pos < data.size()) {
            // Piece sizes run 1, 10, 73, 514, 3601, and so on, each capped by what remains. For
            // "abc", the pieces are 1 then 2 bytes. For the empty input the loop never runs, so
            // _HashEnd is tested on a handle with no updates.
            size_t n = std::min(step, data.size() - pos);
            _HashUpdate(reinterpret_cast<const uint8_t*>(data.data()) + pos, static_cast<uint32_t>(n), h);
            pos += n;
            step = step * 7 + 3;
        }
        uint8_t streamed[32];
        _HashEnd(streamed, h);
        EXPECT_EQ(ToHex(streamed, c.size), c.digest);
    }
}

TEST(KnownAnswers, DigestSizeOtherThan20Or32IsRefused) {
    uint8_t out[64] = {};
    const uint8_t abc[] = {'a', 'b', 'c'};
    // Only 20 and 32 are accepted. The sizes here cover zero, values below 20, and values between
    // and above the accepted ones.
    for (uint32_t size : {0u, 16u, 28u, 48u, 64u}) {
        EXPECT_EQ(_OrvHashData(abc, 3, out, size), qel::err::kInvalidParameter) << size;
        // h is preset to a sentinel, so any write to it on failure would be seen.
        void* h = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(_HashBegin(size, &h), qel::err::kInvalidParameter);
        EXPECT_EQ(h, reinterpret_cast<void*>(0x1)) << "no handle on failure";
    }
    // out started zeroed, and all 64 bytes (128 hex zeros) must still be zero after every refused
    // call.
    EXPECT_EQ(ToHex(out, 64), std::string(128, '0')) << "nothing written";
}

struct HmacCase {
    Bytes key;
    Bytes data;
    const char* mac;
};

TEST(KnownAnswers, Rfc2202HmacSha1) {
    Bytes key4;
    // key4 holds the bytes 1 through 25, the 25-byte key of the fourth case.
    for (uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
    const HmacCase cases[] = {
        {Bytes(20, 0x0b), AsBytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {AsBytes("Jefe"), AsBytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(20, 0x0c), AsBytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {Bytes(80, 0xaa), AsBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {Bytes(80, 0xaa), AsBytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // Numbers the cases from 1 so that a failure names the matching case.
    int n = 0;
    for (const auto& c : cases) {
        uint8_t mac[20];
        ASSERT_EQ(_CreateHMAC(c.key.data(), static_cast<uint32_t>(c.key.size()), c.data.data(),
                              static_cast<uint32_t>(c.data.size()), mac, sizeof mac),
                  0u);
        EXPECT_EQ(ToHex(mac, 20), c.mac) << "RFC 2202 case " << ++n;
    }
    // A 19-byte output is one short of the 20-byte MAC and is refused with kBufferTooSmall rather
    // than cut.
    uint8_t small[19];
    EXPECT_EQ(_CreateHMAC(cases[0].key.data(), 20, cases[0].data.data(), 8, small, sizeof small),
              qel::err::kBufferTooSmall);
}

TEST(KnownAnswers, Rfc4226Hotp) {
    const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                              "254676", "287922", "162583", "399871", "520489"};
    const Bytes key = AsBytes("12345678901234567890");
    for (uint32_t counter = 0; counter < 10; ++counter) {
        char out[16];
        ASSERT_EQ(_OrvGenerateHOTP(key.data(), 20, counter, 6, out, sizeof out), 0u);
        EXPECT_STREQ(out, expected[counter]) << "counter " << counter;
    }
    // More digits keep the same low digits with leading zeros kept.
    char eight[16];
    ASSERT_EQ(_OrvGenerateHOTP(key.data(), 20, 0, 8, eight, sizeof eight), 0u);
    // An 8-digit code is 8 characters, and its last 6 match the 6-digit code for counter 0.
    EXPECT_EQ(std::string(eight).size(), 8u);
    EXPECT_EQ(std::string(eight).substr(2), "755224");

    char out[16];
    // Digit counts 0, 5 and 10 are each refused with kInvalidRequest, while 6 and 8 are accepted
    // above.
    for (uint32_t digits : {0u, 5u, 10u}) EXPECT_EQ(_OrvGenerateHOTP(key.data(), 20, 0, digits, out, sizeof out), qel::err::kInvalidRequest);
    // A small buffer gets a cut, terminated text.
    char tiny[4] = {'x', 'x', 'x', 'x'};
    // The 4-byte buffer holds 3 digits plus the terminator, and the call still returns success.
    ASSERT_EQ(_OrvGenerateHOTP(key.data(), 20, 0, 6, tiny, sizeof tiny), 0u);
    EXPECT_STREQ(tiny, "755");
}

TEST(KnownAnswers, Fips197Aes256ThroughEncryptRaw) {
    Bytes key;
    // The key bytes are 0 through 31, in order.
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<uint8_t>(i));
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    qel::CryptoModule m(false);
    ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
    uint8_t out[16], back[16];
    // A single 16-byte block, encrypted with no EDC or padding, must match the published
    // ciphertext exactly.
    ASSERT_TRUE(m.EncryptRaw(plain.data(), 16, out));
    EXPECT_EQ(ToHex(out, 16), "8ea2b7ca516745bfeafc49904b496089");
    ASSERT_TRUE(m.DecryptRaw(out, 16, back));
    EXPECT_EQ(ToHex(back, 16), ToHex(plain));
}

TEST(KnownAnswers, GeneratorStartAndSteps) {
    // Unseeded: the first output is SHA-1 of 64 zero bytes.
    qel::PRNG unseeded;
    uint8_t out[20];
    ASSERT_TRUE(unseeded.GetRandomString(out));
    EXPECT_EQ(ToHex(out, 20), "c8d7d0ef0eedfa82d2ea1aa592845b9a6d4b02b7");

    // Empty seed: XKEY = SHA-1(""); then x = SHA-1(XKEY || 44 zeros). Check
    // the step's carry rule against an independent big-endian addition.
    qel::PRNG g;
    // A pointer to "" with length 0 seeds with the empty string. A null pointer, used in the next
    // test, takes the operating system's seed instead.
    ASSERT_TRUE(g.SetGeneratorSeed(reinterpret_cast<const uint8_t*>(""), 0));
    // The SHA-1 of the empty string, which is the same value as the last digest vector above.
    Bytes xkey = FromHex("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    for (int step = 0; step < 3; ++step) {
        Bytes block = xkey;
        block.resize(64, 0);
        uint8_t x[20];
        ASSERT_EQ(_OrvHashData(block.data(), 64, x, 20), 0u);
        ASSERT_TRUE(g.GetRandomString(out));
        EXPECT_EQ(ToHex(out, 20), ToHex(x, 20)) << "step " << step;
        unsigned carry = 1;
        // Computes XKEY = (XKEY + x + 1) mod 2^160 byte by byte, starting from the last (least
        // significant) byte. Example: last bytes 0xff and 0x01 plus carry 1 give 0x101, so 0x01 is
        // stored and the carry is 1. Any carry out of byte 0 is dropped.
        for (int i = 19; i >= 0; --i) {
            unsigned s = xkey[i] + x[i] + carry;
            xkey[i] = static_cast<uint8_t>(s);
            carry = s >> 8;
        }
    }
}

TEST(KnownAnswers, GeneratorIsAFunctionOfItsSeed) {
    // The two seeds differ only in their last byte.
    const uint8_t seed[] = {1, 2, 3}, other[] = {1, 2, 4};
    qel::PRNG a, b, c;
    ASSERT_TRUE(a.SetGeneratorSeed(seed, 3));
    ASSERT_TRUE(b.SetGeneratorSeed(seed, 3));
    ASSERT_TRUE(c.SetGeneratorSeed(other, 3));
    uint8_t oa[20], ob[20], oc[20], prev[20] = {};
    for (int i = 0; i < 20; ++i) {
        a.GetRandomString(oa);
        b.GetRandomString(ob);
        c.GetRandomString(oc);
        ASSERT_EQ(ToHex(oa, 20), ToHex(ob, 20));
        EXPECT_NE(ToHex(oa, 20), ToHex(oc, 20));
        // Every output must also differ from the one before it. prev starts at all zeros for the
        // first round.
        EXPECT_NE(ToHex(oa, 20), ToHex(prev, 20));
        std::copy(oa, oa + 20, prev);
    }
    // Seeding again restarts the sequence.
    a.SetGeneratorSeed(seed, 3);
    // The return values of the reseeding calls are not checked. The next two outputs must still
    // match.
    b.SetGeneratorSeed(seed, 3);
    a.GetRandomString(oa);
    b.GetRandomString(ob);
    EXPECT_EQ(ToHex(oa, 20), ToHex(ob, 20));
    // The operating system's seed gives fresh sequences.
    qel::PRNG r1, r2;
    // A null seed takes fresh system entropy, so two generators seeded this way must diverge.
    ASSERT_TRUE(r1.SetGeneratorSeed(nullptr, 0));
    ASSERT_TRUE(r2.SetGeneratorSeed(nullptr, 0));
    r1.GetRandomString(oa);
    r2.GetRandomString(ob);
    EXPECT_NE(ToHex(oa, 20), ToHex(ob, 20));
}

} // namespace
