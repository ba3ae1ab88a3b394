#pragma once

#include "core/SecureBytes.h"

#include <cstdint>

namespace qel {

// What the key commands need of the single sign-on store: the key saved for
// the current user after a card was opened with "Save credentials", and the
// saving itself. The process's store is the secure logon entry
// (SecureLogonRecord); tests may install another.
class SingleSignOnStore {
public:
    // One saved card key: the value derived from it for other programs, the
    // file-encryption key, and the composite key with its mask (4: the key
    // alone).
    struct Entry {
        uint8_t u5[20] = {};
        SecureBytes fek;
        SecureBytes userKey;
        uint32_t keyMask = 0;
    };

    virtual ~SingleSignOnStore() = default;

    // True when the current user has an entry whose key mask is not 0; fek
    // then holds its 32 bytes. Failures of the store itself raise
    // qel_exception; a missing entry is no failure.
    virtual bool ReadKey(SecureBytes& fek) = 0;
    // Raises qel_exception when the entry cannot be written.
    virtual void WriteEntry(const Entry& entry) = 0;
    // Removes the current user's entry, so that no program takes the key
    // from it any more; true when there was one. Raises qel_exception when
    // the store fails.
    virtual bool Forget() { return false; }
};

// The process's store: the secure logon entry unless another was
// installed. Not owned; pass null to go back to the secure logon entry.
SingleSignOnStore& SingleSignOn();
void SetSingleSignOnStore(SingleSignOnStore* store);

} // namespace qel
