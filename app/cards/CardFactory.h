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
// With `reader`, the card in that reader instead of the usual one (an
// installed factory is asked for the type alone).
std::unique_ptr<OrvCard> CreateCard(CardType type, const QString& reader = QString());

// The readers of the smart-card service, in its order; empty when it has
// none or does not answer.
QStringList CardReaders();
// The reader a card of `type` is looked for in, among `readers`: the one
// the settings name, else the first reader (contact) or the first whose
// name holds the contactless reader's text. Empty when none fits.
QString UsualReader(CardType type, const QStringList& readers);

} // namespace qel
