/*
 * Supplies the process's single sign-on store: by default one backed by the current user's
 * SecureLogonRecord, otherwise whatever store SetSingleSignOnStore installed, which SingleSignOn
 * then returns in its place.
 */
#include "keys/SingleSignOnStore.h"

#include "keys/SecureLogonRecord.h"

namespace qel {

namespace {

// The store itself: the current user's secure logon entry.
class SecureLogonStore : public SingleSignOnStore {
public:
    bool ReadKey(SecureBytes& fek) override {
        SecureLogonRecord record;
        // A mask of 0 counts as no saved key, so fek is left untouched and false returned.
        if (!record.ReadSecureLogon() || record.KeyMask() == 0) return false;
        // Sized to kFekSize before GetFEK writes into its data.
        fek.assign(SecureLogonRecord::kFekSize, 0);
        record.GetFEK(fek.data());
        return true;
    }
    void WriteEntry(const Entry& entry) override {
        SecureLogonRecord record;
        record.SetU5(entry.u5);
        record.SetFEK(entry.fek.data(), static_cast<uint32_t>(entry.fek.size()));
        record.SetUserKey(entry.userKey.data(), static_cast<uint32_t>(entry.userKey.size()), entry.keyMask);
        record.WriteSecureLogon();
    }
    bool Forget() override {
        SecureLogonRecord record;
        return record.RemoveSecureLogon();
    }
};

SingleSignOnStore*& Installed() {
    // Null until a store is installed; SetSingleSignOnStore writes through the returned reference.
    static SingleSignOnStore* store = nullptr;
    return store;
}

} // namespace

SingleSignOnStore& SingleSignOn() {
    static SecureLogonStore secureLogon;
    return Installed() ? *Installed() : secureLogon;
}

void SetSingleSignOnStore(SingleSignOnStore* store) {
    Installed() = store;
}

} // namespace qel
