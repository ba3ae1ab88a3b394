/*
 * Reads, writes and copies a key record in a card's user memory through a CardKit. A record is a
 * header (a marker and four little-endian field lengths) followed by the encrypted key, the extra
 * data and two fingerprints, laid out across zones. Read and Write advance a zone/left cursor that
 * starts before zone 0 and selects each next zone as the previous one fills. FinishOpen sets the
 * passcode and can unlock the card for writing, so it runs before the record is read or written.
 */
#include "cards/OrvCard.h"

#include "core/QelException.h"
#include "keys/KeyFile.h"

#include <qel/CryptoModule.h>
#include <qel/ErrorCodes.h>

#include <algorithm>
#include <utility>

namespace qel {

namespace {

// FinishOpen reports this status when no configuration password was tried.
constexpr uint32_t kRefused = 0x6982;

// For example, the bytes 0x30 0x00 give 48.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void PutLe16(uint8_t* p, size_t value) {
    p[0] = static_cast<uint8_t>(value & 0xFF);
    p[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// The largest user memory of the cards this program writes: 16 zones.
constexpr size_t kLargestCard = 16 * OrvCard::kZoneSize;

enum class Header { Valid, NoRecord, Unusable };

// Header bytes: 0 is the marker, 2–3 the encrypted key length, 4–5 the extra length, 6–7 and 8–9
// the fingerprint lengths. The current marker allows a key length from 32 to 63 and the old marker
// exactly 32; anything else is no record.
Header CheckHeader(const uint8_t header[OrvCard::kHeaderSize]) {
    const uint16_t e = Le16(header + 2);
    const bool marked = (header[0] == OrvCard::kMarker && e >= 32 && e <= 63) ||
                        (header[0] == OrvCard::kOldMarker && e == 32);
    if (!marked) return Header::NoRecord;
    // Fields that run past any card's memory are no record of ours, and
    // reading them would only fail further on.
    const size_t length = OrvCard::kHeaderSize + e + Le16(header + 4) + Le16(header + 6) + Le16(header + 8);
    // For example, a key length of 48 with the other lengths zero gives kHeaderSize + 48, which is
    // valid when it fits in 16 zones.
    return length <= kLargestCard ? Header::Valid : Header::Unusable;
}

bool HeaderValid(const uint8_t header[OrvCard::kHeaderSize]) {
    return CheckHeader(header) == Header::Valid;
}

// Added to write errors raised while WriteCardKey is writing, since the card may then hold part of
// the old record and part of the new one.
const char* const kPartlyWritten =
    "\n\nThe key record on the card is only partly written; write it again before the card is used.";

// The passcode's bytes in the ANSI code page, for records of the older
// form; false when a character has no form there.
bool AnsiPasscode(const SecureBytes& utf16, SecureBytes& out) {
    // The passcode bytes are read as little-endian UTF-16 pairs; a trailing odd byte is ignored.
    std::u16string text;
    text.reserve(utf16.size() / 2);
    for (size_t i = 0; i + 1 < utf16.size(); i += 2)
        text.push_back(static_cast<char16_t>(utf16[i] | (utf16[i + 1] << 8)));
    // Any surrogate unit fails the conversion, and the copy is wiped first.
    for (char16_t c : text)
        if (c >= 0xD800 && c <= 0xDFFF) {
            SecureWipe(text.data(), text.size() * sizeof(char16_t));
            return false;
        }
    out = AnsiBytes(text);
    // The conversion counts as lossy when the length changes or a '?' appears where the source had
    // another character.
    bool ok = out.size() == text.size();
    for (size_t i = 0; ok && i < text.size(); ++i)
        if (out[i] == '?' && text[i] != u'?') ok = false;
    SecureWipe(text.data(), text.size() * sizeof(char16_t));
    return ok;
}

} // namespace

// Takes ownership of the kit; every exchange with the card goes through it.
OrvCard::OrvCard(std::unique_ptr<CardKit> kit) : m_kit(std::move(kit)) {}

// A nonzero kit code becomes an exception naming the zone and the code.
void OrvCard::SelectZoneThroughKit(int zone) {
    if (uint32_t rc = m_kit->SetZone(static_cast<uint8_t>(zone)))
        throw qel_exception(0, "Error setting access to zone %d (%d).", zone, static_cast<int>(rc));
}

// The powered flag means PowerOff reaches the kit only once per open.
void OrvCard::PowerDownThroughKit() {
    if (!powered) return;
    m_kit->PowerOff();
    powered = false;
}

void OrvCard::FinishOpen(std::u16string_view text, bool prepareForWrite,
                         const std::vector<CardSettings::ConfigPassword>& configPasswords) {
    // The card is marked as powered before the card check, so a power-down after the no-card
    // exception still disconnects through the kit.
    powered = true;
    // A nonzero answer from CardPresent means no card is in the reader.
    if (m_kit->CardPresent()) throw qel_exception(0, "The card reader could not detect a card.");
    SetPasscode(text);
    if (!prepareForWrite) return;

    // Nothing configured: the card answers as it does to a refused password.
    uint32_t rc = kRefused;
    bool accepted = false;
    // Passwords are tried against set 7 in settings order until one is accepted; rc keeps the last
    // refusal for the message.
    for (const CardSettings::ConfigPassword& password : configPasswords) {
        rc = m_kit->VerifyPassword(7, password.data());
        if (rc == 0) {
            accepted = true;
            break;
        }
    }
    if (!accepted) throw qel_exception(0, "Could not access card configuration area (%d).", static_cast<int>(rc));
    // Writes 0x4B to configuration byte 0x18 (the byte CardIdentity leaves out), then FF FF to
    // each register pair from 0x20 to 0x3E, sixteen writes in all.
    const uint8_t mode = 0x4B;
    if ((rc = m_kit->WriteConfig(0x18, 1, &mode)))
        throw qel_exception(0, "Could not configure card for writing (%d).", static_cast<int>(rc));
    const uint8_t open[2] = {0xFF, 0xFF};
    for (uint8_t address = 0x20; address <= 0x3E; address += 2)
        if ((rc = m_kit->WriteConfig(address, 2, open)))
            throw qel_exception(0, "Could not configure card access registers (%d).", static_cast<int>(rc));
}

// The zone/left pair is a cursor shared across calls. A fresh cursor (zone -1, left 0) selects
// zone 0 at the first byte, and the offset within a zone is kZoneSize - left. Reading kZoneSize +
// 4 bytes from a fresh cursor reads all of zone 0 and four bytes of zone 1, leaving left at
// kZoneSize - 4.
void OrvCard::Read(int& zone, int& left, uint8_t* buffer, size_t count) {
    while (count > 0) {
        if (left == 0) {
            ++zone;
            SelectZone(zone);
            left = kZoneSize;
        }
        // Each transfer stays within the current zone.
        const size_t n = std::min<size_t>(count, static_cast<size_t>(left));
        if (uint32_t rc = m_kit->ReadUserZone(static_cast<uint16_t>(kZoneSize - left), static_cast<uint8_t>(n), buffer))
            throw qel_exception(0, "Could not read user data from the card (%d).", static_cast<int>(rc));
        buffer += n;
        count -= n;
        left -= static_cast<int>(n);
    }
}

// The array is resized to the field length first, so it holds exactly the bytes read.
void OrvCard::ReadArray(int& zone, int& left, SecureBytes& array, size_t count) {
    array.resize(count);
    Read(zone, left, array.data(), count);
}

void OrvCard::Write(int& zone, int& left, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        if (left == 0) {
            ++zone;
            SelectZone(zone);
            left = kZoneSize;
        }
        const size_t n = std::min<size_t>(count, static_cast<size_t>(left));
        // Once a write of the record was sent, the card may have taken any
        // part of it, whatever it answered.
        uint32_t rc = 0;
        try {
            rc = m_kit->WriteUserZone(static_cast<uint16_t>(kZoneSize - left), static_cast<uint8_t>(n), bytes);
        } catch (const qel_exception& e) {
            if (m_writingRecord) throw qel_exception(e.code(), e.message() + QLatin1String(kPartlyWritten));
            throw;
        }
        // A nonzero status during a record write also gets the partly-written note.
        if (rc) {
            const QString text = QStringLiteral("Could not write user data to the card (%1).").arg(int(rc));
            throw qel_exception(0, m_writingRecord ? text + QLatin1String(kPartlyWritten) : text);
        }
        bytes += n;
        count -= n;
        left -= static_cast<int>(n);
    }
}

void OrvCard::WriteArray(int& zone, int& left, const SecureBytes& array) {
    Write(zone, left, array.data(), array.size());
}

// Stored as UTF-16 bytes; AnsiPasscode rebuilds the characters from these bytes for older records.
void OrvCard::SetPasscode(std::u16string_view text) {
    passcode = Utf16Bytes(text);
}

// Reads only the header at the start of zone 0; an unusable header counts as no key.
bool OrvCard::CardHasKey() {
    uint8_t header[kHeaderSize];
    int zone = -1, left = 0;
    Read(zone, left, header, sizeof header);
    return HeaderValid(header);
}

void OrvCard::ReadCardKey() {
    uint8_t header[kHeaderSize];
    int zone = -1, left = 0;
    Read(zone, left, header, sizeof header);
    switch (CheckHeader(header)) {
    case Header::Valid:
        break;
    case Header::NoRecord:
        throw qel_exception(err::kBadFormat, "The card does not contain correctly formatted data");
    case Header::Unusable:
        throw qel_exception(err::kBadFormat,
                            "The card holds an unusable key record: its fields run past the card's memory. Writing "
                            "a key onto the card replaces it.");
    }

    // The fields follow the header in this order, the same order WriteCardKey writes them.
    SecureBytes encrypted, readExtra, fingerprint1, fingerprint2;
    ReadArray(zone, left, encrypted, Le16(header + 2));
    ReadArray(zone, left, readExtra, Le16(header + 4));
    ReadArray(zone, left, fingerprint1, Le16(header + 6));
    ReadArray(zone, left, fingerprint2, Le16(header + 8));

    // Records with the old marker use the passcode in the ANSI code page as the cipher key;
    // current records use its UTF-16 bytes.
    SecureBytes ansi;
    const SecureBytes* material = &passcode;
    if (header[0] == kOldMarker) {
        if (!AnsiPasscode(passcode, ansi))
            throw qel_exception(err::kUnicodeToAnsi, "Pellcard PIN could not be converted to Ansi.");
        material = &ansi;
    }
    CryptoModule cipher(false);
    if (!cipher.SetCipherKey(material->data(), static_cast<uint32_t>(material->size())))
        throw qel_exception(cipher.GetLastError(), "SetCipherKey failed");

    // The 64-byte buffer has room for the padded form; either way the result must be 32 bytes.
    SecureBytes key(64, 0);
    uint32_t length = static_cast<uint32_t>(key.size());
    // A 32-byte field is the unpadded form that rawEncrypt writes; any other length is decrypted
    // with padding.
    if (encrypted.size() == 32) {
        if (!cipher.DecryptRaw(encrypted.data(), 32, key.data()))
            throw qel_exception(cipher.GetLastError(), "Decrypt failed");
        length = 32;
    } else {
        if (!cipher.DecryptData(encrypted.data(), static_cast<uint32_t>(encrypted.size()), key.data(), length))
            throw qel_exception(cipher.GetLastError(), "Decrypt failed");
        if (length != 32)
            throw qel_exception(err::kInvalidInput, "Decrypted PB not expected size (%lu bytes)",
                                static_cast<unsigned long>(length));
    }
    // Members are set only after every step has succeeded, so a failed read leaves the previous
    // key in place.
    key.resize(32);
    PseudoBio = std::move(key);
    extra = std::move(readExtra);
    Fingerprint1 = std::move(fingerprint1);
    Fingerprint2 = std::move(fingerprint2);
}

void OrvCard::WriteCardKey() {
    CryptoModule cipher(false);
    if (!cipher.SetCipherKey(passcode.data(), static_cast<uint32_t>(passcode.size())))
        throw qel_exception(cipher.GetLastError(), "SetCipherKey failed");
    // A key that is not kKeySize bytes means none has been loaded.
    if (PseudoBio.size() != kKeySize)
        throw qel_exception(err::kInvalidKeyComponent, "Your key has not been loaded from the storage container.");

    SecureBytes encrypted(64, 0);
    uint32_t length = static_cast<uint32_t>(encrypted.size());
    if (CardConfig().rawEncrypt) {
        if (!cipher.EncryptRaw(PseudoBio.data(), kKeySize, encrypted.data()))
            throw qel_exception(cipher.GetLastError(), "Encrypt failed");
        length = kKeySize;
    } else if (!cipher.EncryptData(PseudoBio.data(), kKeySize, encrypted.data(), length)) {
        throw qel_exception(cipher.GetLastError(), "Encrypt failed");
    }
    encrypted.resize(length);

    // The marker goes in byte 0, and every other byte is zero until the lengths are filled in.
    uint8_t header[kHeaderSize] = {kMarker, 0};
    PutLe16(header + 2, encrypted.size());
    PutLe16(header + 4, extra.size());
    PutLe16(header + 6, Fingerprint1.size());
    PutLe16(header + 8, Fingerprint2.size());

    // The guard clears the flag on return or on an exception, so later writes outside a record do
    // not get the partly-written note.
    m_writingRecord = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{m_writingRecord};
    int zone = -1, left = 0;
    // Written from the start of zone 0, in the order ReadCardKey expects.
    Write(zone, left, header, sizeof header);
    WriteArray(zone, left, encrypted);
    WriteArray(zone, left, extra);
    WriteArray(zone, left, Fingerprint1);
    WriteArray(zone, left, Fingerprint2);
}

void OrvCard::ImportKey(const KeyStorage& source) {
    // Reading first keeps the card's extra data and fingerprints. A card with no record or an
    // unusable one (kBadFormat) is still written; any other error stops the import.
    try {
        ReadCardKey();
    } catch (const qel_exception& e) {
        if (e.code() != err::kBadFormat) throw;
    }
    // The source's fingerprints replace the card's only when the source has them.
    if (source.HasFingerprints()) {
        Fingerprint1 = source.Fingerprint1;
        Fingerprint2 = source.Fingerprint2;
    }
    PseudoBio = source.PseudoBio;
    WriteCardKey();
}

QByteArray OrvCard::CardIdentity() {
    // 0x10 to 0x17: lot history code; 0x18: the configuration byte this
    // program writes itself; 0x19 to 0x1F: identification number.
    uint8_t area[16] = {};
    // Any nonzero kit code, including the 0x6D00 of a kit without ReadConfig, gives an empty
    // identity.
    if (m_kit->ReadConfig(0x10, sizeof area, area)) return {};
    area[8] = 0;
    QByteArray identity(reinterpret_cast<const char*>(area), sizeof area);
    // Removing byte 0x18 leaves 15 bytes: 8 of lot code and 7 of identification number, none of
    // them changed by the program's own configuration write.
    identity.remove(8, 1);
    // A blank area, all zero or all 0xFF, is no identity.
    if (identity.count('\0') == identity.size() || identity.count('\xFF') == identity.size()) return {};
    return identity;
}

// Returns the raw record, the header and all four fields; it is empty when the header is not
// Valid.
SecureBytes OrvCard::RecordBytes() {
    SecureBytes record(kHeaderSize, 0);
    int zone = -1, left = 0;
    Read(zone, left, record.data(), kHeaderSize);
    if (CheckHeader(record.data()) != Header::Valid) return {};
    const size_t length =
        Le16(record.data() + 2) + Le16(record.data() + 4) + Le16(record.data() + 6) + Le16(record.data() + 8);
    record.resize(kHeaderSize + length);
    Read(zone, left, record.data() + kHeaderSize, length);
    return record;
}

// Copies the key material but not the passcode or the kit, so a later WriteCardKey encrypts it
// under this card's own passcode.
void OrvCard::CopyCard(const OrvCard& other) {
    PseudoBio = other.PseudoBio;
    Fingerprint1 = other.Fingerprint1;
    Fingerprint2 = other.Fingerprint2;
    extra = other.extra;
}

} // namespace qel
