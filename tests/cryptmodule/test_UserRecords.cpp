// Server user records: what registration and updates store, which user keys
// the factor selections build (recomputed here from their definitions), and
// who may change what.

#include "TestUtil.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qel/MasterKeyFileIO.h"
#include "qel/TarnbeckUserRecord.h"
#include "qelcrypt.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <optional>

namespace {

namespace err = qel::err;
using qel::CryptoModule;
using qel::TarnbeckUserRecord;
using Record = TarnbeckUserRecord;

// Drives the server's user-record functions with requests built like a client's: each value is
// encrypted with EDC by a CryptoModule keyed from a fixed pattern, then registration, update,
// level and field calls decode it into a TarnbeckUserRecord. Stored fields are read back through
// DecryptField under the master key, which SetUpTestSuite creates once before any test, since
// field encryption and database passwords depend on it. Expected user keys are rebuilt here from
// the password, K5, the random slot and G of the other slots. The test compares a key object with
// such material by encrypting a fixed block under both.
uint32_t Len(const Bytes& b) {
    return static_cast<uint32_t>(b.size());
}

// Appends a zero byte after each ASCII character, so "alice" becomes 10 bytes and "a good
// password" 30.
Bytes Utf16(const std::string& ascii) {
    Bytes b;
    for (char c : ascii) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
    }
    return b;
}

// Flags and levels travel as four big-endian bytes; 12 becomes {0, 0, 0, 12}.
Bytes BigEndian(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// G(s): the first generator output of the seed s.
Bytes G(const Bytes& s) {
    // The first digest fills 20 of the 64 zeroed bytes, and the second hash covers all 64,
    // including the 44 zeros.
    uint8_t block[64] = {};
    SHA1(s.data(), s.size(), block);
    Bytes out(20);
    SHA1(block, 64, out.data());
    return out;
}

// Joins the parts in the order given, which is the slot order of the key material.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// An empty field is returned as empty without calling DecryptField; otherwise out shrinks from the
// stored length to the plain length.
Bytes Field(const uint8_t* field, uint32_t len) {
    if (len == 0) return {};
    Bytes plain(len);
    uint32_t out = len;
    EXPECT_EQ(qel::DecryptField(field, len, plain.data(), out), 0u);
    plain.resize(out);
    return plain;
}

// Ciphertext of a fixed block under a key object: equal keys, equal results.
Bytes Fingerprint(CryptoModule& m) {
    const Bytes block(16, 0x5A);
    Bytes out(16);
    EXPECT_TRUE(m.EncryptRaw(block.data(), 16, out.data()));
    return out;
}
// Keys a fresh module with material of any length, so a record's key can be compared with material
// rebuilt in the test.
Bytes FingerprintOf(const Bytes& material) {
    CryptoModule m(false);
    EXPECT_TRUE(m.SetCipherKey(material.data(), Len(material)));
    return Fingerprint(m);
}

class UserRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qel::MasterKeyFileIO io;
        // Runs once for the suite, before any test stores or reads an encrypted field.
        ASSERT_TRUE(io.CreateMasterKey());
    }
    // The same pattern key is used below by noEdc, so only the EDC setting differs between the
    // two.
    void SetUp() override { ASSERT_TRUE(client.SetCipherKey(Pattern(32, 77).data(), 32)); }

    // A value as a client sends it: the text form, encrypted with EDC.
    std::string T(const Bytes& plain) {
        // 600 characters leave room for any value up to the 256-byte limit; len comes back as the
        // text length.
        std::string t(600, '\0');
        uint32_t len = 600;
        EXPECT_TRUE(client.EncryptText(plain.data(), Len(plain), t.data(), len));
        t.resize(len);
        return t;
    }

    // An absent value is sent as an empty string of length 0.
    struct Request {
        std::optional<Bytes> user{}, pass{}, email{}, flags{}, material{};
    };
    // A null acting record means nobody registers the user on another's behalf.
    uint32_t Send(bool update, const Request& r, Record& record, const Record* acting = nullptr) {
        std::string u = r.user ? T(*r.user) : "", p = r.pass ? T(*r.pass) : "", e = r.email ? T(*r.email) : "",
                    f = r.flags ? T(*r.flags) : "", m = r.material ? T(*r.material) : "";
        auto n = [](const std::string& s) { return static_cast<uint32_t>(s.size()); };
        auto fn = update ? qel::OnUpdateUserRegistration : qel::OnUserRegistration;
        return fn(client, acting, u.data(), n(u), p.data(), n(p), e.data(), n(e), f.data(), n(f), m.data(), n(m),
                  record);
    }
    Record Registered(const Request& r) {
        Record rec{};
        EXPECT_EQ(Send(false, r, rec), 0u);
        return rec;
    }
    // A record with only its security level set, used as the acting user.
    static Record Actor(uint32_t level) {
        Record a{};
        a.securityLevel = level;
        return a;
    }

    // Built with true, unlike noEdc below, whose texts the server refuses.
    CryptoModule client{true};
    const Bytes user = Utf16("alice"), pass = Utf16("a good password");
    const Bytes second = Pattern(20, 2), third = Pattern(20, 3);
};

