// The encrypted file format: sizes, header, chunks, and what is left on disk
// when something is wrong.

#include "TestUtil.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qel/SystemError.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using qel::CryptoModule;
namespace err = qel::err;

// A single fixed key shared by every test, so files written by one object can be read by another.
const Bytes kKey = Pattern(32, 99);

class FileFormat : public TempDirTest {
protected:
    // Returns an object with that key and the given EDC setting. Failure to set the key is
    // recorded without stopping the test.
    CryptoModule Keyed(bool edc) {
        CryptoModule m(edc);
        EXPECT_TRUE(m.SetCipherKey(kKey.data(), 32));
        return m;
    }
    // Reads header bytes 8 to 11 as a little-endian 32-bit chunk size, so 10 00 00 00 means 16.
    static uint32_t ChunkSizeField(const Bytes& f) {
        return uint32_t(f[8]) | uint32_t(f[9]) << 8 | uint32_t(f[10]) << 16 | uint32_t(f[11]) << 24;
    }
};

struct SizeCase {
    size_t plain;
    bool edc;
    uint32_t chunk;
    size_t encrypted;
};

// The file is cut into 524288-byte pieces, and each piece is stored as one encrypted buffer after
// a 12-byte header. A full piece takes 524288 + 5 bytes, rounded to 524304, or 524320 with EDC.
// The header's chunk field is the size of one full chunk, or of the only chunk when the file is
// smaller. For example, 100 bytes with EDC gives 125, rounded to 128.
TEST_F(FileFormat, SizesHeaderAndRoundTrip) {
    const SizeCase cases[] = {
        {1, false, 16, 28},
        {1, true, 32, 44},
        {11, false, 16, 28},
        {100, true, 128, 140},
        {524288, false, 524304, 12 + 524304},
        {524288, true, 524320, 12 + 524320},
        {524289, false, 524304, 12 + 524304 + 16},
        {524289, true, 524320, 12 + 524320 + 32},
        {3 * 524288 + 7, false, 524304, 12 + 3 * 524304 + 16},
        {5 * 524288 + 1000, true, 524320, 12 + 5 * 524320 + 1040},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.plain << " bytes, edc " << c.edc);
        const Bytes plain = Pattern(c.plain, static_cast<uint32_t>(c.plain));
        const std::string in = Write("plain", plain), enc = PathOf("plain.dvx"), out = PathOf("back");
        CryptoModule m = Keyed(c.edc);
        ASSERT_TRUE(m.EncryptAFile(in.c_str(), enc.c_str())) << m.GetLastError();
        const Bytes f = Read(enc);
        ASSERT_EQ(f.size(), c.encrypted);
        // Byte 0 is the header length, 12, and byte 4 is the file's EDC flag. The remaining bytes
        // are fixed.
        EXPECT_EQ(ToHex(f.data(), 8), ToHex(Bytes{12, 1, 0, 1, uint8_t(c.edc ? 1 : 0), 0, 0, 0}));
        EXPECT_EQ(ChunkSizeField(f), c.chunk);

        // Every full chunk is the encrypted buffer of one 524288-byte piece.
        CryptoModule reader = Keyed(false);
        Bytes piece(c.chunk);
        uint32_t len = c.chunk;
        // The reader takes the first chunk alone. For a file shorter than one piece, that chunk
        // ends where the file does, hence the min.
        ASSERT_TRUE(reader.DecryptData(f.data() + 12, std::min<uint32_t>(c.chunk, uint32_t(f.size() - 12)),
                                       piece.data(), len));
        EXPECT_EQ(len, std::min<size_t>(c.plain, 524288));
        EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + len, plain.begin()));

        // Decrypting with an object made without EDC follows the file's flag.
        CryptoModule d = Keyed(false);
        ASSERT_TRUE(d.DecryptAFile(enc.c_str(), out.c_str())) << d.GetLastError();
        EXPECT_EQ(Read(out), plain);
        // Decrypting a file sets the object's EDC flag from the header.
        EXPECT_EQ(d.GetAppendEDC(), c.edc);
    }
}

