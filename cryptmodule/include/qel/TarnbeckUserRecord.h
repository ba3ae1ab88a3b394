#pragma once

#include "qel/Export.h"

#include <cstdint>

namespace qel {

class CryptoModule;

// A key server's record of one user. Every sensitive field holds an encrypted
// buffer under the module master key (without EDC); the record itself is
// plain data that the server stores as it likes.
struct TarnbeckUserRecord {
    int32_t recordNumber; // the server's own; never touched here
    uint8_t userName[64];
    uint32_t userNameLength;
    uint8_t u5[64]; // _MakeU5(user name, password), 20 bytes used
    uint32_t u5Length;
    uint8_t password[64];
    uint32_t passwordLength;
    uint32_t factorFlags; // kRandomFactor, kSecondFactor, kThirdFactor
    uint8_t keyMaterial[192];
    uint32_t keyMaterialLength;
    uint8_t emailAddress[96];
    uint32_t emailAddressLength;
    uint32_t securityLevel;

    static constexpr uint32_t kNoFactors = 2;
    static constexpr uint32_t kRandomFactor = 4;
    static constexpr uint32_t kSecondFactor = 8;
    static constexpr uint32_t kThirdFactor = 16;
    // Factor selections that are not factor bits.
    static constexpr uint32_t kSelectPassword = 1;
    static constexpr uint32_t kSelectK5 = 2;
    // Users of this level or above may manage other users.
    static constexpr uint32_t kManagerLevel = 5;
};

// The functions below keep a user's secrets out of the server's hands: values
// from a client arrive as text forms encrypted by the client's module (with
// EDC, at most 256 bytes each once decrypted), are stored encrypted under the
// module master key, and user keys are rebuilt from the stored factors only
// inside the library. Each returns 0 or an error code; all need the module
// master key to be set and must not run while it is being unlocked. An empty
// text (length 0) means the value is not given.

QEL_API uint32_t OnUserRegistration(CryptoModule& clientModule, const TarnbeckUserRecord* actingUser,
                                    const char* userName, uint32_t userNameLen, const char* password,
                                    uint32_t passwordLen, const char* email, uint32_t emailLen, const char* flags,
                                    uint32_t flagsLen, const char* keyMaterial, uint32_t keyMaterialLen,
                                    TarnbeckUserRecord& record);
QEL_API uint32_t OnUpdateUserRegistration(CryptoModule& clientModule, const TarnbeckUserRecord* actingUser,
                                          const char* userName, uint32_t userNameLen, const char* password,
                                          uint32_t passwordLen, const char* email, uint32_t emailLen, const char* flags,
                                          uint32_t flagsLen, const char* keyMaterial, uint32_t keyMaterialLen,
                                          TarnbeckUserRecord& record);
QEL_API uint32_t OnSetUserSecurityLevel(CryptoModule& clientModule, const TarnbeckUserRecord* actingUser,
                                        const char* firstText, uint32_t firstTextLen, const char* levelText,
                                        uint32_t levelTextLen, TarnbeckUserRecord& target);

QEL_API uint32_t GetUsername(CryptoModule& clientModule, const char* userName, uint32_t userNameLen,
                             TarnbeckUserRecord& record);
QEL_API uint32_t GetEmailAddress(CryptoModule& clientModule, const char* email, uint32_t emailLen,
                                 TarnbeckUserRecord& record);
// The stored address in plain form; the output takes the whole encrypted
// buffer's length in capacity.
QEL_API uint32_t GetEmailAddress(uint8_t* out, uint32_t& outLen, const TarnbeckUserRecord& record);

// Sets the user key for the factor selection into `target`. `extra` (32 bytes
// or null) completes short key material to 32 bytes; with `raw` it is first
// decrypted under the user's password.
QEL_API uint32_t ConstructUserKey(const TarnbeckUserRecord& record, uint32_t factors, CryptoModule& target,
                                  const uint8_t* extra, bool raw);
// 0 when the 32-byte authenticator (what _MakeC makes from the user name and
// the key material of the selection) is valid for the record.
QEL_API uint32_t AuthenticateUser(const uint8_t authenticator[32], const TarnbeckUserRecord& record, uint32_t factors);
QEL_API uint32_t CreateSessionKey(const TarnbeckUserRecord& record, uint8_t out[32]);
QEL_API uint32_t CreateIntegrityCode(const TarnbeckUserRecord& record, uint32_t factors, const uint8_t* data,
                                     uint32_t len, uint8_t out[20]);
QEL_API uint32_t CreateApplicationKey(uint8_t out[32]);
QEL_API uint32_t GetApplicationKey(const uint8_t wrapped[32], CryptoModule& target);

QEL_API uint32_t EncryptField(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t& outLen);
QEL_API uint32_t DecryptField(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t& outLen);
QEL_API uint32_t EncryptDBPassword(const uint8_t* in, uint32_t len, char* out, uint32_t& outLen);
QEL_API uint32_t DecryptDBPassword(const char* in, uint32_t len, uint8_t* out, uint32_t& outLen);

} // namespace qel