TEST_F(UserRecords, RegistrationWithoutFlagsAddsARandomFactor) {
    const Bytes given = Pattern(20, 5), email = AsBytes("alice@example.org");
    Record rec = Registered({user, pass, email, std::nullopt, given});
    // Without flags the record gets level 1 and flags 6.
    EXPECT_EQ(rec.securityLevel, 1u);
    EXPECT_EQ(rec.factorFlags, 6u);
    EXPECT_EQ(Field(rec.userName, rec.userNameLength), user);
    EXPECT_EQ(Field(rec.password, rec.passwordLength), pass);
    EXPECT_EQ(Field(rec.emailAddress, rec.emailAddressLength), email);
    Bytes u5(20);
    ASSERT_EQ(_MakeU5(user.data(), Len(user), pass.data(), Len(pass), u5.data()), 0u);
    EXPECT_EQ(rec.u5Length, 20u);
    EXPECT_EQ(Bytes(rec.u5, rec.u5 + 20), u5);

    // The stored material is a 32-byte random slot, 20 drawn bytes and then 12 zeros, followed by
    // the given bytes as they were sent.
    const Bytes material = Field(rec.keyMaterial, rec.keyMaterialLength);
    ASSERT_EQ(material.size(), 32u + given.size());
    EXPECT_NE(Bytes(material.begin(), material.begin() + 20), Bytes(20, 0));
    EXPECT_EQ(Bytes(material.begin() + 20, material.begin() + 32), Bytes(12, 0));
    EXPECT_EQ(Bytes(material.begin() + 32, material.end()), given);
    EXPECT_NE(Field(Registered({user, pass}).keyMaterial, 48), Bytes(material.begin(), material.begin() + 32))
        << "each registration draws its own factor";

    // Without material or e-mail only the 32-byte random slot is stored, and the e-mail length
    // stays 0.
    Record bare = Registered({user, pass});
    EXPECT_EQ(bare.factorFlags, 6u);
    EXPECT_EQ(Field(bare.keyMaterial, bare.keyMaterialLength).size(), 32u);
    EXPECT_EQ(bare.emailAddressLength, 0u);
}

TEST_F(UserRecords, RegistrationWithTheRandomFactorStoresTheMaterialAsGiven) {
    // 32 bytes of random slot plus 20 bytes of second slot match the flags 4 | 8 = 12.
    const Bytes slots = Cat({Pattern(32, 1), second});
    Record rec = Registered({user, pass, std::nullopt, BigEndian(12), slots});
    EXPECT_EQ(rec.factorFlags, 12u);
    EXPECT_EQ(Field(rec.keyMaterial, rec.keyMaterialLength), slots);
}

