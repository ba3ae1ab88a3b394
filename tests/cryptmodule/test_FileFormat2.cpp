// The authenticated file format: its known answers, sizes, detection, and
// every way of changing a file that must keep it from decrypting.

#include "TestUtil.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qelcrypt.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

namespace {

using qel::CryptoModule;
namespace err = qel::err;

// Checks format 2 of encrypted files: known answers from a vectors file, its size across chunk
// boundaries, detection from the header alongside format 1, and refusal of any altered file. The
// constants describe the layout the tests rely on: an 80-byte header, then chunks each stored as
// up to 65536 bytes followed by a 16-byte tag. Most tests build a file through the fixture's
// Encrypted helper, which leaves the plaintext and its .dvx file in the temp directory, so later
// steps reopen p and p.dvx by name. Re-encryption tests pass a target object to a reader, and the
// target supplies the output's key and format.
const Bytes kKey = Pattern(32, 37);
const Bytes kMagic = {0x89, 'D', 'V', 'X', 0x0D, 0x0A, 0x1A, 0x0A};
// Each full chunk is stored as 65536 bytes plus its 16-byte tag, so kStored is 65552 and chunk i
// starts at kHeader + i * kStored.
constexpr size_t kHeader = 80, kTag = 16, kChunk = 65536, kStored = kChunk + kTag;

class FileFormat2 : public TempDirTest {
protected:
    // EXPECT rather than ASSERT is used because gtest's ASSERT macros only work in void functions;
    // a failed setting is reported and the object is still returned. The format defaults to 2, so
    // a writer of format 2 needs only the key.
    static CryptoModule Keyed(const Bytes& key = kKey, uint32_t format = 2) {
        CryptoModule m(false);
        EXPECT_TRUE(m.SetCipherKey(key.data(), 32));
        EXPECT_TRUE(m.SetFileFormat(format));
        return m;
    }
    // The encrypted form of `plain`, written by the library in format 2.
    Bytes Encrypted(const Bytes& plain, const std::string& name = "p") {
        // The output is always the input's name plus .dvx, so with the default name this leaves p
        // and p.dvx, which later tests open by those names.
        const std::string in = Write(name, plain), enc = PathOf(name + ".dvx");
        CryptoModule m = Keyed();
        EXPECT_TRUE(m.EncryptAFile(in.c_str(), enc.c_str())) << m.GetLastError();
        return Read(enc);
    }
};

// One case of the vectors file: name, key, salt, chunk, plain, file.
std::vector<std::map<std::string, std::string>> ReadVectors() {
    // If the vectors file cannot be opened, getline fails at once and the list is empty, which the
    // count check in the first test catches.
    std::ifstream in(DVX_TEST_DATA_DIR "/file-format-2.vec");
    std::vector<std::map<std::string, std::string>> cases;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with # carry no field.
        if (line.empty() || line[0] == '#') continue;
        // A field line reads 'field = value': eq points at the space, and the value starts three
        // characters later. For 'key = 00ff', eq is 3, the field is 'key' and the value is '00ff'.
        // A line ending in ' =' gives an empty value.
        const size_t eq = line.find(" =");
        if (eq == std::string::npos) continue;
        const std::string field = line.substr(0, eq);
        std::string value = eq + 3 <= line.size() ? line.substr(eq + 3) : "";
        // Each name line opens a new case, so the fields up to the next name fill that case; a
        // repeated field overwrites the earlier value.
        if (field == "name") cases.emplace_back();
        cases.back()[field] = value;
    }
    return cases;
}

