/*
 * Builds the master key file and the sealed rows the store keeps, each bound to its place. Create
 * and Unlock set the library's module master key from the holders' components, and the library
 * calls in Index, Seal and Open work under that key, so one of the two must run first. SealUser
 * and SealKey lay a row out as a fixed tag, a digest of where the row belongs, and its content;
 * Seal then encrypts it. OpenUser and OpenKey decrypt with Open and walk the same layout through
 * Reader, refusing any mismatch as damage.
 */
#include "KeyVault.h"

#include <qel/ErrorCodes.h>
#include <qel/MasterKeyFileIO.h>
#include <qel/TarnbeckUserRecord.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace keyserver::vault {

namespace {

const uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Length of the key that a key row carries. SealKey refuses any other length, and OpenKey reads
// exactly this many bytes.
constexpr size_t kKeySize = 32;
// Fixed tags at the head of a user row and a key row. Opening compares them first, so a row of
// another kind or form is refused before any field is read.
const uint8_t kUserMagic[8] = {'D', 'V', 'X', 'U', 'S', 'R', 0, 2};
const uint8_t kKeyMagic[8] = {'D', 'V', 'X', 'K', 'E', 'Y', 0, 2};

void Append(qel::SecureBytes& to, const uint8_t* data, size_t length) {
    to.insert(to.end(), data, data + length);
}

// Every layout mismatch goes through here, so callers see the one code kDamagedRow for any row
// that does not open where it is stored.
[[noreturn]] void Damaged(const std::string& what) {
    throw VaultError(kDamagedRow, what);
}

// Reads a row's fields in order; running past the end is damage.
class Reader {
public:
    Reader(const qel::SecureBytes& b, const char* what) : m_b(b), m_what(what) {}
    // Compares against what is left rather than computing m_at + n, so a huge n cannot wrap around
    // and pass the check. On success it returns a pointer into the row and advances past those
    // bytes.
    const uint8_t* Take(size_t n) {
        if (m_b.size() - m_at < n) Damaged(std::string(m_what) + " row is cut short");
        const uint8_t* p = m_b.data() + m_at;
        m_at += n;
        return p;
    }
    size_t left() const { return m_b.size() - m_at; }

private:
    const qel::SecureBytes& m_b;
    const char* m_what;
    size_t m_at = 0;
};

// CRYPTO_memcmp takes the same time wherever the bytes first differ, so comparing tags and place
// digests does not reveal how much of them matched.
bool Equal(const uint8_t* a, const uint8_t* b, size_t n) {
    return CRYPTO_memcmp(a, b, n) == 0;
}

} // namespace

// Holders and components are paired by position, so components needs an entry for each holder. Any
// library failure stops at once with its code and the holder's name.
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
    // The library leaves a count in this variable. Anything but zero after every holder has been
    // presented is refused as a missing holder.
    uint32_t missing = 0;
    for (size_t i = 0; i < holders.size(); ++i)
        if (!file.UnlockMasterKey(Bytes(holders[i]), uint32_t(holders[i].size()), components[i].data(),
                                  uint32_t(components[i].size()), missing))
            throw VaultError(file.GetLastError(), "UnlockMasterKey [" + holders[i] + "]");
    if (missing != 0) throw VaultError(qel::err::kUserNotFound, "UnlockMasterKey: a holder is missing");
}

std::string Index(const char* purpose, const uint8_t* data, size_t length) {
    // Takes the purpose together with its terminating NUL, so the end of the purpose is
    // unambiguous: purpose "a" with data "bc" hashes differently from purpose "ab" with data "c".
    std::string input(purpose, std::char_traits<char>::length(purpose) + 1);
    input.append(reinterpret_cast<const char*>(data), length);
    uint8_t digest[32];
    unsigned digestLength = sizeof digest;
    EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha256(), nullptr);
    // This buffer held the plain input, so it is wiped before it is freed.
    qel::SecureWipe(input.data(), input.size());
    uint8_t out[48];
    uint32_t outLength = sizeof out;
    // Encrypting the digest under the master key makes equal inputs give equal indexes, while
    // nobody without that key can recompute an index.
    const uint32_t rc = qel::EncryptField(digest, sizeof digest, out, outLength);
    if (rc) throw VaultError(rc, "EncryptField");
    // Hex encoding, two characters per byte, so the index is twice outLength characters long.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < outLength; ++i) {
        text += digits[out[i] >> 4];
        text += digits[out[i] & 15];
    }
    return text;
}

