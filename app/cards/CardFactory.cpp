#include "cards/CardFactory.h"

#include "cards/CardSettings.h"
#include "cards/OrvEVisaCard.h"
#include "cards/OrvRFCard.h"
#include "cards/PcscCardKit.h"

#include <utility>

namespace qel {

namespace {

CardFactory& Factory() {
    static CardFactory factory;
    return factory;
}

} // namespace

void SetCardFactory(CardFactory factory) {
    Factory() = std::move(factory);
}

std::unique_ptr<OrvCard> CreateCard(CardType type) {
    if (Factory()) return Factory()(type);
    const CardSettings& settings = CardConfig();
    if (type == CardType::PellcardRF)
        return std::make_unique<OrvRFCard>(std::make_unique<PcscCardKit>(
            PcscCardKit::Kind::Contactless, settings.contactlessReader, settings.readerOverride));
    return std::make_unique<OrvEVisaCard>(
        std::make_unique<PcscCardKit>(PcscCardKit::Kind::Contact, settings.contactlessReader, settings.readerOverride));
}

} // namespace qel
