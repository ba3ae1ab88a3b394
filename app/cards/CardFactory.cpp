/*
 * Chooses card objects and readers. An installed factory replaces the real cards entirely;
 * otherwise the process card settings choose the kit and the reader names. The factory is a
 * function-local static, so it exists from its first use.
 */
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

std::unique_ptr<OrvCard> CreateCard(CardType type, const QString& reader) {
    // An installed factory is given only the type, so the reader argument plays no part on this
    // path.
    if (Factory()) return Factory()(type);
    const CardSettings& settings = CardConfig();
    // An explicit reader takes precedence over the settings' override.
    const QString chosen = reader.isEmpty() ? settings.readerOverride : reader;
    if (type == CardType::PellcardRF)
        return std::make_unique<OrvRFCard>(
            std::make_unique<PcscCardKit>(PcscCardKit::Kind::Contactless, settings.contactlessReader, chosen));
    return std::make_unique<OrvEVisaCard>(
        std::make_unique<PcscCardKit>(PcscCardKit::Kind::Contact, settings.contactlessReader, chosen), reader);
}

QStringList CardReaders() {
    QStringList names;
    const char* failedCall = nullptr;
    PcscCardKit kit(PcscCardKit::Kind::Contact, QString(), QString());
    // Any nonzero service code counts as no readers, and the name of the failed call is dropped.
    if (kit.ListReaders(names, failedCall)) return {};
    return names;
}

QString UsualReader(CardType type, const QStringList& readers) {
    const CardSettings& settings = CardConfig();
    if (!settings.readerOverride.isEmpty())
        return readers.contains(settings.readerOverride) ? settings.readerOverride : QString();
    if (type == CardType::Pellcard) return readers.value(0);
    for (const QString& name : readers)
        if (name.contains(settings.contactlessReader)) return name;
    return {};
}

} // namespace qel
