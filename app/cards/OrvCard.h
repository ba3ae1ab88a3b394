#pragma once

#include "cards/CardKit.h"
#include "cards/CardSettings.h"
#include "keys/KeyStorage.h"

#include <memory>
#include <string_view>

namespace qel {

// A key kept on a smart card. The card's user memory is a stream of
// 128-byte zones; it holds one key record from its start:
//     marker (0x81; 0x0A is an older form that is still read) | 0 |
//     E | length of extra | length of Fingerprint1 | length of Fingerprint2
//     (16-bit little-endian each) | encrypted key (E bytes) | extra |
//     Fingerprint1 | Fingerprint2
// The key is PseudoBio encrypted under the passcode: with padding (E = 48)
// or, with CardSettings::rawEncrypt, without (E = 32). `extra` is data of
// other programs that is carried along unchanged.
//
// Calling order: Open (which must succeed before any card access), then the
// operations; destroying the object powers the card off. Every failure
// raises qel_exception. User-interface thread only.
class OrvCard : public KeyStorage {
public:
    static constexpr int kZoneSize = 128;
    static constexpr size_t kHeaderSize = 10;
    static constexpr uint8_t kMarker = 0x81;
    static constexpr uint8_t kOldMarker = 0x0A;

    ~OrvCard() override = default;

    virtual void SelectZone(int zone) = 0;
    // Powers the card off when it is powered.
    virtual void PowerDown() = 0;
    // Powers on, checks that a card is there, keeps the passcode, and with
    // prepareForWrite opens the card's configuration for writing.
    virtual void Open(std::u16string_view passcode, bool prepareForWrite) = 0;
    // The user data stream: (zone, bytes left in it) starts at (-1, 0) and
    // runs on across zone borders.
    virtual void Read(int& zone, int& left, uint8_t* buffer, size_t count);
    virtual void ReadArray(int& zone, int& left, SecureBytes& array, size_t count);
    // Powers on and tries one configuration password of password set 7.
    virtual bool VerifyConfigPassword(const uint8_t password[3]) = 0;
    virtual void Write(int& zone, int& left, const uint8_t* bytes, size_t count);
    virtual void WriteArray(int& zone, int& left, const SecureBytes& array);

    // The record operations are virtual only so that tests of the dialogs
    // can put a card of their own in place.
    virtual void SetPasscode(std::u16string_view text);
    virtual bool CardHasKey();
    virtual void ReadCardKey();
    virtual void WriteCardKey();
    // Keeps the card's other data (a card without a record yet is fine),
    // takes the source's key, and its fingerprints when it has both, and
    // writes the record under this card's passcode.
    void ImportKey(const KeyStorage& source);
    // The other card's key, fingerprints and extra data.
    void CopyCard(const OrvCard& other);
    // Who the card is: the lot history code and identification number the
    // maker and issuer write into its configuration area. Empty when the
    // card does not answer the read or the area holds nothing there (all
    // zeros or all ones), so that two such cards are never taken for one.
    QByteArray CardIdentity();
    // The key record as it is stored (header, encrypted key, extra data,
    // fingerprints); empty when the card holds no record.
    SecureBytes RecordBytes();

    const SecureBytes& extraData() const { return extra; }
    bool isPowered() const { return powered; }

protected:
    explicit OrvCard(std::unique_ptr<CardKit> kit);

    // The card kit's calls with the messages of their failures.
    void SelectZoneThroughKit(int zone);
    // Steps of Open after power-on: presence, passcode, configuration.
    void FinishOpen(std::u16string_view passcode, bool prepareForWrite,
                    const std::vector<CardSettings::ConfigPassword>& configPasswords);
    void PowerDownThroughKit();

    bool powered = false;
    SecureBytes passcode;
    SecureBytes extra;
    std::unique_ptr<CardKit> m_kit;

private:
    // A WriteCardKey is under way: a failed write leaves the record partly
    // written.
    bool m_writingRecord = false;
};

} // namespace qel