TEST_F(FileFormat, OutputIsPrivateToItsOwner) {
    const std::string in = Write("p", Pattern(10)), enc = PathOf("p.dvx"), out = Write("p2", Pattern(5));
    ::chmod(out.c_str(), 0644); // an existing output must not stay readable by others
    CryptoModule m = Keyed(true);
    ASSERT_TRUE(m.EncryptAFile(in.c_str(), enc.c_str()));
    ASSERT_TRUE(m.DecryptAFile(enc.c_str(), out.c_str()));
    for (const auto& p : {enc, out}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // Both the new encrypted file and the replaced output are expected to carry only owner
        // read and write bits.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
}

TEST_F(FileFormat, EmptyFileEncryptsToNothingAndDoesNotDecrypt) {
    const std::string in = Write("empty", {}), enc = PathOf("empty.dvx");
    CryptoModule m = Keyed(false);
    ASSERT_TRUE(m.EncryptAFile(in.c_str(), enc.c_str()));
    // An empty input produces no output file at all, not even a header.
    EXPECT_FALSE(Exists(enc));
    // The empty plain file lacks a valid header, so it is refused as not encrypted, and no output
    // may be created.
    EXPECT_FALSE(m.DecryptAFile(in.c_str(), PathOf("out").c_str()));
    EXPECT_EQ(m.GetLastError(), err::kNotEncrypted);
    EXPECT_FALSE(Exists(PathOf("out")));
}

// Nothing encrypts to a header alone (an empty file makes no output), so a
// file cut right after its header is damaged, not an empty file.
TEST_F(FileFormat, HeaderOnlyFileIsDamagedNotEmpty) {
    // A valid header announcing 16-byte chunks, followed by no chunk. This is refused as invalid
    // input rather than as a non-encrypted file.
    const std::string enc = Write("h.dvx", {12, 1, 0, 1, 0, 0, 0, 0, 16, 0, 0, 0});
    CryptoModule m = Keyed(false);
    EXPECT_FALSE(m.DecryptAFile(enc.c_str(), PathOf("h").c_str()));
    EXPECT_EQ(m.GetLastError(), err::kInvalidInput);
    EXPECT_FALSE(Exists(PathOf("h")));
}

TEST_F(FileFormat, BadHeadersAreNotEncryptedFilesAndLeaveNoOutput) {
    // Builds a header with the given first byte and a little-endian chunk field. It then appends
    // 64 filler bytes, so only the header can be at fault.
    auto header = [](uint8_t h, uint32_t chunk) {
        Bytes b = {h, 1, 0, 1, 0, 0, 0, 0, uint8_t(chunk), uint8_t(chunk >> 8), uint8_t(chunk >> 16),
                   uint8_t(chunk >> 24)};
        b.resize(12 + 64, 0xAB);
        return b;
    };
    // Chunk sizes must be nonzero multiples of 16 no larger than 524320. 524336 is the next
    // multiple of 16 above that. The last case has only 11 bytes, too few for a full chunk field.
    const std::pair<const char*, Bytes> cases[] = {
        {"length 0", header(0, 16)},
        {"length 13", header(13, 16)},
        {"length 255", header(255, 16)},
        {"chunk 0", header(12, 0)},
        {"chunk not a multiple of 16", header(12, 24)},
        {"chunk above the largest writer chunk", header(12, 524336)},
        {"chunk 4 GiB", header(12, 0xFFFFFFF0u)},
        {"short header leaves chunk 0", Bytes{8, 1, 0, 1, 0, 0, 0, 0, 1, 2, 3}},
    };
    for (const auto& [what, content] : cases) {
        const std::string enc = Write("bad.dvx", content), out = PathOf("bad");
        CryptoModule m = Keyed(false);
        EXPECT_FALSE(m.DecryptAFile(enc.c_str(), out.c_str())) << what;
        EXPECT_EQ(m.GetLastError(), err::kNotEncrypted) << what;
        EXPECT_FALSE(Exists(out)) << what;
    }
}

TEST_F(FileFormat, TruncatedFileFailsAndKeepsTheChunksBeforeTheDamage) {
    const Bytes plain = Pattern(3 * 524288 + 100, 4);
    const std::string in = Write("p", plain), enc = PathOf("p.dvx"), out = PathOf("back");
    CryptoModule m = Keyed(false);
    ASSERT_TRUE(m.EncryptAFile(in.c_str(), enc.c_str()));
    Bytes f = Read(enc);
    // The last chunk holds 100 bytes, padded to 112. Cutting 5 bytes leaves 107, which is not a
    // multiple of 16.
    f.resize(f.size() - 5); // inside the last chunk
    Write("p.dvx", f);
    EXPECT_FALSE(m.DecryptAFile(enc.c_str(), out.c_str()));
    EXPECT_EQ(m.GetLastError(), err::kInvalidInput);
    const Bytes partial = Read(out);
    // The three full chunks before the damage are decrypted and written before the failure, so the
    // output keeps them.
    EXPECT_EQ(partial.size(), 3u * 524288);
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), plain.begin()));
}

