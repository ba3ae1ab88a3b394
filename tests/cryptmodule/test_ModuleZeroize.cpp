// ZeroizeModule disables the module HMAC key for the rest of the process, so
// it has a process of its own.

#include "TestUtil.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qelcrypt.h"

TEST(ModuleZeroize, HmacAndHotpFailForTheRestOfTheProcess) {
    const Bytes data = AsBytes("abc"), key = AsBytes("Jefe");
    uint8_t a[20], b[20];
    ASSERT_EQ(_CreateHMAC(nullptr, 0, data.data(), 3, a, 20), 0u);
    ASSERT_EQ(_CreateHMAC(nullptr, 0, data.data(), 3, b, 20), 0u);
    EXPECT_EQ(ToHex(a, 20), ToHex(b, 20));

    const Bytes k = Pattern(32);
    qel::CryptoModule m(false);
    ASSERT_TRUE(m.SetCipherKey(k.data(), 32));
    m.ZeroizeModule();
    EXPECT_TRUE(m.CheckModuleStatus());
    uint32_t len = 16;
    uint8_t out[16];
    EXPECT_FALSE(m.EncryptData(data.data(), 3, out, len));
    EXPECT_EQ(m.GetLastError(), qel::err::kKeyNotSet);

    EXPECT_EQ(_CreateHMAC(nullptr, 0, data.data(), 3, a, 20), qel::err::kKeyNotSet);
    EXPECT_EQ(_CreateHMAC(key.data(), 4, data.data(), 3, a, 20), qel::err::kKeyNotSet) << "even with a caller's key";
    char hotp[10];
    EXPECT_EQ(_OrvGenerateHOTP(key.data(), 4, 0, 6, hotp, sizeof hotp), qel::err::kKeyNotSet);

    // Other objects keep working: only the module key is gone.
    qel::CryptoModule other(false);
    ASSERT_TRUE(other.SetCipherKey(k.data(), 32));
    len = 16;
    EXPECT_TRUE(other.EncryptData(data.data(), 3, out, len));
}
