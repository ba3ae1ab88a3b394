// Arbitrary bytes as an encrypted file. The first byte picks the key length
// so both key forms are reached; the rest is the file.
#include "qel/CryptoModule.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/qelcrypt-fuzz-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    static const std::string in = dir + "/in.dvx", out = dir + "/out";
    // The folder goes when the run ends, so that runs leave nothing in /tmp.
    static const int cleanup = std::atexit([] {
        ::unlink(in.c_str());
        ::rmdir(dir.c_str());
    });
    (void)cleanup;
    static const uint8_t key[32] = {42, 1, 42, 1, 42};
    if (size == 0) return 0;
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    qel::CryptoModule m(false);
    m.SetCipherKey(key, data[0] % 2 ? 32 : 16);
    m.DecryptAFile(in.c_str(), out.c_str());
    ::unlink(out.c_str());
    return 0;
}
