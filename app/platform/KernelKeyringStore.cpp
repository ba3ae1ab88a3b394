/*
 * Keeps each volatile value as a "user" key in the kernel's user keyring, named by Description.
 * Set adds the key, or replaces the payload of one with the same description, and then widens its
 * permissions; Get searches for the key and reads it; Remove invalidates or unlinks it. A key that
 * is missing, expired or revoked gives nullopt in Get and nothing in Remove. Any other errno
 * becomes a qel_exception from ThrowStoreError, whose message names a registry operation.
 */
#include "platform/KernelKeyringStore.h"

#include "core/ErrorText.h"
#include "core/QelException.h"
#include "core/SecureBytes.h"

#include <qel/SystemError.h>

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qel {

namespace {

constexpr const char* kKeyType = "user";

// -1 (errno ENOKEY) when there is no such key.
key_serial_t FindKey(const QByteArray& description) {
    // A destination of 0 means a found key is not linked into any further keyring.
    return static_cast<key_serial_t>(keyctl_search(KEY_SPEC_USER_KEYRING, kKeyType, description.constData(), 0));
}

// Failures read as they always have for this store: the operation, the
// value's name and the code's text.
[[noreturn]] void ThrowStoreError(const char* operation, const QString& value, int error) {
    // The text form is "Op(name). text" when the code has a text and "Op(name) failed with error
    // code N." otherwise; an empty value shows as "[NULL]".
    const uint32_t code = ErrnoToSystemCode(error);
    const QString name = value.isEmpty() ? QStringLiteral("[NULL]") : value;
    const QString text = ErrorCodeText(code);
    QString message =
        text.isEmpty()
            ? QStringLiteral("%1(%2) failed with error code %3.").arg(QLatin1String(operation), name).arg(code)
            : QStringLiteral("%1(%2). %3").arg(QLatin1String(operation), name, text);
    // For the I/O device code the errno's own text is appended, since that one code covers many
    // causes.
    if (code == syserr::kIoDevice) message += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(strerror(error)));
    throw qel_exception(code, message);
}

} // namespace

QByteArray KernelKeyringStore::Description(const QString& user, const QString& value) {
    // User "u" and value "Pin" give "qel:SecureLogon:u:Pin", encoded as UTF-8.
    return QStringLiteral("qel:SecureLogon:%1:%2").arg(user, value).toUtf8();
}

void KernelKeyringStore::Set(const QString& user, const QString& value, const QByteArray& data) {
    const QByteArray description = Description(user, value);
    // Empty data is refused as EINVAL before any key is made.
    if (data.isEmpty()) ThrowStoreError("SetRegistryData", value, EINVAL);
    // add_key with a description already present in the user keyring updates that key's payload
    // and returns the same serial.
    const key_serial_t key = add_key(kKeyType, description.constData(), data.constData(),
                                     static_cast<size_t>(data.size()), KEY_SPEC_USER_KEYRING);
    if (key < 0) ThrowStoreError("SetRegistryData", value, errno);
    // The possessor gets every right and the owning user everything but nothing beyond; group and
    // others get no rights.
    const key_perm_t perm =
        KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE | KEY_USR_SEARCH | KEY_USR_LINK | KEY_USR_SETATTR;
    if (keyctl_setperm(key, perm) < 0) ThrowStoreError("SetRegistryData", value, errno);
}

std::optional<QByteArray> KernelKeyringStore::Get(const QString& user, const QString& value) {
    const QByteArray description = Description(user, value);
    const key_serial_t key = FindKey(description);
    if (key < 0) {
        // An expired or revoked key is treated as absent, like a missing one.
        if (errno == ENOKEY || errno == EKEYEXPIRED || errno == EKEYREVOKED) return std::nullopt;
        ThrowStoreError("GetRegistryData", value, errno);
    }
    void* buffer = nullptr;
    // keyctl_read_alloc allocates the buffer with malloc, and the caller has to free it.
    const long len = keyctl_read_alloc(key, &buffer);
    if (len < 0) {
        // Removed between the search and the read.
        if (errno == ENOKEY || errno == EKEYREVOKED) return std::nullopt;
        ThrowStoreError("GetRegistryData", value, errno);
    }
    QByteArray data(static_cast<const char*>(buffer), static_cast<qsizetype>(len));
    // The plaintext is wiped from the buffer before it is freed, so only the returned copy holds
    // it.
    SecureWipe(buffer, static_cast<size_t>(len));
    std::free(buffer);
    return data;
}

void KernelKeyringStore::Remove(const QString& user, const QString& value) {
    const QByteArray description = Description(user, value);
    const key_serial_t key = FindKey(description);
    if (key < 0) {
        if (errno == ENOKEY || errno == EKEYEXPIRED || errno == EKEYREVOKED) return;
        ThrowStoreError("DeleteRegistryValue", value, errno);
    }
    // Invalidation removes the key from every keyring at once; unlinking is
    // the fallback for kernels without it.
    if (keyctl_invalidate(key) == 0 || keyctl_unlink(key, KEY_SPEC_USER_KEYRING) == 0) return;
    // ENOKEY after both attempts means the key vanished in the meantime, which counts as removed.
    if (errno == ENOKEY) return;
    ThrowStoreError("DeleteRegistryValue", value, errno);
}

} // namespace qel
