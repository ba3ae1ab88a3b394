#pragma once

#include "core/SecureBytes.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace keyserver {

// A failure with the module's code; the server tool prints both.
struct VaultError : std::runtime_error {
    VaultError(uint32_t code, const std::string& what) : std::runtime_error(what), code(code) {}
    uint32_t code;
};

// The server's master key and everything made with it. The master key lives
// in the master key file, encrypted under the composite of its holders'
// components; once unlocked it is the library's module master key for the
// rest of the process. Stored values are sealed under it (with the EDC, so
// a damaged or foreign row is refused) and found through index strings that
// are the master key's encryption of a digest: equal inputs meet, nothing
// about them can be read.
namespace vault {

// Makes a new master key locked by the holders (names and components in the
// same order) and writes the master key file. The key stays set.
void Create(const std::string& masterKeyFile, const std::vector<std::string>& holders,
            const std::vector<qel::SecureBytes>& components);
// Reads the file and presents every holder's component; a wrong one fails.
void Unlock(const std::string& masterKeyFile, const std::vector<std::string>& holders,
            const std::vector<qel::SecureBytes>& components);

std::string Index(const char* purpose, const uint8_t* data, size_t length);
std::string Seal(const uint8_t* data, size_t length);
qel::SecureBytes Open(const std::string& sealed);

// The form of the sealed rows. Form 1 sealed a user record or a key with its
// name alone, so a row copied to another user or another name opened there
// as well; form 2 seals each row together with the place it belongs to (the
// user record with its login index, a key with its user number and name
// index), and a row read anywhere else is refused as damaged. `migrate`
// takes a store from form 1 to form 2 once.
inline constexpr int kRowFormat = 2;
// Code of a row that does not open where it is stored ("Database error.").
inline constexpr uint32_t kDamagedRow = 0x2000000c;
// How many accepted escrow requests a key row remembers.
inline constexpr size_t kEscrowMemory = 64;

using Digest = std::array<uint8_t, 32>;
Digest Sha256(const uint8_t* data, size_t length);

std::string SealUser(const std::string& loginIndex, const uint8_t* record, size_t length);
qel::SecureBytes OpenUser(const std::string& loginIndex, const std::string& sealed);

struct KeyRow {
    qel::SecureBytes key;     // 32 bytes
    qel::SecureBytes name;    // UTF-16LE
    std::vector<Digest> escrows; // digests of the escrow requests accepted for this name, oldest first
};
std::string SealKey(int64_t userId, const std::string& nameIndex, const KeyRow& row);
KeyRow OpenKey(int64_t userId, const std::string& nameIndex, const std::string& sealed);

// Form 1 rows, as migrate reads them: a user record, and a key followed by
// its name.
KeyRow OpenFormOneKey(const std::string& sealed);

} // namespace vault

} // namespace keyserver
