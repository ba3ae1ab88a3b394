// The module HMAC key and the library's diagnostics.
//
// The module HMAC key is derived from a 64-byte module seed. Every component
// that checks HMACs or one-time passwords made with it must use the same
// seed, so the seed is a setting: the built-in value below, unless the
// environment variable QEL_MODULE_SEED_FILE names a file of exactly 64 bytes
// that replaces it. A named file that cannot be read or has another size makes
// every call that needs the module key fail, rather than silently falling back.

#include "Internal.h"
#include "qel/ErrorCodes.h"
#include "qel/PRNG.h"
#include "qel/SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qel {

namespace {

constexpr size_t kSeedSize = 64;
constexpr uint8_t kBuiltInSeed[kSeedSize] = {
    0x0d, 0x63, 0x2e, 0x2e, 0x12, 0x8e, 0x24, 0x5e, 0x62, 0x65, 0x40, 0x6f, 0x73, 0xeb, 0x27, 0x7b,
    0xdb, 0xb5, 0x37, 0xee, 0x20, 0x90, 0x0f, 0x28, 0x84, 0x05, 0x82, 0xc8, 0x81, 0x3f, 0x96, 0xbf,
    0x6f, 0xdd, 0x10, 0xfe, 0x28, 0xaa, 0x11, 0x66, 0x4c, 0xa5, 0x95, 0x09, 0xf5, 0xdf, 0x28, 0xf3,
    0x24, 0x8c, 0x73, 0x10, 0xa5, 0x60, 0x3d, 0x7c, 0x15, 0x0e, 0x32, 0x8e, 0xda, 0xfc, 0xc7, 0x15,
};

std::atomic<bool> g_hmacKeyZeroized{false};

// Reads the module seed; false when a configured seed file is unusable.
bool LoadModuleSeed(uint8_t seed[kSeedSize]) {
    const char* path = std::getenv("QEL_MODULE_SEED_FILE");
    if (!path || !*path) {
        std::memcpy(seed, kBuiltInSeed, kSeedSize);
        return true;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DebugOutput("Module seed file %s cannot be opened (%d).", path, errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kSeedSize);
    size_t got = 0;
    while (ok && got < kSeedSize) {
        ssize_t n = ::read(fd, seed + got, kSeedSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok) {
        Wipe(seed, kSeedSize);
        DebugOutput("Module seed file %s is not exactly %zu bytes.", path, kSeedSize);
    }
    return ok;
}

} // namespace

uint32_t BuildModuleHmacKey(uint8_t out[64]) {
    uint8_t seed[kSeedSize];
    if (!LoadModuleSeed(seed)) return err::kInvalidParameter;
    PRNG g;
    g.FIPS186_2_RNG_SetSeed(seed, kSeedSize);
    Wipe(seed, kSeedSize);
    uint8_t draw[PRNG::kOutputSize];
    for (size_t off = 0; off < 64; off += PRNG::kOutputSize) {
        g.FIPS186_2_RNG_GetRandom(draw);
        std::memcpy(out + off, draw, off + PRNG::kOutputSize <= 64 ? PRNG::kOutputSize : 64 - off);
    }
    Wipe(draw, sizeof draw);
    return 0;
}

bool ModuleHmacKeyZeroized() { return g_hmacKeyZeroized.load(std::memory_order_acquire); }

void ZeroizeModuleHmacKey() { g_hmacKeyZeroized.store(true, std::memory_order_release); }

void DebugOutput(const char* format, ...) {
    static const bool enabled = [] {
        const char* v = std::getenv("DROVANIX_DEBUG");
        return v && std::strcmp(v, "1") == 0;
    }();
    if (!enabled) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "qelcrypt: %s\n", text);
}

uint32_t PathErrorCode(int errnoValue, const char* path) {
    bool folderMissing = false;
    if (errnoValue == ENOENT && path) {
        std::string p(path);
        auto slash = p.find_last_of('/');
        if (slash != std::string::npos && slash > 0) {
            struct stat st {};
            folderMissing = ::stat(p.substr(0, slash).c_str(), &st) != 0;
        }
    }
    return ErrnoToSystemCode(errnoValue, folderMissing);
}

} // namespace qel
