// A key server's user records. Client values are decrypted with the client's
// module and stored encrypted under the module master key; user keys are built
// from the stored factors only for the moment they are needed. Every call
// works on a copy of the record and writes it back only when it succeeded, so
// a failure never leaves a half-updated record.

#include "qel/TarnbeckUserRecord.h"

#include "Internal.h"
#include "MasterKey.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qel/PRNG.h"
#include "qelcrypt.h"

#include <algorithm>
#include <cstring>

namespace qel {

namespace {

using Record = TarnbeckUserRecord;

// Upper bound on a decrypted client value; DecryptClientText decrypts first and then rejects
// anything longer with kBufferTooSmall.
constexpr uint32_t kMaxClientValue = 256;
// Factor bits in slot order. Unpack, BuildUserKeyMaterial and the update's merge all walk the
// three slots by this index, so kFactorBits, kSlotSizes and the packed layout must stay in step.
constexpr uint32_t kFactorBits[3] = {Record::kRandomFactor, Record::kSecondFactor, Record::kThirdFactor};
// The random factor's slot takes 32 bytes and the second and third take 20 each, so material under
// all three flags packs to 72 bytes.
constexpr uint32_t kSlotSizes[3] = {32, 20, 20};
// Only the first 20 bytes of a slot enter key derivation, which skips the last 12 bytes of the
// 32-byte random slot.
constexpr uint32_t kSlotSignificant = 20;
constexpr uint32_t kMaxSlots = 32 + 20 + 20;
// Key material shorter than this cannot be completed to 32 bytes by the 20
// bytes of UA that an authenticator adds.
constexpr uint32_t kMinAuthMaterial = 12;

// A plaintext value: wiped when it goes.
struct Value {
    // Allocated with at least one byte, so an empty value still owns a buffer.
    SecureBuffer bytes;
    uint32_t length = 0;
    // Tells a supplied value, which may be empty, from an absent one; StoreOptionalField writes
    // only given values.
    bool given = false;

