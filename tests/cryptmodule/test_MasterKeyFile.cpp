// The master key file: what is on disk byte for byte, and that only the full
// set of holders brings the module master key back. The module master key is
// process-wide, so these tests run in a binary of their own, this file first.

#include "TestUtil.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qel/MasterKeyFileIO.h"
#include "qel/TarnbeckUserRecord.h"

#include <openssl/sha.h>

#include <sys/stat.h>

namespace {

namespace err = qel::err;
using qel::CryptoModule;
using qel::MasterKeyFileIO;

// Converts a vector's size to the 32-bit lengths the module's interfaces take.
uint32_t Len(const Bytes& b) {
    return static_cast<uint32_t>(b.size());
}

// A field protected under the current master key, or its failure code.
Bytes Protect(const Bytes& plain, uint32_t* rc = nullptr) {
    // Encrypts into a 128-byte buffer. len goes in as the capacity and comes back as the field
    // length. On failure the result is empty, and the code is reported only through rc.
    Bytes out(128);
    uint32_t len = 128;
    uint32_t r = qel::EncryptField(plain.data(), Len(plain), out.data(), len);
    if (rc) *rc = r;
    out.resize(r ? 0 : len);
    return out;
}
// Decryption never needs more room than the field itself, so plain is sized to the field. On
// failure plain is left empty and the code is returned.
uint32_t Unprotect(const Bytes& field, Bytes& plain) {
    plain.assign(field.size(), 0);
    uint32_t len = Len(field);
    uint32_t rc = qel::DecryptField(field.data(), Len(field), plain.data(), len);
    plain.resize(rc ? 0 : len);
    return rc;
}
// Returns true only if the current process-wide master key decrypts field back to plain. The tests
// use it to tell which master key is in effect.
bool MasterKeyOpens(const Bytes& field, const Bytes& plain) {
    Bytes back;
    return Unprotect(field, back) == 0 && back == plain;
}

// One holder of a share of the master key: an identifier and that holder's key component.
struct Holder {
    Bytes id, component;
};
// Three holders with deliberately different shapes: a 13-byte text identifier, a 128-byte
// component (the longest a slot accepts, as a later test shows), and a 40-byte binary identifier
// with a 2-byte component.
const Holder kHolders[] = {
    {AsBytes("first officer"), AsBytes("component of the first officer")},
    {AsBytes("second"), Pattern(128, 2)},
    {Pattern(40, 3), AsBytes("c3")},
};

std::string Text(const Bytes& id) {
    // The identifier's text form: the encrypted-text alphabet over its raw bytes.
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[.";
    // Each group of 3 bytes becomes a 24-bit value, which is split into four 6-bit indexes into
    // the alphabet. A short final group puts ']' in place of each missing byte. For example, "id"
    // is 0x696400, giving indexes 26, 22 and 16, so its text is "aWQ]". The text is always 4
    // characters for every 3 bytes or part of 3.
    std::string t;
    for (size_t i = 0; i < id.size(); i += 3) {
        uint32_t v = uint32_t(id[i]) << 16;
        if (i + 1 < id.size()) v |= uint32_t(id[i + 1]) << 8;
        if (i + 2 < id.size()) v |= id[i + 2];
        t += a[v >> 18];
        t += a[(v >> 12) & 63];
        t += i + 1 < id.size() ? a[(v >> 6) & 63] : ']';
        t += i + 2 < id.size() ? a[v & 63] : ']';
    }
    return t;
}

// TempDirTest provides the directory and the PathOf, Read, Write and Exists helpers used below.
class MasterKeyFile : public TempDirTest {
protected:
    // Creates a master key, protects `secret` under it, locks the holders and writes the file.
    Bytes CreateAndWrite(const std::string& path, const Bytes& secret) {
        MasterKeyFileIO io;
        EXPECT_TRUE(io.CreateMasterKey());
        // The field is protected after CreateMasterKey, so it is under the new key. A later
        // successful MasterKeyOpens on it proves that this exact key was restored.
        Bytes field = Protect(secret);
        for (const auto& h : kHolders)
            EXPECT_TRUE(io.LockMasterKey(h.id.data(), Len(h.id), h.component.data(), Len(h.component)));
        EXPECT_EQ(io.NumUsersLockingMasterKey(), 3u);
        EXPECT_TRUE(io.WriteMasterKeyFile(path.c_str())) << io.GetLastError();
        // Writing the file empties the holder list. Each holder must be locked again, or read back
        // from the file, before another write or unlock.
        EXPECT_EQ(io.NumUsersLockingMasterKey(), 0u);
        return field;
    }
    // Replaces the master key so that unlocking must restore the old one.
    static void ReplaceMasterKey() {
        // The master key is process-wide, so creating one through a throwaway object replaces it
        // for every later call. After this, the written file is the only way back to the old key.
        MasterKeyFileIO other;
        ASSERT_TRUE(other.CreateMasterKey());
    }
};

// This test runs first in its binary, so no master key exists yet.
TEST_F(MasterKeyFile, NoMasterKeyBeforeItIsCreatedOrUnlocked) {
    uint32_t rc = 0;
    Protect(AsBytes("x"), &rc);
    EXPECT_EQ(rc, err::kKeyNotSet);
    uint8_t wrapped[32];
    EXPECT_EQ(qel::CreateApplicationKey(wrapped), err::kKeyNotSet);
    MasterKeyFileIO io;
    EXPECT_TRUE(io.LockMasterKey(kHolders[0].id.data(), Len(kHolders[0].id), kHolders[0].component.data(),
                                 Len(kHolders[0].component)));
    // Locking a holder succeeds without a key. Only the write fails with kKeyNotSet, and it leaves
    // no file behind.
    EXPECT_FALSE(io.WriteMasterKeyFile(PathOf("mk").c_str()));
    EXPECT_EQ(io.GetLastError(), err::kKeyNotSet);
    EXPECT_FALSE(Exists(PathOf("mk")));
}

TEST_F(MasterKeyFile, LayoutIsCountIdentifiersAndTheKeyWrappedUnderTheComposite) {
    const std::string path = PathOf("master.key");
    const Bytes field = CreateAndWrite(path, AsBytes("a stored record"));
    const Bytes file = Read(path);

    // The file starts with the holder count (3), followed by each identifier's text form with a
    // terminating zero byte, in locking order.
    std::string expected(1, '\x03');
    for (const auto& h : kHolders)
        expected += Text(h.id) + std::string(1, '\0');
    ASSERT_EQ(file.size(), expected.size() + 64);
    EXPECT_EQ(std::string(file.begin(), file.begin() + static_cast<long>(expected.size())), expected);

    // The last 64 bytes: the 32 key bytes with EDC under SHA-1 of the components.
    Bytes all;
    // Only the components are joined, in locking order. The identifiers take no part in the
    // composite key.
    for (const auto& h : kHolders)
        all.insert(all.end(), h.component.begin(), h.component.end());
    uint8_t digest[20];
    SHA1(all.data(), all.size(), digest);
    CryptoModule composite(true);
    ASSERT_TRUE(composite.SetCipherKey(digest, 20));
    Bytes key(64);
    uint32_t len = 64;
    ASSERT_TRUE(composite.DecryptData(file.data() + expected.size(), 64, key.data(), len));
    // The block decrypts to exactly 32 bytes. The field decrypting under those bytes shows that
    // they are the master key itself.
    ASSERT_EQ(len, 32u);
    CryptoModule master(false);
    ASSERT_TRUE(master.SetCipherKey(key.data(), 32));
    Bytes plain(field.size());
    len = Len(field);
    ASSERT_TRUE(master.DecryptData(field.data(), Len(field), plain.data(), len));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + len), AsBytes("a stored record"));

