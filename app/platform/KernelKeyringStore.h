#pragma once

#include "platform/VolatileStore.h"

namespace qel {

// The volatile store in the kernel's user keyring: one "user" key per value,
// described as "qel:SecureLogon:<user>:<value>". The kernel drops the keys
// when the machine restarts. Keys are made readable by every process of the
// same user, not only by the session that created them, so that the maker's
// other programs find them.
class KernelKeyringStore : public VolatileStore {
public:
    void Set(const QString& user, const QString& value, const QByteArray& data) override;
    std::optional<QByteArray> Get(const QString& user, const QString& value) override;
    void Remove(const QString& user, const QString& value) override;

    static QByteArray Description(const QString& user, const QString& value);
};

} // namespace qel
