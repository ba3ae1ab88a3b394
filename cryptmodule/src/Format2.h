#pragma once

// The authenticated file format (docs/file-format-2.md): an 80-byte header
// with its own magic, a per-file key from HKDF-SHA-256 over the user's key
// and a random salt, and chunks sealed with AES-256-GCM whose nonces count
// the chunks and mark the last one, each authenticating the whole header.

#include "Internal.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel::format2 {

inline constexpr uint32_t kHeaderSize = 80;
inline constexpr uint32_t kTagSize = 16;
inline constexpr uint32_t kSaltSize = 32;
inline constexpr uint32_t kDefaultChunk = 65536;
inline constexpr uint32_t kMinChunk = 16;
inline constexpr uint32_t kMaxChunk = 1u << 20;
inline constexpr uint8_t kMagic[8] = {0x89, 'D', 'V', 'X', 0x0D, 0x0A, 0x1A, 0x0A};

// True when the first n bytes of a file begin with the magic.
bool HasMagic(const uint8_t* first, size_t n);

// The file's AES-256-GCM key and the key check its header carries.
struct FileKeys {
    uint8_t key[32];
    uint8_t check[32];
    FileKeys() = default;
    FileKeys(const FileKeys&) = delete;
    FileKeys& operator=(const FileKeys&) = delete;
    ~FileKeys() { Wipe(this, sizeof *this); }
};

// Derives both from the user's 32-byte key and the file's salt.
bool DeriveKeys(const uint8_t userKey[32], const uint8_t salt[kSaltSize], FileKeys& out);

void BuildHeader(uint8_t header[kHeaderSize], uint32_t chunk, const uint8_t salt[kSaltSize],
                 const uint8_t check[32]);

// Checks the fields of a header and the key check against the user's key.
// Returns 0 with the keys and the chunk size, or the failure: 0x20000002
// for a field no writer makes, 0x20000017 for another key.
uint32_t OpenHeader(const uint8_t header[kHeaderSize], const uint8_t userKey[32], FileKeys& keys, uint32_t& chunk);

// Seals or opens chunks, one at a time, on a libcrypto context of its own
// (one per thread).
class ChunkCipher {
public:
    ChunkCipher();
    ~ChunkCipher();
    ChunkCipher(ChunkCipher&&) noexcept;
    ChunkCipher& operator=(ChunkCipher&&) noexcept;

    // Encrypts `len` bytes into `len` + 16 (ciphertext, then tag). False only
    // when libcrypto fails.
    bool Seal(const uint8_t key[32], const uint8_t header[kHeaderSize], uint64_t index, bool last,
              const uint8_t* in, uint32_t len, uint8_t* out);
    // Decrypts a sealed chunk of `len` bytes (at least 16) into `len` - 16.
    // False when the tag does not verify; `out` then holds nothing of it.
    bool Open(const uint8_t key[32], const uint8_t header[kHeaderSize], uint64_t index, bool last,
              const uint8_t* in, uint32_t len, uint8_t* out);

private:
    struct Context;
    std::unique_ptr<Context> m_ctx;
};

} // namespace qel::format2
