#pragma once

#include "keys/KeyStorage.h"

#include <functional>
#include <memory>
#include <string_view>

namespace qel {

// The two card families the key dialogs offer, in the order of their "Type"
// radio group.
enum class CardType { Pellcard = 0, PellcardRF = 1 };

// A key kept on a smart card instead of in a key file: one card, opened with
// the user's passcode for one dialog action and powered off when the object
// goes. The key and its companion components travel in the KeyStorage part,
// so GenerateKey, PseudoU5 and CompositeKey work on a card as on a file.
// Every operation raises qel_exception; Open must succeed before any other.
// Card objects live on the user-interface thread only.
class CardKeyStore : public KeyStorage {
public:
    ~CardKeyStore() override = default;

    // Powers the card on, checks that one is present and keeps the passcode;
    // prepareForWrite also opens the card's configuration for writing.
    virtual void Open(std::u16string_view passcode, bool prepareForWrite) = 0;
    virtual bool CardHasKey() = 0;
    // Reads the key record and decrypts the key with the passcode.
    virtual void ReadCardKey() = 0;
    // Writes PseudoBio, encrypted with the passcode, as the card's record.
    virtual void WriteCardKey() = 0;
    virtual void SetPasscode(std::u16string_view passcode) = 0;
};

// Makes the card object of a type. Until a reader layer is installed, the
// factory makes cards whose Open reports that no card was detected.
using CardFactory = std::function<std::unique_ptr<CardKeyStore>(CardType type)>;
void SetCardFactory(CardFactory factory);
std::unique_ptr<CardKeyStore> CreateCard(CardType type);

} // namespace qel
