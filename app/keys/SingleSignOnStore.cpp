#include "keys/SingleSignOnStore.h"

#include "core/QelException.h"

namespace qel {

namespace {

class NoSingleSignOn : public SingleSignOnStore {
public:
    bool ReadKey(SecureBytes&) override { return false; }
    // Saving is offered only after a card opened, which needs a card layer
    // too; should that come first, the user learns that nothing was saved.
    void WriteEntry(const Entry&) override {
        throw qel_exception(0, "The single sign-on store is not available on this computer.");
    }
};

SingleSignOnStore*& Installed() {
    static SingleSignOnStore* store = nullptr;
    return store;
}

} // namespace

SingleSignOnStore& SingleSignOn() {
    static NoSingleSignOn none;
    return Installed() ? *Installed() : none;
}

void SetSingleSignOnStore(SingleSignOnStore* store) {
    Installed() = store;
}

} // namespace qel
