#pragma once

// Helpers shared by the library's sources; not exported.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qel {

inline void Wipe(void* p, size_t n) {
    if (p && n) OPENSSL_cleanse(p, n);
}

// Heap buffer that is wiped before it is freed: plaintext and key material
// pass through these.
class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(size_t n) : m_data(n ? new (std::nothrow) uint8_t[n] : nullptr), m_size(m_data ? n : 0) {}
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;
    SecureBuffer(SecureBuffer&& o) noexcept : m_data(o.m_data), m_size(o.m_size) {
        o.m_data = nullptr;
        o.m_size = 0;
    }
    SecureBuffer& operator=(SecureBuffer&& o) noexcept {
        if (this != &o) {
            reset();
            m_data = o.m_data;
            m_size = o.m_size;
            o.m_data = nullptr;
            o.m_size = 0;
        }
        return *this;
    }
    ~SecureBuffer() { reset(); }
    void reset() {
        Wipe(m_data, m_size);
        delete[] m_data;
        m_data = nullptr;
        m_size = 0;
    }
    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool ok() const { return m_data != nullptr; }

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

// Algorithms fetched once per process instead of on every use.
const EVP_MD* Sha1Md();
const EVP_MD* Sha256Md();
const EVP_CIPHER* Aes256EcbCipher();
const EVP_CIPHER* Aes256GcmCipher();

void Sha1(const uint8_t* data, size_t len, uint8_t out[20]);
void Sha256(const uint8_t* data, size_t len, uint8_t out[32]);

// RFC 2104 HMAC-SHA1 over our own pads.
void HmacSha1(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[20]);

// G(s): the first output of a generator seeded with s.
void FirstGeneratorOutput(const uint8_t* seed, size_t len, uint8_t out[20]);

// Module HMAC key (64 bytes), built from the module seed. Returns 0 or a code.
uint32_t BuildModuleHmacKey(uint8_t out[64]);
bool ModuleHmacKeyZeroized();
void ZeroizeModuleHmacKey();

// Base64 variant of the encrypted text form.
size_t TextLength(size_t binaryLen);
void EncodeText(const uint8_t* in, size_t len, char* out);
// Number of leading characters of text (at most len) that belong to the alphabet.
size_t CountTextChars(const char* text, size_t len);
// Decodes c alphabet characters; false when a final group has one character.
bool DecodeText(const char* text, size_t c, uint8_t* out, size_t& outLen);

// Diagnostics that the user need not see; shown on stderr when DROVANIX_DEBUG=1.
void DebugOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Windows code for the current errno after an operation on path.
uint32_t PathErrorCode(int errnoValue, const char* path);

} // namespace qel
