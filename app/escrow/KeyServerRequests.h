#pragma once

#include "core/SecureBytes.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <string_view>

namespace qel {

class CommManager;
class CryptoModule;

// The login and the three requests of the key server, each on a connected
// CommManager. The user name never travels: the server knows the user by
// U5 (user name, password) and both sides encrypt with K5 of the same two,
// which keys `session` (its append-EDC flag is set here). All raise
// qel_exception.

inline constexpr uint32_t kEscrowedKeySize = 32;

void KeyServerLogin(CommManager& connection, std::u16string_view user, std::u16string_view password,
                    CryptoModule& session);
void EscrowKeyRequest(CommManager& connection, CryptoModule& session, const QString& keyName, const uint8_t* key);
// `names` is replaced by the server's list; an empty reply leaves it as it was.
void ListKeysRequest(CommManager& connection, CryptoModule& session, QStringList& names);
void RetrieveKeyRequest(CommManager& connection, CryptoModule& session, const QString& keyName, SecureBytes& key);

} // namespace qel
