/*
 * Keeps the process master key in a file that several holders must open together. LockMasterKey
 * lists each holder's identifier and key component. WriteMasterKeyFile then stores a one-byte
 * holder count, each identifier as encoded text ending in a zero byte, and the master key wrapped
 * under a composite key: the SHA-1 of every component in holder order. ReadMasterKeyFile brings
 * back the identifiers and the wrapped key but no components. Each UnlockMasterKey fills one
 * holder's component, and once none is missing the composite key unwraps the master key into
 * ModuleMasterKey.
 */
#include "qel/MasterKeyFileIO.h"

#include "Internal.h"
#include "MasterKey.h"
#include "qel/CryptoModule.h"
#include "qel/ErrorCodes.h"
#include "qel/FileIO.h"
#include "qel/SystemError.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace qel {

// Every MasterKeyFileIO instance shares this one object, so unlocking through any of them keys the
// whole process.
CryptoModule& ModuleMasterKey() {
    // Built on first use and destroyed (wiped) when the library is unloaded.
    static CryptoModule key(false);
    return key;
}

namespace {

// Capacity grows four slots at a time, 0 to 4 to 8, as LockMasterKey fills them.
constexpr uint32_t kSlotGrowth = 4;
// The holder count is stored in one byte.
constexpr uint32_t kMaxHolders = 255;
// A wrapped key part shorter than this is treated as a bad format, both when the file is read and
// before unwrapping.
constexpr uint32_t kMinEncryptedKey = 32;

// Decrypts a text with the wrapper into a slot-sized buffer.
bool DecryptTextInto(CryptoModule& wrapper, const char* text, uint32_t textLen, uint8_t (&out)[UserInfo::kMaxBytes],
                     uint32_t& len) {
    len = UserInfo::kMaxBytes;
    return wrapper.DecryptText(text, textLen, out, len);
}

// "keys" gives ".", "/keys" gives "/", "/etc/qel/keys" gives "/etc/qel".
std::string FolderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

MasterKeyFileIO::MasterKeyFileIO() = default;

MasterKeyFileIO::~MasterKeyFileIO() {
    ReleaseSlots();
    if (m_encryptedKey) {
        Wipe(m_encryptedKey, m_encryptedKeyLength);
        delete[] m_encryptedKey;
    }
}

void MasterKeyFileIO::ReleaseSlots() {
    if (m_slots) {
        Wipe(m_slots, sizeof(UserInfo) * m_capacity);
        delete[] m_slots;
    }
    m_slots = nullptr;
    m_capacity = 0;
    m_count = 0;
}

// New slots start zeroed and the first m_count are copied bit for bit. The old array is wiped
// before it is freed, and on allocation failure the old slots stay untouched.
bool MasterKeyFileIO::Grow(uint32_t capacity) {
    auto* slots = new (std::nothrow) UserInfo[capacity];
    if (!slots) return false;
    std::memset(slots, 0, sizeof(UserInfo) * capacity);
    if (m_slots) {
        std::memcpy(slots, m_slots, sizeof(UserInfo) * m_count);
        Wipe(m_slots, sizeof(UserInfo) * m_capacity);
        delete[] m_slots;
    }
    m_slots = slots;
    m_capacity = capacity;
    return true;
}

bool MasterKeyFileIO::CreateMasterKey() {
    CryptoModule& master = ModuleMasterKey();
    if (!master.CreateRandomKey()) return Fail(master.GetLastError());
    return true;
}

bool MasterKeyFileIO::LockMasterKey(const uint8_t* identifier, uint32_t identifierLen, const uint8_t* component,
                                    uint32_t componentLen) {
    // Holders are appended in call order, and that order fixes the composite key; identifiers are
    // not checked for duplicates.
    if (identifierLen > UserInfo::kMaxBytes || componentLen > UserInfo::kMaxBytes) return Fail(err::kBufferTooSmall);
    // A 256th holder would not fit the file's one-byte count and the file
    // written would be unreadable.
    if (m_count >= kMaxHolders) return Fail(err::kInvalidRequest);
    if (m_count == m_capacity && !Grow(m_capacity + kSlotGrowth)) return Fail(err::kOutOfMemory);
    UserInfo& slot = m_slots[m_count];
    if (identifierLen) std::memcpy(slot.identifier, identifier, identifierLen);
    slot.identifierLength = identifierLen;
    if (componentLen) std::memcpy(slot.keyComponent, component, componentLen);
    slot.componentLength = componentLen;
    ++m_count;
    return true;
}

bool MasterKeyFileIO::LockMasterKey(const char* identifierText, uint32_t identifierTextLen, const char* componentText,
                                    uint32_t componentTextLen, CryptoModule& wrapper) {
    uint8_t id[UserInfo::kMaxBytes], component[UserInfo::kMaxBytes];
    uint32_t idLen = 0, componentLen = 0;
    // Both texts are decrypted with the wrapper before either reaches a slot, so a failure adds no
    // holder and reports the wrapper's error.
    bool ok = DecryptTextInto(wrapper, identifierText, identifierTextLen, id, idLen) &&
              DecryptTextInto(wrapper, componentText, componentTextLen, component, componentLen);
    ok = ok ? LockMasterKey(id, idLen, component, componentLen) : Fail(wrapper.GetLastError());
    Wipe(component, sizeof component);
    return ok;
}

bool MasterKeyFileIO::UnlockMasterKey(const uint8_t* identifier, uint32_t identifierLen, const uint8_t* component,
                                      uint32_t componentLen, uint32_t& missing) {
    UserInfo* slot = nullptr;
    // The first slot whose identifier matches byte for byte is used; a zero-length identifier
    // matches only a zero-length one.
    for (uint32_t i = 0; i < m_count && !slot; ++i) {
        if (m_slots[i].identifierLength == identifierLen &&
            (identifierLen == 0 || std::memcmp(m_slots[i].identifier, identifier, identifierLen) == 0))
            slot = &m_slots[i];
    }
    if (!slot) return Fail(err::kUserNotFound);
    if (componentLen > UserInfo::kMaxBytes) return Fail(err::kBufferTooSmall);
    // A second call for the same holder replaces its component, and the whole old component is
    // wiped first.
    Wipe(slot->keyComponent, sizeof slot->keyComponent);
    if (componentLen) std::memcpy(slot->keyComponent, component, componentLen);
    slot->componentLength = componentLen;

    // Only holders count: slots beyond the count are spare room and never
    // receive a component, so counting them would leave the key locked.
    missing = 0;
    for (uint32_t i = 0; i < m_count; ++i)
        if (m_slots[i].componentLength == 0) ++missing;
    if (missing > 0) return true;

    // No holder lacks a component now, so the composite key is rebuilt from them and the wrapped
    // key is decrypted into a buffer of the same size, wiped when freed.
    if (!m_encryptedKey || m_encryptedKeyLength < kMinEncryptedKey) return Fail(err::kBadFormat);
    CryptoModule composite(true);
    if (!CreateUserCompositeKey(composite)) return false;
    SecureBuffer plain(m_encryptedKeyLength);
    if (!plain.ok()) return Fail(err::kOutOfMemory);
    uint32_t len = m_encryptedKeyLength;
    if (!composite.DecryptData(m_encryptedKey, m_encryptedKeyLength, plain.data(), len))
        return Fail(composite.GetLastError());
    CryptoModule& master = ModuleMasterKey();
    if (!master.SetCipherKey(plain.data(), len)) return Fail(master.GetLastError());
    // The components are no longer needed once the master key is set, so the slots are wiped and
    // dropped; writing the file again needs the holders locked anew.
    ReleaseSlots();
    return true;
}

bool MasterKeyFileIO::UnlockMasterKey(const char* identifierText, uint32_t identifierTextLen, const char* componentText,
                                      uint32_t componentTextLen, CryptoModule& wrapper, uint32_t& missing) {
    uint8_t id[UserInfo::kMaxBytes], component[UserInfo::kMaxBytes];
    uint32_t idLen = 0, componentLen = 0;
    bool ok = DecryptTextInto(wrapper, identifierText, identifierTextLen, id, idLen) &&
              DecryptTextInto(wrapper, componentText, componentTextLen, component, componentLen);
    ok = ok ? UnlockMasterKey(id, idLen, component, componentLen, missing) : Fail(wrapper.GetLastError());
    Wipe(component, sizeof component);
    return ok;
}

bool MasterKeyFileIO::CreateUserCompositeKey(CryptoModule& composite) {
    // Components "ab" then "cd" give SHA-1 of "abcd", so components must sit in the slot order the
    // file recorded; empty components add nothing.
    if (m_count == 0) return Fail(err::kUserNotFound);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return Fail(err::kOutOfMemory);
    uint8_t digest[20];
    bool ok = EVP_DigestInit_ex(ctx, Sha1Md(), nullptr) == 1;
    for (uint32_t i = 0; ok && i < m_count; ++i)
        if (m_slots[i].componentLength)
            ok = EVP_DigestUpdate(ctx, m_slots[i].keyComponent, m_slots[i].componentLength) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return Fail(err::kOutOfMemory);
    composite.SetAppendEDC(true);
    bool set = composite.SetCipherKey(digest, sizeof digest);
    Wipe(digest, sizeof digest);
    return set ? true : Fail(composite.GetLastError());
}

bool MasterKeyFileIO::ReadMasterKeyFile(const char* path) {
    FileIO file;
    if (!file.OpenRead(path)) return Fail(file.LastError());
    // A negative size is a FileIO error, and a zero size would leave no count byte to read. The
    // 0x7FFFFFFF cap keeps the size within both uint32_t and int.
    int64_t size = file.Size();
    if (size < 0) return Fail(file.LastError());
    if (size == 0) return Fail(err::kBadFormat);
    if (size > 0x7FFFFFFF) return Fail(err::kBadFormat);
    SecureBuffer content(static_cast<size_t>(size));
    if (!content.ok()) return Fail(err::kOutOfMemory);
    if (file.Read(content.data(), static_cast<uint32_t>(size)) != size) return Fail(file.LastError());
    file.Close();

    const uint8_t* p = content.data();
    const uint8_t* end = p + content.size();
    // The first byte is the holder count, 0 to 255. The new slots are built apart from the current
    // ones, so a failed read leaves the object as it was.
    const uint32_t n = *p++;
    UserInfo* slots = n ? new (std::nothrow) UserInfo[n] : nullptr;
    if (n && !slots) return Fail(err::kOutOfMemory);
    if (n) std::memset(slots, 0, sizeof(UserInfo) * n);
    auto discard = [&](uint32_t code) {
        if (slots) {
            Wipe(slots, sizeof(UserInfo) * n);
            delete[] slots;
        }
        return Fail(code);
    };
    for (uint32_t i = 0; i < n; ++i) {
        // Each identifier runs to the next zero byte, but only its leading alphabet characters are
        // decoded; anything after them and before the zero is ignored.
        auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
        if (!zero) return discard(err::kBadFormat);
        const char* text = reinterpret_cast<const char*>(p);
        const size_t c = CountTextChars(text, static_cast<size_t>(zero - p));
        // Decoded exactly: an identifier of up to 128 bytes must read back
        // whatever its text's padding.
        // 172 characters decode to 129 bytes, already too many.
        uint8_t decoded[UserInfo::kMaxBytes + 4];
        if (c > 172) return discard(err::kBufferTooSmall);
        size_t len = 0;
        if (!DecodeText(text, c, decoded, len)) return discard(err::kInvalidInput);
        if (len > UserInfo::kMaxBytes) return discard(err::kBufferTooSmall);
        std::memcpy(slots[i].identifier, decoded, len);
        slots[i].identifierLength = static_cast<uint32_t>(len);
        p = zero + 1;
    }
    const size_t rest = static_cast<size_t>(end - p);
    if (rest < kMinEncryptedKey) return discard(err::kBadFormat);
    auto* blob = new (std::nothrow) uint8_t[rest];
    if (!blob) return discard(err::kOutOfMemory);
    std::memcpy(blob, p, rest);

    // Commit: the slots hold identifiers only, with zero component lengths, so every holder counts
    // as missing until unlocked.
    ReleaseSlots();
    m_slots = slots;
    m_capacity = n;
    m_count = n;
    if (m_encryptedKey) {
        Wipe(m_encryptedKey, m_encryptedKeyLength);
        delete[] m_encryptedKey;
    }
    m_encryptedKey = blob;
    m_encryptedKeyLength = static_cast<uint32_t>(rest);
    return true;
}

bool MasterKeyFileIO::WriteFileContent(int fd) {
    // The wrapped key first: without a master key or holders nothing is written.
    CryptoModule composite(true);
    // The composite key needs the holders' components, so the file can be written only while they
    // are locked in memory.
    if (!CreateUserCompositeKey(composite)) return false;
    CryptoModule master(false);
    master = ModuleMasterKey();
    uint8_t wrapped[64];
    uint32_t wrappedLen = sizeof wrapped;
    if (!master.GetCipherKey(wrapped, wrappedLen, composite, false)) return Fail(master.GetLastError());

    std::string content(1, static_cast<char>(m_count));
    for (uint32_t i = 0; i < m_count; ++i) {
        std::string text(TextLength(m_slots[i].identifierLength), '\0');
        EncodeText(m_slots[i].identifier, m_slots[i].identifierLength, text.data());
        content += text;
        content += '\0';
    }
    content.append(reinterpret_cast<const char*>(wrapped), wrappedLen);
    Wipe(wrapped, sizeof wrapped);

    size_t done = 0;
    // write may take fewer bytes than offered, so it loops. EINTR retries, and a zero-byte write
    // is reported as ENOSPC.
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            uint32_t code = ErrnoToSystemCode(w < 0 ? errno : ENOSPC);
            DebugOutput("WriteFile wrote %zu bytes, wanted %zu bytes (%u).", done, content.size(), code);
            return Fail(code);
        }
        done += static_cast<size_t>(w);
    }
    // The data must be on disk before the rename makes this file the master key file.
    if (::fsync(fd) != 0) return Fail(ErrnoToSystemCode(errno));
    return true;
}

bool MasterKeyFileIO::WriteMasterKeyFile(const char* path) {
    const std::string target(path);
    std::string temp = target + ".XXXXXX";
    // The content goes to a unique temporary file beside the target and is renamed over it only
    // after a full write, close and fsync, so readers see the old file or the new one.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Fail(PathErrorCode(errno, path));
    bool ok = WriteFileContent(fd);
    if (::close(fd) != 0 && ok) ok = Fail(ErrnoToSystemCode(errno));
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = Fail(PathErrorCode(errno, path));
    // Any failure removes the temporary file and leaves the target as it was.
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself must reach the disk before the old file is gone for good.
    int dir = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or sync the folder is not reported, because the file itself is already
    // complete.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    ReleaseSlots();
    return true;
}

} // namespace qel
