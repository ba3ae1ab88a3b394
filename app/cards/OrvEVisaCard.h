#pragma once

#include "cards/OrvCard.h"

namespace qel {

// The contact card ("Pellcard") in the first reader the smart-card service
// names, or in the reader of CardSettings::readerOverride, or in `reader`
// when one is given.
class OrvEVisaCard : public OrvCard {
public:
    explicit OrvEVisaCard(std::unique_ptr<CardKit> kit, QString reader = QString());
    ~OrvEVisaCard() override;

    void SelectZone(int zone) override;
    void PowerDown() override;
    void Open(std::u16string_view passcode, bool prepareForWrite) override;
    bool VerifyConfigPassword(const uint8_t password[3]) override;

private:
    void PowerUp();
    QByteArray ReaderName();

    QString m_reader;
};

} // namespace qel
