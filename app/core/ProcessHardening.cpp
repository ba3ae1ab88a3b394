#include "core/ProcessHardening.h"

#include <openssl/crypto.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace qel {

namespace {

// Enough for every key and password a process holds at once, many times over.
constexpr size_t kSecureHeapBytes = 1 << 20;
constexpr size_t kSmallestBlock = 16;

} // namespace

bool HardenProcess() {
    const char* allow = std::getenv("DROVANIX_ALLOW_DUMPS");
    if (!allow || std::strcmp(allow, "1") != 0) {
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    }
    if (CRYPTO_secure_malloc_initialized()) return true;
    // 1: made and locked; 2: made, but not locked in memory.
    return CRYPTO_secure_malloc_init(kSecureHeapBytes, kSmallestBlock) == 1;
}

} // namespace qel
