#include "cards/OrvRFCard.h"

#include "core/QelException.h"

#include <utility>

namespace qel {

OrvRFCard::OrvRFCard(std::unique_ptr<CardKit> kit) : OrvCard(std::move(kit)) {}

OrvRFCard::~OrvRFCard() {
    PowerDown();
}

void OrvRFCard::SelectZone(int zone) {
    SelectZoneThroughKit(zone);
}

void OrvRFCard::PowerDown() {
    PowerDownThroughKit();
}

void OrvRFCard::PowerUp() {
    PowerDown();
    // The kit picks the contactless reader itself; the name is what the
    // reader has always been called.
    if (m_kit->PowerOn(QByteArrayLiteral("CCSRF READER"))) {
        throw qel_exception(0, "Failed powering on the card.");
    }
}

void OrvRFCard::Open(std::u16string_view text, bool prepareForWrite) {
    PowerUp();
    FinishOpen(text, prepareForWrite, CardConfig().contactlessConfigPasswords);
}

bool OrvRFCard::VerifyConfigPassword(const uint8_t password[3]) {
    PowerUp();
    powered = true;
    return m_kit->VerifyPassword(7, password) == 0;
}

} // namespace qel
