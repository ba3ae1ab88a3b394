// Times one ping-pong key exchange (all four steps, both sides) for each
// modulus size, and one DSA signature plus its verification for each L,
// beside OpenSSL's own DSA signing and verifying with the same key (what
// `openssl speed dsa2048` measures, whose own figures follow when the
// openssl command is at hand). Single times on shared machines swing, so each
// figure is the median of many runs.
//
// usage: bench_ppp_dsa [runs = 30]

#include "qel/CryptoModule.h"
#include "qel/QelPPP.h"
#include "qelcrypt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Each call of `once` is timed in milliseconds, and any failed run ends the program with status 1.
// The sorted middle value is returned: the upper middle for an even count, e.g. index 15 of 30.
double MedianMs(int runs, const std::function<bool()>& once) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (!once()) {
            std::fprintf(stderr, "run failed\n");
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// New key modules and exchange objects are made on every call, so their setup is timed too. The
// four steps run in order, each fed the other side's latest data, and `&&` stops at the first step
// that fails.
bool Exchange(uint32_t size) {
    qel::CryptoModule a(false), b(false);
    qel::QelPPP initiator(size), responder(size);
    return initiator.InitialPing(a) && responder.Pong(initiator.GetPPPData(), initiator.PPPDataLength()) &&
           initiator.FinalPing(responder.GetPPPData(), responder.PPPDataLength()) &&
           responder.ProcessFinalPing(initiator.GetPPPData(), initiator.PPPDataLength(), b);
}

uint32_t Len(const Bytes& b) {
    return static_cast<uint32_t>(b.size());
}

// The byte strings are the numbers of one DSA key. OpenSslKey reads them as big-endian values.
struct Dsa {
    uint32_t L;
    Bytes p, q, g, x, y;
};

Dsa Generate(uint32_t L, double& ms) {
    // Buffers of 512 bytes for p, g and y and 64 for q and x. Each length goes in as the capacity,
    // comes back as the bytes written, and the buffer is shrunk to it.
    Dsa d{L, Bytes(512), Bytes(64), Bytes(512), Bytes(64), Bytes(512)};
    uint32_t pl = 512, ql = 64, gl = 512, xl = 64, yl = 512;
    // Only parameter generation is timed here; making the key pair is not.
    auto t0 = std::chrono::steady_clock::now();
    if (_GenerateDSAParameters(L, d.p.data(), &pl, d.q.data(), &ql, d.g.data(), &gl) != 0) std::exit(1);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    d.p.resize(pl);
    d.q.resize(ql);
    d.g.resize(gl);
    if (_GenerateDSAKeyPair(L, d.p.data(), pl, d.q.data(), ql, d.g.data(), gl, d.x.data(), &xl, d.y.data(), &yl) != 0)
        std::exit(1);
    d.x.resize(xl);
    d.y.resize(yl);
    return d;
}

// Signs the raw 1000 bytes, not the digest. Verification is given the r and s lengths that signing
// returned, and fails the run if the signature does not check.
bool SignAndVerify(const Dsa& d, const Bytes& data) {
    uint8_t r[32], s[32];
    uint32_t rl = 32, sl = 32;
    return _QelDSASignData(d.L, d.p.data(), Len(d.p), d.q.data(), Len(d.q), d.g.data(), Len(d.g), d.x.data(), Len(d.x),
                           data.data(), Len(data), r, &rl, s, &sl) == 0 &&
           _QelDSAVerifyData(d.L, d.p.data(), Len(d.p), d.q.data(), Len(d.q), d.g.data(), Len(d.g), d.y.data(),
                             Len(d.y), data.data(), Len(data), r, rl, s, sl) == 0;
}

// Builds an OpenSSL key from the same p, q, g, x and y, so both implementations work on one key.
// The temporary numbers, the builder and the parameters are freed once the key exists.
EVP_PKEY* OpenSslKey(const Dsa& d) {
    auto bn = [](const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); };
    BIGNUM *p = bn(d.p), *q = bn(d.q), *g = bn(d.g), *x = bn(d.x), *y = bn(d.y);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, x);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : {p, q, g, x, y})
        BN_free(b);
    return key;
}

// Signs the precomputed digest, then verifies it on the same context. `len` starts as the buffer's
// capacity and is set to the signature's length.
bool OpenSslSignAndVerify(EVP_PKEY* key, const Bytes& digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    uint8_t sig[128];
    size_t len = sizeof sig;
    bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, sig, &len, digest.data(), digest.size()) == 1 &&
              EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, sig, len, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    // At least one run, even when the argument is 0 or not a number.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    std::printf("median of %d runs\n\n", runs);
    for (uint32_t size : {1024u, 2048u, 3072u})
        std::printf("ping-pong exchange, %u-bit group: %8.2f ms\n", size,
                    MedianMs(runs, [&] { return Exchange(size); }));
    std::printf("\n");

    const Bytes data(1000, 0x5A);
    for (uint32_t L : {1024u, 2048u, 3072u}) {
        double genMs = 0;
        const Dsa d = Generate(L, genMs);
        // For L=1024 a 20-byte SHA-1 digest, otherwise a 32-byte SHA-256 one, handed only to the
        // OpenSSL path.
        Bytes digest(L == 1024 ? 20 : 32);
        if (L == 1024)
            SHA1(data.data(), data.size(), digest.data());
        else
            SHA256(data.data(), data.size(), digest.data());
        EVP_PKEY* key = OpenSslKey(d);
        // Both figures use the same run count on the same key and data, measured one after the
        // other.
        const double ours = MedianMs(runs, [&] { return SignAndVerify(d, data); });
        const double theirs = MedianMs(runs, [&] { return OpenSslSignAndVerify(key, digest); });
        EVP_PKEY_free(key);
        std::printf(
            "DSA L=%u: sign+verify %7.3f ms (OpenSSL EVP on the same key %7.3f ms); parameters made in %.0f ms\n", L,
            ours, theirs, genMs);
    }
    // The reference figures as `openssl speed` prints them (sign and verify
    // times in seconds); nothing is printed when the command is missing.
    if (FILE* speed = popen("openssl speed -seconds 1 dsa1024 dsa2048 2>/dev/null", "r")) {
        char line[256];
        bool any = false;
        // Only lines starting "dsa " or containing "sign/s" are echoed. The heading goes out once,
        // before the first such line, so output with no match prints nothing.
        while (std::fgets(line, sizeof line, speed))
            if (std::strncmp(line, "dsa ", 4) == 0 || std::strstr(line, "sign/s")) {
                if (!any) std::printf("\nopenssl speed dsa1024 dsa2048:\n");
                any = true;
                std::fputs(line, stdout);
            }
        pclose(speed);
    }
    return 0;
}
