// Digests, HMAC, one-time passwords and shared secrets. SHA-1 and SHA-256
// come from libcrypto; HMAC and HOTP are built here on top of them so their
// exact construction (and the module key) is ours.

#include "Internal.h"
#include "qel/ErrorCodes.h"
#include "qel/PRNG.h"
#include "qel/SystemError.h"
#include "qelcrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace qel {

namespace {
// A missing algorithm aborts instead of returning null. Each caller keeps the result in a
// function-local static, so the fetch runs once and the object is never freed.
template <typename T> T* FetchOnce(T* (*fetch)(OSSL_LIB_CTX*, const char*, const char*), const char* name) {
    T* p = fetch(nullptr, name, nullptr);
    if (!p) std::abort(); // libcrypto without SHA or AES cannot run this library at all
    return p;
}
} // namespace

const EVP_MD* Sha1Md() {
    static EVP_MD* md = FetchOnce<EVP_MD>(EVP_MD_fetch, "SHA1");
    return md;
}

const EVP_MD* Sha256Md() {
    static EVP_MD* md = FetchOnce<EVP_MD>(EVP_MD_fetch, "SHA256");
    return md;
}

const EVP_CIPHER* Aes256EcbCipher() {
    static EVP_CIPHER* c = FetchOnce<EVP_CIPHER>(EVP_CIPHER_fetch, "AES-256-ECB");
    return c;
}

const EVP_CIPHER* Aes256GcmCipher() {
    static EVP_CIPHER* c = FetchOnce<EVP_CIPHER>(EVP_CIPHER_fetch, "AES-256-GCM");
    return c;
}

void Sha1(const uint8_t* data, size_t len, uint8_t out[20]) {
    // A null pointer with length 0 still hands EVP_Digest a valid address. A failed digest aborts
    // rather than leave out unset.
    static const uint8_t empty = 0;
    if (!EVP_Digest(data ? data : &empty, len, out, nullptr, Sha1Md(), nullptr)) std::abort();
}

void Sha256(const uint8_t* data, size_t len, uint8_t out[32]) {
    static const uint8_t empty = 0;
    if (!EVP_Digest(data ? data : &empty, len, out, nullptr, Sha256Md(), nullptr)) std::abort();
}

void HmacSha1(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[20]) {
    constexpr size_t kBlock = 64;
    // The key block is 64 bytes. A key longer than that is first hashed to 20 bytes, and any
    // shorter key is zero-padded. For example, a 100-byte key becomes its SHA-1 digest followed by
    // 44 zeros.
    uint8_t k[kBlock] = {};
    if (keyLen > kBlock)
        Sha1(key, keyLen, k);
    else if (keyLen)
        std::memcpy(k, key, keyLen);

    uint8_t pad[kBlock];
    uint8_t inner[20];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) std::abort();
    // The result is SHA1((k ^ 0x5C) || SHA1((k ^ 0x36) || data)), with the same context
    // reinitialised for the outer pass.
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    EVP_DigestInit_ex(ctx, Sha1Md(), nullptr);
    EVP_DigestUpdate(ctx, pad, kBlock);
    if (len) EVP_DigestUpdate(ctx, data, len);
    EVP_DigestFinal_ex(ctx, inner, nullptr);
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5C;
    EVP_DigestInit_ex(ctx, Sha1Md(), nullptr);
    EVP_DigestUpdate(ctx, pad, kBlock);
    EVP_DigestUpdate(ctx, inner, sizeof inner);
    EVP_DigestFinal_ex(ctx, out, nullptr);
    EVP_MD_CTX_free(ctx);
    // The key block, the pads and the inner digest all hold key material and are wiped before
    // return.
    Wipe(k, sizeof k);
    Wipe(pad, sizeof pad);
    Wipe(inner, sizeof inner);
}

} // namespace qel

using namespace qel;

namespace {

// The handle given to callers of _HashBegin. digestSize records which algorithm was chosen.
struct QEL_HASH_CONTEXT {
    uint32_t digestSize;
    EVP_MD_CTX* ctx;
};

// 512 KiB per read.
constexpr uint32_t kHashFileBuffer = 524288;

uint32_t CreateHmacImpl(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t len, uint8_t* out,
                        uint32_t outCapacity) {
    // This check comes first, so once the module key is zeroized every call fails, even one with
    // its own key.
    if (ModuleHmacKeyZeroized()) return err::kKeyNotSet;
    if (outCapacity < 20) return err::kBufferTooSmall;
    // A null key selects the 64-byte module key, which is built here, used and then wiped.
    if (!key) {
        uint8_t moduleKey[64];
        uint32_t rc = BuildModuleHmacKey(moduleKey);
        if (rc == 0) HmacSha1(moduleKey, sizeof moduleKey, data, len, out);
        Wipe(moduleKey, sizeof moduleKey);
        return rc;
    }
    HmacSha1(key, keyLen, data, len, out);
    return 0;
}

} // namespace