    // An empty value points at a static zero byte, so callers never pass a null pointer even with
    // length 0.
    const uint8_t* data() const {
        static const uint8_t empty = 0;
        return length ? bytes.data() : &empty;
    }
    // On allocation failure returns false and leaves length and given as they were.
    bool Assign(const uint8_t* p, uint32_t n) {
        bytes = SecureBuffer(n ? n : 1);
        if (!bytes.ok()) return false;
        if (n) std::memcpy(bytes.data(), p, n);
        length = n;
        given = true;
        return true;
    }
};

// A temporary key object holding a copy of the module master key.
void MakeMasterCopy(CryptoModule& copy, bool appendEdc) {
    // Record fields and wrapped keys pass false; only EncryptDBPassword and DecryptDBPassword pass
    // true.
    copy = ModuleMasterKey();
    copy.SetAppendEDC(appendEdc);
}

// Reads the first four bytes, most significant first: 00 00 01 02 gives 258. Callers check for at
// least four bytes before calling.
uint32_t BigEndian32(const Value& v) {
    const uint8_t* p = v.data();
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Decrypts a client's text; an empty text leaves the value not given.
uint32_t DecryptClientText(CryptoModule& client, const char* text, uint32_t textLen, Value& out) {
    out = Value();
    if (textLen == 0) return 0;
    uint32_t room = 0;
    // The first call only asks for the size needed in room. Its result is ignored, and a zero room
    // still gets a one-byte buffer.
    client.DecryptText(text, textLen, nullptr, room);
    out.bytes = SecureBuffer(room ? room : 1);
    if (!out.bytes.ok()) return err::kOutOfMemory;
    // len goes in as the buffer size and comes back as the decrypted length.
    uint32_t len = static_cast<uint32_t>(out.bytes.size());
    if (!client.DecryptText(text, textLen, out.bytes.data(), len)) return client.GetLastError();
    // The length limit is checked after decryption, so an over-long value fails even though it
    // decrypted.
    if (len > kMaxClientValue) return err::kBufferTooSmall;
    out.length = len;
    out.given = true;
    return 0;
}

// Encrypts a value under the master key (without EDC) into a field of the
// record; a value that does not fit fails with 0x20000001.
uint32_t StoreField(const Value& v, uint8_t* field, uint32_t room, uint32_t& fieldLength) {
    CryptoModule master(false);
    MakeMasterCopy(master, false);
    // Ciphertext goes to a 192-byte stack buffer first. len starts at room, which caps the output
    // at the field's size (64, 96 or 192 bytes here).
    uint8_t buffer[192];
    uint32_t len = room;
    if (!master.EncryptData(v.data(), v.length, buffer, len)) return master.GetLastError();
    // Zeroing the whole field first leaves no bytes of a longer former value behind the new
    // ciphertext.
    std::memset(field, 0, room);
    std::memcpy(field, buffer, len);
    fieldLength = len;
    return 0;
}

// A field that may be absent: given values are stored, others leave length 0.
uint32_t StoreOptionalField(const Value& v, uint8_t* field, uint32_t room, uint32_t& fieldLength) {
    if (v.given) return StoreField(v, field, room, fieldLength);
    std::memset(field, 0, room);
    fieldLength = 0;
    return 0;
}

// Decrypts a field of the record; an empty field gives a value not given.
uint32_t LoadField(const uint8_t* field, uint32_t fieldLength, uint32_t room, Value& out) {
    out = Value();
    if (fieldLength == 0) return 0;
    // A stored length above the field's capacity marks an inconsistent record and is rejected
    // before any decryption.
    if (fieldLength > room) return err::kInvalidInput;
    CryptoModule master(false);
    MakeMasterCopy(master, false);
    // The plaintext buffer is as long as the ciphertext; DecryptData shortens len to the plaintext
    // length.
    out.bytes = SecureBuffer(fieldLength);
    if (!out.bytes.ok()) return err::kOutOfMemory;
    uint32_t len = fieldLength;
    if (!master.DecryptData(field, fieldLength, out.bytes.data(), len)) return master.GetLastError();
    out.length = len;
    out.given = true;
    return 0;
}

// Where each factor slot lies in packed key material of the given flags;
// null for a slot the flags leave out or the material is too short to hold.
struct Slots {
    const uint8_t* at[3] = {nullptr, nullptr, nullptr};
};
// Offsets advance only past slots whose flag is set. With the random and third flags, random lies
// at 0 and third at 32, so 40 bytes of material leave the third slot null while 52 bytes give
// both.
Slots Unpack(const Value& material, uint32_t flags) {
    Slots slots;
    uint32_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        if (!(flags & kFactorBits[i])) continue;
        if (offset + kSlotSizes[i] <= material.length) slots.at[i] = material.data() + offset;
        offset += kSlotSizes[i];
    }
    return slots;
}

// The key material of a factor selection, before any completion to 32 bytes.
uint32_t BuildUserKeyMaterial(const Record& record, uint32_t factors, Value& out) {
    // Two selections are matched by equality and bypass the factor flags. Password alone returns
    // the decrypted password, and K5 derives 20 bytes from the stored name and password.
    if (factors == Record::kSelectPassword) return LoadField(record.password, record.passwordLength, 64, out);
    if (factors == Record::kSelectK5) {
        Value user, pass;
        if (uint32_t rc = LoadField(record.userName, record.userNameLength, 64, user)) return rc;
        if (uint32_t rc = LoadField(record.password, record.passwordLength, 64, pass)) return rc;
        uint8_t k5[20];
        uint32_t rc = _MakeK5(user.data(), user.length, pass.data(), pass.length, k5);
        if (rc == 0 && !out.Assign(k5, sizeof k5)) rc = err::kOutOfMemory;
        Wipe(k5, sizeof k5);
        return rc;
    }
    // Any requested bit the record lacks is refused, so a caller cannot ask for a factor that was
    // never registered.
    if (factors & ~record.factorFlags) return err::kInvalidRequest;
    Value material;
    if (uint32_t rc = LoadField(record.keyMaterial, record.keyMaterialLength, 192, material)) return rc;
    const Slots slots = Unpack(material, record.factorFlags);
    // The random factor alone is used directly as its 20 significant bytes, without the generator.
    if (factors == Record::kRandomFactor) {
        if (!slots.at[0]) return err::kInvalidRequest;
        return out.Assign(slots.at[0], kSlotSignificant) ? 0 : err::kOutOfMemory;
    }
    // Other selections join the 20 significant bytes of each chosen slot in slot order; second
    // plus third gives a 40-byte seed. The generator's first 20 bytes become the key material.
    uint8_t seed[3 * kSlotSignificant];
    uint32_t seedLen = 0;
    for (int i = 0; i < 3; ++i) {
        if (!(factors & kFactorBits[i]) || !(record.factorFlags & kFactorBits[i])) continue;
        if (!slots.at[i]) return err::kInvalidRequest;
        std::memcpy(seed + seedLen, slots.at[i], kSlotSignificant);
        seedLen += kSlotSignificant;
    }
    // A selection naming none of the three factor bits leaves the seed empty and is refused.
    if (seedLen == 0) return err::kInvalidRequest;
    uint8_t key[20];
    FirstGeneratorOutput(seed, seedLen, key);
    Wipe(seed, sizeof seed);
    const bool ok = out.Assign(key, sizeof key);
    Wipe(key, sizeof key);
    return ok ? 0 : err::kOutOfMemory;
}

// Key material completed with the first bytes of `extra` to 32 bytes in all.
uint32_t Complete(const Value& material, const uint8_t* extra, uint32_t extraLen, Value& out) {
    // Adds bytes of extra only up to 32 in total: 20 bytes of material with 32 extra adds 12. With
    // no extra, or with material of 32 bytes or more, the material is copied unchanged.
    const uint32_t add = material.length < 32 ? std::min(32 - material.length, extraLen) : 0;
    // One spare byte keeps the allocation non-zero when both inputs are empty.
    out.bytes = SecureBuffer(material.length + add + 1);
    if (!out.bytes.ok()) return err::kOutOfMemory;
    if (material.length) std::memcpy(out.bytes.data(), material.data(), material.length);
    if (add) std::memcpy(out.bytes.data() + material.length, extra, add);
    out.length = material.length + add;
    out.given = true;
    return 0;
}

uint32_t SetKey(CryptoModule& target, const Value& key) {
    return target.SetCipherKey(key.data(), key.length) ? 0 : target.GetLastError();
}

// U5 is derived from the plaintext name and password and copied as is into its 20-byte field,
// which is zeroed first.
uint32_t MakeU5(const Value& user, const Value& pass, Record& next) {
    uint8_t u5[20];
    if (uint32_t rc = _MakeU5(user.data(), user.length, pass.data(), pass.length, u5)) return rc;
    std::memset(next.u5, 0, sizeof next.u5);
    std::memcpy(next.u5, u5, sizeof u5);
    next.u5Length = sizeof u5;
    return 0;
}

// Wipes the whole field capacity, not just the used length.
void ClearField(uint8_t* field, uint32_t room, uint32_t& fieldLength) {
    Wipe(field, room);
    fieldLength = 0;
}

// The factor flags a client sends: 4 bytes, big-endian; 2 when not given.
uint32_t ReadFlags(const Value& flags, uint32_t& out) {
    if (!flags.given) {
        out = Record::kNoFactors;
        return 0;
    }
    // Fewer than four bytes are refused; beyond four, only the first four are read.
    if (flags.length < 4) return err::kInvalidRequest;
    out = BigEndian32(flags);
    return 0;
}

struct ClientValues {
    Value user, pass, email, flags, material;
};

// Decrypts in a fixed order and stops at the first failure, leaving later values empty. The EDC
// setting stays on the caller's module after return.
uint32_t DecryptAll(CryptoModule& client, const char* userName, uint32_t userNameLen, const char* password,
                    uint32_t passwordLen, const char* email, uint32_t emailLen, const char* flags, uint32_t flagsLen,
                    const char* keyMaterial, uint32_t keyMaterialLen, ClientValues& v) {
    // Client values always carry an EDC; requiring it rejects altered texts.
    client.SetAppendEDC(true);
    if (uint32_t rc = DecryptClientText(client, userName, userNameLen, v.user)) return rc;
    if (uint32_t rc = DecryptClientText(client, password, passwordLen, v.pass)) return rc;
    if (uint32_t rc = DecryptClientText(client, email, emailLen, v.email)) return rc;
    if (uint32_t rc = DecryptClientText(client, flags, flagsLen, v.flags)) return rc;
    return DecryptClientText(client, keyMaterial, keyMaterialLen, v.material);
}

// With no acting user the check passes; otherwise the actor needs at least the manager level.
bool MayManage(const Record* acting) {
    return !acting || acting->securityLevel >= Record::kManagerLevel;
}

} // namespace

uint32_t OnUserRegistration(CryptoModule& clientModule, const TarnbeckUserRecord* actingUser, const char* userName,
                            uint32_t userNameLen, const char* password, uint32_t passwordLen, const char* email,
                            uint32_t emailLen, const char* flags, uint32_t flagsLen, const char* keyMaterial,
                            uint32_t keyMaterialLen, TarnbeckUserRecord& record) {
    record.securityLevel = 1;
    if (!MayManage(actingUser)) return err::kInsufficientLevel;
    ClientValues v;
    if (uint32_t rc = DecryptAll(clientModule, userName, userNameLen, password, passwordLen, email, emailLen, flags,
                                 flagsLen, keyMaterial, keyMaterialLen, v))
        return rc;
    // Registration needs both name and password; the other values may be absent.
    if (!v.user.given || !v.pass.given) return err::kInvalidRequest;

    Record next = record;
    // Flags are read into the copy, not the record, so a later failure discards them.
    if (uint32_t rc = ReadFlags(v.flags, next.factorFlags)) return rc;
    if (uint32_t rc = MakeU5(v.user, v.pass, next)) return rc;
    if (uint32_t rc = StoreField(v.user, next.userName, 64, next.userNameLength)) return rc;
    if (uint32_t rc = StoreField(v.pass, next.password, 64, next.passwordLength)) return rc;
    if (uint32_t rc = StoreOptionalField(v.email, next.emailAddress, 96, next.emailAddressLength)) return rc;

    Value material;
    // When the client's flags include the random factor, its material is taken as sent, and Unpack
    // then expects the random slot at its start.
    if (next.factorFlags & Record::kRandomFactor) {
        if (v.material.given && !material.Assign(v.material.data(), v.material.length)) return err::kOutOfMemory;
    } else {
        // A random factor of 20 bytes and 12 zero bytes goes first.
        uint8_t slot[32] = {};
        PRNG g;
        if (!g.SetGeneratorSeed(nullptr, 0) || !g.GetRandomString(slot)) return g.GetLastError();
        // The generated slot goes first, so Unpack finds it at offset 0 and the client's slots
        // follow from offset 32. The random flag is added afterwards, so the flags match this
        // layout.
        SecureBuffer joined(sizeof slot + v.material.length);
        if (!joined.ok()) return err::kOutOfMemory;
        std::memcpy(joined.data(), slot, sizeof slot);
        Wipe(slot, sizeof slot);
        if (v.material.length) std::memcpy(joined.data() + 32, v.material.data(), v.material.length);
        if (!material.Assign(joined.data(), static_cast<uint32_t>(joined.size()))) return err::kOutOfMemory;
        next.factorFlags |= Record::kRandomFactor;
    }
    // Empty client material under the random flag is stored as absent, with length 0.
    if (material.length == 0) material.given = false;
    if (uint32_t rc = StoreOptionalField(material, next.keyMaterial, 192, next.keyMaterialLength)) return rc;
    next.securityLevel = 1;
    // The caller's record is replaced only here, after every step succeeded.
    record = next;
    return 0;
}

uint32_t OnUpdateUserRegistration(CryptoModule& clientModule, const TarnbeckUserRecord* actingUser,
                                  const char* userName, uint32_t userNameLen, const char* password,
                                  uint32_t passwordLen, const char* email, uint32_t emailLen, const char* flags,
                                  uint32_t flagsLen, const char* keyMaterial, uint32_t keyMaterialLen,
                                  TarnbeckUserRecord& record) {
    if (!MayManage(actingUser)) return err::kInsufficientLevel;
    ClientValues v;
    if (uint32_t rc = DecryptAll(clientModule, userName, userNameLen, password, passwordLen, email, emailLen, flags,
                                 flagsLen, keyMaterial, keyMaterialLen, v))
        return rc;

    // The update rewrites the record from what it gives.
    Record next = record;
    // A new name or password rebuilds U5 and rewrites both fields. Giving neither wipes U5, name
    // and password from the record.
    if (v.user.given || v.pass.given) {
        Value storedUser, storedPass;
        // A name or password given alone keeps the other one from the record.
        Value& user = v.user.given ? v.user : storedUser;
        Value& pass = v.pass.given ? v.pass : storedPass;
        // The missing counterpart is decrypted from the old record, so U5 is derived from the full
        // current pair.
        if (!v.user.given)
            if (uint32_t rc = LoadField(record.userName, record.userNameLength, 64, storedUser)) return rc;
        if (!v.pass.given)
            if (uint32_t rc = LoadField(record.password, record.passwordLength, 64, storedPass)) return rc;
        if (uint32_t rc = MakeU5(user, pass, next)) return rc;
        if (uint32_t rc = StoreField(user, next.userName, 64, next.userNameLength)) return rc;
        if (uint32_t rc = StoreField(pass, next.password, 64, next.passwordLength)) return rc;
    } else {
        ClearField(next.u5, sizeof next.u5, next.u5Length);
        ClearField(next.userName, sizeof next.userName, next.userNameLength);
        ClearField(next.password, sizeof next.password, next.passwordLength);
    }
    // An email not given clears the stored one, since the update rewrites the record from its
    // input.
    if (uint32_t rc = StoreOptionalField(v.email, next.emailAddress, 96, next.emailAddressLength)) return rc;

    // For each bit in the union of old and new flags, the new slot wins when the new flags name
    // it; otherwise the old one is kept. For example, old random plus second and new third with 20
    // bytes pack 32 + 20 + 20 = 72 bytes under all three flags.
    if (v.material.given) {
        uint32_t newFlags = 0;
        // Flags left out are read as kNoFactors, which is then merged into the combined flags.
        if (uint32_t rc = ReadFlags(v.flags, newFlags)) return rc;
        Value old;
        if (uint32_t rc = LoadField(record.keyMaterial, record.keyMaterialLength, 192, old)) return rc;
        const Slots oldSlots = Unpack(old, record.factorFlags);
        const Slots newSlots = Unpack(v.material, newFlags);
        const uint32_t combined = record.factorFlags | newFlags;
        uint8_t packed[kMaxSlots];
        uint32_t packedLen = 0;
        for (int i = 0; i < 3; ++i) {
            if (!(combined & kFactorBits[i])) continue;
            const uint8_t* slot = (newFlags & kFactorBits[i]) ? newSlots.at[i] : oldSlots.at[i];
            // A factor named by the flags but held by neither side.
            if (!slot) {
                Wipe(packed, sizeof packed);
                return err::kInvalidRequest;
            }
            // Whole slots are copied, so a random slot keeps all 32 bytes, including the part not
            // used for keys.
            std::memcpy(packed + packedLen, slot, kSlotSizes[i]);
            packedLen += kSlotSizes[i];
        }
        Value material;
        // Nothing packed means no material, which is stored as an empty field.
        if (packedLen && !material.Assign(packed, packedLen)) return err::kOutOfMemory;
        Wipe(packed, sizeof packed);
        if (uint32_t rc = StoreOptionalField(material, next.keyMaterial, 192, next.keyMaterialLength)) return rc;
        next.factorFlags = combined;
    } else {
        // Without new material the stored material is wiped, but factorFlags keeps its old value.
        ClearField(next.keyMaterial, sizeof next.keyMaterial, next.keyMaterialLength);
    }
    record = next;
    return 0;
}

uint32_t OnSetUserSecurityLevel(CryptoModule& clientModule, const TarnbeckUserRecord* actingUser, const char* firstText,
                                uint32_t firstTextLen, const char* levelText, uint32_t levelTextLen,
                                TarnbeckUserRecord& target) {
    // Changing a level always takes a manager.
    if (!actingUser || actingUser->securityLevel < Record::kManagerLevel) return err::kInsufficientLevel;
    clientModule.SetAppendEDC(true);
    Value first, level;
    if (uint32_t rc = DecryptClientText(clientModule, firstText, firstTextLen, first)) return rc;
    if (uint32_t rc = DecryptClientText(clientModule, levelText, levelTextLen, level)) return rc;
    // The level must be at least four bytes long and is read big-endian from the first four.
    if (!level.given || level.length < 4) return err::kInvalidRequest;
    const uint32_t newLevel = BigEndian32(level);
    // A manager can grant up to its own level but not above; an actor at 5 asking for 6 is
    // refused.
    if (newLevel > actingUser->securityLevel) return err::kInsufficientLevel;
    Record next = target;
    // The first text goes to the email field; when it is empty the stored email is cleared.
    if (uint32_t rc = StoreOptionalField(first, next.emailAddress, 96, next.emailAddressLength)) return rc;
    next.securityLevel = newLevel;
    target = next;
    return 0;
}

uint32_t GetUsername(CryptoModule& clientModule, const char* userName, uint32_t userNameLen,
                     TarnbeckUserRecord& record) {
    clientModule.SetAppendEDC(true);
    Value v;
    // Empty text is refused here, because DecryptClientText would otherwise succeed with nothing
    // given.
    if (userNameLen == 0) return err::kInvalidInput;
    if (uint32_t rc = DecryptClientText(clientModule, userName, userNameLen, v)) return rc;
    Record next = record;
    if (uint32_t rc = StoreField(v, next.userName, 64, next.userNameLength)) return rc;
    record = next;
    return 0;
}

uint32_t GetEmailAddress(CryptoModule& clientModule, const char* email, uint32_t emailLen, TarnbeckUserRecord& record) {
    clientModule.SetAppendEDC(true);
    Value v;
    if (emailLen == 0) return err::kInvalidInput;
    if (uint32_t rc = DecryptClientText(clientModule, email, emailLen, v)) return rc;
    Record next = record;
    if (uint32_t rc = StoreField(v, next.emailAddress, 96, next.emailAddressLength)) return rc;
    record = next;
    return 0;
}

uint32_t GetEmailAddress(uint8_t* out, uint32_t& outLen, const TarnbeckUserRecord& record) {
    // A stored length above the field's capacity is refused before decrypting into the caller's
    // buffer.
    if (record.emailAddressLength > sizeof record.emailAddress) return err::kInvalidInput;
    return DecryptField(record.emailAddress, record.emailAddressLength, out, outLen);
}

uint32_t ConstructUserKey(const TarnbeckUserRecord& record, uint32_t factors, CryptoModule& target,
                          const uint8_t* extra, bool raw) {
    // extraBytes holds the 32 completion bytes. With raw set they are first decrypted with the
    // stored password as the cipher key; otherwise they are used as given.
    uint8_t extraBytes[32];
    if (extra) std::memcpy(extraBytes, extra, sizeof extraBytes);
    if (extra && raw) {
        Value pass;
        if (uint32_t rc = LoadField(record.password, record.passwordLength, 64, pass)) return rc;
        CryptoModule unwrap(false);
        if (!unwrap.SetCipherKey(pass.data(), pass.length) || !unwrap.DecryptRaw(extra, 32, extraBytes)) {
            Wipe(extraBytes, sizeof extraBytes);
            return unwrap.GetLastError();
        }
    }
    Value material, key;
    uint32_t rc = BuildUserKeyMaterial(record, factors, material);
    // Without extra, the material alone becomes the key, at whatever length it has.
    if (rc == 0) rc = extra ? Complete(material, extraBytes, 32, key) : Complete(material, nullptr, 0, key);
    Wipe(extraBytes, sizeof extraBytes);
    // target receives the key only when building and completing both succeeded.
    return rc ? rc : SetKey(target, key);
}

// Builds a 32-byte key from the factor material completed with the 20-byte UA derived from the
// stored name. The user is accepted only if that key decrypts the 32-byte authenticator; the
// plaintext itself is discarded.
uint32_t AuthenticateUser(const uint8_t authenticator[32], const TarnbeckUserRecord& record, uint32_t factors) {
    Value user, material, key;
    if (uint32_t rc = LoadField(record.userName, record.userNameLength, 64, user)) return rc;
    uint8_t ua[20];
    if (uint32_t rc = _MakeUA(user.data(), user.length, ua)) return rc;
    uint32_t rc = BuildUserKeyMaterial(record, factors, material);
    // For example, 20 bytes of factor material take the first 12 bytes of UA to reach 32.
    if (rc == 0 && material.length < kMinAuthMaterial) rc = err::kInvalidRequest;
    if (rc == 0) rc = Complete(material, ua, sizeof ua, key);
    Wipe(ua, sizeof ua);
    if (rc) return rc;
    CryptoModule check(true);
    if ((rc = SetKey(check, key))) return rc;
    uint8_t plain[32];
    uint32_t len = sizeof plain;
    const bool ok = check.DecryptData(authenticator, 32, plain, len);
    Wipe(plain, sizeof plain);
    return ok ? 0 : check.GetLastError();
}

// A random session key is returned in out as 32 bytes, wrapped under the password-only user key.
uint32_t CreateSessionKey(const TarnbeckUserRecord& record, uint8_t out[32]) {
    CryptoModule user(false), session(false);
    if (uint32_t rc = ConstructUserKey(record, Record::kSelectPassword, user, nullptr, false)) return rc;
    if (!session.CreateRandomKey()) return session.GetLastError();
    uint32_t len = 32;
    return session.GetCipherKey(out, len, user, true) ? 0 : session.GetLastError();
}

// The factor material itself keys a 20-byte HMAC over data, without completion to 32 bytes.
uint32_t CreateIntegrityCode(const TarnbeckUserRecord& record, uint32_t factors, const uint8_t* data, uint32_t len,
                             uint8_t out[20]) {
    Value material;
    if (uint32_t rc = BuildUserKeyMaterial(record, factors, material)) return rc;
    return _CreateHMAC(material.data(), material.length, data, len, out, 20);
}

// A random application key is returned wrapped under the module master key.
uint32_t CreateApplicationKey(uint8_t out[32]) {
    CryptoModule master(false), application(false);
    MakeMasterCopy(master, false);
    if (!application.CreateRandomKey()) return application.GetLastError();
    uint32_t len = 32;
    return application.GetCipherKey(out, len, master, true) ? 0 : application.GetLastError();
}

// Unwraps a key made by CreateApplicationKey with the master key and installs it in target.
uint32_t GetApplicationKey(const uint8_t wrapped[32], CryptoModule& target) {
    CryptoModule master(false);
    MakeMasterCopy(master, false);
    return target.SetCipherKey(wrapped, master) ? 0 : target.GetLastError();
}

// Encrypts a caller's buffer under the master key without EDC, the same form StoreField writes
// into record fields.
uint32_t EncryptField(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t& outLen) {
    CryptoModule master(false);
    MakeMasterCopy(master, false);
    return master.EncryptData(in, len, out, outLen) ? 0 : master.GetLastError();
}

uint32_t DecryptField(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t& outLen) {
    CryptoModule master(false);
    MakeMasterCopy(master, false);
    return master.DecryptData(in, len, out, outLen) ? 0 : master.GetLastError();
}

// Database passwords use the master key with EDC and come out as text, unlike record fields.
uint32_t EncryptDBPassword(const uint8_t* in, uint32_t len, char* out, uint32_t& outLen) {
    CryptoModule master(true);
    MakeMasterCopy(master, true);
    return master.EncryptText(in, len, out, outLen) ? 0 : master.GetLastError();
}

uint32_t DecryptDBPassword(const char* in, uint32_t len, uint8_t* out, uint32_t& outLen) {
    CryptoModule master(true);
    MakeMasterCopy(master, true);
    return master.DecryptText(in, len, out, outLen) ? 0 : master.GetLastError();
}

} // namespace qel
