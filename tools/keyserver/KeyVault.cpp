#include "KeyVault.h"

#include <qel/ErrorCodes.h>
#include <qel/MasterKeyFileIO.h>
#include <qel/TarnbeckUserRecord.h>

#include <openssl/evp.h>

namespace keyserver::vault {

namespace {

const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

} // namespace

void Create(const std::string& masterKeyFile, const std::vector<std::string>& holders,
            const std::vector<qel::SecureBytes>& components) {
    qel::MasterKeyFileIO file;
    if (!file.CreateMasterKey()) throw VaultError(file.GetLastError(), "CreateMasterKey");
    for (size_t i = 0; i < holders.size(); ++i)
        if (!file.LockMasterKey(Bytes(holders[i]), uint32_t(holders[i].size()), components[i].data(),
                                uint32_t(components[i].size())))
            throw VaultError(file.GetLastError(), "LockMasterKey [" + holders[i] + "]");
    if (!file.WriteMasterKeyFile(masterKeyFile.c_str()))
        throw VaultError(file.GetLastError(), "WriteMasterKeyFile [" + masterKeyFile + "]");
}

void Unlock(const std::string& masterKeyFile, const std::vector<std::string>& holders,
            const std::vector<qel::SecureBytes>& components) {
    qel::MasterKeyFileIO file;
    if (!file.ReadMasterKeyFile(masterKeyFile.c_str()))
        throw VaultError(file.GetLastError(), "ReadMasterKeyFile [" + masterKeyFile + "]");
    uint32_t missing = 0;
    for (size_t i = 0; i < holders.size(); ++i)
        if (!file.UnlockMasterKey(Bytes(holders[i]), uint32_t(holders[i].size()), components[i].data(),
                                  uint32_t(components[i].size()), missing))
            throw VaultError(file.GetLastError(), "UnlockMasterKey [" + holders[i] + "]");
    if (missing != 0) throw VaultError(qel::err::kUserNotFound, "UnlockMasterKey: a holder is missing");
}

std::string Index(const char* purpose, const uint8_t* data, size_t length) {
    std::string input(purpose, std::char_traits<char>::length(purpose) + 1);
    input.append(reinterpret_cast<const char*>(data), length);
    uint8_t digest[32];
    unsigned digestLength = sizeof digest;
    EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha256(), nullptr);
    qel::SecureWipe(input.data(), input.size());
    uint8_t out[48];
    uint32_t outLength = sizeof out;
    const uint32_t rc = qel::EncryptField(digest, sizeof digest, out, outLength);
    if (rc) throw VaultError(rc, "EncryptField");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < outLength; ++i) {
        text += digits[out[i] >> 4];
        text += digits[out[i] & 15];
    }
    return text;
}

std::string Seal(const uint8_t* data, size_t length) {
    uint32_t textLength = 0;
    uint32_t rc = qel::EncryptDBPassword(data, uint32_t(length), nullptr, textLength);
    std::string text(textLength, '\0');
    if (!rc) rc = qel::EncryptDBPassword(data, uint32_t(length), text.data(), textLength);
    if (rc) throw VaultError(rc, "EncryptDBPassword");
    text.resize(textLength);
    return text;
}

qel::SecureBytes Open(const std::string& sealed) {
    qel::SecureBytes plain(sealed.size() + 16);
    uint32_t length = uint32_t(plain.size());
    const uint32_t rc = qel::DecryptDBPassword(sealed.data(), uint32_t(sealed.size()), plain.data(), length);
    if (rc) throw VaultError(rc, "DecryptDBPassword");
    plain.resize(length);
    return plain;
}

} // namespace keyserver::vault
