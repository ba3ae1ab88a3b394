/*
 * Holds one process-wide card factory and makes card objects through it. With no factory
 * installed, CreateCard returns a reader whose every operation except SetPasscode throws the
 * no-card qel_exception.
 */
#include "keys/CardKeyStore.h"

#include "core/QelException.h"

#include <utility>

namespace qel {

namespace {

// What a machine without a card layer answers: the reader sees no card.
class NoCardReader : public CardKeyStore {
public:
    void Open(std::u16string_view, bool) override { NoCard(); }
    bool CardHasKey() override { NoCard(); }
    void ReadCardKey() override { NoCard(); }
    void WriteCardKey() override { NoCard(); }
    void SetPasscode(std::u16string_view) override {}

private:
    [[noreturn]] static void NoCard() { throw qel_exception(0, "The card reader could not detect a card."); }
};

CardFactory& Factory() {
    static CardFactory factory;
    return factory;
}

} // namespace

void SetCardFactory(CardFactory factory) {
    Factory() = std::move(factory);
}

std::unique_ptr<CardKeyStore> CreateCard(CardType type) {
    // An empty std::function tests false, so passing an empty factory to SetCardFactory brings
    // back the no-card reader.
    if (Factory()) return Factory()(type);
    return std::make_unique<NoCardReader>();
}

} // namespace qel