TEST_F(FileFormat, DamagedMiddleChunkStopsTheOutputBeforeIt) {
    const Bytes plain = Pattern(6 * 524288, 6);
    const std::string in = Write("p", plain), enc = PathOf("p.dvx"), out = PathOf("back");
    CryptoModule m = Keyed(true);
    ASSERT_TRUE(m.EncryptAFile(in.c_str(), enc.c_str()));
    Bytes f = Read(enc);
    // Offset 12 + 2 × 524320 + 100 falls 100 bytes into chunk index 2, after the two intact
    // chunks.
    f[12 + 2 * 524320 + 100] ^= 0x40; // third chunk
    Write("p.dvx", f);
    CryptoModule d = Keyed(false);
    EXPECT_FALSE(d.DecryptAFile(enc.c_str(), out.c_str()));
    EXPECT_EQ(d.GetLastError(), err::kEdcMismatch);
    EXPECT_EQ(Read(out).size(), 2u * 524288);
}

TEST_F(FileFormat, WrongKeyFailsOnTheFirstChunk) {
    const std::string in = Write("p", Pattern(2 * 524288, 2)), enc = PathOf("p.dvx"), out = PathOf("back");
    for (bool edc : {false, true}) {
        CryptoModule m = Keyed(edc);
        ASSERT_TRUE(m.EncryptAFile(in.c_str(), enc.c_str()));
        CryptoModule wrong(false);
        const Bytes other = Pattern(32, 1234);
        ASSERT_TRUE(wrong.SetCipherKey(other.data(), 32));
        EXPECT_FALSE(wrong.DecryptAFile(enc.c_str(), out.c_str()));
        EXPECT_TRUE(wrong.GetLastError() == err::kDecryptFailed || wrong.GetLastError() == err::kEdcMismatch);
        // The first chunk already fails, so the output is expected to hold no bytes.
        EXPECT_EQ(Read(out).size(), 0u);
    }
}

TEST_F(FileFormat, EdcFlagInHeaderRequiresEdcInEveryChunk) {
    // A header that announces EDCs over chunks made without them.
    const Bytes plain = Pattern(40);
    CryptoModule m = Keyed(false);
    const std::string in = Write("p", plain), enc = PathOf("p.dvx");
    ASSERT_TRUE(m.EncryptAFile(in.c_str(), enc.c_str()));
    Bytes f = Read(enc);
    // Byte 4 is the header's EDC flag. Setting it makes the reader demand digests that the chunks,
    // ending in flag byte 0, do not have.
    f[4] = 1;
    Write("p.dvx", f);
    EXPECT_FALSE(m.DecryptAFile(enc.c_str(), PathOf("out").c_str()));
    EXPECT_EQ(m.GetLastError(), err::kDecryptFailed);
}

