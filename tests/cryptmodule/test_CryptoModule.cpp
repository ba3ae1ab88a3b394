// The key object and the encrypted buffer, its text form and raw blocks.

#include "TestUtil.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qelcrypt.h"

#include <algorithm>

namespace {

using qel::CryptoModule;
namespace err = qel::err;

// Builds a 32-byte key whose bytes count up from base, so 0x40 gives 0x40 through 0x5F. Different
// bases give the distinct keys that the wrong-key and wrapper tests need, and the cast wraps sums
// above 0xFF.
Bytes Key32(uint8_t base = 0x40) {
    Bytes k(32);
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(base + i);
    return k;
}

// Uses the two-call protocol: a null output asks only for the required length, and the second call
// fills a buffer of that size. The final resize keeps only the length the second call reports.
// EXPECT records a failure and still returns, so callers compare whatever came back.
Bytes Encrypt(CryptoModule& m, const Bytes& plain) {
    uint32_t len = 0;
    EXPECT_TRUE(m.EncryptData(plain.data(), static_cast<uint32_t>(plain.size()), nullptr, len));
    Bytes out(len);
    EXPECT_TRUE(m.EncryptData(plain.data(), static_cast<uint32_t>(plain.size()), out.data(), len));
    out.resize(len);
    return out;
}

// Standard Base64 (RFC 4648) with the system's three substitutions.
std::string FileNameBase64(const Bytes& b) {
    // Each pass packs up to three bytes into the top of a 24-bit value and emits four 6-bit
    // indices, with '=' for each missing byte. For example, the single byte 0x4D gives indices 19
    // and 16, so the output is "TQ==".
    static const char* std64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < b.size(); i += 3) {
        uint32_t v = uint32_t(b[i]) << 16;
        if (i + 1 < b.size()) v |= uint32_t(b[i + 1]) << 8;
        if (i + 2 < b.size()) v |= b[i + 2];
        s += std64[(v >> 18) & 63];
        s += std64[(v >> 12) & 63];
        s += i + 1 < b.size() ? std64[(v >> 6) & 63] : '=';
        s += i + 2 < b.size() ? std64[v & 63] : '=';
    }
    // The substitutions run after encoding, and none of the three target characters is a source
    // character, so their order does not matter. In the example, "TQ==" becomes "TQ]]".
    std::replace(s.begin(), s.end(), '+', '[');
    std::replace(s.begin(), s.end(), '/', '.');
    std::replace(s.begin(), s.end(), '=', ']');
    return s;
}

// Each cipher entry point is expected to refuse a keyless object with kKeyNotSet.
// CheckModuleStatus must still report true, so a missing key does not count as a module fault.
TEST(KeyObject, WithoutKeyEveryCipherOperationFails) {
    CryptoModule m(false);
    const Bytes data(32, 1);
    Bytes out(64);
    uint32_t len = 64;
    EXPECT_FALSE(m.EncryptData(data.data(), 32, out.data(), len));
    EXPECT_EQ(m.GetLastError(), err::kKeyNotSet);
    // The length is reset so that the decrypt call starts from the same capacity, whatever the
    // failed encrypt call left in it.
    len = 64;
    EXPECT_FALSE(m.DecryptData(data.data(), 32, out.data(), len));
    EXPECT_EQ(m.GetLastError(), err::kKeyNotSet);
    EXPECT_FALSE(m.EncryptRaw(data.data(), 32, out.data()));
    EXPECT_EQ(m.GetLastError(), err::kKeyNotSet);
    EXPECT_TRUE(m.CheckModuleStatus());
}

