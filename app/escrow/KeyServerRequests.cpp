/*
 * Runs the key server's login and requests on a connected CommManager. KeyServerLogin turns the
 * UTF-16LE user name and password into U5 and K5, keys `session` with K5 and sends only U5 in hex.
 * The other requests then use that keyed session to encrypt what they send or decrypt what comes
 * back. Each sends one frame and reads one reply of its own type.
 */
#include "escrow/KeyServerRequests.h"

#include "core/QelException.h"
#include "escrow/CommManager.h"
#include "settings/CommaText.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>
#include <qelcrypt.h>

namespace qel {

namespace {

// Low byte first (UTF-16LE): u'A' (0x0041) becomes 0x41, 0x00.
SecureBytes Bytes(std::u16string_view text) {
    SecureBytes bytes(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        bytes[i * 2] = uint8_t(text[i]);
        bytes[i * 2 + 1] = uint8_t(text[i] >> 8);
    }
    return bytes;
}

void AppendText(SecureBytes& to, const QString& text) {
    const SecureBytes bytes = Utf16Text(text);
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Decrypts a reply in place; the result is shortened to the plaintext.
void DecryptReply(CryptoModule& session, SecureBytes& reply, const char* what) {
    // DecryptData works in place; `length` goes in as the ciphertext size and comes back as the
    // plaintext size, which the resize then keeps.
    uint32_t length = uint32_t(reply.size());
    if (!session.DecryptData(reply.data(), length, reply.data(), length))
        throw qel_exception(session.GetLastError(), "DecryptData [%s]", what);
    reply.resize(length);
}

} // namespace

void KeyServerLogin(CommManager& connection, std::u16string_view user, std::u16string_view password,
                    CryptoModule& session) {
    const SecureBytes u = Bytes(user), p = Bytes(password);
    uint8_t u5[20], k5[20];
    uint32_t rc = _MakeU5(u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), u5);
    if (rc) throw qel_exception(rc, "MakeU5");
    rc = _MakeK5(u.data(), uint32_t(u.size()), p.data(), uint32_t(p.size()), k5);
    if (rc) throw qel_exception(rc, "MakeK5");
    session.SetAppendEDC(true);
    const bool keyed = session.SetCipherKey(k5, sizeof k5);
    // K5 is wiped before `keyed` is checked, so a failed SetCipherKey does not leave it on the
    // stack.
    SecureWipe(k5, sizeof k5);
    if (!keyed) throw qel_exception(session.GetLastError(), "SetCipherKey");

    // The login text is "U5=" and 40 hex digits (20 bytes, two digits each); no password or name
    // goes out.
    connection.SendStrings(CommManager::KS_LOGIN, {QStringLiteral("U5=") + HexText(u5, sizeof u5)});
    SecureBytes reply;
    connection.ReceiveFrame(CommManager::KS_LOGIN, reply);
}

void EscrowKeyRequest(CommManager& connection, CryptoModule& session, const QString& keyName, const uint8_t* key) {
    // Built by hand so the key's digits live only in wiped memory; they never
    // need quoting.
    SecureBytes text;
    // Only the name part goes through CommaTextJoin; the hex digits that follow need no quoting.
    AppendText(text, CommaTextJoin({QStringLiteral("KeyName=") + keyName}) + QStringLiteral(",KeyData="));
    static const char digits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < kEscrowedKeySize; ++i) {
        // High nibble first: the byte 0xA7 adds 'A' then '7', each as a UTF-16LE unit (digit, 0).
        for (const int nibble : {key[i] >> 4, key[i] & 15}) {
            text.push_back(uint8_t(digits[nibble]));
            text.push_back(0);
        }
    }
    connection.EncryptServerData(CommManager::KS_ESCROW_KEY, text, session);
    SecureBytes reply;
    connection.ReceiveFrame(CommManager::KS_ESCROW_KEY, reply);
}

void ListKeysRequest(CommManager& connection, CryptoModule& session, QStringList& names) {
    connection.SendFrame(CommManager::KS_LIST_KEYS, nullptr, 0);
    SecureBytes reply;
    connection.ReceiveFrame(CommManager::KS_LIST_KEYS, reply);
    // An empty reply skips decryption and leaves `names` as it was.
    if (reply.empty()) return;
    DecryptReply(session, reply, "key list");
    // Reply bytes are read as UTF-16LE pairs; an odd last byte is dropped by the halving.
    QString text(qsizetype(reply.size() / 2), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = QChar(char16_t(reply[size_t(i) * 2] | reply[size_t(i) * 2 + 1] << 8));
    names = CommaTextSplit(text);
}

void RetrieveKeyRequest(CommManager& connection, CryptoModule& session, const QString& keyName, SecureBytes& key) {
    connection.EncryptServerData(CommManager::KS_GET_KEY, {QStringLiteral("KeyName=") + keyName}, session);
    SecureBytes reply;
    connection.ReceiveFrame(CommManager::KS_GET_KEY, reply);
    DecryptReply(session, reply, "escrowed key");
    // Anything but exactly kEscrowedKeySize (32) plaintext bytes is refused, and `key` stays
    // untouched.
    if (reply.size() != kEscrowedKeySize)
        throw qel_exception(err::kInvalidParameter, "An error occurred retrieving your key from the server. The "
                                                    "received key is not the correct size.");
    key = std::move(reply);
}

} // namespace qel