TEST_F(UserRecords, RegistrationRefusals) {
    const Bytes longName = Utf16(std::string(30, 'n')); // 60 bytes: 80 encrypted, room 64
    const struct {
        const char* what;
        Request r;
        uint32_t code;
    } cases[] = {
        {"no password", {user, std::nullopt}, err::kInvalidRequest},
        {"no user name", {std::nullopt, pass}, err::kInvalidRequest},
        {"user name over its field", {longName, pass}, err::kBufferTooSmall},
        {"credentials under 16 bytes", {Utf16("al"), Utf16("pw")}, err::kInvalidKeyComponent},
        {"e-mail over its field", {user, pass, Bytes(92, 'e')}, err::kBufferTooSmall},
        {"flags of 3 bytes", {user, pass, std::nullopt, Bytes{0, 0, 12}}, err::kInvalidRequest},
        {"value over 256 bytes", {user, pass, Bytes(257, 'e')}, err::kBufferTooSmall},
    };
    for (const auto& c : cases) {
        Record rec{};
        rec.recordNumber = 17;
        EXPECT_EQ(Send(false, c.r, rec), c.code) << c.what;
        EXPECT_EQ(rec.userNameLength, 0u) << c.what << ": nothing stored";
        EXPECT_EQ(rec.recordNumber, 17) << c.what;
    }

    // A text that is not the client's, or not with EDC.
    Record rec{};
    std::string u = T(user), p = T(pass);
    // Changing one character of the password text must be caught by either the EDC check or
    // decryption.
    p[3] = p[3] == 'A' ? 'B' : 'A';
    uint32_t rc = qel::OnUserRegistration(client, nullptr, u.data(), Len(AsBytes(u)), p.data(), Len(AsBytes(p)),
                                          nullptr, 0, nullptr, 0, nullptr, 0, rec);
    EXPECT_TRUE(rc == err::kEdcMismatch || rc == err::kDecryptFailed) << rc;
    CryptoModule noEdc(false);
    ASSERT_TRUE(noEdc.SetCipherKey(Pattern(32, 77).data(), 32));
    std::string plainText(100, '\0');
    uint32_t len = 100;
    // Same key without EDC: the server refuses the text with kDecryptFailed.
    ASSERT_TRUE(noEdc.EncryptText(pass.data(), Len(pass), plainText.data(), len));
    EXPECT_EQ(qel::OnUserRegistration(client, nullptr, u.data(), Len(AsBytes(u)), plainText.data(), len, nullptr, 0,
                                      nullptr, 0, nullptr, 0, rec),
              err::kDecryptFailed);
}

TEST_F(UserRecords, OnlyManagersRegisterOthers) {
    for (uint32_t level : {1u, 4u, 5u, 9u}) {
        Record rec{};
        rec.securityLevel = 42;
        const Record acting = Actor(level);
        // Only levels 5 and above may register another user.
        EXPECT_EQ(Send(false, {user, pass}, rec, &acting), level >= 5 ? 0u : err::kInsufficientLevel) << level;
        // In every case, refused or not, the record's level is reset from 42 to 1.
        EXPECT_EQ(rec.securityLevel, 1u) << level;
        EXPECT_EQ(rec.userNameLength != 0, level >= 5) << level;
    }
}

TEST_F(UserRecords, AuthenticatorsFromMakeCAreAcceptedUnchangedOnly) {
    // Flags 4 | 8 with a 32-byte random slot and a second slot, so five selections can be
    // authenticated.
    Record rec = Registered({user, pass, std::nullopt, BigEndian(4 | 8), Cat({Pattern(32, 1), second})});
    Bytes k5(20);
    ASSERT_EQ(_MakeK5(user.data(), Len(user), pass.data(), Len(pass), k5.data()), 0u);
    const struct {
        uint32_t factors;
        Bytes material;
    } cases[] = {
        {1, pass}, {2, k5}, {4, Pattern(20, 1)}, {8, G(second)}, {12, G(Cat({Pattern(20, 1), second}))},
    };
    for (const auto& c : cases) {
        Bytes a(32);
        // The authenticator is built with _MakeC over the user name and the selection's material,
        // the same as in FactorSelectionsBuildTheirKeys.
        ASSERT_EQ(_MakeC(user.data(), Len(user), c.material.data(), Len(c.material), a.data()), 0u);
        EXPECT_EQ(qel::AuthenticateUser(a.data(), rec, c.factors), 0u) << c.factors;
        // Flipping one bit at the first, a middle or the last byte must make the check fail.
        for (size_t at : {0u, 17u, 31u}) {
            Bytes changed = a;
            changed[at] ^= 0x01;
            EXPECT_NE(qel::AuthenticateUser(changed.data(), rec, c.factors), 0u) << c.factors << " byte " << at;
        }
        // The right authenticator checked against another selection must fail too.
        const uint32_t otherFactors = c.factors == 1 ? 2 : 1;
        EXPECT_NE(qel::AuthenticateUser(a.data(), rec, otherFactors), 0u) << c.factors;
    }

    // Key material under 12 bytes cannot be completed by UA: refused.
    Record tiny = Registered({Utf16("carol_carol"), Bytes(11, 'p')});
    Bytes a(32);
    const Bytes p11(11, 'p'), carol = Utf16("carol_carol");
    ASSERT_EQ(_MakeC(carol.data(), Len(carol), p11.data(), 11, a.data()), 0u);
    // The 11-byte password is the only material here, and the call refuses it with
    // kInvalidRequest.
    EXPECT_EQ(qel::AuthenticateUser(a.data(), tiny, 1), err::kInvalidRequest);
}