    // CreateUserCompositeKey makes the same key from the same components.
    MasterKeyFileIO io;
    for (const auto& h : kHolders)
        ASSERT_TRUE(io.LockMasterKey(h.id.data(), Len(h.id), h.component.data(), Len(h.component)));
    CryptoModule made(false);
    // The composite key built from the same components must have EDC appending on and must open
    // the same 64-byte block.
    ASSERT_TRUE(io.CreateUserCompositeKey(made));
    EXPECT_TRUE(made.GetAppendEDC());
    len = 64;
    EXPECT_TRUE(made.DecryptData(file.data() + expected.size(), 64, key.data(), len));
}

TEST_F(MasterKeyFile, ThreeHoldersUnlockInReverseOrder) {
    const std::string path = PathOf("master.key");
    const Bytes secret = AsBytes("protected before the file was written");
    const Bytes field = CreateAndWrite(path, secret);
    ReplaceMasterKey();
    ASSERT_FALSE(MasterKeyOpens(field, secret));

    MasterKeyFileIO io;
    ASSERT_TRUE(io.ReadMasterKeyFile(path.c_str())) << io.GetLastError();
    EXPECT_EQ(io.NumUsersLockingMasterKey(), 3u);
    // Holders present their components in reverse of the locking order. missing counts down 2, 1,
    // 0, and the old key returns only after the last holder.
    for (uint32_t step = 0; step < 3; ++step) {
        const Holder& h = kHolders[2 - step];
        // Preset to a value no unlock can report, so a call that leaves missing unwritten fails
        // the check.
        uint32_t missing = 99;
        ASSERT_TRUE(io.UnlockMasterKey(h.id.data(), Len(h.id), h.component.data(), Len(h.component), missing))
            << io.GetLastError();
        EXPECT_EQ(missing, 2 - step);
        EXPECT_EQ(MasterKeyOpens(field, secret), step == 2) << "after holder " << 2 - step;
    }
    EXPECT_EQ(io.NumUsersLockingMasterKey(), 0u);

    // The slots are gone: unlocking again needs the file again.
    uint32_t missing = 0;
    EXPECT_FALSE(io.UnlockMasterKey(kHolders[0].id.data(), Len(kHolders[0].id), kHolders[0].component.data(),
                                    Len(kHolders[0].component), missing));
    EXPECT_EQ(io.GetLastError(), err::kUserNotFound);
}