TEST_F(FileFormat2, KnownAnswersOfTheDocumentEncryptAndDecrypt) {
    const auto cases = ReadVectors();
    // The file must hold exactly four cases; any other count stops the test before a case runs.
    ASSERT_EQ(cases.size(), 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at("name"));
        const Bytes key = FromHex(c.at("key")), salt = FromHex(c.at("salt")), plain = FromHex(c.at("plain"));
        const Bytes file = FromHex(c.at("file"));
        CryptoModule m = Keyed(key);
        const std::string in = Write("plain", plain), enc = PathOf("enc");
        const int inFd = ::open(in.c_str(), O_RDONLY), outFd = ::open(enc.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The descriptor call takes the salt and chunk size from the vector, so the output is
        // fully determined and can be compared byte for byte; the chunk size is parsed from
        // decimal text.
        ASSERT_TRUE(m.EncryptOpenFileFormat2(inFd, outFd, salt.data(), uint32_t(std::stoul(c.at("chunk")))))
            << m.GetLastError();
        ::close(inFd);
        ::close(outFd);
        // Hex strings show the differing bytes in a failure message.
        EXPECT_EQ(ToHex(Read(enc)), ToHex(file));

        const std::string given = Write("given", file), back = PathOf("back");
        // The same object then decrypts the vector's own file, so both directions are checked
        // against the vectors.
        ASSERT_TRUE(m.DecryptAFile(given.c_str(), back.c_str())) << m.GetLastError();
        EXPECT_EQ(Read(back), plain);
    }
}

TEST_F(FileFormat2, SizesAndRoundTripAcrossChunkBoundaries) {
    // The last chunk holds what is left after the full ones, perhaps nothing.
    const size_t sizes[] = {1, 100, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk, 3 * kChunk + 1000, 1048576 * 5 + 3};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        const Bytes plain = Pattern(n, uint32_t(n));
        const Bytes f = Encrypted(plain);
        EXPECT_EQ(f.size(), kHeader + (n / kChunk + 1) * kTag + n);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), kMagic);
        EXPECT_EQ(ToHex(f.data() + 8, 8), "0200000000000100"); // version 2, chunk size 65536
        CryptoModule d = Keyed(kKey, 1); // the writer's setting does not matter to a reader
        const std::string back = PathOf("back");
        // p.dvx is the file Encrypted just wrote under its default name.
        ASSERT_TRUE(d.DecryptAFile(PathOf("p.dvx").c_str(), back.c_str())) << d.GetLastError();
        EXPECT_EQ(Read(back), plain);
    }
}

TEST_F(FileFormat2, EveryFileHasItsOwnSaltAndNoPlaintextPattern) {
    // All bytes are 0x41, so any ciphertext repeated from equal plaintext would show directly.
    const Bytes plain(3 * kChunk, 0x41); // equal blocks everywhere
    const Bytes a = Encrypted(plain, "a"), b = Encrypted(plain, "b");
    // The 32 bytes from offset 16 contain the byte the salt case below flips. Two encryptions of
    // the same plaintext with the same key must differ there, and also in the first 64 bytes after
    // the header.
    EXPECT_NE(ToHex(a.data() + 16, 32), ToHex(b.data() + 16, 32));
    EXPECT_NE(ToHex(a.data() + kHeader, 64), ToHex(b.data() + kHeader, 64));
    // Within one file, equal plaintext blocks give different ciphertext.
    EXPECT_NE(ToHex(a.data() + kHeader, 16), ToHex(a.data() + kHeader + 16, 16));
}

TEST_F(FileFormat2, FormatIsDetectedByTheHeaderAndFormat1StaysTheDefault) {
    const std::string in = Write("p", Pattern(1000, 3));
    CryptoModule fresh(false);
    // A newly made object writes format 1 until told otherwise, and its files start with the byte
    // 12, while format 2 files start with 0x89 from kMagic.
    EXPECT_EQ(fresh.GetFileFormat(), 1u);
    ASSERT_TRUE(fresh.SetCipherKey(kKey.data(), 32));
    ASSERT_TRUE(fresh.EncryptAFile(in.c_str(), PathOf("one.dvx").c_str()));
    const Bytes one = Read(PathOf("one.dvx"));
    EXPECT_EQ(one[0], 12);
    const Bytes two = Encrypted(Pattern(1000, 3));

    // FileFormatOf judges only the bytes it is given, with the length passed as a 32-bit count.
    EXPECT_EQ(CryptoModule::FileFormatOf(one.data(), uint32_t(one.size())), 1u);
    EXPECT_EQ(CryptoModule::FileFormatOf(two.data(), uint32_t(two.size())), 2u);
    EXPECT_EQ(CryptoModule::FileFormatOf(two.data(), 7), 0u); // the magic cut short is neither
    const Bytes neither = {0, 1, 2};
    EXPECT_EQ(CryptoModule::FileFormatOf(neither.data(), 3), 0u);

    // A copy made from a format 2 object writes format 2 too; 3 is no format.
    CryptoModule copy = Keyed();
    CryptoModule copied(copy);
    EXPECT_EQ(copied.GetFileFormat(), 2u);
    // A refused setting reports kInvalidParameter through GetLastError and keeps the earlier
    // format.
    EXPECT_FALSE(copied.SetFileFormat(3));
    EXPECT_EQ(copied.GetLastError(), err::kInvalidParameter);
    EXPECT_EQ(copied.GetFileFormat(), 2u);

    // Both decrypt with one object, whatever it writes.
    for (const char* name : {"one.dvx", "p.dvx"}) {
        // The output path back is reused, so each pass overwrites the previous result before it is
        // read.
        ASSERT_TRUE(fresh.DecryptAFile(PathOf(name).c_str(), PathOf("back").c_str())) << name;
        EXPECT_EQ(Read(PathOf("back")), Pattern(1000, 3));
    }
}

