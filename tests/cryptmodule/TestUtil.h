/*
 * Support for the crypt tests: hex conversion both ways, byte views of strings, a repeatable
 * pseudo-random byte pattern, and a fixture that gives each test its own temporary folder, removed
 * at teardown, with helpers to write and read files inside it.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Parses two hex digits per byte; a trailing odd digit is dropped, so "abc" gives {0xab}. stoi
// throws on a pair with no hex digit.
inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Lowercase, high nibble first: 0x3c becomes "3c".
inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Deterministic for a given seed: the seed is scrambled once, then each byte is bits 16 to 23 of a
// linear congruential step.
inline Bytes Pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto base = std::filesystem::temp_directory_path() / "qelcrypt-tests";
        std::filesystem::create_directories(base);
        std::string tmpl = (base / "XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place; if it fails, the fatal ASSERT ends SetUp and the
        // test body is not run.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(dir, ec);
    }
    std::string PathOf(const std::string& name) const { return (dir / name).string(); }
    std::string Write(const std::string& name, const Bytes& content) const {
        std::ofstream f(dir / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return PathOf(name);
    }
    static Bytes Read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        // A missing file gives an empty vector.
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

    std::filesystem::path dir;
};
