// Arbitrary bytes as a file of the authenticated format. An even first byte
// gives the rest as the whole file (the header's checks); an odd one takes
// 32 bytes of salt and 2 of chunk size from the input and puts a header that
// verifies under the fuzzer's key in front of the rest, so that the chunk
// layout and the tag checks behind it are reached too.
#include "qel/CryptoModule.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kHeader = 80;

bool WriteFile(const std::string& path, const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite(a, 1, an, f);
    std::fwrite(b, 1, bn, f);
    return std::fclose(f) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qelcrypt-fuzz2-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    static const std::string in = dir + "/in.dvx", out = dir + "/out", empty = dir + "/empty";
    static const int cleanup = std::atexit([] {
        ::unlink(in.c_str());
        ::unlink(empty.c_str());
        ::rmdir(dir.c_str());
    });
    (void)cleanup;
    static const uint8_t key[32] = {42, 1, 42, 1, 42};
    if (size == 0) return 0;
    qel::CryptoModule m(false);
    m.SetCipherKey(key, 32);

    if (data[0] % 2 == 0) {
        if (!WriteFile(in, nullptr, 0, data + 1, size - 1)) return 0;
    } else {
        if (size < 35) return 0;
        const uint32_t chunk = 16 + ((uint32_t(data[33]) | uint32_t(data[34]) << 8) % 4096);
        // The header of an empty plaintext under this salt and chunk size.
        if (!WriteFile(empty, nullptr, 0, nullptr, 0)) return 0;
        const int inFd = ::open(empty.c_str(), O_RDONLY | O_CLOEXEC);
        const int outFd = ::open(in.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = inFd >= 0 && outFd >= 0 && m.EncryptOpenFileFormat2(inFd, outFd, data + 1, chunk);
        std::vector<uint8_t> header(kHeader);
        ok = ok && ::pread(outFd, header.data(), kHeader, 0) == static_cast<ssize_t>(kHeader);
        if (inFd >= 0) ::close(inFd);
        if (outFd >= 0) ::close(outFd);
        if (!ok || !WriteFile(in, header.data(), kHeader, data + 35, size - 35)) return 0;
    }
    m.DecryptAFile(in.c_str(), out.c_str());
    ::unlink(out.c_str());
    return 0;
}