// The object's copy constructor and assignment must carry over the key and the EDC flag but not
// the last error.
TEST(KeyObject, AssignmentCopiesKeyAndFlagButNotLastError) {
    const Bytes key = Key32();
    CryptoModule source(true);
    ASSERT_TRUE(source.SetCipherKey(key.data(), 32));
    uint32_t len = 8;
    const Bytes junk(16, 0);
    Bytes out(16);
    // The `len = 16` inside the call sets the capacity before it is passed, replacing the earlier
    // 8. Sixteen zero bytes are not a valid EDC-bearing buffer under this key, so the call is
    // expected to fail and leave a nonzero last error.
    ASSERT_FALSE(source.DecryptData(junk.data(), 16, out.data(), len = 16)); // leaves a decryption failure
    ASSERT_NE(source.GetLastError(), 0u);

    CryptoModule target(false);
    // The target starts without EDC and without a key, so each property checked below can only
    // have come from the source.
    target = source;
    EXPECT_EQ(target.GetLastError(), 0u);
    EXPECT_TRUE(target.GetAppendEDC());
    const Bytes plain = AsBytes("same key, same ciphertext");
    // Encryption is deterministic for a given key, as the later ECB test shows, so equal
    // ciphertexts show that the two objects hold equal keys.
    EXPECT_EQ(Encrypt(target, plain), Encrypt(source, plain));

    CryptoModule copy(source);
    EXPECT_EQ(Encrypt(copy, plain), Encrypt(source, plain));

    // Self-assignment changes nothing, the last error included.
    const uint32_t before = source.GetLastError();
    // Assigning through a reference to the same object makes this a real self-assignment.
    CryptoModule& self = source;
    source = self;
    EXPECT_EQ(source.GetLastError(), before);
    EXPECT_EQ(Encrypt(source, plain), Encrypt(target, plain));
}

TEST(KeyObject, ZeroizeForgetsTheKeyAndANewKeyWorks) {
    const Bytes key = Key32();
    CryptoModule m(false);
    ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
    const Bytes before = Encrypt(m, AsBytes("x"));
    // After zeroizing, the object must behave as if it had never been keyed.
    m.ZeroizeCipherKey();
    uint32_t len = 16;
    Bytes out(16);
    // The same buffer serves as input and output. The call must fail on the missing key before the
    // one input byte matters.
    EXPECT_FALSE(m.EncryptData(out.data(), 1, out.data(), len));
    EXPECT_EQ(m.GetLastError(), err::kKeyNotSet);
    ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
    // Setting the same key again restores exactly the earlier ciphertext, so zeroizing leaves
    // nothing else behind that affects output.
    EXPECT_EQ(Encrypt(m, AsBytes("x")), before);
    EXPECT_TRUE(m.CheckModuleStatus());
}

TEST(KeyMaterial, ShortKeysRepeatWithSeparatorAndLongKeysAreCut) {
    const Bytes k40 = Pattern(40, 7);
    const Bytes k20 = Pattern(20, 8);
    const Bytes k16 = Pattern(16, 9);
    const Bytes k31 = Pattern(31, 10);
    const Bytes k1 = {0x5a};
    // The lambda models how key material becomes a 32-byte key: the material, then the separator
    // byte 0xCA, repeated until there are at least 32 bytes, then cut to 32. A 31-byte key gives K
    // plus 0xCA exactly. A 1-byte key gives 0x5A, 0xCA sixteen times. A 16-byte key gives K, 0xCA
    // and the first 15 bytes of K.
    auto expand = [](Bytes k) {
        Bytes e;
        while (e.size() < 32) {
            for (uint8_t b : k) e.push_back(b);
            e.push_back(0xCA);
        }
        e.resize(32);
        return e;
    };
    // Each pair holds some key material and the 32-byte key it must act like. A 40-byte key is
    // simply cut to its first 32 bytes.
    const std::pair<Bytes, Bytes> equal[] = {
        {k40, Bytes(k40.begin(), k40.begin() + 32)},
        {k20, expand(k20)},
        {k16, expand(k16)},
        {k31, expand(k31)},
        {k1, expand(k1)},
    };
    // Spot-check the expansion itself: K, 0xCA, first 11 bytes of K.
    Bytes manual(k20);
    // For 20 bytes: 20 + 1 = 21, and the second round reaches 42, so the cut at 32 keeps K, 0xCA
    // and 11 more bytes of K.
    manual.push_back(0xCA);
    manual.insert(manual.end(), k20.begin(), k20.begin() + 11);
    ASSERT_EQ(expand(k20), manual);

    const Bytes plain = Pattern(40, 3);
    for (const auto& [material, full] : equal) {
        CryptoModule a(false), b(false);
        ASSERT_TRUE(a.SetCipherKey(material.data(), static_cast<uint32_t>(material.size())));
        ASSERT_TRUE(b.SetCipherKey(full.data(), 32));
        // Material of any length must encrypt exactly as its 32-byte expansion does.
        EXPECT_EQ(Encrypt(a, plain), Encrypt(b, plain)) << "key length " << material.size();
    }
    CryptoModule m(false);
    // A zero length is refused even with a valid pointer.
    EXPECT_FALSE(m.SetCipherKey(k20.data(), 0));
    EXPECT_EQ(m.GetLastError(), err::kZeroLengthKey);
}

