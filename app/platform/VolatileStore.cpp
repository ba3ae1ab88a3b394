/*
 * Packs 32-bit numbers into 4-byte store values and back, least significant byte first: 0x01020304
 * is stored as 04 03 02 01.
 */
#include "platform/VolatileStore.h"

namespace qel {

void VolatileStore::SetNumber(const QString& user, const QString& value, uint32_t number) {
    QByteArray data(4, '\0');
    for (int i = 0; i < 4; ++i)
        data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    Set(user, value, data);
}

std::optional<uint32_t> VolatileStore::GetNumber(const QString& user, const QString& value) {
    const auto data = Get(user, value);
    if (!data || data->size() != 4) return std::nullopt;
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i)
        number |= static_cast<uint32_t>(static_cast<uint8_t>((*data)[i])) << (8 * i);
    return number;
}

} // namespace qel
