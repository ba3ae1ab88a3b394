/*
 * Turns the card-related settings of a loaded configuration into a CardSettings value, and keeps
 * the single instance the process uses. A password list that does not parse is reported on the
 * diagnostics output and stays empty, so no card of that kind can be prepared for writing.
 */
#include "cards/CardSettings.h"

#include "core/DebugLog.h"
#include "settings/CofferConfig.h"

namespace qel {

bool CardSettings::ParseConfigPasswords(const QString& text, std::vector<ConfigPassword>& out) {
    std::vector<ConfigPassword> parsed;
    // For example, "a1b2c3, ,010203" gives two passwords, {0xA1,0xB2,0xC3} and {0x01,0x02,0x03},
    // because the blank middle item is skipped. "a1b2c" fails the length check and rejects the
    // whole list.
    for (const QString& raw : text.split(u',', Qt::SkipEmptyParts)) {
        const QString item = raw.trimmed();
        if (item.isEmpty()) continue;
        if (item.size() != 6) return false;
        ConfigPassword password{};
        for (int i = 0; i < 3; ++i) {
            bool ok = false;
            const uint value = item.mid(i * 2, 2).toUInt(&ok, 16);
            if (!ok) return false;
            password[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
        }
        parsed.push_back(password);
    }
    // Parsing into a local list leaves out unchanged when any entry fails.
    out = std::move(parsed);
    return true;
}

CardSettings CardSettings::FromConfig(const CofferConfig& config) {
    CardSettings settings;
    settings.rawEncrypt = config.orvCardRawEncrypt;
    if (!ParseConfigPasswords(config.pellcardConfigPasswords, settings.contactConfigPasswords))
        DebugOutput(QStringLiteral("PellcardConfigPasswords is not a list of 6-digit hexadecimal values; ignored"));
    if (!ParseConfigPasswords(config.pellcardRFConfigPasswords, settings.contactlessConfigPasswords))
        DebugOutput(QStringLiteral("PellcardRFConfigPasswords is not a list of 6-digit hexadecimal values; ignored"));
    // An empty setting keeps the built-in reader text.
    if (!config.pellcardRFReader.isEmpty()) settings.contactlessReader = config.pellcardRFReader;
    return settings;
}

CardSettings& CardConfig() {
    static CardSettings settings;
    return settings;
}

} // namespace qel