// Holds the plaintext length, the EDC setting and the expected encrypted length.
struct LayoutCase {
    uint32_t n;
    bool edc;
    uint32_t length;
};

TEST(EncryptedBuffer, LayoutOfPlaintextPadLengthDigestAndFlag) {
    // The expected length is n + 4 length bytes + 1 flag byte, plus 20 when EDC is on, rounded up
    // to a multiple of 16. So n = 11 gives 16 with no pad, and n = 12 gives 17, which rounds to
    // 32. With EDC, n = 0 gives 25, which rounds to 32, and n = 300 gives 325, which rounds to
    // 336.
    const LayoutCase cases[] = {
        {0, false, 16}, {0, true, 32},  {1, false, 16},  {10, false, 16}, {10, true, 48},  {11, false, 16},
        {12, false, 32}, {16, false, 32}, {32, false, 48}, {32, true, 64},  {43, true, 80}, {300, true, 336},
    };
    const Bytes key = Key32(3);
    for (const auto& c : cases) {
        CryptoModule m(c.edc);
        ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
        const Bytes plain = Pattern(c.n, c.n + 1);
        const Bytes cipher = Encrypt(m, plain);
        ASSERT_EQ(cipher.size(), c.length) << "n=" << c.n << " edc=" << c.edc;

        Bytes clear(cipher.size());
        // DecryptRaw leaves the layout visible. It holds the plaintext, a pad of spaces, a 4-byte
        // length, an optional 20-byte digest and one final flag byte.
        ASSERT_TRUE(m.DecryptRaw(cipher.data(), static_cast<uint32_t>(cipher.size()), clear.data()));
        const uint32_t e = c.edc ? 20 : 0;
        // The pad is what the rest leaves. For example, n = 43 with EDC and length 80 gives 80 −
        // 43 − 5 − 20 = 12. The check that it stays below 16 confirms the rounding never adds a
        // whole extra block.
        const uint32_t pad = c.length - c.n - 5 - e;
        ASSERT_LT(pad, 16u);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), clear.begin()));
        EXPECT_EQ(std::count(clear.begin() + c.n, clear.begin() + c.n + pad, 0x20), pad) << "pad is spaces";
        const uint8_t* trailer = clear.data() + c.n + pad;
        // The length field is big-endian, so n = 300 is stored as 00 00 01 2C.
        EXPECT_EQ(ToHex(trailer, 4), ToHex(Bytes{uint8_t(c.n >> 24), uint8_t(c.n >> 16), uint8_t(c.n >> 8), uint8_t(c.n)}));
        if (c.edc) {
            uint8_t digest[20];
            // The digest covers only the plaintext, not the pad or the length field.
            _OrvHashData(plain.data(), c.n, digest, 20);
            EXPECT_EQ(ToHex(trailer + 4, 20), ToHex(digest, 20));
        }
        EXPECT_EQ(clear.back(), c.edc ? 1 : 0);

        uint32_t len = static_cast<uint32_t>(cipher.size());
        Bytes back(len);
        // One variable serves as the capacity going in and the plaintext length coming out.
        ASSERT_TRUE(m.DecryptData(cipher.data(), len, back.data(), len));
        back.resize(len);
        EXPECT_EQ(back, plain);
    }
}

