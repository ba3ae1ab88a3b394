/*
 * Checks qel::Base64TextEncode and Base64TextDecode against fixed pairs in both directions, their
 * stopping rule on foreign input, and the text form the crypto library gives its encrypted
 * buffers.
 */
#include "core/Base64Text.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>

#include "QtPrinters.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Base64Text, UsesTheFileNameSafeAlphabetAndPad) {
    struct Case {
        QByteArray bytes;
        QByteArray text;
    };
    // "f" is 0x66, whose six-bit groups 25 and 32 give "Zg", and the two missing characters become
    // "]]". The bytes fb ff and fb ef fe reach digits 62 and 63, which show as "[" and ".".
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg]]"}, Case{"fo", "Zm8]"}, Case{"foo", "Zm9v"},
                          Case{QByteArray::fromHex("fbff"), "[.8]"}, Case{QByteArray::fromHex("fbeffe"), "[[.["}}) {
        EXPECT_EQ(qel::Base64TextEncode(c.bytes), c.text);
        EXPECT_EQ(qel::Base64TextDecode(c.text), c.bytes) << c.text.constData();
    }
}

// A "]" in the middle ends the input like any character outside the alphabet, so only the first
// four characters count. A lone fifth character holds six bits, too few for a byte, so that input
// fails with kInvalidInput.
TEST(Base64Text, DecodingStopsAtTheFirstForeignCharacter) {
    EXPECT_EQ(qel::Base64TextDecode("Zm9v]Zm9v"), QByteArray("foo"));
    EXPECT_EQ(qel::Base64TextDecode("Zm9v\x80Zm9v"), QByteArray("foo"));
    EXPECT_EQ(qel::Base64TextDecode("Zm9v=="), QByteArray("foo"));
    uint32_t code = 0;
    EXPECT_FALSE(qel::Base64TextDecode("Zm9vZ", &code).has_value());
    EXPECT_EQ(code, qel::err::kInvalidInput);
}

// The configuration stores blobs in the same text the crypto library writes
// for its encrypted buffers; both must agree byte for byte.
TEST(Base64Text, MatchesTheCryptoLibrarysTextForm) {
    qel::CryptoModule module(true);
    const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(module.SetCipherKey(key, sizeof key));
    // Each length is encrypted once to raw bytes and once to text, with a null first call to size
    // each buffer. The test relies on both calls giving the same ciphertext under the same key.
    for (uint32_t n : {0u, 1u, 10u, 11u, 12u, 33u, 100u}) {
        std::vector<uint8_t> plain(n, 0x5a);
        uint32_t dataLen = 0;
        ASSERT_TRUE(module.EncryptData(plain.data(), n, nullptr, dataLen));
        std::vector<uint8_t> data(dataLen);
        ASSERT_TRUE(module.EncryptData(plain.data(), n, data.data(), dataLen));
        uint32_t textLen = 0;
        ASSERT_TRUE(module.EncryptText(plain.data(), n, nullptr, textLen));
        std::vector<char> text(textLen);
        ASSERT_TRUE(module.EncryptText(plain.data(), n, text.data(), textLen));
        const QByteArray ours = qel::Base64TextEncode(
            QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(dataLen)));
        EXPECT_EQ(ours, QByteArray(text.data(), static_cast<qsizetype>(textLen))) << n;
    }
}

} // namespace
