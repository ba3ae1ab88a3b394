// Arbitrary bytes as the user memory of a smart card, read as a key record
// with a fixed passcode: the header's lengths, records running across zone
// borders, short memory, both record markers.
#include "cards/CardKit.h"
#include "cards/CardSettings.h"
#include "cards/OrvCard.h"
#include "core/QelException.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace qel {
// The record reader takes no settings; writing, which is not fuzzed, would.
CardSettings& CardConfig() {
    static CardSettings settings;
    return settings;
}
} // namespace qel

namespace {

// A card of memory: zones of 128 bytes from the input; reading past its end
// fails as a card does with a short answer.
class MemoryKit : public qel::CardKit {
public:
    MemoryKit(const uint8_t* data, size_t size) : m_memory(data, data + size) {}
    uint32_t ListReaders(QStringList& names, const char*&) override {
        names = {QStringLiteral("memory")};
        return 0;
    }
    QString ServiceErrorText(uint32_t) override { return {}; }
    uint32_t InitReader() override { return 0; }
    uint32_t PowerOn(const QByteArray&) override { return 0; }
    uint32_t CardPresent() override { return 0; }
    uint32_t VerifyPassword(uint8_t, const uint8_t*) override { return 0x6982; }
    uint32_t WriteConfig(uint8_t, uint8_t, const uint8_t*) override { return 0x6982; }
    uint32_t SetZone(uint8_t zone) override {
        m_zone = zone;
        return 0;
    }
    uint32_t ReadUserZone(uint16_t address, uint8_t length, uint8_t* buffer) override {
        const size_t from = size_t(m_zone) * qel::OrvCard::kZoneSize + address;
        if (from + length > m_memory.size()) return 0x6700;
        std::memcpy(buffer, m_memory.data() + from, length);
        return 0;
    }
    uint32_t WriteUserZone(uint16_t, uint8_t, const uint8_t*) override { return 0x6982; }
    void PowerOff() override {}

private:
    std::vector<uint8_t> m_memory;
    uint8_t m_zone = 0;
};

class MemoryCard : public qel::OrvCard {
public:
    MemoryCard(const uint8_t* data, size_t size) : OrvCard(std::make_unique<MemoryKit>(data, size)) {}
    void SelectZone(int zone) override { SelectZoneThroughKit(zone); }
    void PowerDown() override {}
    void Open(std::u16string_view passcode, bool) override { SetPasscode(passcode); }
    bool VerifyConfigPassword(const uint8_t*) override { return false; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryCard card(data, size);
    card.Open(u"1234", false);
    try {
        card.CardHasKey();
        card.ReadCardKey();
    } catch (const qel_exception&) {
    }
    return 0;
}