TEST(EncryptedBuffer, LengthsThatWouldWrapAreRefused) {
    const Bytes key = Key32();
    CryptoModule m(true);
    ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
    // Size queries only: the input is never read for them.
    const uint8_t dummy = 0;
    // Both lengths overflow 32 bits once the 25 bytes of trailer are added. For example,
    // 0xFFFFFFF0 + 25 carries past 2^32, so the size query must fail rather than report a wrapped
    // small length.
    for (uint32_t n : {0xFFFFFFF0u, 0xFFFFFFFFu - 20}) {
        uint32_t len = 0;
        EXPECT_FALSE(m.EncryptData(&dummy, n, nullptr, len)) << n;
        EXPECT_EQ(m.GetLastError(), err::kInvalidInput);
    }
    uint32_t len = 0;
    // The text form is the Base64 of the encrypted buffer. Here the buffer rounds to 0xC0000020
    // bytes, and four characters per three bytes pushes the length past 2^32.
    EXPECT_FALSE(m.EncryptText(&dummy, 0xC0000000u, nullptr, len));
    EXPECT_EQ(m.GetLastError(), err::kInvalidInput);
    // Here the EDC buffer is 0xBFFFFF00 + 25, rounded to 0xBFFFFF20. Its Base64 length is
    // 0xFFFFFED8, which still fits in 32 bits.
    ASSERT_TRUE(m.EncryptText(&dummy, 0xBFFFFF00u, nullptr, len));
    EXPECT_GT(len, 0xBFFFFF00u);
}

// Each 16-byte block is encrypted on its own with no chaining. So 32 bytes of 0x77 fill two
// identical plaintext blocks, which yield two identical ciphertext blocks.
TEST(EncryptedBuffer, EcbEncryptsEqualBlocksEqually) {
    const Bytes key = Key32();
    CryptoModule m(false);
    ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
    Bytes plain(32, 0x77);
    const Bytes cipher = Encrypt(m, plain);
    EXPECT_TRUE(std::equal(cipher.begin(), cipher.begin() + 16, cipher.begin() + 16));
}

TEST(EncryptedBuffer, EncryptRefusesSmallOutputAndAnswersSizeQuery) {
    const Bytes key = Key32();
    CryptoModule m(true);
    ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
    uint32_t len = 0;
    // With EDC, 10 bytes need 10 + 5 + 20 = 35, which rounds to 48.
    ASSERT_TRUE(m.EncryptData(key.data(), 10, nullptr, len));
    EXPECT_EQ(len, 48u);
    Bytes out(47);
    len = 47;
    EXPECT_FALSE(m.EncryptData(key.data(), 10, out.data(), len));
    EXPECT_EQ(m.GetLastError(), err::kBufferTooSmall);
}

