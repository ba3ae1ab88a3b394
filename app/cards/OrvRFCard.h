#pragma once

#include "cards/OrvCard.h"

namespace qel {

// The contactless card ("PellcardRF") in the reader whose name contains
// CardSettings::contactlessReader.
class OrvRFCard : public OrvCard {
public:
    explicit OrvRFCard(std::unique_ptr<CardKit> kit);
    ~OrvRFCard() override;

    void SelectZone(int zone) override;
    void PowerDown() override;
    void Open(std::u16string_view passcode, bool prepareForWrite) override;
    bool VerifyConfigPassword(const uint8_t password[3]) override;

private:
    void PowerUp();
};

} // namespace qel