// Each change to a file of four chunks (three full, one of 1000 bytes) and
// the code its decryption must fail with. No output is left, and an
// existing file of the output's name stays as it was.
TEST_F(FileFormat2, EveryTamperingFailsAndReleasesNothing) {
    const Bytes plain = Pattern(3 * kChunk + 1000, 8);
    const Bytes f = Encrypted(plain, "p");
    const Bytes other = Encrypted(plain, "q"); // same key and plaintext, another salt
    // Three full chunks and a last one of 1000 bytes plus its tag: 80 + 3 * 65552 + 1016 = 197752
    // bytes.
    ASSERT_EQ(f.size(), kHeader + 3 * kStored + 1016);
    // Returns the i-th stored chunk with its tag, clipped at the file's end, so the last chunk
    // comes out at 1016 bytes.
    auto chunk = [](const Bytes& file, size_t i) {
        const size_t from = kHeader + i * kStored;
        return Bytes(file.begin() + from, file.begin() + std::min(file.size(), from + kStored));
    };
    // Only the first kHeader bytes of head are kept before the chunks are appended, so the header
    // and the chunks can come from different files.
    auto join = [&](const Bytes& head, std::initializer_list<Bytes> chunks) {
        Bytes out(head.begin(), head.begin() + kHeader);
        for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    // Only the lowest bit of one byte changes, so the size stays the same.
    auto flipped = [&](size_t at) {
        Bytes b = f;
        b[at] ^= 0x01;
        return b;
    };
    // Cutting at kHeader + 3 * kStored removes the whole last chunk, leaving a file that ends on a
    // chunk boundary, and it is still refused.
    auto cut = [&](size_t size) { return Bytes(f.begin(), f.begin() + size); };
    // Within these, kHeader + 3 * kStored + 999 is the last of c3's 1000 ciphertext bytes before
    // its tag, and kHeader + 2 * kStored - 3 lies in c1's tag.
    const Bytes c0 = chunk(f, 0), c1 = chunk(f, 1), c2 = chunk(f, 2), c3 = chunk(f, 3);

    // Each case pairs a changed file with the code GetLastError must report. Every chunk-level
    // change gives kInvalidInput: reordering, dropping, repeating, cutting at or inside
    // boundaries, appending after the last chunk, and splicing in a chunk or header of another
    // file with the same key.
    struct Case {
        const char* what;
        Bytes file;
        uint32_t code;
    };
    // The chunk size is stored little-endian at bytes 12 to 15 as 00 00 01 00. Flipping byte 12
    // gives 65537 and byte 13 gives 65792, and both are refused. Flips at 20 and 60 give
    // kDecryptFailed, the code of a wrong key. A flip in the magic makes the file not count as
    // encrypted at all.
    const Case cases[] = {
        {"magic byte", flipped(1), err::kNotEncrypted},
        {"version", flipped(8), err::kInvalidInput},
        {"reserved byte", flipped(10), err::kInvalidInput},
        {"chunk size", flipped(13), err::kInvalidInput},
        {"chunk size still in range", flipped(12), err::kInvalidInput},
        {"salt", flipped(20), err::kDecryptFailed},
        {"key check", flipped(60), err::kDecryptFailed},
        {"ciphertext byte of the first chunk", flipped(kHeader + 5), err::kInvalidInput},
        {"ciphertext byte of the last chunk", flipped(kHeader + 3 * kStored + 999), err::kInvalidInput},
        {"tag byte", flipped(kHeader + 2 * kStored - 3), err::kInvalidInput},
        {"two chunks swapped", join(f, {c1, c0, c2, c3}), err::kInvalidInput},
        {"middle chunk dropped", join(f, {c0, c2, c3}), err::kInvalidInput},
        {"middle chunk repeated", join(f, {c0, c1, c1, c2, c3}), err::kInvalidInput},
        {"last chunk dropped (cut at a chunk boundary)", cut(kHeader + 3 * kStored), err::kInvalidInput},
        {"last two chunks dropped", cut(kHeader + 2 * kStored), err::kInvalidInput},
        {"cut inside the last chunk", cut(f.size() - 1), err::kInvalidInput},
        {"cut inside a middle chunk", cut(kHeader + kStored + 500), err::kInvalidInput},
        {"cut inside the header", cut(40), err::kInvalidInput},
        {"header alone", cut(kHeader), err::kInvalidInput},
        {"full chunk appended", join(f, {c0, c1, c2, c3, c1}), err::kInvalidInput},
        {"last chunk appended again", join(f, {c0, c1, c2, c3, c3}), err::kInvalidInput},
        {"chunk from another file", join(f, {c0, chunk(other, 1), c2, c3}), err::kInvalidInput},
        {"header of another file", join(other, {c0, c1, c2, c3}), err::kInvalidInput},
    };
    // These 77 bytes stand in a file already at the output's name, and a failed decryption must
    // leave them unchanged.
    const Bytes before = Pattern(77, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes t.dvx and the existing file anew, so one case cannot affect the next.
        const std::string enc = Write("t.dvx", c.file), fresh = PathOf("fresh"), existing = Write("existing", before);
        CryptoModule m = Keyed();
        // The first attempt targets a name that does not exist and must not create it; the second
        // targets the existing file and must not alter it.
        EXPECT_FALSE(m.DecryptAFile(enc.c_str(), fresh.c_str()));
        EXPECT_EQ(m.GetLastError(), c.code);
        EXPECT_FALSE(Exists(fresh));
        EXPECT_FALSE(m.DecryptAFile(enc.c_str(), existing.c_str()));
        EXPECT_EQ(Read(existing), before);
    }
    // Nothing but the output's name and the files above is in the folder.
    size_t entries = 0;
    // Only names beginning with a dot are counted, so this checks that no such hidden file is left
    // in the temp directory after all the failed attempts.
    for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename().string()[0] == '.';
    EXPECT_EQ(entries, 0u);
}

TEST_F(FileFormat2, WrongKeyFailsBeforeAnyChunkIsRead) {
    const Bytes f = Encrypted(Pattern(2 * kChunk, 5));
    CryptoModule wrong = Keyed(Pattern(32, 1234));
    EXPECT_FALSE(wrong.DecryptAFile(PathOf("p.dvx").c_str(), PathOf("back").c_str()));
    // The code is the same as for the changed salt and key check above, and no output file is
    // created.
    EXPECT_EQ(wrong.GetLastError(), err::kDecryptFailed);
    EXPECT_FALSE(Exists(PathOf("back")));
}

// On a descriptor the caller opened (the program names the file itself),
// only chunks whose tags verified are ever written.
TEST_F(FileFormat2, OpenFileDecryptionWritesOnlyVerifiedChunks) {
    const Bytes plain = Pattern(4 * kChunk + 9, 11);
    Bytes f = Encrypted(plain);
    // Flipping the high bit of byte 7 of the third chunk leaves the first two chunks intact.
    f[kHeader + 2 * kStored + 7] ^= 0x80; // third chunk
    const std::string enc = Write("t.dvx", f), out = PathOf("out");
    const int inFd = ::open(enc.c_str(), O_RDONLY), outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CryptoModule m = Keyed();
    EXPECT_FALSE(m.DecryptOpenFile(inFd, outFd));
    EXPECT_EQ(m.GetLastError(), err::kInvalidInput);
    ::close(inFd);
    ::close(outFd);
    const Bytes got = Read(out);
    // Exactly the two chunks before the damaged one reach the caller's descriptor, 131072 bytes
    // matching the start of the plaintext.
    ASSERT_EQ(got.size(), 2 * kChunk);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
}

TEST_F(FileFormat2, EmptyFileStaysUnencryptedLikeFormat1) {
    const std::string in = Write("empty", {});
    CryptoModule m = Keyed();
    ASSERT_TRUE(m.EncryptAFile(in.c_str(), PathOf("empty.dvx").c_str()));
    // Encrypting an empty input succeeds but creates no .dvx file at all.
    EXPECT_FALSE(Exists(PathOf("empty.dvx")));
}

TEST_F(FileFormat2, FlatInterfaceChoosesTheFormatPerCall) {
    const std::string in = Write("p", Pattern(5000, 2)), enc = PathOf("p.dvx"), back = PathOf("back");
    void* ctx = nullptr;
    ASSERT_EQ(_InitializeCryptoContext(kKey.data(), 32, 0, &ctx), 0u);
    struct Case {
        uint32_t format;
        uint32_t code;
        uint8_t firstByte;
    };
    // Each pass decrypts through the same context with _DecryptAFile, which takes no format
    // argument.
    for (const Case& c : {Case{2, 0, 0x89}, Case{1, 0, 12}}) {
        ASSERT_EQ(_EncryptAFileEx(ctx, in.c_str(), enc.c_str(), c.format), c.code);
        EXPECT_EQ(Read(enc)[0], c.firstByte);
        ASSERT_EQ(_DecryptAFile(ctx, enc.c_str(), back.c_str()), 0u);
        EXPECT_EQ(Read(back), Pattern(5000, 2));
    }
    // Format values 0 and 3 are both refused with kInvalidParameter, and no output named x is
    // created.
    EXPECT_EQ(_EncryptAFileEx(ctx, in.c_str(), PathOf("x").c_str(), 0), err::kInvalidParameter);
    EXPECT_EQ(_EncryptAFileEx(ctx, in.c_str(), PathOf("x").c_str(), 3), err::kInvalidParameter);
    EXPECT_FALSE(Exists(PathOf("x")));
    // The plain call still writes format 1 after a format 2 call.
    ASSERT_EQ(_EncryptAFileEx(ctx, in.c_str(), enc.c_str(), 2), 0u);
    ASSERT_EQ(_EncryptAFile(ctx, in.c_str(), enc.c_str()), 0u);
    EXPECT_EQ(Read(enc)[0], 12);
    _DeleteCryptoContext(ctx);
}

} // namespace

