// The flat C interface: contexts, codes identical to the class's, file
// hashing, and the module HMAC key with its seed setting.

#include "TestUtil.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qel/PRNG.h"
#include "qel/SystemError.h"
#include "qelcrypt.h"

#include <cstdlib>
#include <functional>

namespace {

namespace err = qel::err;
// Checks the flat C functions, which work on a context handle. It covers creating a context with
// and without a key, the append flag byte, and whether each function's return code equals the code
// the class object reports for the same call. It also checks hashing a file against hashing its
// bytes in memory. Finally it checks the module key used when HMAC or HOTP gets a null key, which
// comes either from a built-in seed or from the 64-byte seed file named by QEL_MODULE_SEED_FILE.
const Bytes kKey = Pattern(32, 17);

TEST(FlatInterface, ContextWithoutKeyThenKeyed) {
    void* ctx = nullptr;
    // A context can be created without a key. Operations then fail with kKeyNotSet until
    // _SetCipherKey succeeds, and a key length of 0 is refused with kZeroLengthKey.
    ASSERT_EQ(_InitializeCryptoContext(nullptr, 0, 0, &ctx), 0u);
    ASSERT_NE(ctx, nullptr);
    Bytes out(32);
    uint32_t len = 32;
    EXPECT_EQ(_EncryptData(ctx, kKey.data(), 10, out.data(), &len), err::kKeyNotSet);
    EXPECT_EQ(_SetCipherKey(ctx, kKey.data(), 0), err::kZeroLengthKey);
    ASSERT_EQ(_SetCipherKey(ctx, kKey.data(), 32), 0u);
    len = 0;
    // A null output with capacity 0 acts as a size query: it succeeds and reports 16 bytes needed
    // for 10 input bytes.
    EXPECT_EQ(_EncryptData(ctx, kKey.data(), 10, nullptr, &len), 0u);
    EXPECT_EQ(len, 16u);
    len = 32;
    EXPECT_EQ(_EncryptData(ctx, kKey.data(), 10, out.data(), &len), 0u);
    _DeleteCryptoContext(ctx);
}

TEST(FlatInterface, AppendEdcByteMeansTrueOnlyWhenOne) {
    // Only the byte 1 turns the flag on, at creation and through _SetAppendEDC alike, while 2 and
    // 255 count as off. With the flag on, 10 input bytes need 48 output bytes instead of 16.
    for (uint8_t flag : {0, 1, 2, 255}) {
        void* ctx = nullptr;
        ASSERT_EQ(_InitializeCryptoContext(kKey.data(), 32, flag, &ctx), 0u);
        uint32_t len = 0;
        // These calls are size queries with a null output, and their return codes are not checked.
        _EncryptData(ctx, kKey.data(), 10, nullptr, &len);
        EXPECT_EQ(len, flag == 1 ? 48u : 16u) << int(flag);
        _SetAppendEDC(ctx, 1);
        _EncryptData(ctx, kKey.data(), 10, nullptr, &len);
        EXPECT_EQ(len, 48u);
        _SetAppendEDC(ctx, 2);
        _EncryptData(ctx, kKey.data(), 10, nullptr, &len);
        EXPECT_EQ(len, 16u);
        _DeleteCryptoContext(ctx);
    }
}

class FlatCodes : public TempDirTest {};

// Each scenario runs once through the flat function and once through the
// class; the code must be the same, including for success.
TEST_F(FlatCodes, EveryFunctionReturnsTheObjectsCode) {
    const std::string plain = Write("p", Pattern(600000)), enc = PathOf("p.dvx");
    const std::string notEnc = Write("n", Bytes{13, 0, 0}), empty = Write("e", {});
    // One 128-byte output buffer serves both byte and text calls, through o and t.
    Bytes in = Pattern(64), out(128);
    uint8_t* o = out.data();
    char* t = reinterpret_cast<char*>(out.data());
    const uint8_t* i = in.data();
    struct Scenario {
        const char* name;
        bool keyed;
        std::function<uint32_t(void*)> flat;
        std::function<bool(qel::CryptoModule&)> method;
    };
    // l is captured by reference and reset inside each lambda, so the flat call and the method
    // start from the same capacity even though each call overwrites it.
    uint32_t l = 0;
    // Order matters: decrypt file ok reads p.dvx, which file ok wrote earlier in the array, its
    // method call overwriting what its flat call wrote.
    const Scenario scenarios[] = {
        {"encrypt ok", true, [&](void* c) { l = 128; return _EncryptData(c, i, 20, o, &l); },
         [&](qel::CryptoModule& m) { l = 128; return m.EncryptData(i, 20, o, l); }},
        {"encrypt small", true, [&](void* c) { l = 8; return _EncryptData(c, i, 20, o, &l); },
         [&](qel::CryptoModule& m) { l = 8; return m.EncryptData(i, 20, o, l); }},
        {"encrypt keyless", false, [&](void* c) { l = 128; return _EncryptData(c, i, 20, o, &l); },
         [&](qel::CryptoModule& m) { l = 128; return m.EncryptData(i, 20, o, l); }},
        {"decrypt bad length", true, [&](void* c) { l = 128; return _DecryptData(c, i, 15, o, &l); },
         [&](qel::CryptoModule& m) { l = 128; return m.DecryptData(i, 15, o, l); }},
        {"decrypt garbage", true, [&](void* c) { l = 128; return _DecryptData(c, i, 64, o, &l); },
         [&](qel::CryptoModule& m) { l = 128; return m.DecryptData(i, 64, o, l); }},
        {"text small", true, [&](void* c) { l = 3; return _EncryptText(c, i, 20, t, &l); },
         [&](qel::CryptoModule& m) { l = 3; return m.EncryptText(i, 20, t, l); }},
        {"text lone char", true, [&](void* c) { l = 128; return _DecryptText(c, "ABCDE", 5, o, &l); },
         [&](qel::CryptoModule& m) { l = 128; return m.DecryptText("ABCDE", 5, o, l); }},
        {"raw bad length", true, [&](void* c) { return _EncryptRaw(c, i, 20, o); },
         [&](qel::CryptoModule& m) { return m.EncryptRaw(i, 20, o); }},
        {"raw keyless", false, [&](void* c) { return _DecryptRaw(c, i, 32, o); },
         [&](qel::CryptoModule& m) { return m.DecryptRaw(i, 32, o); }},
        {"file ok", true, [&](void* c) { return _EncryptAFile(c, plain.c_str(), enc.c_str()); },
         [&](qel::CryptoModule& m) { return m.EncryptAFile(plain.c_str(), enc.c_str()); }},
        {"file same", true, [&](void* c) { return _EncryptAFile(c, plain.c_str(), plain.c_str()); },
         [&](qel::CryptoModule& m) { return m.EncryptAFile(plain.c_str(), plain.c_str()); }},
        {"file missing", true, [&](void* c) { return _EncryptAFile(c, PathOf("none").c_str(), PathOf("y").c_str()); },
         [&](qel::CryptoModule& m) { return m.EncryptAFile(PathOf("none").c_str(), PathOf("y").c_str()); }},
        {"decrypt file ok", true, [&](void* c) { return _DecryptAFile(c, enc.c_str(), PathOf("o1").c_str()); },
         [&](qel::CryptoModule& m) { return m.DecryptAFile(enc.c_str(), PathOf("o1").c_str()); }},
        {"decrypt not encrypted", true, [&](void* c) { return _DecryptAFile(c, notEnc.c_str(), PathOf("o2").c_str()); },
         [&](qel::CryptoModule& m) { return m.DecryptAFile(notEnc.c_str(), PathOf("o2").c_str()); }},
        {"decrypt empty", true, [&](void* c) { return _DecryptAFile(c, empty.c_str(), PathOf("o3").c_str()); },
         [&](qel::CryptoModule& m) { return m.DecryptAFile(empty.c_str(), PathOf("o3").c_str()); }},
    };
    for (const auto& s : scenarios) {
        void* ctx = nullptr;
        // An unkeyed scenario passes length 0 with a non-null key pointer, and creation still
        // succeeds. Flag 1 matches the true given to the class constructor below.
        ASSERT_EQ(_InitializeCryptoContext(kKey.data(), s.keyed ? 32 : 0, 1, &ctx), 0u);
        const uint32_t flat = s.flat(ctx);
        // The context is gone before the class runs the scenario, so the two share only files and
        // l.
        _DeleteCryptoContext(ctx);
        qel::CryptoModule m(true);
        if (s.keyed) {
            ASSERT_TRUE(m.SetCipherKey(kKey.data(), 32));
        }
        const bool ok = s.method(m);
        // On success the flat code must be 0; on failure it must equal GetLastError and, as
        // checked next, not be 0.
        EXPECT_EQ(flat, ok ? 0u : m.GetLastError()) << s.name;
        if (!ok) {
            EXPECT_NE(flat, 0u) << s.name;
        }
    }
}

class HashFile : public TempDirTest {};

TEST_F(HashFile, DigestOfContentAndItsErrors) {
    // 3 * 524288 + 11 bytes, not a whole multiple of 524288; the file's digest must equal that of
    // the same bytes hashed in memory.
    const Bytes content = Pattern(3 * 524288 + 11);
    const std::string path = Write("f", content);
    uint8_t expected[20], digest[20];
    _OrvHashData(content.data(), static_cast<uint32_t>(content.size()), expected, 20);
    ASSERT_EQ(_HashFile(path.c_str(), digest, 20), 0u);
    EXPECT_EQ(ToHex(digest, 20), ToHex(expected, 20));

    // An empty file gives kEmptyFile rather than a digest.
    EXPECT_EQ(_HashFile(Write("empty", {}).c_str(), digest, 20), err::kEmptyFile);
    // A too small output fails before the file is even looked at.
    EXPECT_EQ(_HashFile(PathOf("missing").c_str(), digest, 19), err::kBufferTooSmall);
    // A missing path and a directory give system codes from qel::syserr, kFileNotFound and
    // kAccessDenied, rather than codes from qel::err.
    EXPECT_EQ(_HashFile(PathOf("missing").c_str(), digest, 20), qel::syserr::kFileNotFound);
    EXPECT_EQ(_HashFile(dir.c_str(), digest, 20), qel::syserr::kAccessDenied);
}

// The module key as the seed setting defines it: a generator seeded with the
// 64-byte seed, four draws, 20 + 20 + 20 + 4 bytes.
Bytes ModuleKeyFromSeed(const Bytes& seed) {
    qel::PRNG g;
    // Exactly 64 seed bytes go in, the size a seed file must have.
    g.SetGeneratorSeed(seed.data(), 64);
    Bytes key;
    uint8_t draw[20];
    for (int i = 0; i < 4; ++i) {
        // Each 20-byte draw is appended whole, and the excess is trimmed after the loop.
        g.GetRandomString(draw);
        key.insert(key.end(), draw, draw + 20);
    }
    key.resize(64);
    return key;
}

class ModuleKey : public TempDirTest {
protected:
    // Unsetting the variable keeps this test's seed file setting from reaching later tests.
    void TearDown() override {
        ::unsetenv("QEL_MODULE_SEED_FILE");
        TempDirTest::TearDown();
    }
};

TEST_F(ModuleKey, NullKeyUsesTheModuleKeyBuiltInOrFromTheSeedFile) {
    const Bytes data = AsBytes("abc");
    uint8_t a[20], b[20];
    ASSERT_EQ(_CreateHMAC(nullptr, 999, data.data(), 3, a, 20), 0u);
    ASSERT_EQ(_CreateHMAC(nullptr, 0, data.data(), 3, b, 20), 0u);
    EXPECT_EQ(ToHex(a, 20), ToHex(b, 20)) << "same module key on every call, length ignored";
    // The built-in seed is shared with other components: it must never change.
    EXPECT_EQ(ToHex(a, 20), "545b911ad6272f846cb7794260fc587c4308fc4b");

    const Bytes seed = Pattern(64, 77);
    ::setenv("QEL_MODULE_SEED_FILE", Write("seed", seed).c_str(), 1);
    // The variable is set after the calls above already used the built-in key, so it is read again
    // on later calls. The expected digest comes from the seed-derived key passed explicitly.
    const Bytes key = ModuleKeyFromSeed(seed);
    uint8_t expected[20];
    ASSERT_EQ(_CreateHMAC(key.data(), 64, data.data(), 3, expected, 20), 0u);
    ASSERT_EQ(_CreateHMAC(nullptr, 0, data.data(), 3, a, 20), 0u);
    EXPECT_EQ(ToHex(a, 20), ToHex(expected, 20));

    char hotp[10], hotpExplicit[10];
    // HOTP with a null key uses the same module key: for counter 42 and 8 digits it must match the
    // result with the explicit key.
    ASSERT_EQ(_OrvGenerateHOTP(nullptr, 0, 42, 8, hotp, sizeof hotp), 0u);
    ASSERT_EQ(_OrvGenerateHOTP(key.data(), 64, 42, 8, hotpExplicit, sizeof hotpExplicit), 0u);
    EXPECT_STREQ(hotp, hotpExplicit);

    // A seed setting that cannot be used is an error, never a silent fallback.
    for (const std::string& bad : {Write("short", Pattern(63)), Write("long", Pattern(65)), PathOf("missing")}) {
        ::setenv("QEL_MODULE_SEED_FILE", bad.c_str(), 1);
        // Seed files of 63 or 65 bytes and a missing path are all refused with kInvalidParameter
        // for null-key calls.
        EXPECT_EQ(_CreateHMAC(nullptr, 0, data.data(), 3, a, 20), err::kInvalidParameter) << bad;
        EXPECT_EQ(_OrvGenerateHOTP(nullptr, 0, 1, 6, hotp, sizeof hotp), err::kInvalidParameter);
        // A caller's own key does not need the seed.
        EXPECT_EQ(_CreateHMAC(key.data(), 64, data.data(), 3, a, 20), 0u);
    }
}

} // namespace
