#pragma once

#include "qel/Export.h"

#include <cstdint>

namespace qel {

class CryptoModule;

// One holder's slot: who the holder is and, once presented, the secret
// component the holder contributes to the composite key.
struct QEL_API UserInfo {
    static constexpr uint32_t kMaxBytes = 128;

    uint8_t identifier[kMaxBytes];
    uint32_t identifierLength;
    uint8_t keyComponent[kMaxBytes];
    uint32_t componentLength;
};

// The master key file: the module master key (which protects a key server's
// stored records) kept encrypted under a composite key that only the full set
// of its holders can rebuild. The key is created and locked once per holder,
// then written; at start-up the file is read and every holder unlocks in turn,
// in any order, and only the last one sets the module master key.
//
// Components are secrets: slots are wiped whenever they are released. The
// module master key is shared by the whole process without a lock, so
// unlocking must finish before other threads use it. One object per thread.
class QEL_API MasterKeyFileIO {
public:
    MasterKeyFileIO();
    MasterKeyFileIO(const MasterKeyFileIO&) = delete;
    MasterKeyFileIO& operator=(const MasterKeyFileIO&) = delete;
    ~MasterKeyFileIO();

    // A fresh random key in the module master key.
    bool CreateMasterKey();

    bool LockMasterKey(const uint8_t* identifier, uint32_t identifierLen, const uint8_t* component,
                       uint32_t componentLen);
    // Both texts are encrypted text forms that `wrapper` decrypts.
    bool LockMasterKey(const char* identifierText, uint32_t identifierTextLen, const char* componentText,
                       uint32_t componentTextLen, CryptoModule& wrapper);

    // `missing` receives the number of holders that still have to present
    // their component; at 0 the module master key has been set.
    bool UnlockMasterKey(const uint8_t* identifier, uint32_t identifierLen, const uint8_t* component,
                         uint32_t componentLen, uint32_t& missing);
    bool UnlockMasterKey(const char* identifierText, uint32_t identifierTextLen, const char* componentText,
                         uint32_t componentTextLen, CryptoModule& wrapper, uint32_t& missing);

    // Paths are UTF-8. Writing goes through a temporary file in the same
    // folder and a rename, so a failure leaves any previous file whole.
    bool ReadMasterKeyFile(const char* path);
    bool WriteMasterKeyFile(const char* path);

    bool CreateUserCompositeKey(CryptoModule& composite);

    uint32_t NumUsersLockingMasterKey() const { return m_count; }
    uint32_t GetLastError() const { return m_lastError; }

private:
    bool Fail(uint32_t code) {
        m_lastError = code;
        return false;
    }
    bool Grow(uint32_t capacity);
    void ReleaseSlots();
    bool WriteFileContent(int fd);

    uint32_t m_lastError = 0;
    uint32_t m_count = 0;
    UserInfo* m_slots = nullptr;
    uint32_t m_capacity = 0;
    uint8_t* m_encryptedKey = nullptr;
    uint32_t m_encryptedKeyLength = 0;
};

} // namespace qel