Digest Sha256(const uint8_t* data, size_t length) {
    Digest d{};
    unsigned n = unsigned(d.size());
    EVP_Digest(data, length, d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

std::string SealUser(const std::string& loginIndex, const uint8_t* record, size_t length) {
    qel::SecureBytes row;
    Append(row, kUserMagic, sizeof kUserMagic);
    // Binding the digest of the login index into the sealed row is what makes OpenUser refuse this
    // row under any other login.
    const Digest place = Sha256(Bytes(loginIndex), loginIndex.size());
    Append(row, place.data(), place.size());
    Append(row, record, length);
    return Seal(row.data(), row.size());
}

qel::SecureBytes OpenUser(const std::string& loginIndex, const std::string& sealed) {
    const qel::SecureBytes row = Open(sealed);
    Reader r(row, "a user");
    if (!Equal(r.Take(sizeof kUserMagic), kUserMagic, sizeof kUserMagic))
        Damaged("a user row is not of form 2 (run migrate)");
    const Digest place = Sha256(Bytes(loginIndex), loginIndex.size());
    if (!Equal(r.Take(place.size()), place.data(), place.size()))
        Damaged("a user row is stored under a login that is not its own");
    // Everything after the tag and the place digest is the record, so a user row has no check for
    // trailing bytes.
    const size_t n = r.left();
    const uint8_t* record = r.Take(n);
    return qel::SecureBytes(record, record + n);
}

std::string SealKey(int64_t userId, const std::string& nameIndex, const KeyRow& key) {
    // Each limit matches the layout. The name's length must fit the two-byte length field and be
    // even for UTF-16, and the escrow count must fit the one-byte count field and kEscrowMemory.
    if (key.key.size() != kKeySize || key.name.size() > 0xFFFF || key.name.size() % 2 ||
        key.escrows.size() > kEscrowMemory)
        throw VaultError(qel::err::kInvalidParameter, "SealKey");
    // Layout: tag (8), user number big-endian (8), digest of the name index (32), key (32), name
    // length big-endian (2), name, escrow count (1), then 32 bytes per escrow. A 10-byte name with
    // one escrow makes 8+8+32+32+2+10+1+32 = 125 bytes before sealing.
    qel::SecureBytes row;
    Append(row, kKeyMagic, sizeof kKeyMagic);
    // Casting to unsigned first makes the shift well defined for negative numbers too. OpenKey
    // reassembles the same eight bytes in the same order.
    for (int shift = 56; shift >= 0; shift -= 8) row.push_back(uint8_t(uint64_t(userId) >> shift));
    const Digest place = Sha256(Bytes(nameIndex), nameIndex.size());
    Append(row, place.data(), place.size());
    Append(row, key.key.data(), key.key.size());
    row.push_back(uint8_t(key.name.size() >> 8));
    row.push_back(uint8_t(key.name.size()));
    Append(row, key.name.data(), key.name.size());
    row.push_back(uint8_t(key.escrows.size()));
    for (const Digest& d : key.escrows) Append(row, d.data(), d.size());
    return Seal(row.data(), row.size());
}

KeyRow OpenKey(int64_t userId, const std::string& nameIndex, const std::string& sealed) {
    const qel::SecureBytes row = Open(sealed);
    Reader r(row, "a key");
    if (!Equal(r.Take(sizeof kKeyMagic), kKeyMagic, sizeof kKeyMagic))
        Damaged("a key row is not of form 2 (run migrate)");
    const uint8_t* id = r.Take(8);
    uint64_t owner = 0;
    // Reassembles the big-endian user number. Comparing it with userId refuses a row copied under
    // another user.
    for (int i = 0; i < 8; ++i) owner = owner << 8 | id[i];
    if (int64_t(owner) != userId)
        Damaged("a key row sealed for user " + std::to_string(int64_t(owner)) + " is stored under user " +
                std::to_string(userId));
    const Digest place = Sha256(Bytes(nameIndex), nameIndex.size());
    if (!Equal(r.Take(place.size()), place.data(), place.size()))
        Damaged("a key row of user " + std::to_string(userId) + " is stored under a name that is not its own");
    KeyRow key;
    const uint8_t* k = r.Take(kKeySize);
    key.key.assign(k, k + kKeySize);
    const uint8_t* n = r.Take(2);
    const size_t nameLength = size_t(n[0]) << 8 | n[1];
    const uint8_t* name = r.Take(nameLength);
    key.name.assign(name, name + nameLength);
    // The count byte allows up to 255, so kEscrowMemory is checked again here before any digest is
    // read.
    const size_t count = *r.Take(1);
    if (count > kEscrowMemory) Damaged("a key row remembers too many escrows");
    for (size_t i = 0; i < count; ++i) {
        Digest d;
        std::memcpy(d.data(), r.Take(d.size()), d.size());
        key.escrows.push_back(d);
    }
    // Unlike a user row, a key row must end exactly after its escrows.
    if (r.left() != 0) Damaged("a key row has bytes after its end");
    return key;
}

KeyRow OpenFormOneKey(const std::string& sealed) {
    const qel::SecureBytes row = Open(sealed);
    // A form 1 row is the key followed by its UTF-16 name, so it needs at least the key and an
    // even remainder. For example, 32+6 bytes opens as a key with a three-character name.
    if (row.size() < kKeySize || (row.size() - kKeySize) % 2) Damaged("a key row of form 1 is damaged");
    KeyRow key;
    key.key.assign(row.begin(), row.begin() + kKeySize);
    key.name.assign(row.begin() + kKeySize, row.end());
    return key;
}

std::string Seal(const uint8_t* data, size_t length) {
    uint32_t textLength = 0;
    // The first call, with no buffer, only reports the needed length. The second call fills the
    // buffer, and the final resize trims it to the length actually written.
    uint32_t rc = qel::EncryptDBPassword(data, uint32_t(length), nullptr, textLength);
    std::string text(textLength, '\0');
    if (!rc) rc = qel::EncryptDBPassword(data, uint32_t(length), text.data(), textLength);
    if (rc) throw VaultError(rc, "EncryptDBPassword");
    text.resize(textLength);
    return text;
}

qel::SecureBytes Open(const std::string& sealed) {
    // Sized above the sealed text. The library writes the plain length back into length, and the
    // buffer shrinks to it.
    qel::SecureBytes plain(sealed.size() + 16);
    uint32_t length = uint32_t(plain.size());
    const uint32_t rc = qel::DecryptDBPassword(sealed.data(), uint32_t(sealed.size()), plain.data(), length);
    if (rc) throw VaultError(rc, "DecryptDBPassword");
    plain.resize(length);
    return plain;
}

} // namespace keyserver::vault
