#pragma once

#include "core/SecureBytes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace qel {

// Per-user protection of small secrets kept on disk (remembered passwords,
// single sign-on values): only the user who protected a blob can open it
// again. The description is bound to the blob, so a blob made for one
// purpose does not open as another.
class DataProtection {
public:
    // No protection service answered (no keyring running, no session bus).
    static constexpr uint32_t kServiceUnavailable = 1062;
    // The blob is damaged, or was protected by another user or keyring.
    static constexpr uint32_t kInvalidData = 13;

    virtual ~DataProtection() = default;

    // Both raise qel_exception with one of the codes above.
    virtual QByteArray Protect(const SecureBytes& data, const QString& description) = 0;
    virtual SecureBytes Unprotect(const QByteArray& blob, const QString& description) = 0;
};

} // namespace qel