extern "C" {

uint32_t _OrvHashData(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t outSize) {
    // outSize selects the algorithm: 20 means SHA-1 and 32 means SHA-256. Any other size is
    // rejected rather than truncated.
    if (outSize == 20)
        Sha1(data, len, out);
    else if (outSize == 32)
        Sha256(data, len, out);
    else
        return err::kInvalidParameter;
    return 0;
}

uint32_t _HashFile(const char* path, uint8_t* out, uint32_t outCapacity) {
    // The file digest is always SHA-1, so 20 bytes of output are enough.
    if (outCapacity < 20) return err::kBufferTooSmall;
    // Without O_NONBLOCK a pipe would wait for a writer.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return PathErrorCode(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        uint32_t rc = PathErrorCode(errno, path);
        ::close(fd);
        return rc;
    }
    // Only a regular file is hashed: a pipe or device may never end.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return syserr::kAccessDenied;
    }
    // An empty file is an error rather than the digest of no data.
    if (st.st_size == 0) {
        ::close(fd);
        return err::kEmptyFile;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    SecureBuffer buffer(kHashFileBuffer);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!buffer.ok() || !ctx) {
        EVP_MD_CTX_free(ctx);
        ::close(fd);
        return err::kOutOfMemory;
    }
    EVP_DigestInit_ex(ctx, Sha1Md(), nullptr);
    // Exactly st_size bytes are hashed. If the file shrinks, a read falls short and gives
    // err::kFileIo; bytes added after fstat are not hashed.
    uint64_t remaining = static_cast<uint64_t>(st.st_size);
    uint32_t rc = 0;
    while (remaining > 0) {
        // For example, a 1,200,000-byte file is read as 524288, 524288 and then 151424 bytes.
        size_t want = remaining < kHashFileBuffer ? static_cast<size_t>(remaining) : kHashFileBuffer;
        size_t got = 0;
        while (got < want) {
            ssize_t n = ::read(fd, buffer.data() + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != want) {
            // At end of file errno was not set by read, so the logged value may be unrelated.
            DebugOutput("ReadFile read %zu bytes, wanted %zu bytes (%d).", got, want, errno);
            rc = err::kFileIo;
            break;
        }
        EVP_DigestUpdate(ctx, buffer.data(), got);
        remaining -= got;
    }
    // out is written only when every byte was hashed.
    if (rc == 0) EVP_DigestFinal_ex(ctx, out, nullptr);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return rc;
}

uint32_t _HashBegin(uint32_t digestSize, void** handle) {
    const EVP_MD* md = digestSize == 20 ? Sha1Md() : digestSize == 32 ? Sha256Md() : nullptr;
    if (!md) return err::kInvalidParameter;
    auto* h = new (std::nothrow) QEL_HASH_CONTEXT{digestSize, EVP_MD_CTX_new()};
    if (!h || !h->ctx) {
        // Here the handle exists but its digest context does not, so only the handle is freed.
        if (h) delete h;
        return err::kOutOfMemory;
    }
    // The handle must be passed to _HashEnd exactly once; it frees the context and the handle.
    EVP_DigestInit_ex(h->ctx, md, nullptr);
    *handle = h;
    return 0;
}

void _HashUpdate(const uint8_t* data, uint32_t len, void* handle) {
    // An update of zero bytes is skipped.
    if (len) EVP_DigestUpdate(static_cast<QEL_HASH_CONTEXT*>(handle)->ctx, data, len);
}

void _HashEnd(uint8_t* out, void* handle) {
    auto* h = static_cast<QEL_HASH_CONTEXT*>(handle);
    EVP_DigestFinal_ex(h->ctx, out, nullptr);
    EVP_MD_CTX_free(h->ctx);
    delete h;
}

uint32_t _CreateHMAC(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t len, uint8_t* out,
                     uint32_t outCapacity) {
    return CreateHmacImpl(key, keyLen, data, len, out, outCapacity);
}

uint32_t _OrvGenerateHOTP(const uint8_t* key, uint32_t keyLen, uint32_t counter, uint32_t digits, char* out,
                          uint32_t outSize) {
    // kModulus is indexed by digits - 6, so 6 digits use 1000000 and 9 digits use 1000000000.
    static constexpr uint32_t kModulus[] = {1000000, 10000000, 100000000, 1000000000};
    if (digits < 6 || digits > 9) return err::kInvalidRequest;
    // The 32-bit counter becomes an 8-byte big-endian message whose upper four bytes are always
    // zero. For example, counter 1 gives 00 00 00 00 00 00 00 01.
    uint8_t message[8] = {0, 0, 0, 0, uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8),
                          uint8_t(counter)};
    uint8_t mac[20];
    uint32_t rc = CreateHmacImpl(key, keyLen, message, sizeof message, mac, sizeof mac);
    if (rc != 0) return rc;
    // The low nibble of the last byte picks an offset from 0 to 15, so offset + 3 is at most 18
    // and stays inside the 20-byte MAC. For example, mac[19] = 0x5A gives offset 10, which uses
    // bytes 10 to 13.
    unsigned offset = mac[19] & 0x0F;
    // Masking the top bit keeps the code below 2^31.
    uint32_t code = (uint32_t(mac[offset] & 0x7F) << 24) | (uint32_t(mac[offset + 1]) << 16) |
                    (uint32_t(mac[offset + 2]) << 8) | mac[offset + 3];
    Wipe(mac, sizeof mac);
    // For example, code 1284755224 with 6 digits gives 755224.
    uint32_t value = code % kModulus[digits - 6];
    // The value is zero-padded to the requested width, and snprintf truncates it to fit outSize.
    // With a null out or a size of 0 the code is computed and then discarded.
    if (out && outSize) std::snprintf(out, outSize, "%0*u", static_cast<int>(digits), value);
    return 0;
}

uint32_t _OrvGenerateSharedSecret(const uint8_t* seed, uint32_t seedLen, uint8_t* out20) {
    PRNG g;
    // The generator is seeded only from the caller's seed; either step's failure returns that
    // generator's own error code.
    if (!g.SetGeneratorSeed(seed, seedLen)) return g.GetLastError();
    if (!g.GetRandomString(out20)) return g.GetLastError();
    return 0;
}

} // extern "C"