TEST_F(MasterKeyFile, AWrongComponentLeavesTheKeyLockedUntilCorrected) {
    const std::string path = PathOf("master.key");
    const Bytes secret = AsBytes("record");
    const Bytes field = CreateAndWrite(path, secret);
    ReplaceMasterKey();
    const Bytes before = Protect(AsBytes("under the replacement"));

    MasterKeyFileIO io;
    ASSERT_TRUE(io.ReadMasterKeyFile(path.c_str()));
    uint32_t missing = 0;
    Bytes wrong = kHolders[1].component;
    // Flipping one bit in the middle holder's component is enough to corrupt the composite.
    wrong[0] ^= 1;
    ASSERT_TRUE(io.UnlockMasterKey(kHolders[0].id.data(), Len(kHolders[0].id), kHolders[0].component.data(),
                                   Len(kHolders[0].component), missing));
    // A wrong component is accepted when it is presented. The error surfaces only when the last
    // holder completes the set and the key block fails to decrypt or fails its EDC check.
    ASSERT_TRUE(io.UnlockMasterKey(kHolders[1].id.data(), Len(kHolders[1].id), wrong.data(), Len(wrong), missing));
    EXPECT_FALSE(io.UnlockMasterKey(kHolders[2].id.data(), Len(kHolders[2].id), kHolders[2].component.data(),
                                    Len(kHolders[2].component), missing));
    EXPECT_TRUE(io.GetLastError() == err::kEdcMismatch || io.GetLastError() == err::kDecryptFailed)
        << io.GetLastError();
    EXPECT_FALSE(MasterKeyOpens(field, secret));
    // A failed completion leaves the replacement key in force, so fields protected under it still
    // open.
    EXPECT_TRUE(MasterKeyOpens(before, AsBytes("under the replacement"))) << "the master key is unchanged";

    // The holder presents the right component again.
    ASSERT_TRUE(io.UnlockMasterKey(kHolders[1].id.data(), Len(kHolders[1].id), kHolders[1].component.data(),
                                   Len(kHolders[1].component), missing))
        << io.GetLastError();
    // Presenting the correct component again replaces the wrong one in its slot, and the set is
    // complete with nothing missing.
    EXPECT_EQ(missing, 0u);
    EXPECT_TRUE(MasterKeyOpens(field, secret));
}