// All three objects encrypt the same 10-byte plaintext. It becomes 16 bytes without EDC and 48
// bytes with it.
TEST(EncryptedBuffer, DecryptErrors) {
    const Bytes key = Key32(), otherKey = Key32(0x90);
    const Bytes plain = AsBytes("ten bytes!");
    CryptoModule plainObj(false), edcObj(true), wrong(false);
    ASSERT_TRUE(plainObj.SetCipherKey(key.data(), 32));
    ASSERT_TRUE(edcObj.SetCipherKey(key.data(), 32));
    ASSERT_TRUE(wrong.SetCipherKey(otherKey.data(), 32));
    const Bytes noEdc = Encrypt(plainObj, plain);
    const Bytes withEdc = Encrypt(edcObj, plain);
    Bytes out(64);
    uint32_t len;

    // Encrypted lengths must be positive multiples of 16. These lengths are refused as invalid
    // input before any decryption.
    for (uint32_t bad : {0u, 15u, 17u}) {
        len = 64;
        EXPECT_FALSE(plainObj.DecryptData(withEdc.data(), bad, out.data(), len));
        EXPECT_EQ(plainObj.GetLastError(), err::kInvalidInput) << bad;
    }
    // The capacity is compared with the encrypted length, not with the 10-byte result. So 47 bytes
    // of room is refused for a 48-byte buffer.
    len = static_cast<uint32_t>(withEdc.size()) - 1;
    EXPECT_FALSE(plainObj.DecryptData(withEdc.data(), static_cast<uint32_t>(withEdc.size()), out.data(), len));
    EXPECT_EQ(plainObj.GetLastError(), err::kBufferTooSmall);

    // An object that appends EDCs requires them; one that does not accepts both.
    len = 64;
    // The no-EDC buffer ends in a flag byte of 0. An object that appends EDCs reports
    // kDecryptFailed for it rather than kEdcMismatch.
    EXPECT_FALSE(edcObj.DecryptData(noEdc.data(), static_cast<uint32_t>(noEdc.size()), out.data(), len));
    EXPECT_EQ(edcObj.GetLastError(), err::kDecryptFailed);
    // Without EDC of its own, the object reads the flag byte in each buffer and checks a digest
    // only where the flag says one is present.
    for (const Bytes* c : {&noEdc, &withEdc}) {
        len = 64;
        ASSERT_TRUE(plainObj.DecryptData(c->data(), static_cast<uint32_t>(c->size()), out.data(), len));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), plain);
    }

    // A changed byte in the first block breaks the EDC.
    Bytes tampered = withEdc;
    // Byte 3 lies in the block holding the plaintext and pad. The length field and flag byte sit
    // in later blocks and survive intact, so the change shows up as a digest mismatch.
    tampered[3] ^= 0x01;
    len = 64;
    EXPECT_FALSE(plainObj.DecryptData(tampered.data(), static_cast<uint32_t>(tampered.size()), out.data(), len));
    EXPECT_EQ(plainObj.GetLastError(), err::kEdcMismatch);

    // The wrong key shows as a decryption failure or an EDC mismatch.
    for (const Bytes* c : {&noEdc, &withEdc}) {
        len = 64;
        EXPECT_FALSE(wrong.DecryptData(c->data(), static_cast<uint32_t>(c->size()), out.data(), len));
        // Under the wrong key, the flag byte decrypts to garbage, which gives kDecryptFailed, or
        // the digest fails to match, which gives kEdcMismatch. Which one happens depends on the
        // key.
        EXPECT_TRUE(wrong.GetLastError() == err::kDecryptFailed || wrong.GetLastError() == err::kEdcMismatch);
    }

    // A successful EDC check clears an earlier failure.
    len = 64;
    ASSERT_TRUE(plainObj.DecryptData(withEdc.data(), static_cast<uint32_t>(withEdc.size()), out.data(), len));
    // Success resets the last error to 0, so callers can read it only right after a failure.
    EXPECT_EQ(plainObj.GetLastError(), 0u);
}

TEST(EncryptedBuffer, DecryptInPlace) {
    const Bytes key = Key32();
    CryptoModule m(true);
    ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
    const Bytes plain = Pattern(100);
    Bytes buf = Encrypt(m, plain);
    uint32_t len = static_cast<uint32_t>(buf.size());
    // Decryption may write over its own input, and the same variable serves as capacity and
    // result.
    ASSERT_TRUE(m.DecryptData(buf.data(), len, buf.data(), len));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), plain);
}

