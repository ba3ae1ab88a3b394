#include "core/SecureBytes.h"

#include <openssl/crypto.h>

namespace qel {

void SecureWipe(void* data, size_t size) noexcept {
    if (data && size) OPENSSL_cleanse(data, size);
}

} // namespace qel