TEST_F(MasterKeyFile, UnknownHoldersAndEmptySlotsAreRefused) {
    const std::string path = PathOf("master.key");
    CreateAndWrite(path, AsBytes("r"));
    MasterKeyFileIO io;
    CryptoModule composite(false);
    // Before the file is read, no holders exist, so no composite can be built.
    EXPECT_FALSE(io.CreateUserCompositeKey(composite));
    EXPECT_EQ(io.GetLastError(), err::kUserNotFound);
    ASSERT_TRUE(io.ReadMasterKeyFile(path.c_str()));
    uint32_t missing = 0;
    // One identifier has a trailing space and the other is a prefix of a real identifier. Both are
    // refused, so identifiers must match exactly.
    const Bytes stranger = AsBytes("first officer "), prefix = AsBytes("first");
    for (const Bytes& id : {stranger, prefix}) {
        EXPECT_FALSE(io.UnlockMasterKey(id.data(), Len(id), kHolders[0].component.data(), 4, missing));
        EXPECT_EQ(io.GetLastError(), err::kUserNotFound);
    }
    EXPECT_TRUE(io.CreateUserCompositeKey(composite)) << "holders without components make a key";
    EXPECT_TRUE(composite.GetAppendEDC());
}

TEST_F(MasterKeyFile, MalformedFilesAreRefused) {
    Bytes valid;
    {
        const std::string path = PathOf("valid");
        CreateAndWrite(path, AsBytes("r"));
        valid = Read(path);
    }
    // keyAt is the offset where the 64-byte key block starts in the valid file.
    const size_t keyAt = valid.size() - 64;
    // The count is 1, then the text of "id" with no terminating zero and no key block.
    Bytes noTerminator = {1};
    for (char c : Text(AsBytes("id")))
        noTerminator.push_back(static_cast<uint8_t>(c));
    // The count is 1, the identifier text is a single 'A' with its terminator, and 64 filler bytes
    // follow. One character cannot form a byte, so this is reported as invalid input rather than a
    // format error.
    Bytes loneChar = {1, 'A', 0};
    loneChar.resize(3 + 64, 7);
    const struct {
        const char* what;
        Bytes content;
        uint32_t code;
    } cases[] = {
        {"empty", {}, err::kBadFormat},
        {"last identifier without its zero byte", noTerminator, err::kBadFormat},
        {"count larger than the identifiers", Bytes{5, 'Q', 'Q', 0, 'Q', 'Q', 0}, err::kBadFormat},
        {"key of 31 bytes", Bytes(valid.begin(), valid.begin() + static_cast<long>(keyAt) + 31), err::kBadFormat},
        {"identifier text of one lone character", loneChar, err::kInvalidInput},
        {"identifier over 128 bytes",
         [] {
             // 129 bytes give 172 text characters, which decode to one byte over the 128-byte
             // limit. The limit is enforced when reading, not just when locking.
             Bytes b{1};
             for (char c : Text(Bytes(129, 'x')))
                 b.push_back(static_cast<uint8_t>(c));
             b.push_back(0);
             b.resize(b.size() + 64, 1);
             return b;
         }(),
         err::kBufferTooSmall},
    };
    for (const auto& c : cases) {
        MasterKeyFileIO io;
        EXPECT_FALSE(io.ReadMasterKeyFile(Write("bad", c.content).c_str())) << c.what;
        EXPECT_EQ(io.GetLastError(), c.code) << c.what;
    }
    MasterKeyFileIO io;
    EXPECT_FALSE(io.ReadMasterKeyFile(PathOf("missing").c_str()));
    EXPECT_EQ(io.GetLastError(), 2u);
    // A file cut right after 32 of its 64 key bytes still reads. Together with the 31-byte case,
    // this pins the minimum at 32.
    EXPECT_TRUE(
        io.ReadMasterKeyFile(Write("32", Bytes(valid.begin(), valid.begin() + static_cast<long>(keyAt) + 32)).c_str()))
        << "32 bytes of key are enough to read";
}