namespace {

// Re-encryption in one pass, between the formats and keys: what comes out
// decrypts with the new key alone to the same content.
TEST_F(FileFormat2, ReencryptionMovesContentToAnotherFormatOrKeyOrBoth) {
    const Bytes newKey = Pattern(32, 4242);
    struct Case {
        uint32_t fromFormat;
        bool fromEdc;
        uint32_t toFormat;
        bool toNewKey;
        size_t size;
    };
    // Each row gives the source format and constructor flag, the target format, whether the target
    // uses a new key, and the plaintext size. Sizes sit at or just past boundaries: 524289 is one
    // byte past 524288, and 3 * 65536 + 5 gives the source file a five-byte last chunk.
    const Case cases[] = {
        {1, false, 2, false, 1},          {1, true, 2, true, 524288},       {1, false, 2, true, 524288 * 2 + 77},
        {2, false, 1, false, 65536},      {2, false, 1, true, 3 * 65536 + 5}, {2, false, 2, true, 700000},
        {1, false, 1, true, 1000},        {1, true, 1, false, 524289},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fromFormat << (c.fromEdc ? "+edc" : "") << " -> " << c.toFormat
                                        << (c.toNewKey ? " new key" : "") << ", " << c.size << " bytes");
        // Adding the target format to the size as the seed gives each row its own plaintext.
        const Bytes plain = Pattern(c.size, uint32_t(c.size) + c.toFormat);
        const std::string in = Write("p", plain), enc = PathOf("p.dvx"), next = PathOf("next.dvx");
        CryptoModule old(c.fromEdc);
        ASSERT_TRUE(old.SetCipherKey(kKey.data(), 32));
        ASSERT_TRUE(old.SetFileFormat(c.fromFormat));
        ASSERT_TRUE(old.EncryptAFile(in.c_str(), enc.c_str()));
        const Bytes before = Read(enc);

        // The target supplies the output's key and format; the reader holds the old key and set to
        // format 1 still reads input of either format.
        CryptoModule target = Keyed(c.toNewKey ? newKey : kKey, c.toFormat);
        const int inFd = ::open(enc.c_str(), O_RDONLY), outFd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CryptoModule reader = Keyed(kKey, 1);
        ASSERT_TRUE(reader.ReencryptOpenFile(inFd, outFd, target)) << reader.GetLastError();
        ::close(inFd);
        ::close(outFd);
        // Re-encryption only reads the input; its bytes are unchanged afterwards.
        EXPECT_EQ(Read(enc), before);
        const Bytes after = Read(next);
        // The output's own header must show the target's format.
        EXPECT_EQ(CryptoModule::FileFormatOf(after.data(), uint32_t(after.size())), c.toFormat);

        CryptoModule opener = Keyed(c.toNewKey ? newKey : kKey, 1);
        ASSERT_TRUE(opener.DecryptAFile(next.c_str(), PathOf("back").c_str())) << opener.GetLastError();
        EXPECT_EQ(Read(PathOf("back")), plain);
        // With a new key, the old key no longer opens the output.
        if (c.toNewKey) {
            CryptoModule oldKey = Keyed(kKey, 1);
            EXPECT_FALSE(oldKey.DecryptAFile(next.c_str(), PathOf("back").c_str()));
        }
    }
}