TEST(TextForm, LengthsAlphabetAndRoundTrip) {
    const Bytes key = Key32();
    struct Case {
        uint32_t n;
        bool edc;
        uint32_t textLen;
        const char* ending;
    };
    // Each text length is four characters per three buffer bytes, rounded up, with no terminator.
    // For example, n = 10 gives a 16-byte buffer and 24 characters, and the lone byte in the last
    // group leaves two ']' pad characters. A 48-byte buffer divides evenly, so it gets no padding.
    const Case cases[] = {{10, false, 24, "]]"}, {10, true, 64, ""}, {0, false, 24, "]]"}, {40, false, 64, ""},
                          {100, false, 152, "]"}};
    for (const auto& c : cases) {
        CryptoModule m(c.edc);
        ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
        const Bytes plain = Pattern(c.n, 5);
        uint32_t len = 0;
        ASSERT_TRUE(m.EncryptText(plain.data(), c.n, nullptr, len));
        ASSERT_EQ(len, c.textLen);
        std::string text(len, '\0');
        ASSERT_TRUE(m.EncryptText(plain.data(), c.n, text.data(), len));
        const std::string ending(c.ending);
        EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
        if (ending.empty()) {
            // When no padding is expected, the last character must be a data character, not ']'.
            EXPECT_NE(text.back(), ']');
        }
        // The text is the encrypted buffer in the file-name-safe Base64 variant.
        EXPECT_EQ(text, FileNameBase64(Encrypt(m, plain)));

        uint32_t need = 0;
        // A null output turns the call into a size query for the decoded length.
        ASSERT_TRUE(m.DecryptText(text.data(), len, nullptr, need));
        Bytes back(need);
        ASSERT_TRUE(m.DecryptText(text.data(), len, back.data(), need));
        back.resize(need);
        EXPECT_EQ(back, plain);
    }
}

TEST(TextForm, DecodingStopsAtPadTerminatorOrHighByteAndRejectsALoneCharacter) {
    const Bytes key = Key32();
    CryptoModule m(false);
    ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
    const Bytes plain = AsBytes("hello");
    uint32_t len = 24;
    std::string text(24, '\0');
    ASSERT_TRUE(m.EncryptText(plain.data(), 5, text.data(), len));
    // Five bytes encrypt to one 16-byte buffer, which takes 22 data characters plus two pad
    // characters.
    ASSERT_EQ(text.substr(22), "]]");

    for (const std::string& tail : {std::string("]garbage"), std::string("\x80xyz"), std::string("\xff"),
                                    std::string(1, '\0') + "ABCD", std::string(" ABCD")}) {
        // The first 22 characters carry all 16 bytes. Each tail starts with a character at which
        // the test expects decoding to stop, so whatever follows it is ignored.
        std::string t = text.substr(0, 22) + tail;
        Bytes out(64);
        uint32_t outLen = 64;
        ASSERT_TRUE(m.DecryptText(t.data(), static_cast<uint32_t>(t.size()), out.data(), outLen)) << tail;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), plain);
    }

    // 21 characters leave a lone final character.
    Bytes out(64);
    uint32_t outLen = 64;
    // The arithmetic: 20 characters decode to 15 bytes, and the 21st carries only 6 bits, which is
    // not enough for a byte.
    EXPECT_FALSE(m.DecryptText(text.data(), 21, out.data(), outLen));
    EXPECT_EQ(m.GetLastError(), err::kInvalidInput);
    // Capacity below the decoded size.
    outLen = 15;
    // The 24 characters decode to 16 bytes, one more than the 15 offered.
    EXPECT_FALSE(m.DecryptText(text.data(), 24, out.data(), outLen));
    EXPECT_EQ(m.GetLastError(), err::kBufferTooSmall);
    // Nothing decodable at all.
    outLen = 64;
    // Only pad characters means zero decoded bytes, and that counts as invalid input, not an empty
    // result.
    EXPECT_FALSE(m.DecryptText("]]]]", 4, out.data(), outLen));
    EXPECT_EQ(m.GetLastError(), err::kInvalidInput);
}