TEST_F(UserRecords, FactorSelectionsBuildTheirKeys) {
    const Bytes random = Pattern(32, 1);
    Record rec = Registered({user, pass, std::nullopt, BigEndian(4 | 8 | 16), Cat({random, second, third})});
    // Selection 4 uses the first 20 bytes of the random slot as they are; slots 8 and 16 go
    // through G, and any combination is G of the parts joined in slot order.
    const Bytes r20(random.begin(), random.begin() + 20);
    Bytes k5(20);
    ASSERT_EQ(_MakeK5(user.data(), Len(user), pass.data(), Len(pass), k5.data()), 0u);
    const struct {
        uint32_t factors;
        Bytes material;
    } cases[] = {
        {1, pass},
        {2, k5},
        {4, r20},
        {8, G(second)},
        {16, G(third)},
        {24, G(Cat({second, third}))},
        {20, G(Cat({r20, third}))},
        {28, G(Cat({r20, second, third}))},
    };
    const Bytes extra = Pattern(32, 9);
    for (const auto& c : cases) {
        CryptoModule key(false);
        ASSERT_EQ(qel::ConstructUserKey(rec, c.factors, key, nullptr, false), 0u) << c.factors;
        EXPECT_EQ(Fingerprint(key), FingerprintOf(c.material)) << c.factors;

        // Extra bytes complete the material to 32 bytes.
        Bytes completed = c.material;
        // Material under 32 bytes is completed from the front of extra: a 20-byte material takes
        // 12 bytes and the 30-byte password takes 2.
        if (completed.size() < 32)
            completed.insert(completed.end(), extra.begin(),
                             extra.begin() + (32 - static_cast<long>(completed.size())));
        ASSERT_EQ(qel::ConstructUserKey(rec, c.factors, key, extra.data(), false), 0u);
        EXPECT_EQ(Fingerprint(key), FingerprintOf(completed)) << c.factors << " with extra bytes";

        // With the raw flag the extra bytes arrive encrypted under the password.
        CryptoModule byPassword(false);
        ASSERT_TRUE(byPassword.SetCipherKey(pass.data(), Len(pass)));
        Bytes wrapped(32);
        ASSERT_TRUE(byPassword.EncryptRaw(extra.data(), 32, wrapped.data()));
        // With the raw flag the 32 extra bytes arrive as a block encrypted under the password key,
        // and the resulting key must match the plain case.
        ASSERT_EQ(qel::ConstructUserKey(rec, c.factors, key, wrapped.data(), true), 0u);
        EXPECT_EQ(Fingerprint(key), FingerprintOf(completed)) << c.factors << " with raw extra bytes";

        // The integrity code is HMAC-SHA1 keyed with the bare material.
        const Bytes data = AsBytes("integrity");
        Bytes mac(20), expected(20);
        ASSERT_EQ(qel::CreateIntegrityCode(rec, c.factors, data.data(), Len(data), mac.data()), 0u);
        // The integrity code is keyed with the material before any completion, so extra bytes play
        // no part.
        HMAC(EVP_sha1(), c.material.data(), static_cast<int>(c.material.size()), data.data(), data.size(),
             expected.data(), nullptr);
        EXPECT_EQ(mac, expected) << c.factors;
    }
}

