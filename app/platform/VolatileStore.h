#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace qel {

// A per-user store of small values that lives until the machine restarts
// and is shared with the maker's other programs running as the same user.
// Values are addressed by the user's name and a value name. Whatever must
// stay secret is protected (DataProtection) before it is put here.
class VolatileStore {
public:
    virtual ~VolatileStore() = default;

    // All raise qel_exception on failures other than "not there". Values are
    // never empty (code 87): the kernel keyring has no empty keys.
    virtual void Set(const QString& user, const QString& value, const QByteArray& data) = 0;
    virtual std::optional<QByteArray> Get(const QString& user, const QString& value) = 0;
    virtual void Remove(const QString& user, const QString& value) = 0;

    // A 32-bit number is kept as its 4 bytes, least significant first.
    void SetNumber(const QString& user, const QString& value, uint32_t number);
    // Empty when the value is missing or is not 4 bytes long.
    std::optional<uint32_t> GetNumber(const QString& user, const QString& value);
};

} // namespace qel
