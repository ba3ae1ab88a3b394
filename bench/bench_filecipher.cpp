// Times EncryptAFile and DecryptAFile on a large file in the page cache
// against cp, `openssl enc -aes-256-ecb` and `openssl dgst -sha1` of the same
// file, and the authenticated format 2 against format 1 and, where the
// program is installed, against `age` with an X25519 identity. On shared virtual machines single times swing several-fold, so the
// runs alternate (ours, reference, ours, reference ...) and the figures that
// matter are the medians of the paired ratios.
//
// usage: bench_filecipher [size MiB = 1024] [rounds = 5] [folder = /tmp]

#include "qel/CryptoModule.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Passed to posix_spawnp so that each child gets this process's environment.
extern char** environ;

namespace {

// A failed run ends the program, so no printed figure includes a failure.
double Seconds(const std::function<bool()>& run) {
    auto t0 = std::chrono::steady_clock::now();
    if (!run()) {
        std::fprintf(stderr, "run failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The program is found through PATH, and its standard output goes to /dev/null so that printing
// adds nothing to the timing. Success means a normal exit with status 0; a program that is not
// installed gives false, which is how age is detected.
bool Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An even count averages the two middle values: {1, 2, 3, 4} gives 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ratios holds ours/ref for each round, so a value below 1 means ours was faster in that round.
struct Pair {
    const char* name;
    std::function<bool()> ours;
    const char* refName;
    std::function<bool()> ref;
    std::vector<double> oursTimes = {}, refTimes = {}, ratios = {};
};

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string dir = argc > 3 ? argv[3] : "/tmp";
    const std::string plain = dir + "/qel-bench.plain", enc = dir + "/qel-bench.dvx", encEdc = dir + "/qel-bench-edc.dvx",
                      enc2 = dir + "/qel-bench-2.dvx", ageEnc = dir + "/qel-bench.age", ageKey = dir + "/qel-bench.agekey",
                      out = dir + "/qel-bench.out",
                      refEnc = dir + "/qel-bench.ecb";
    // Converts MiB to decimal megabytes for the MB/s columns: 1024 MiB is about 1073.7 MB.
    const double mb = double(mib) * 1048576 / 1e6;

    {
        std::vector<uint8_t> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 131 + (i >> 11));
        FILE* f = std::fopen(plain.c_str(), "wb");
        for (long i = 0; i < mib; ++i) {
            // Putting the block index in the first byte makes each written block differ from the
            // others.
            block[0] = uint8_t(i);
            // The file is written in whole MiB blocks, so its size is a multiple of 16 bytes, as
            // openssl enc -nopad requires for AES.
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
    }

    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 3 + 1);
    // All three objects share one key. edcKey differs from plainKey only in its constructor
    // argument, and format2Key only in SetFileFormat(2), so each pair measures one setting.
    qel::CryptoModule plainKey(false), edcKey(true), format2Key(false);
    plainKey.SetCipherKey(key, 32);
    edcKey.SetCipherKey(key, 32);
    format2Key.SetCipherKey(key, 32);
    format2Key.SetFileFormat(2);
    std::string hexKey;
    // openssl enc -K takes the key as hex, two digits per byte, 64 digits in all.
    for (uint8_t b : key) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        hexKey += h;
    }
    // Prepare the inputs of the decryption runs and warm the page cache.
    plainKey.EncryptAFile(plain.c_str(), enc.c_str());
    edcKey.EncryptAFile(plain.c_str(), encEdc.c_str());
    format2Key.EncryptAFile(plain.c_str(), enc2.c_str());
    // age, when there is one: an identity of its own and its recipient.
    std::string recipient;
    // age-keygen writes a fresh identity to ageKey; -y then prints its recipient on one line,
    // which strcspn cuts at the newline.
    if (Spawn({"age-keygen", "-o", ageKey})) {
        if (FILE* p = ::popen(("age-keygen -y " + ageKey).c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, p)) recipient = std::string(line, std::strcspn(line, "\n"));
            ::pclose(p);
        }
    }
    // age's own ciphertext is the input of the age -d run.
    if (!recipient.empty()) Spawn({"age", "-e", "-r", recipient, "-o", ageEnc, plain});
    // openssl's own ECB ciphertext is the input of the openssl enc -d run, so that reference
    // decrypts its own output.
    Spawn({"openssl", "enc", "-aes-256-ecb", "-nopad", "-K", hexKey, "-in", plain, "-out", refEnc});
    // cat's output goes to /dev/null through Spawn; only the reading matters.
    Spawn({"cat", plain, enc, encEdc, refEnc});