TEST_F(MasterKeyFile, SlotLimitsAndTheLongestIdentifierRoundTrip) {
    MasterKeyFileIO io;
    ASSERT_TRUE(io.CreateMasterKey());
    const Bytes field = Protect(AsBytes("r"));
    const Bytes id128 = Pattern(128, 9), id129 = Pattern(129, 9), c129(129, 1);
    // Both the identifier and the component are limited to 128 bytes. Each refusal reports
    // kBufferTooSmall and leaves no slot.
    EXPECT_FALSE(io.LockMasterKey(id129.data(), 129, c129.data(), 4));
    EXPECT_EQ(io.GetLastError(), err::kBufferTooSmall);
    EXPECT_FALSE(io.LockMasterKey(id128.data(), 128, c129.data(), 129));
    EXPECT_EQ(io.GetLastError(), err::kBufferTooSmall);
    EXPECT_EQ(io.NumUsersLockingMasterKey(), 0u);
    ASSERT_TRUE(io.LockMasterKey(id128.data(), 128, c129.data(), 128));
    const std::string path = PathOf("mk");
    ASSERT_TRUE(io.WriteMasterKeyFile(path.c_str()));
    ReplaceMasterKey();

    MasterKeyFileIO back;
    ASSERT_TRUE(back.ReadMasterKeyFile(path.c_str())) << back.GetLastError();
    uint32_t missing = 9;
    // Unlocking applies the same 128-byte component limit.
    EXPECT_FALSE(back.UnlockMasterKey(id128.data(), 128, c129.data(), 129, missing));
    EXPECT_EQ(back.GetLastError(), err::kBufferTooSmall);
    ASSERT_TRUE(back.UnlockMasterKey(id128.data(), 128, c129.data(), 128, missing));
    EXPECT_EQ(missing, 0u);
    EXPECT_TRUE(MasterKeyOpens(field, AsBytes("r")));

    // The count is one byte: a 256th holder is refused rather than written as 0.
    MasterKeyFileIO many;
    // Each identifier is the 4 bytes of the counter i, so all 255 are distinct. The earlier
    // CreateMasterKey is still in effect process-wide, so this object can write without creating a
    // key.
    for (uint32_t i = 0; i < 255; ++i)
        ASSERT_TRUE(many.LockMasterKey(reinterpret_cast<uint8_t*>(&i), 4, c129.data(), 1));
    const uint32_t last = 255;
    EXPECT_FALSE(many.LockMasterKey(reinterpret_cast<const uint8_t*>(&last), 4, c129.data(), 1));
    EXPECT_EQ(many.GetLastError(), err::kInvalidRequest);
    ASSERT_TRUE(many.WriteMasterKeyFile(path.c_str()));
    // The count byte is 255, the most a single byte can hold.
    EXPECT_EQ(Read(path)[0], 255);
}

