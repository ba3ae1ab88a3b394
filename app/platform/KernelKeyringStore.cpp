#include "platform/KernelKeyringStore.h"

#include "core/QelException.h"
#include "core/SecureBytes.h"

#include <qel/SystemError.h>

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>

namespace qel {

namespace {

constexpr const char* kKeyType = "user";

// -1 (errno ENOKEY) when there is no such key.
key_serial_t FindKey(const QByteArray& description) {
    return static_cast<key_serial_t>(keyctl_search(KEY_SPEC_USER_KEYRING, kKeyType, description.constData(), 0));
}

} // namespace

QByteArray KernelKeyringStore::Description(const QString& user, const QString& value) {
    return QStringLiteral("qel:SecureLogon:%1:%2").arg(user, value).toUtf8();
}

void KernelKeyringStore::Set(const QString& user, const QString& value, const QByteArray& data) {
    const QByteArray description = Description(user, value);
    if (data.isEmpty())
        throw qel_exception(syserr::kInvalidParameter, "The kernel keyring cannot hold the empty value %s.",
                            description.constData());
    const key_serial_t key = add_key(kKeyType, description.constData(), data.constData(),
                                     static_cast<size_t>(data.size()), KEY_SPEC_USER_KEYRING);
    if (key < 0)
        throw qel_exception::FromErrno(errno, QStringLiteral("add_key(%1)").arg(QString::fromUtf8(description)));
    const key_perm_t perm =
        KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE | KEY_USR_SEARCH | KEY_USR_LINK | KEY_USR_SETATTR;
    if (keyctl_setperm(key, perm) < 0)
        throw qel_exception::FromErrno(errno, QStringLiteral("keyctl_setperm(%1)").arg(QString::fromUtf8(description)));
}

std::optional<QByteArray> KernelKeyringStore::Get(const QString& user, const QString& value) {
    const QByteArray description = Description(user, value);
    const key_serial_t key = FindKey(description);
    if (key < 0) {
        if (errno == ENOKEY || errno == EKEYEXPIRED || errno == EKEYREVOKED) return std::nullopt;
        throw qel_exception::FromErrno(errno, QStringLiteral("keyctl_search(%1)").arg(QString::fromUtf8(description)));
    }
    void* buffer = nullptr;
    const long len = keyctl_read_alloc(key, &buffer);
    if (len < 0) {
        // Removed between the search and the read.
        if (errno == ENOKEY || errno == EKEYREVOKED) return std::nullopt;
        throw qel_exception::FromErrno(errno, QStringLiteral("keyctl_read(%1)").arg(QString::fromUtf8(description)));
    }
    QByteArray data(static_cast<const char*>(buffer), static_cast<qsizetype>(len));
    SecureWipe(buffer, static_cast<size_t>(len));
    std::free(buffer);
    return data;
}

void KernelKeyringStore::Remove(const QString& user, const QString& value) {
    const QByteArray description = Description(user, value);
    const key_serial_t key = FindKey(description);
    if (key < 0) return;
    // Invalidation removes the key from every keyring at once; unlinking is
    // the fallback for kernels without it.
    if (keyctl_invalidate(key) == 0 || keyctl_unlink(key, KEY_SPEC_USER_KEYRING) == 0) return;
    if (errno == ENOKEY) return;
    throw qel_exception::FromErrno(errno, QStringLiteral("keyctl_unlink(%1)").arg(QString::fromUtf8(description)));
}

} // namespace qel
