#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

namespace qel {

class CofferConfig;

// How this process uses cards: the record form it writes, the configuration
// passwords that open a card for writing, and the readers. Set once at
// start-up (from the settings, or from a command's options) and read by
// every card object; user-interface thread only.
struct CardSettings {
    using ConfigPassword = std::array<uint8_t, 3>;

    // Write the key encrypted without padding (32 bytes instead of 48).
    bool rawEncrypt = false;
    // Tried in this order when a card is prepared for writing; empty means
    // no card can be prepared.
    std::vector<ConfigPassword> contactConfigPasswords;
    std::vector<ConfigPassword> contactlessConfigPasswords;
    // The contactless card's reader: the first whose name contains this.
    QString contactlessReader = QStringLiteral("CCSRF");
    // A reader named by the user instead of the usual choice (both types).
    QString readerOverride;
    // How long one exchange with a card may take before the card is given
    // up: a card (or a virtual one) that stops answering would otherwise
    // hold the caller for as long as the card service waits, which may be
    // for ever.
    int exchangeDeadlineMs = 5000;

    // "a1b2c3, 010203": each entry 6 hexadecimal digits; false on anything
    // else, with `out` untouched.
    static bool ParseConfigPasswords(const QString& text, std::vector<ConfigPassword>& out);
    // The card settings of a loaded configuration; entries that do not
    // parse are left out (and said so on the diagnostics channel).
    static CardSettings FromConfig(const CofferConfig& config);
};

// The process's card settings.
CardSettings& CardConfig();

} // namespace qel