TEST_F(MasterKeyFile, TextFormsAreDecryptedWithTheWrapper) {
    CryptoModule wrapper(true);
    ASSERT_TRUE(wrapper.SetCipherKey(Pattern(32, 4).data(), 32));
    auto text = [&](const Bytes& plain) {
        // Encrypts into a 200-character buffer, then cuts it to the length written, so the texts
        // carry no trailing zeros.
        std::string t(200, '\0');
        uint32_t len = 200;
        EXPECT_TRUE(wrapper.EncryptText(plain.data(), Len(plain), t.data(), len));
        t.resize(len);
        return t;
    };
    MasterKeyFileIO io;
    ASSERT_TRUE(io.CreateMasterKey());
    const Bytes field = Protect(AsBytes("by text"));
    const Bytes id = AsBytes("holder"), component = Pattern(80, 5);
    const std::string idText = text(id), componentText = text(component);
    // Texts are decrypted into 128 bytes: 88 bytes with EDC take 128 bytes
    // encrypted and do not fit with their trailer.
    const std::string tooLong = text(Pattern(88, 5));
    // The holder is refused, and no slot is kept for it.
    EXPECT_FALSE(io.LockMasterKey(idText.data(), static_cast<uint32_t>(idText.size()), tooLong.data(),
                                  static_cast<uint32_t>(tooLong.size()), wrapper));
    EXPECT_EQ(io.GetLastError(), err::kBufferTooSmall);
    EXPECT_EQ(io.NumUsersLockingMasterKey(), 0u);
    ASSERT_TRUE(io.LockMasterKey(idText.data(), static_cast<uint32_t>(idText.size()), componentText.data(),
                                 static_cast<uint32_t>(componentText.size()), wrapper));
    const std::string path = PathOf("mk");
    ASSERT_TRUE(io.WriteMasterKeyFile(path.c_str()));
    // The identifier is stored as given, not as the wrapper's text.
    EXPECT_EQ(Read(path)[1], static_cast<uint8_t>(Text(id)[0]));
    ReplaceMasterKey();

    MasterKeyFileIO back;
    ASSERT_TRUE(back.ReadMasterKeyFile(path.c_str()));
    CryptoModule otherWrapper(true);
    ASSERT_TRUE(otherWrapper.SetCipherKey(Pattern(32, 5).data(), 32));
    uint32_t missing = 9;
    // A wrapper with a different key fails to decrypt the component text, and the error shows up
    // as an EDC or decryption failure.
    EXPECT_FALSE(back.UnlockMasterKey(idText.data(), static_cast<uint32_t>(idText.size()), componentText.data(),
                                      static_cast<uint32_t>(componentText.size()), otherWrapper, missing));
    EXPECT_TRUE(back.GetLastError() == err::kEdcMismatch || back.GetLastError() == err::kDecryptFailed);
    ASSERT_TRUE(back.UnlockMasterKey(idText.data(), static_cast<uint32_t>(idText.size()), componentText.data(),
                                     static_cast<uint32_t>(componentText.size()), wrapper, missing))
        << back.GetLastError();
    EXPECT_EQ(missing, 0u);
    EXPECT_TRUE(MasterKeyOpens(field, AsBytes("by text")));
}

TEST_F(MasterKeyFile, AFailedWriteLeavesThePreviousFileWhole) {
    const std::string path = PathOf("master.key");
    CreateAndWrite(path, AsBytes("r"));
    const Bytes before = Read(path);
    MasterKeyFileIO empty;
    // A write with no holders fails with kUserNotFound, and the existing file is left byte for
    // byte as it was.
    EXPECT_FALSE(empty.WriteMasterKeyFile(path.c_str())) << "no holders";
    EXPECT_EQ(empty.GetLastError(), err::kUserNotFound);
    EXPECT_EQ(Read(path), before);

    MasterKeyFileIO io;
    // Only the first 4 bytes of the identifier and the component are used, so this slot differs
    // from the one already in the file.
    ASSERT_TRUE(io.LockMasterKey(kHolders[0].id.data(), 4, kHolders[0].component.data(), 4));
    EXPECT_FALSE(io.WriteMasterKeyFile(PathOf("no/such/folder/mk").c_str()));
    EXPECT_EQ(io.GetLastError(), 3u);
    // The directory still holds only the file from the first write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporary file is left";
    EXPECT_EQ(io.NumUsersLockingMasterKey(), 1u) << "a failed write keeps the holders";
    ASSERT_TRUE(io.WriteMasterKeyFile(path.c_str()));
    EXPECT_NE(Read(path), before);
    // The rewritten file differs from the earlier one and records a single holder.
    EXPECT_EQ(Read(path)[0], 1);
}

} // namespace