TEST_F(UserRecords, SelectionsTheRecordCannotServeAreRefused) {
    Record rec = Registered({user, pass}); // factors 2 | 4
    CryptoModule key(false);
    uint8_t mac[20];
    const uint8_t data[1] = {1};
    // Empty selections, slots the record lacks, the unknown bit 32 and 4 combined with 64 are
    // refused by both functions.
    for (uint32_t factors : {0u, 8u, 16u, 12u, 32u, 4u | 64u}) {
        EXPECT_EQ(qel::ConstructUserKey(rec, factors, key, nullptr, false), err::kInvalidRequest) << factors;
        EXPECT_EQ(qel::CreateIntegrityCode(rec, factors, data, 1, mac), err::kInvalidRequest) << factors;
    }
    EXPECT_EQ(qel::ConstructUserKey(rec, 6, key, nullptr, false), 0u) << "the flag bit 2 is no slot";
    // Flags that promise more slots than the material holds.
    Record shortMaterial = Registered({user, pass, std::nullopt, BigEndian(4 | 8), Pattern(40, 1)});
    EXPECT_EQ(qel::ConstructUserKey(shortMaterial, 8, key, nullptr, false), err::kInvalidRequest);
    // Selection 4 needs only the first 20 bytes, so it still works.
    EXPECT_EQ(qel::ConstructUserKey(shortMaterial, 4, key, nullptr, false), 0u);
}

TEST_F(UserRecords, UpdatesRewriteTheRecordFromWhatTheyGive) {
    const Bytes random = Pattern(32, 1);
    const Record base = Registered({user, pass, AsBytes("old@example.org"), BigEndian(4 | 8), Cat({random, second})});

    // Only an e-mail address: everything else goes.
    Record rec = base;
    ASSERT_EQ(Send(true, {std::nullopt, std::nullopt, AsBytes("new@example.org")}, rec), 0u);
    EXPECT_EQ(Field(rec.emailAddress, rec.emailAddressLength), AsBytes("new@example.org"));
    EXPECT_EQ(rec.userNameLength + rec.passwordLength + rec.u5Length + rec.keyMaterialLength, 0u);
    EXPECT_EQ(rec.factorFlags, base.factorFlags);

    // A new password alone keeps the user name and makes U5 again.
    rec = base;
    const Bytes newPass = Utf16("another password");
    ASSERT_EQ(Send(true, {std::nullopt, newPass}, rec), 0u);
    EXPECT_EQ(Field(rec.userName, rec.userNameLength), user);
    EXPECT_EQ(Field(rec.password, rec.passwordLength), newPass);
    // U5 is recomputed from the kept user name and the new password.
    Bytes u5(20);
    ASSERT_EQ(_MakeU5(user.data(), Len(user), newPass.data(), Len(newPass), u5.data()), 0u);
    EXPECT_EQ(Bytes(rec.u5, rec.u5 + 20), u5);
    EXPECT_EQ(rec.emailAddressLength, 0u);
    EXPECT_EQ(rec.keyMaterialLength, 0u);

    // Adding the third factor keeps the others: 72 bytes of slots, flags 4|8|16.
    rec = base;
    // Flags 16 with 20 bytes add the third slot behind the existing 52 bytes, so 72 bytes are
    // stored and the flags become 28.
    ASSERT_EQ(Send(true, {user, pass, std::nullopt, BigEndian(16), third}, rec), 0u);
    EXPECT_EQ(rec.factorFlags, 28u);
    EXPECT_EQ(Field(rec.keyMaterial, rec.keyMaterialLength), Cat({random, second, third}));

    // Replacing the second factor.
    Record replaced = rec;
    const Bytes newSecond = Pattern(20, 22);
    // Flags 8 replace bytes 32 to 51 and leave the random and third slots as they were.
    ASSERT_EQ(Send(true, {user, pass, std::nullopt, BigEndian(8), newSecond}, replaced), 0u);
    EXPECT_EQ(replaced.factorFlags, 28u);
    EXPECT_EQ(Field(replaced.keyMaterial, replaced.keyMaterialLength), Cat({random, newSecond, third}));

    // A factor that neither the record nor the update holds: after an
    // update without key material, the old flags name slots nobody has.
    Record emptied = base;
    ASSERT_EQ(Send(true, {user, pass}, emptied), 0u);
    ASSERT_EQ(emptied.keyMaterialLength, 0u);
    Record before = emptied;
    // The old flags 4 | 8 name slots that neither the empty record nor this request holds, so the
    // request is refused.
    EXPECT_EQ(Send(true, {user, pass, std::nullopt, BigEndian(16), third}, emptied), err::kInvalidRequest);
    EXPECT_EQ(std::memcmp(&before, &emptied, sizeof before), 0) << "a failed update changes nothing";
    // Sending every slot with matching flags restores the material.
    ASSERT_EQ(Send(true, {user, pass, std::nullopt, BigEndian(4 | 8 | 16), Cat({random, second, third})}, emptied), 0u);
    EXPECT_EQ(Field(emptied.keyMaterial, emptied.keyMaterialLength), Cat({random, second, third}));
}

