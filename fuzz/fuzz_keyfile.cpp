// Arbitrary bytes as a key file, opened with fixed credentials. Half the
// inputs get a valid PseudoBio line in front so the optional components are
// reached too.
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>

#include <QString>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The folder is made once per process; every input reuses the same key file path inside it.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/keyfile-fuzz-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    static const QString path = QString::fromStdString(dir + "/k.uky");
    static const std::u16string user = u"fuzz user", password = u"fuzz password";
    // Made once: a real key file is created under the fixed user and password, and at most 256
    // bytes of it are kept as the prefix that odd inputs get in front.
    static const std::string validLine = [] {
        qel::KeyFile f;
        qel::CryptoModule m(false);
        const auto u = qel::Utf16Bytes(user), p = qel::Utf16Bytes(password);
        // CreateKey writes to the same path that each input then overwrites, so this must run
        // before the first input is written.
        f.CreateKey(path, u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), m);
        std::string line;
        if (FILE* in = std::fopen(path.toUtf8().constData(), "rb")) {
            char buf[256];
            size_t n = std::fread(buf, 1, sizeof buf, in);
            line.assign(buf, n);
            std::fclose(in);
        }
        return line;
    }();
    if (size == 0) return 0;
    FILE* f = std::fopen(path.toUtf8().constData(), "wb");
    if (!f) return 0;
    // An odd first byte puts the created prefix ahead of the remaining input bytes; an even one
    // leaves the file as the raw input alone.
    if (data[0] & 1) std::fwrite(validLine.data(), 1, validLine.size(), f);
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    qel::KeyFile key;
    qel::CryptoModule target(false);
    // The result is ignored: only a crash or a sanitizer report counts.
    key.OpenKey(path, user, password, target);
    return 0;
}