// A damaged or foreign input is refused; nothing of it is trusted.
TEST_F(FileFormat2, ReencryptionRefusesWhatDoesNotDecrypt) {
    const Bytes plain = Pattern(3 * kChunk + 10, 21);
    const Bytes two = Encrypted(plain);
    Bytes flipped = two;
    // The flip hits byte 3 of the second chunk, and the cut removes the last byte of the final
    // tag.
    flipped[kHeader + kStored + 3] ^= 1;
    Bytes cut(two.begin(), two.end() - 1);
    CryptoModule one(false);
    ASSERT_TRUE(one.SetCipherKey(kKey.data(), 32));
    // p is the plaintext that Encrypted wrote under its default name, now encrypted in format 1
    // for the last case.
    ASSERT_TRUE(one.EncryptAFile(PathOf("p").c_str(), PathOf("one.dvx").c_str()));
    Bytes oneCut = Read(PathOf("one.dvx"));
    oneCut.resize(oneCut.size() - 5); // inside a block of the last chunk

    struct Case {
        const char* what;
        Bytes file;
        Bytes key;
        uint32_t code;
    };
    const Case cases[] = {
        {"changed format 2 chunk", flipped, kKey, err::kInvalidInput},
        {"format 2 cut short", cut, kKey, err::kInvalidInput},
        {"format 2 of another key", two, Pattern(32, 5), err::kDecryptFailed},
        {"format 1 cut inside a block", oneCut, kKey, err::kInvalidInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = Write("in.dvx", c.file), out = PathOf("out.dvx");
        const int inFd = ::open(in.c_str(), O_RDONLY), outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The reader holds the key under test and the target a third key in format 2; the code is
        // read from the reader, which does the decrypting.
        CryptoModule reader = Keyed(c.key, 1), target = Keyed(Pattern(32, 6), 2);
        EXPECT_FALSE(reader.ReencryptOpenFile(inFd, outFd, target));
        // A wrong key gives kDecryptFailed, while damage or truncation in either format gives
        // kInvalidInput.
        EXPECT_EQ(reader.GetLastError(), c.code);
        ::close(inFd);
        ::close(outFd);
    }
}

} // namespace
