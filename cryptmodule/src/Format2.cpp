/*
 * Implements file format 2: HKDF-SHA-256 key derivation, building and checking headers, and
 * AES-256-GCM sealing of single chunks. A writer picks a salt and calls DeriveKeys, writes the
 * header from BuildHeader, then seals each chunk with its index and a last-chunk flag. A reader
 * calls OpenHeader to check the header and recover the keys and chunk size, then opens the chunks
 * with the same indexes and flags. Every chunk authenticates the whole header, so a changed header
 * byte fails every chunk. A chunk opened with a different index or last flag than it was sealed
 * with fails its tag.
 */
#include "Format2.h"

#include "qel/ErrorCodes.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

namespace qel::format2 {

namespace {

constexpr char kInfo[] = "Drovanix file format 2";

// The chunk's counter in 11 bytes, big-endian, then the last-chunk flag.
void Nonce(uint64_t index, bool last, uint8_t nonce[12]) {
    // The 64-bit index fills bytes 3 to 10, bytes 0 to 2 stay zero, and byte 11 is the last-chunk
    // flag. For example, index 1 of a last chunk gives byte 10 = 1 and byte 11 = 1.
    std::memset(nonce, 0, 12);
    for (unsigned b = 0; b < 8; ++b) nonce[10 - b] = uint8_t(index >> (8 * b));
    nonce[11] = last ? 1 : 0;
}

uint32_t GetLittleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

// sizeof kMagic is 8, so input shorter than 8 bytes returns false before memcmp could read past
// it.
bool HasMagic(const uint8_t* first, size_t n) { return n >= sizeof kMagic && std::memcmp(first, kMagic, sizeof kMagic) == 0; }

bool DeriveKeys(const uint8_t userKey[32], const uint8_t salt[kSaltSize], FileKeys& out) {
    // The fetch runs once per process; if it failed, every later call returns false.
    static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!hkdf) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf);
    if (!ctx) return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(userKey), 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt), kSaltSize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo), sizeof kInfo - 1),
        OSSL_PARAM_construct_end(),
    };
    uint8_t okm[64];
    // One 64-byte HKDF output is split in two: bytes 0 to 31 become the file key and bytes 32 to
    // 63 the key check.
    const bool ok = EVP_KDF_derive(ctx, okm, sizeof okm, params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (ok) {
        std::memcpy(out.key, okm, 32);
        std::memcpy(out.check, okm + 32, 32);
    }
    // The output block is wiped on both the success and the failure path.
    Wipe(okm, sizeof okm);
    return ok;
}

void BuildHeader(uint8_t header[kHeaderSize], uint32_t chunk, const uint8_t salt[kSaltSize],
                 const uint8_t check[32]) {
    // Layout: bytes 0 to 7 hold the magic, byte 8 the version 2, and bytes 9 to 11 stay zero as
    // OpenHeader requires. Bytes 12 to 15 hold the chunk size little-endian (65536 is stored as 00
    // 00 01 00), bytes 16 to 47 the salt, and bytes 48 to 79 the check.
    std::memset(header, 0, kHeaderSize);
    std::memcpy(header, kMagic, sizeof kMagic);
    header[8] = 2;
    for (unsigned b = 0; b < 4; ++b) header[12 + b] = uint8_t(chunk >> (8 * b));
    std::memcpy(header + 16, salt, kSaltSize);
    std::memcpy(header + 48, check, 32);
}

uint32_t OpenHeader(const uint8_t header[kHeaderSize], const uint8_t userKey[32], FileKeys& keys, uint32_t& chunk) {
    // The chunk size is written to the output even when the header is then rejected.
    chunk = GetLittleEndian32(header + 12);
    if (!HasMagic(header, kHeaderSize) || header[8] != 2 || header[9] || header[10] || header[11] ||
        chunk < kMinChunk || chunk > kMaxChunk)
        return err::kInvalidInput;
    // A failed derivation is reported as out of memory, not as a bad header.
    if (!DeriveKeys(userKey, header + 16, keys)) return err::kOutOfMemory;
    // The comparison takes constant time. A mismatch means the user key differs from the one that
    // built the header, or the salt or check was changed.
    if (CRYPTO_memcmp(keys.check, header + 48, 32) != 0) return err::kDecryptFailed;
    return 0;
}

struct ChunkCipher::Context {
    // This may be null if allocation fails; Seal and Open both test for that before use.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

ChunkCipher::ChunkCipher() : m_ctx(std::make_unique<Context>()) {}
ChunkCipher::~ChunkCipher() = default;
ChunkCipher::ChunkCipher(ChunkCipher&&) noexcept = default;
ChunkCipher& ChunkCipher::operator=(ChunkCipher&&) noexcept = default;

bool ChunkCipher::Seal(const uint8_t key[32], const uint8_t header[kHeaderSize], uint64_t index, bool last,
                       const uint8_t* in, uint32_t len, uint8_t* out) {
    EVP_CIPHER_CTX* c = m_ctx->ctx;
    uint8_t nonce[12];
    Nonce(index, last, nonce);
    int n = 0;
    // The header goes in as associated data, through an update with no output buffer. With len 0
    // only the tag is produced, so the output is len + 16 bytes with the tag at out + len.
    bool ok = c && EVP_EncryptInit_ex(c, Aes256GcmCipher(), nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(c, nullptr, &n, header, kHeaderSize) == 1 &&
              (len == 0 || EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) == 1) &&
              EVP_EncryptFinal_ex(c, out + len, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + len) == 1;
    if (c) EVP_CIPHER_CTX_reset(c); // the key schedule goes with it
    return ok;
}

bool ChunkCipher::Open(const uint8_t key[32], const uint8_t header[kHeaderSize], uint64_t index, bool last,
                       const uint8_t* in, uint32_t len, uint8_t* out) {
    EVP_CIPHER_CTX* c = m_ctx->ctx;
    // Input shorter than a tag is rejected before len - kTagSize could wrap around.
    if (!c || len < kTagSize) return false;
    const uint32_t n = len - kTagSize;
    uint8_t nonce[12];
    Nonce(index, last, nonce);
    uint8_t tag[kTagSize];
    // The tag is the last 16 bytes of the sealed chunk and is set before DecryptFinal, which
    // checks it.
    std::memcpy(tag, in + n, kTagSize);
    int outl = 0;
    bool ok = EVP_DecryptInit_ex(c, Aes256GcmCipher(), nullptr, key, nonce) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptUpdate(c, nullptr, &outl, header, kHeaderSize) == 1 &&
              (n == 0 || EVP_DecryptUpdate(c, out, &outl, in, static_cast<int>(n)) == 1) &&
              EVP_DecryptFinal_ex(c, out + n, &outl) == 1;
    EVP_CIPHER_CTX_reset(c);
    if (!ok) Wipe(out, n); // plaintext whose tag failed is never released
    return ok;
}

} // namespace qel::format2