    // Removing out before each run makes every run create a new file instead of overwriting the
    // previous one.
    auto rm = [&] { ::unlink(out.c_str()); };
    // Each reference does comparable work: cp copies, openssl enc runs AES-ECB, openssl dgst -sha1
    // hashes the whole file, and format 1 of our own serves as the reference for format 2.
    std::vector<Pair> pairs = {
        {"encrypt, no EDC", [&] { return plainKey.EncryptAFile(plain.c_str(), out.c_str()); }, "cp",
         [&] { return Spawn({"cp", plain, out}); }},
        {"encrypt, no EDC", [&] { return plainKey.EncryptAFile(plain.c_str(), out.c_str()); }, "openssl enc",
         [&] { return Spawn({"openssl", "enc", "-aes-256-ecb", "-nopad", "-K", hexKey, "-in", plain, "-out", out}); }},
        {"decrypt, no EDC", [&] { return plainKey.DecryptAFile(enc.c_str(), out.c_str()); }, "cp",
         [&] { return Spawn({"cp", enc, out}); }},
        {"decrypt, no EDC", [&] { return plainKey.DecryptAFile(enc.c_str(), out.c_str()); }, "openssl enc -d",
         [&] { return Spawn({"openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", hexKey, "-in", refEnc, "-out", out}); }},
        {"encrypt, EDC", [&] { return edcKey.EncryptAFile(plain.c_str(), out.c_str()); }, "openssl dgst -sha1",
         [&] { return Spawn({"openssl", "dgst", "-sha1", plain}); }},
        {"decrypt, EDC", [&] { return edcKey.DecryptAFile(encEdc.c_str(), out.c_str()); }, "openssl dgst -sha1",
         [&] { return Spawn({"openssl", "dgst", "-sha1", encEdc}); }},
        {"encrypt, format 2", [&] { return format2Key.EncryptAFile(plain.c_str(), out.c_str()); }, "encrypt, format 1",
         [&] { return plainKey.EncryptAFile(plain.c_str(), out.c_str()); }},
        {"decrypt, format 2", [&] { return format2Key.DecryptAFile(enc2.c_str(), out.c_str()); }, "decrypt, format 1",
         [&] { return plainKey.DecryptAFile(enc.c_str(), out.c_str()); }},
    };
    // The age rows exist only when age-keygen produced a recipient.
    if (!recipient.empty()) {
        pairs.push_back({"encrypt, format 2", [&] { return format2Key.EncryptAFile(plain.c_str(), out.c_str()); },
                         "age -e", [&] { return Spawn({"age", "-e", "-r", recipient, "-o", out, plain}); }});
        pairs.push_back({"decrypt, format 2", [&] { return format2Key.DecryptAFile(enc2.c_str(), out.c_str()); },
                         "age -d", [&] { return Spawn({"age", "-d", "-i", ageKey, "-o", out, ageEnc}); }});
    }

    std::printf("file %ld MiB in the page cache, %d alternating rounds\n", mib, rounds);
    // Rounds form the outer loop, so each pair's runs are spread over the whole benchmark and a
    // slow stretch of the machine hits several pairs rather than all runs of one pair.
    for (int r = 0; r < rounds; ++r) {
        for (auto& p : pairs) {
            rm();
            double a = Seconds(p.ours);
            rm();
            double b = Seconds(p.ref);
            rm();
            p.oursTimes.push_back(a);
            p.refTimes.push_back(b);
            // Example: 0.8 s ours and 1.0 s reference give a ratio of 0.80.
            p.ratios.push_back(a / b);
        }
    }
    std::printf("%-18s %10s   %-20s %10s   %s\n", "ours", "MB/s", "reference", "MB/s", "time ratio ours/ref (median)");
    // Setting the variable, even to an empty value, adds each round's ours/ref seconds for every
    // pair.
    if (std::getenv("BENCH_VERBOSE")) {
        for (auto& p : pairs) {
            std::printf("%-16s vs %-18s:", p.name, p.refName);
            for (size_t i = 0; i < p.ratios.size(); ++i) std::printf(" %.2f/%.2f", p.oursTimes[i], p.refTimes[i]);
            std::printf("\n");
        }
    }
    for (auto& p : pairs) {
        // Throughput uses each side's median time, while the last column is the median of the
        // per-round ratios, which need not equal the ratio of the two medians.
        std::printf("%-18s %10.0f   %-20s %10.0f   %.2f\n", p.name, mb / Median(p.oursTimes), p.refName,
                    mb / Median(p.refTimes), Median(p.ratios));
    }
    ::unlink(plain.c_str());
    ::unlink(enc.c_str());
    ::unlink(encEdc.c_str());
    ::unlink(refEnc.c_str());
    ::unlink(enc2.c_str());
    ::unlink(ageEnc.c_str());
    ::unlink(ageKey.c_str());
    // Reaching this point means every timed run succeeded, since Seconds exits on the first
    // failure.
    return 0;
}