TEST_F(FileFormat, SameFileIsRefusedAndUntouched) {
    const Bytes plain = Pattern(100);
    const std::string in = Write("Same.txt", plain);
    ASSERT_EQ(::symlink(in.c_str(), PathOf("link").c_str()), 0);
    ASSERT_EQ(::link(in.c_str(), PathOf("hard").c_str()), 0);
    // Each name reaches the input file by another route: itself, a "." segment, a ".." segment, a
    // symbolic link and a hard link. Every one must count as the same file.
    const std::string sameNames[] = {in, (dir / "." / "Same.txt").string(), (dir / "sub" / ".." / "Same.txt").string(),
                                     PathOf("link"), PathOf("hard")};
    for (const auto& other : sameNames) {
        CryptoModule m = Keyed(false);
        EXPECT_FALSE(m.EncryptAFile(in.c_str(), other.c_str())) << other;
        EXPECT_EQ(m.GetLastError(), qel::syserr::kAlreadyAssigned);
        EXPECT_FALSE(m.DecryptAFile(in.c_str(), other.c_str())) << other;
        EXPECT_EQ(m.GetLastError(), qel::syserr::kAlreadyAssigned);
        // The refusal comes before the input is opened for writing, so its contents stay intact.
        EXPECT_EQ(Read(in), plain);
    }
    // Letter case names another file on Linux.
    CryptoModule m = Keyed(false);
    // On a case-sensitive file system, "same.txt" is a separate file, so encryption goes ahead.
    EXPECT_TRUE(m.EncryptAFile(in.c_str(), PathOf("same.txt").c_str())) << m.GetLastError();
    EXPECT_EQ(Read(in), plain);
}

TEST_F(FileFormat, SystemErrorsUseTheSystemCodes) {
    CryptoModule m = Keyed(false);
    EXPECT_FALSE(m.EncryptAFile(PathOf("missing").c_str(), PathOf("x").c_str()));
    EXPECT_EQ(m.GetLastError(), qel::syserr::kFileNotFound);
    EXPECT_FALSE(m.EncryptAFile(PathOf("nofolder/missing").c_str(), PathOf("x").c_str()));
    EXPECT_EQ(m.GetLastError(), qel::syserr::kPathNotFound);
    const std::string in = Write("p", Pattern(10));
    EXPECT_FALSE(m.EncryptAFile(in.c_str(), PathOf("nofolder/p.dvx").c_str()));
    EXPECT_EQ(m.GetLastError(), qel::syserr::kPathNotFound);
    EXPECT_FALSE(m.EncryptAFile(dir.c_str(), PathOf("x").c_str()));
    EXPECT_EQ(m.GetLastError(), qel::syserr::kAccessDenied);
    // Root ignores permission bits, so the unreadable-file case is checked only for other users.
    if (::geteuid() != 0) {
        ::chmod(in.c_str(), 0);
        EXPECT_FALSE(m.EncryptAFile(in.c_str(), PathOf("x").c_str()));
        EXPECT_EQ(m.GetLastError(), qel::syserr::kAccessDenied);
    }
    CryptoModule keyless(false);
    EXPECT_FALSE(keyless.EncryptAFile(in.c_str(), PathOf("x2").c_str()));
    // Without a key, the call fails with the library's own kKeyNotSet rather than a system code.
    EXPECT_EQ(keyless.GetLastError(), err::kKeyNotSet);
}

TEST_F(FileFormat, ExistingOutputIsReplaced) {
    const Bytes plain = Pattern(1000);
    const std::string in = Write("p", plain), enc = PathOf("p.dvx"), out = Write("back", Pattern(5 * 524288));
    CryptoModule m = Keyed(false);
    ASSERT_TRUE(m.EncryptAFile(in.c_str(), enc.c_str()));
    // The old output is five pieces long. It must be replaced entirely, with none of its bytes
    // left past the new 1000.
    ASSERT_TRUE(m.DecryptAFile(enc.c_str(), out.c_str()));
    EXPECT_EQ(Read(out), plain);
}

} // namespace
