// Arbitrary bytes as a master key file: read it, and when it reads, unlock
// with a fixed holder so the decryption of the stored records runs too.
#include "qel/MasterKeyFileIO.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char tmpl[] = "/tmp/masterkey-fuzz-XXXXXX";
        return std::string(mkdtemp(tmpl)) + "/master.key";
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    qel::MasterKeyFileIO io;
    if (io.ReadMasterKeyFile(path.c_str())) {
        const uint8_t id[] = {'h', 'o', 'l', 'd', 'e', 'r'};
        const uint8_t component[32] = {7};
        uint32_t missing = 0;
        io.UnlockMasterKey(id, sizeof id, component, sizeof component, missing);
    }
    return 0;
}
