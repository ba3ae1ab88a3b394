#pragma once

#include "core/SecureBytes.h"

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

} // namespace vault

} // namespace keyserver