TEST_F(UserRecords, OnlyManagersUpdate) {
    const Record base = Registered({user, pass});
    for (uint32_t level : {0u, 4u, 5u}) {
        Record rec = base;
        const Record acting = Actor(level);
        // Levels 0 and 4 are refused; level 5 succeeds, and since the update gives only an e-mail,
        // it clears the user name.
        EXPECT_EQ(Send(true, {std::nullopt, std::nullopt, AsBytes("x@y")}, rec, &acting),
                  level >= 5 ? 0u : err::kInsufficientLevel);
        EXPECT_EQ(rec.userNameLength == base.userNameLength, level < 5) << level;
    }
}

TEST_F(UserRecords, SecurityLevelsRiseOnlyToTheManagersOwn) {
    const Record base = Registered({user, pass});
    auto setLevel = [&](const Record* acting, uint32_t level, Record& target) {
        // The first value is an encrypted e-mail address, the second an encrypted four-byte level.
        const std::string first = T(AsBytes("note@example.org")), lvl = T(BigEndian(level));
        return qel::OnSetUserSecurityLevel(client, acting, first.data(), static_cast<uint32_t>(first.size()),
                                           lvl.data(), static_cast<uint32_t>(lvl.size()), target);
    };
    const Record five = Actor(5), four = Actor(4);
    const struct {
        const char* what;
        const Record* acting;
        uint32_t level;
        uint32_t code;
    } cases[] = {
        {"level 5 asks for 6", &five, 6, err::kInsufficientLevel},
        {"level 4 asks for 2", &four, 2, err::kInsufficientLevel},
        {"nobody asks", nullptr, 1, err::kInsufficientLevel},
        {"level 5 asks for 5", &five, 5, 0},
        {"level 5 asks for 0", &five, 0, 0},
    };
    for (const auto& c : cases) {
        Record target = base;
        EXPECT_EQ(setLevel(c.acting, c.level, target), c.code) << c.what;
        if (c.code) {
            EXPECT_EQ(std::memcmp(&target, &base, sizeof base), 0) << c.what << ": target unchanged";
        } else {
            EXPECT_EQ(target.securityLevel, c.level) << c.what;
            // On success the first value becomes the target's e-mail address.
            EXPECT_EQ(Field(target.emailAddress, target.emailAddressLength), AsBytes("note@example.org"));
        }
    }
    Record target = base;
    // A two-byte level is refused, because the level must be four bytes.
    const std::string first = T(AsBytes("n")), shortLevel = T(Bytes{0, 5});
    EXPECT_EQ(qel::OnSetUserSecurityLevel(client, &five, first.data(), static_cast<uint32_t>(first.size()),
                                          shortLevel.data(), static_cast<uint32_t>(shortLevel.size()), target),
              err::kInvalidRequest);
}

TEST_F(UserRecords, SingleFieldsFromTheClient) {
    Record rec = Registered({user, pass});
    const std::string name = T(Utf16("renamed")), email = T(AsBytes("a@b.c"));
    // These calls decrypt one client text into the matching field, each replacing only that field.
    ASSERT_EQ(qel::GetUsername(client, name.data(), static_cast<uint32_t>(name.size()), rec), 0u);
    EXPECT_EQ(Field(rec.userName, rec.userNameLength), Utf16("renamed"));
    ASSERT_EQ(qel::GetEmailAddress(client, email.data(), static_cast<uint32_t>(email.size()), rec), 0u);
    Bytes out(96);
    uint32_t len = 96;
    // This overload reads the stored e-mail back; len comes back as the plain length, 5 here.
    ASSERT_EQ(qel::GetEmailAddress(out.data(), len, rec), 0u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), AsBytes("a@b.c"));
    // The size check uses the stored field length, so a buffer one byte under it is refused.
    len = rec.emailAddressLength - 1;
    EXPECT_EQ(qel::GetEmailAddress(out.data(), len, rec), err::kBufferTooSmall);

    // 92 bytes exceed the e-mail field, as in RegistrationRefusals.
    const std::string tooLong = T(Bytes(92, 'e'));
    EXPECT_EQ(qel::GetEmailAddress(client, tooLong.data(), static_cast<uint32_t>(tooLong.size()), rec),
              err::kBufferTooSmall);
}

