#include "core/SecureBytes.h"

#include <openssl/crypto.h>

namespace qel {

namespace {

// Keys, passwords and their digests are far smaller; bulk buffers (file
// chunks) stay in the ordinary heap, where the secure heap's single lock
// and size would only hold them up.
constexpr size_t kLargestSecureBlock = 4096;

} // namespace

void SecureWipe(void* data, size_t size) noexcept {
    if (data && size) OPENSSL_cleanse(data, size);
}

void* SecureAllocate(size_t bytes) {
    if (bytes && bytes <= kLargestSecureBlock && CRYPTO_secure_malloc_initialized())
        if (void* p = OPENSSL_secure_malloc(bytes)) return p;
    // The secure heap is absent or full.
    return ::operator new(bytes);
}

void SecureDeallocate(void* data, size_t bytes) noexcept {
    if (!data) return;
    if (CRYPTO_secure_allocated(data)) {
        OPENSSL_secure_clear_free(data, bytes);
        return;
    }
    SecureWipe(data, bytes);
    ::operator delete(data);
}

} // namespace qel