// Raw blocks carry no length, pad or flag, so the input must be a positive multiple of 16 and the
// output is the same size.
TEST(RawBlocks, LengthRules) {
    const Bytes key = Key32();
    CryptoModule m(false);
    ASSERT_TRUE(m.SetCipherKey(key.data(), 32));
    Bytes in = Pattern(48), out(48);
    for (uint32_t bad : {0u, 1u, 17u}) {
        EXPECT_FALSE(m.EncryptRaw(in.data(), bad, out.data()));
        EXPECT_EQ(m.GetLastError(), err::kInvalidInput);
        // Decryption follows the same length rule as encryption.
        EXPECT_FALSE(m.DecryptRaw(in.data(), bad, out.data()));
    }
    ASSERT_TRUE(m.EncryptRaw(in.data(), 48, out.data()));
    Bytes back(48);
    ASSERT_TRUE(m.DecryptRaw(out.data(), 48, back.data()));
    EXPECT_EQ(back, in);
}

TEST(WrappedKey, ExportAndImportUnderAWrapper) {
    const Bytes key = Key32(), wrapKey = Key32(0xA0);
    CryptoModule user(false), wrapper(false), wrapperEdc(true);
    ASSERT_TRUE(user.SetCipherKey(key.data(), 32));
    ASSERT_TRUE(wrapper.SetCipherKey(wrapKey.data(), 32));
    ASSERT_TRUE(wrapperEdc.SetCipherKey(wrapKey.data(), 32));

    uint8_t raw[32];
    uint32_t len = sizeof raw;
    // In raw form, the 32-byte key comes out under the wrapper's key at exactly 32 bytes. The
    // import below reverses it with the same wrapper.
    ASSERT_TRUE(user.GetCipherKey(raw, len, wrapper, true));
    EXPECT_EQ(len, 32u);
    CryptoModule imported(false);
    ASSERT_TRUE(imported.SetCipherKey(raw, wrapper));
    const Bytes plain = AsBytes("moves with its key");
    EXPECT_EQ(Encrypt(imported, plain), Encrypt(user, plain));

    len = 0;
    ASSERT_TRUE(user.GetCipherKey(nullptr, len, wrapper, false));
    // In non-raw form, the key is exported as an ordinary encrypted buffer under the wrapper. That
    // is 32 + 5 = 37 bytes, which rounds to 48, or 32 + 25 = 57 bytes with the wrapper's EDC,
    // which rounds to 64.
    EXPECT_EQ(len, 48u);
    ASSERT_TRUE(user.GetCipherKey(nullptr, len, wrapperEdc, false));
    EXPECT_EQ(len, 64u);
    Bytes wrapped(64);
    ASSERT_TRUE(user.GetCipherKey(wrapped.data(), len, wrapperEdc, false));
    uint32_t plainLen = 64;
    // Decrypting in place with the EDC wrapper yields the bare key. This confirms that the non-raw
    // export is exactly the wrapper's encrypted buffer.
    ASSERT_TRUE(wrapperEdc.DecryptData(wrapped.data(), len, wrapped.data(), plainLen));
    EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + plainLen), key);

    // Too small for the raw form: refused, not overrun.
    uint8_t small[16];
    len = sizeof small;
    // The raw form always needs 32 bytes, so a 16-byte buffer must be refused before anything is
    // written.
    EXPECT_FALSE(user.GetCipherKey(small, len, wrapper, true));
    EXPECT_EQ(user.GetLastError(), err::kBufferTooSmall);

    // A wrapper without a key passes its failure on.
    CryptoModule empty(false);
    len = 32;
    // The wrapper's own kKeyNotSet is copied into the last error of the object being exported or
    // imported.
    EXPECT_FALSE(user.GetCipherKey(raw, len, empty, true));
    EXPECT_EQ(user.GetLastError(), err::kKeyNotSet);
    EXPECT_FALSE(imported.SetCipherKey(raw, empty));
    EXPECT_EQ(imported.GetLastError(), err::kKeyNotSet);
}

TEST(RandomKey, FreshKeysDiffer) {
    CryptoModule a(false), b(false);
    ASSERT_TRUE(a.CreateRandomKey());
    ASSERT_TRUE(b.CreateRandomKey());
    const Bytes plain(16, 0);
    // Two fresh keys must encrypt the same zero block differently.
    EXPECT_NE(Encrypt(a, plain), Encrypt(b, plain));
}

} // namespace