TEST_F(UserRecords, SessionAndApplicationKeys) {
    const Record rec = Registered({user, pass});
    uint8_t s1[32], s2[32];
    ASSERT_EQ(qel::CreateSessionKey(rec, s1), 0u);
    ASSERT_EQ(qel::CreateSessionKey(rec, s2), 0u);
    // Two calls for the same record give different keys.
    EXPECT_NE(std::memcmp(s1, s2, 32), 0);
    // The user unwraps the session key with the key of the password.
    CryptoModule byPassword(false), session(false);
    ASSERT_TRUE(byPassword.SetCipherKey(pass.data(), Len(pass)));
    // The 32 bytes are the session key wrapped under the password key; SetCipherKey with the
    // password module unwraps them like DecryptRaw does.
    ASSERT_TRUE(session.SetCipherKey(s1, byPassword));
    Bytes raw(32);
    ASSERT_TRUE(byPassword.DecryptRaw(s1, 32, raw.data()));
    EXPECT_EQ(Fingerprint(session), FingerprintOf(raw));

    uint8_t a1[32], a2[32];
    ASSERT_EQ(qel::CreateApplicationKey(a1), 0u);
    ASSERT_EQ(qel::CreateApplicationKey(a2), 0u);
    EXPECT_NE(std::memcmp(a1, a2, 32), 0);
    CryptoModule k1(false), k1Again(false), k2(false);
    // The same blob always yields the same key, and different blobs yield different keys.
    ASSERT_EQ(qel::GetApplicationKey(a1, k1), 0u);
    ASSERT_EQ(qel::GetApplicationKey(a1, k1Again), 0u);
    ASSERT_EQ(qel::GetApplicationKey(a2, k2), 0u);
    EXPECT_EQ(Fingerprint(k1), Fingerprint(k1Again));
    EXPECT_NE(Fingerprint(k1), Fingerprint(k2));
}

TEST_F(UserRecords, FieldsAndDatabasePasswordsRoundTripUnderTheMasterKey) {
    const Bytes secret = AsBytes("database password");
    uint32_t len = 0;
    // A null output only reports the needed text length in len.
    ASSERT_EQ(qel::EncryptDBPassword(secret.data(), Len(secret), nullptr, len), 0u);
    std::string text(len, '\0');
    ASSERT_EQ(qel::EncryptDBPassword(secret.data(), Len(secret), text.data(), len), 0u);
    EXPECT_EQ(len, 64u) << "17 bytes with EDC: 48 encrypted, 64 characters";
    Bytes back(64);
    uint32_t backLen = 64;
    ASSERT_EQ(qel::DecryptDBPassword(text.data(), len, back.data(), backLen), 0u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + backLen), secret);
    // Changing one character must be caught by the EDC check or decryption.
    text[5] = text[5] == 'A' ? 'B' : 'A';
    backLen = 64;
    const uint32_t rc = qel::DecryptDBPassword(text.data(), len, back.data(), backLen);
    EXPECT_TRUE(rc == err::kEdcMismatch || rc == err::kDecryptFailed) << rc;

    Bytes field(48);
    uint32_t fieldLen = 48;
    // Fields are encrypted under the master key without EDC, so the 17 bytes need 32.
    ASSERT_EQ(qel::EncryptField(secret.data(), Len(secret), field.data(), fieldLen), 0u);
    EXPECT_EQ(fieldLen, 32u) << "fields carry no EDC";
    EXPECT_EQ(Field(field.data(), fieldLen), secret);
}

} // namespace
