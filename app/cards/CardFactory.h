#pragma once

#include "cards/OrvCard.h"

#include <functional>
#include <memory>

namespace qel {

// The two card families the key dialogs offer, in the order of their "Type"
// radio group.
enum class CardType { Pellcard = 0, PellcardRF = 1 };

// Makes the card object of a type: OrvEVisaCard or OrvRFCard over the
// pcsc-lite kits, with the process's card settings. Tests may install a
// factory of their own; an empty one goes back to the real cards.
using CardFactory = std::function<std::unique_ptr<OrvCard>(CardType type)>;
void SetCardFactory(CardFactory factory);
std::unique_ptr<OrvCard> CreateCard(CardType type);

} // namespace qel
